// Searching, white space, tokens, hashing, number parsing and byte order.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/text_utils.h"

namespace {

TEST(TextUtilsTest, SearchesStayInsideTheLength) {
  const char text[] = "Host: a\r\nHOST: b\r\n";
  const int len = static_cast<int>(strlen(text));
  // The search is case-sensitive, so "Host" at 0 is passed over; the second line starts after the
  // 9 bytes of "Host: a\r\n".
  EXPECT_EQ(FindString(text, len, "HOST"), 9);
  EXPECT_EQ(FindStringNoCase(text, len, "host"), 0);
  EXPECT_EQ(FindLastString(text, len, "\r\n"), 16);
  EXPECT_EQ(FindLastString(text, 10, "\r\n"), 7);
  // A match that would need bytes past len does not count.
  EXPECT_EQ(FindString(text, 11, "HOST"), -1);
  EXPECT_EQ(FindStringNoCase(text, 3, "host"), -1);
  EXPECT_EQ(FindString(text, 0, "H"), -1);
  // An empty pattern counts as not found, unlike std::string::rfind, which would return the
  // length.
  EXPECT_EQ(FindLastString(text, len, ""), -1);
  EXPECT_EQ(FindLastString("ab", 2, "abc"), -1);
}

TEST(TextUtilsTest, WhiteSpaceAndTokens) {
  char clock[] = "Sat Dec 19 04:20:50 2026\n";
  // The result is the number of bytes cut, and the cut is made in place, so the argument has to be
  // a writable array.
  EXPECT_EQ(TrimTrailingWhiteSpace(clock), 1);
  EXPECT_STREQ(clock, "Sat Dec 19 04:20:50 2026");
  char padded[] = " \t\r\n";
  EXPECT_EQ(TrimTrailingWhiteSpace(padded), 4);
  EXPECT_STREQ(SkipWhiteSpace(" \t\r\nvalue "), "value ");
  EXPECT_EQ(CountTrailingWhiteSpace("ab \r\n", 5), 3);
  EXPECT_EQ(CountTrailingWhiteSpace("   ", 3), 3);

  // Runs of separators act as one and the ends yield no empty tokens, which leaves "a", "bc" and
  // "d".
  EXPECT_EQ(CountTokens("//a//bc/d/", 10, '/'), 3);
  EXPECT_EQ(CountTokens("////", 4, '/'), 0);
  const char* start;
  int length;
  // The token is a pointer into the text with no terminator of its own, so it is only usable
  // together with its length.
  FirstToken("  GET / HTTP", 12, ' ', &start, &length);
  EXPECT_EQ(std::string(start, length), "GET");
  FirstToken("   ", 3, ' ', &start, &length);
  EXPECT_EQ(start, nullptr);
  EXPECT_EQ(length, 0);
}

TEST(TextUtilsTest, HashesTakeBytesAsSigned) {
  EXPECT_EQ(HashString("a"), 97u);
  EXPECT_EQ(HashString("ab"), 97u * 31 + 98);
  // 0xE9 as a signed char is -23, and 2^32 - 23 is 4294967273.
  EXPECT_EQ(HashString("\xE9"), 4294967273u);
  EXPECT_EQ(HashString(""), 0u);
  EXPECT_EQ(HashString(nullptr), 0u);
  // The zero byte adds nothing but still multiplies the hash by 31, so it changes the result.
  EXPECT_EQ(HashBytes("a\0b", 3), (97u * 31 + 0) * 31 + 98);
  EXPECT_EQ(HashStringNoCase("WWW.Example"), HashString("www.example"));
}

TEST(TextUtilsTest, ParseLongInRange) {
  // The prefix picks the base ("010" is octal 8), trailing text is ignored, and a value out of
  // range is still stored although the call fails. Overflow fails even when the range reaches
  // LONG_MAX.
  struct Case {
    const char* text;
    long min, max;
    bool ok;
    long value;
  } cases[] = {
      {"0x1F90", 1, 65535, true, 8080}, {"010", 0, 100, true, 8},
      {"12abc", 0, 100, true, 12},      {"0x1F", 0, 100, true, 31},
      {"abc", 0, 100, false, 0},        {"", 0, 100, false, 0},
      {"65536", 1, 65535, false, 65536}, {"-1", 0, 5, false, -1},
      {" 7", 0, 10, true, 7},           {"99999999999999999999", LONG_MIN, LONG_MAX, false, LONG_MAX},
  };
  for (const Case& c : cases) {
    // No case expects -12345, so each one also proves that out is written, failures included.
    long out = -12345;
    EXPECT_EQ(ParseLongInRange(c.text, c.min, c.max, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  unsigned long u = 0;
  EXPECT_TRUE(ParseULongInRange("0xFFFFFFFF", 0, 0xFFFFFFFFul, &u));
  EXPECT_EQ(u, 0xFFFFFFFFul);
  EXPECT_FALSE(ParseULongInRange("99999999999999999999999", 0, ULONG_MAX, &u));
}

TEST(TextUtilsTest, ParseInRangeNCopiesOnlyTheField) {
  long out = 0;
  // The bytes after the field are not part of the number.
  EXPECT_TRUE(ParseLongInRangeN("12345", 2, 0, 100, &out));
  EXPECT_EQ(out, 12);
  std::string field(63, '0');
  field.back() = '7';
  EXPECT_TRUE(ParseLongInRangeN(field.data(), 63, 0, 100, &out));
  EXPECT_EQ(out, 7);
  // A longer field is refused instead of copied.
  std::string longer(64, '1');
  // Starting from 5 shows that a refused field sets the output to 0.
  out = 5;
  EXPECT_FALSE(ParseLongInRangeN(longer.data(), 64, 0, LONG_MAX, &out));
  EXPECT_EQ(out, 0);
  unsigned long u = 1;
  EXPECT_TRUE(ParseULongInRangeN("1a", 2, 0, 100, &u));
  EXPECT_EQ(u, 1ul);
  EXPECT_FALSE(ParseULongInRangeN(longer.data(), 64, 0, ULONG_MAX, &u));
}

TEST(TextUtilsTest, HexAndByteOrder) {
  char hex[16];
  // The filler makes a missing terminator visible: four bytes need eight digits plus the NUL.
  memset(hex, 'z', sizeof hex);
  const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  HexEncode(hex, bytes, 4);
  EXPECT_STREQ(hex, "00AB0FF0");
  memset(hex, 'z', sizeof hex);
  HexEncode(hex, bytes, 0);
  EXPECT_STREQ(hex, "");

  const unsigned char word[] = {0x80, 0x01, 0x02, 0xFF};
  EXPECT_EQ(ReadBigEndian32(word), 0x800102FFu);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
}

}  // namespace
