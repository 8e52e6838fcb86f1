/*
 * Parses the value of the X-VQ-1.0 header from a table of good and malformed forms, and checks the
 * request lines written for it, byte for byte and write by write. A parse leaves a kind, a key
 * given as offset and length into the value, and up to two numbers, so the value's text must be at
 * hand to read the key. The last test joins both directions: it parses a value, rebuilds the line
 * from the fields and compares it with the prefix, the value and CRLF.
 */
#include "http/cache_negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/http/stream_fixtures.h"

namespace {

using CNH = CacheNegotiationHeader;

// Records how each write arrived, so the plain / raw choice is visible.
class RecordingSink : public QueueSink {
 public:
  // The bytes are recorded as offered, before QueueSink decides how many it takes. "P!" marks a
  // final write and "P:" any other, so {"P:a", "P:b"} differs from {"P:ab"} although the queue
  // ends up the same.
  WriteStatus WritePlain(const char* d, int n, bool last, int* w) override {
    calls.push_back(std::string(last ? "P!" : "P:") + std::string(d, n));
    return QueueSink::WritePlain(d, n, last, w);
  }
  WriteStatus WriteRaw(const char* d, int n, bool last, int* w) override {
    calls.push_back(std::string(last ? "R!" : "R:") + std::string(d, n));
    return QueueSink::WriteRaw(d, n, last, w);
  }
  std::vector<std::string> calls;
};

struct Case {
  const char* name;
  std::string value;
  // 0 for a parsed value, 1 for a refused one. After a refusal only this and kind are compared, so
  // the key and number columns of such rows are not checked.
  int result;
  int kind;
  std::string key;  // expected key when keyLength >= 0
  // -1 means the form has no key, 0 a key that is present but empty, as between the two tabs of
  // "Query Update\t\t77".
  int keyLength;
  int number1;
  int number2;
};

// Reset comes first so that one header can be parsed into again. The text dies on return, but
// keyOffset counts from the start of the value and so fits the caller's own copy too.
int ParseInto(CNH* h, const std::string& v) {
  h->Reset();
  // The value sits in a larger text that continues after it, as a captured
  // pool string's NUL would; a NUL at value[length] is the contract.
  std::string text = v + '\0' + "TRAILING";
  return h->Parse(text.data(), static_cast<int>(v.size()));
}

// Keywords match as case-sensitive prefixes: "Keeping it" is a Keep, "keep" is nothing. A known
// keyword with bad fields returns 1 yet leaves its kind set, as "Query Update\tkey" does, while
// "Kee" leaves None. Numbers too large stop at 2147483647.
TEST(CacheNegotiationTest, ParsesEveryFormAndRefusesNearMisses) {
  // In the number1 column this stands for "not touched by the parse", so a row cannot expect a
  // parsed -1.
  const int kKeep = -1;
  const std::vector<Case> cases = {
      {"query new", "Query New", 0, CNH::QueryNew, "", -1, kKeep, -1},
      {"query new with more", "Query New and then some", 0, CNH::QueryNew, "", -1, kKeep, -1},
      {"query update", "Query Update\tnews/a.gif\t1234", 0, CNH::QueryUpdate, "news/a.gif", 10, 1234, -1},
      {"query update empty key", "Query Update\t\t77", 0, CNH::QueryUpdate, "", 0, 77, -1},
      {"query update byte after digits", "Query Update\tk\t12 ", 1, CNH::QueryUpdate, "", 1, 12, -1},
      {"query update letter after digits", "Query Update\tk\t12x", 1, CNH::QueryUpdate, "", 1, 12, -1},
      {"query update no second tab", "Query Update\tkey", 1, CNH::QueryUpdate, "", -1, kKeep, -1},
      {"query update backslash in key", "Query Update\ta\\b\t1", 1, CNH::QueryUpdate, "", -1, kKeep, -1},
      {"query update too short after keyword", "Query Update\tk", 1, CNH::QueryUpdate, "", -1, kKeep, -1},
      {"query update saturates", "Query Update\tk\t99999999999999999999", 0, CNH::QueryUpdate, "k", 1, 2147483647, -1},
      {"query update at the limit", "Query Update\tk\t2147483647", 0, CNH::QueryUpdate, "k", 1, 2147483647, -1},
      {"save", "Save\tobj\t12\t-34\r\n", 0, CNH::Save, "obj", 3, 12, -34},
      {"save blanks before second", "Save\tobj\t12\t  56\r\n", 0, CNH::Save, "obj", 3, 12, 56},
      {"save without crlf", "Save\tobj\t12\t34", 1, CNH::Save, "obj", 3, 12, -1},
      {"save text before crlf", "Save\tobj\t12\t34x\r\n", 1, CNH::Save, "obj", 3, 12, -1},
      {"save first number not tab-ended", "Save\tobj\t12\r\n", 1, CNH::Save, "obj", 3, 12, -1},
      {"keep", "Keep", 0, CNH::Keep, "", -1, kKeep, -1},
      {"keep with more", "Keeping it", 0, CNH::Keep, "", -1, kKeep, -1},
      {"keep lower case", "keep", 1, CNH::None, "", -1, kKeep, -1},
      {"use default", "Use Default", 0, CNH::UseDefault, "", -1, kKeep, -1},
      {"save and process", "Save and Process\tp/q\t5", 0, CNH::SaveAndProcess, "p/q", 3, 5, -1},
      {"save and process no digits", "Save and Process\tp/q\t", 0, CNH::SaveAndProcess, "p/q", 3, 0, -1},
      {"no compress", "No Compress", 0, CNH::NoCompress, "", -1, kKeep, -1},
      {"too short", "Kee", 1, CNH::None, "", -1, kKeep, -1},
      {"unknown keyword", "Query Old", 1, CNH::None, "", -1, kKeep, -1},
      {"keyword not at start", " Keep", 1, CNH::None, "", -1, kKeep, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CNH h;
    h.number1 = -5;  // left alone unless a number is parsed
    std::string text = c.value + '\0' + "TRAILING";
    h.Reset();
    EXPECT_EQ(c.result, h.Parse(text.data(), static_cast<int>(c.value.size())));
    EXPECT_EQ(c.kind, h.kind);
    if (c.result == 0) {
      EXPECT_EQ(c.keyLength, h.keyLength);
      if (c.keyLength >= 0) {
        // For "Save\tobj\t12\t-34\r\n" the offset is 5, just past the first tab, and the length 3.
        EXPECT_EQ(c.key, text.substr(h.keyOffset, h.keyLength));
      }
      // "Query New" must still show the -5 set before Reset, whereas "Save and Process\tp/q\t" has
      // a number field without digits and gives 0.
      EXPECT_EQ(c.number1 == kKeep ? -5 : c.number1, h.number1);
      EXPECT_EQ(c.number2, h.number2);
    }
  }
}

// number2 falls back from 9 to -1, but number1 stays 8, so after a Reset it may belong to an
// earlier value.
TEST(CacheNegotiationTest, ResetKeepsNumber1) {
  CNH h;
  ASSERT_EQ(0, ParseInto(&h, "Save\tk\t8\t9\r\n"));
  h.Reset();
  EXPECT_EQ(CNH::None, h.kind);
  EXPECT_EQ(-1, h.keyOffset);
  EXPECT_EQ(-1, h.keyLength);
  EXPECT_EQ(-1, h.number2);
  EXPECT_EQ(8, h.number1);
}

// The last argument picks the route: false goes through WriteRaw, true through WritePlain. None of
// these writes is final, since the rest of the header has to follow.
TEST(CacheNegotiationTest, WritersProduceExactLinesInTheirWrites) {
  RecordingSink raw;
  CNH::WriteQueryNew(&raw, false);
  EXPECT_EQ((std::vector<std::string>{"R:X-VQ-1.0: Query New\r\n"}), raw.calls);

  RecordingSink plain;
  CNH::WriteQueryUpdate(&plain, "a/b", 3, -42, true);
  EXPECT_EQ((std::vector<std::string>{"P:X-VQ-1.0: Query Update\t", "P:a/b", "P:\t", "P:-42\r\n"}),
            plain.calls);

  // The writer takes a long and prints it in full, while a parse of the same digits would
  // saturate.
  RecordingSink big;
  CNH::WriteQueryUpdate(&big, "", 0, 9223372036854775807L, false);
  EXPECT_EQ("X-VQ-1.0: Query Update\t\t9223372036854775807\r\n", big.queue);
}

// Each form goes from a parse back to its header line unchanged: the
// request forms through the session's writers, the server's forms rebuilt
// from the parsed fields.
std::string LineFromFields(const CNH& h, const std::string& value) {
  RecordingSink out;
  // Without a key both offset and length are -1, and substr would throw on that offset.
  std::string key = h.keyLength >= 0 ? value.substr(h.keyOffset, h.keyLength) : "";
  switch (h.kind) {
    case CNH::QueryNew:
      CNH::WriteQueryNew(&out, false);
      return out.queue;
    case CNH::QueryUpdate:
      CNH::WriteQueryUpdate(&out, key.data(), h.keyLength, h.number1, false);
      return out.queue;
    case CNH::Save:
      // The Save value carries its own CRLF, which the parser requires, and the caller's
      // comparison adds another, hence two here.
      return "X-VQ-1.0: Save\t" + key + "\t" + std::to_string(h.number1) + "\t" +
             std::to_string(h.number2) + "\r\n\r\n";
    case CNH::Keep:
      return "X-VQ-1.0: Keep\r\n";
    case CNH::UseDefault:
      return "X-VQ-1.0: Use Default\r\n";
    case CNH::SaveAndProcess:
      return "X-VQ-1.0: Save and Process\t" + key + "\t" + std::to_string(h.number1) + "\r\n";
    case CNH::NoCompress:
      return "X-VQ-1.0: No Compress\r\n";
  }
  // Reached for None; the empty string can never equal a line that starts with the prefix.
  return "";
}

TEST(CacheNegotiationTest, EveryFormRoundTrips) {
  const std::vector<std::string> values = {
      "Query New", "Query Update\tcache/www.example.com/index.html\t10240",
      "Query Update\t\t0", "Save\tx/y\t1\t2\r\n", "Keep", "Use Default",
      "Save and Process\tz\t3", "No Compress"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    CNH h;
    ASSERT_EQ(0, ParseInto(&h, v));
    std::string text = v + '\0';
    EXPECT_EQ(std::string(CNH::kLinePrefix) + v + "\r\n", LineFromFields(h, text));
  }
}

}  // namespace
