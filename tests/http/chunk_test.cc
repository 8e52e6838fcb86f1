// Chunk-size and trailer parsers: sizes, line lengths, limits, and sizes
// that do not fit 31 bits (refused, never wrapped).
#include "http/chunk_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs two tables of input lines through fresh parsers and compares what each reports. The first
// covers chunk-size lines: result, overflow flag, and for complete lines the decoded size and the
// line's length. The second covers the trailer block after the last chunk and how many bytes it
// spans. Each case makes a single Parse call on a new parser, so no state carries from one case to
// the next.
TEST(ChunkSizeParser, Table) {
  struct {
    std::string in;
    ParseResult result;
    // The length counts the extension and the line end: "1a3;ext=1\r\n" is 9 characters plus CR
    // LF, so 11, and its size is 1*256 + 10*16 + 3 = 419.
    int size, lineLength;
    bool overflow;
  } cases[] = {
      {"1a3;ext=1\r\n", ParseComplete, 419, 11, false},
      {"1A3\n", ParseComplete, 419, 4, false},
      {"5\nhello\r\n", ParseComplete, 5, 2, false},
      {"0\r\n", ParseComplete, 0, 3, false},
      {"5 \r\n", ParseComplete, 5, 4, false},
      {"7fffffff\r\n", ParseComplete, 0x7FFFFFFF, 10, false},
      {"00000000000000007FFFFFFF\r\n", ParseComplete, 0x7FFFFFFF, 26, false},
      {"80000000\r\n", ParseSyntaxError, 0, 0, true},
      {"ffffffff\r\n", ParseSyntaxError, 0, 0, true},
      {"100000005\r\n", ParseSyntaxError, 0, 0, true},
      {"ffffffffffffffffffffffff\r\n", ParseSyntaxError, 0, 0, true},
      {" 5\r\n", ParseSyntaxError, 0, 0, false},
      {"0x10\r\n", ParseSyntaxError, 0, 0, false},
      {"\r\n", ParseSyntaxError, 0, 0, false},
      {"-1\r\n", ParseSyntaxError, 0, 0, false},
      {"5", ParseIncomplete, 0, 0, false},
      {"", ParseIncomplete, 0, 0, false},
      {std::string(256, '0'), ParseIncomplete, 0, 0, false},
      {std::string(257, '0'), ParseTooLarge, 0, 0, false},
      // The limit does not depend on whether the LF has arrived yet.
      {"5;" + std::string(254, 'x') + "\n", ParseComplete, 5, 257, false},
      {"5;" + std::string(255, 'x') + "\n", ParseTooLarge, 0, 0, false},
  };
  for (const auto& c : cases) {
    ChunkSizeParser p;
    ParseResult r = p.Parse(c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(r, c.result) << c.in;
    EXPECT_EQ(p.HasOverflowed(), c.overflow) << c.in;
    // The zeros in the refused and incomplete rows are fillers; the getters are compared for a
    // complete line alone.
    if (r == ParseComplete) {
      EXPECT_EQ(p.GetChunkSize(), c.size) << c.in;
      EXPECT_EQ(p.GetLineLength(), c.lineLength) << c.in;
    }
  }
}

TEST(ChunkTrailerParser, Table) {
  struct {
    std::string in;
    ParseResult result;
    // Counts up to and including the blank line: "X-A: 1\r\n\r\n" is 6 + 2 + 2 = 10, and bytes
    // after it, such as "rest", are left out. The -1 rows are not compared.
    int length;
  } cases[] = {
      {"\r\n", ParseComplete, 2},
      {"\nGET", ParseComplete, 1},
      {"X-A: 1\r\n\r\n", ParseComplete, 10},
      {"X-A: 1\n\nrest", ParseComplete, 8},
      {"X-A: 1\n\r\n", ParseComplete, 9},
      {"X-A: 1\r\n", ParseIncomplete, -1},
      {"\r", ParseIncomplete, -1},
      {"", ParseIncomplete, -1},
      {std::string(8192, 'a'), ParseIncomplete, -1},
      {std::string(8193, 'a'), ParseTooLarge, -1},
      {std::string(8191, 'a') + "\n\n", ParseComplete, 8193},
      {std::string(8192, 'a') + "\n\n", ParseTooLarge, -1},
  };
  for (const auto& c : cases) {
    ChunkTrailerParser p;
    EXPECT_EQ(p.Parse(c.in.data(), static_cast<int>(c.in.size())), c.result) << c.in.substr(0, 20);
    if (c.result == ParseComplete) {
      EXPECT_EQ(p.GetLength(), c.length) << c.in;
    }
  }
}

}  // namespace
