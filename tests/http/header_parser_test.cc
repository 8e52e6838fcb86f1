// Header parser: trees of the typical request and response shapes, the
// grammar's refusals, the end-of-header rule, and that feeding a header in
// growing prefixes (one more byte each time) gives Incomplete until the
// whole header is there and then the same tree as parsing it at once.
#include "http/header_parser.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "http/parse_dump.h"

namespace {

// headerLength and tree keep -1 and the empty string unless the parse completes, so two refused
// parses compare equal by their result alone.
struct Outcome {
  ParseResult result;
  int headerLength;
  std::string tree;
};

// The dump needs the same data pointer as the parse, because the tree refers to the text by token
// offsets and not by copies.
Outcome ParseAll(const std::string& s) {
  HttpHeaderParser p;
  Outcome o{p.Parse(s.data(), static_cast<int>(s.size())), -1, ""};
  if (o.result == ParseComplete) {
    o.headerLength = p.GetHeaderLength();
    o.tree = DumpTreeCompact(&p, s.data());
  }
  return o;
}

// Parses every prefix with one parser object, as bytes arrive one at a time,
// until the result is no longer Incomplete.
Outcome ParseGrowing(const std::string& s) {
  // Reusing one parser also checks that an Incomplete result leaves nothing behind that spoils the
  // next call. Each call gets the text from its start, not just the new byte.
  HttpHeaderParser p;
  // Starts with the empty prefix, which has to be Incomplete like any other unfinished header.
  for (size_t k = 0;; ++k) {
    ParseResult r = p.Parse(s.data(), static_cast<int>(k));
    // The second condition ends the loop for input that is still Incomplete when all of it has
    // been offered.
    if (r != ParseIncomplete || k == s.size()) {
      Outcome o{r, -1, ""};
      if (r == ParseComplete) {
        o.headerLength = p.GetHeaderLength();
        o.tree = DumpTreeCompact(&p, s.data());
      }
      return o;
    }
  }
}

// Pins the raw token and node arrays, which the text dumps of the other tests do not show. The
// length is 16 bytes for the request line, 9 for the Host line and 2 for the blank line, 27 in
// all.
TEST(HeaderParser, RequestTokensAndNodes) {
  std::string s = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  HttpHeaderParser p;
  ASSERT_EQ(p.Parse(s.data(), static_cast<int>(s.size())), ParseComplete);
  EXPECT_EQ(p.GetHeaderLength(), 27);
  Tokenizer* t = p.GetTokenizer();
  ASSERT_EQ(t->GetCount(), 17);
  // CR LF makes one token. The request line gives ten tokens, since HTTP/1.1 alone is five, and
  // the Host line gives five; the empty line and the end marker bring the count to 17.
  const int kinds[17] = {TokenWord,   TokenWhitespace, TokenSymbol,  TokenWhitespace, TokenWord,
                         TokenSymbol, TokenWord,       TokenSymbol,  TokenWord,       TokenNewLine,
                         TokenWord,   TokenSymbol,     TokenWhitespace, TokenWord,    TokenNewLine,
                         TokenEmptyLine, TokenEnd};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(t->GetToken(i)->kind, kinds[i]) << i;
  // The end marker sits just past the header, so its offset equals the header length.
  EXPECT_EQ(t->GetToken(16)->offset, 27);
  ASSERT_EQ(p.GetProductionCount(), 8);
  // Nodes lie in depth-first order and are linked by index, with 0xFFFF for no node. Node 0 has
  // its first child at 1, children 2 and 3 follow as siblings, and its own sibling is node 4, the
  // Host line. Separators belong to the line but to none of its children: the field name is token
  // 10 and the value token 13, past the colon and the blank.
  struct {
    int kind, first, count, sibling, child;
  } nodes[8] = {{ProductionRequestLine, 0, 10, 4, 1}, {ProductionMethod, 0, 1, 2, 0xFFFF},
                {ProductionUri, 2, 1, 3, 0xFFFF},     {ProductionVersion, 4, 5, 0xFFFF, 0xFFFF},
                {ProductionHeaderLine, 10, 5, 7, 5},  {ProductionFieldName, 10, 1, 6, 0xFFFF},
                {ProductionFieldValue, 13, 1, 0xFFFF, 0xFFFF}, {ProductionEnd, 15, 1, 0xFFFF, 0xFFFF}};
  for (int i = 0; i < 8; ++i) {
    Production* n = p.GetProduction(static_cast<uint16_t>(i));
    EXPECT_EQ(n->kind, nodes[i].kind) << i;
    EXPECT_EQ(n->firstToken, nodes[i].first) << i;
    EXPECT_EQ(n->tokenCount, nodes[i].count) << i;
    EXPECT_EQ(n->nextSibling, nodes[i].sibling) << i;
    EXPECT_EQ(n->firstChild, nodes[i].child) << i;
  }
}

struct TreeCase {
  const char* name;
  std::string input;
  ParseResult result;
  int headerLength;  // -1: not checked
  std::string tree;  // empty: not checked
};

// GoogleTest finds this by argument lookup and prints the case name in its messages; without it
// the parameter would be shown as raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class HeaderParserTable : public ::testing::TestWithParam<TreeCase> {};

// The growing run is compared with the whole run and not with the case, so columns a case leaves
// unchecked must still agree between the two.
TEST_P(HeaderParserTable, WholeAndGrowingAgree) {
  const TreeCase& c = GetParam();
  Outcome whole = ParseAll(c.input);
  Outcome growing = ParseGrowing(c.input);
  EXPECT_EQ(whole.result, c.result);
  if (c.headerLength >= 0) {
    EXPECT_EQ(whole.headerLength, c.headerLength);
  }
  if (!c.tree.empty()) {
    EXPECT_EQ(whole.tree, c.tree);
  }
  EXPECT_EQ(growing.result, whole.result);
  EXPECT_EQ(growing.headerLength, whole.headerLength);
  EXPECT_EQ(growing.tree, whole.tree);
}

// Line ends are written as backslash escapes because the dump prints them so. The closing space
// separates this node from the next one.
const std::string kHost = "HeaderLine[Host: a\\r\\n](FieldName[Host] FieldValue[a]) ";

// Outer blanks are cut from values and reasons, while inner ones and a fold's line end stay. A
// line without a colon is a name with no value, and a quote does not carry a value past its line.
// A header ends at its first empty line: LfCrLfEnds stops after 16 + 8 + 2 = 26 bytes though more
// follow. The names become part of the test names, so they have to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderParserTable,
    ::testing::Values(
        TreeCase{"LfOnly", "GET / HTTP/1.1\nHost: a\n\n", ParseComplete, 24,
                 "RequestLine[GET / HTTP/1.1\\n](Method[GET] Uri[/] Version[HTTP/1.1]) "
                 "HeaderLine[Host: a\\n](FieldName[Host] FieldValue[a]) End[\\n]"},
        TreeCase{"CrLfThenLf", "GET / HTTP/1.1\r\nHost: a\r\n\n", ParseComplete, 26, ""},
        TreeCase{"LfThenCrLf", "GET / HTTP/1.1\nHost: a\n\r\n", ParseComplete, 25, ""},
        TreeCase{"AbsoluteUri", "get http://h:80/p?q=\"x\"&y HTTP/1.0\r\n\r\n", ParseComplete, -1,
                 "RequestLine[get http://h:80/p?q=\"x\"&y HTTP/1.0\\r\\n](Method[get] "
                 "Uri[http://h:80/p?q=\"x\"&y] Version[HTTP/1.0]) End[\\r\\n]"},
        TreeCase{"StatusNoReason", "HTTP/1.1 200\r\n\r\n", ParseComplete, -1,
                 "StatusLine[HTTP/1.1 200\\r\\n](Version[HTTP/1.1] StatusCode[200]) End[\\r\\n]"},
        TreeCase{"StatusBlankNoReason", "HTTP/1.1 200 \r\n\r\n", ParseComplete, -1,
                 "StatusLine[HTTP/1.1 200 \\r\\n](Version[HTTP/1.1] StatusCode[200]) End[\\r\\n]"},
        TreeCase{"StatusReason", "http/1.1 404 Not  Found \r\n\r\n", ParseComplete, -1,
                 "StatusLine[http/1.1 404 Not  Found \\r\\n](Version[http/1.1] StatusCode[404] "
                 "Reason[Not  Found]) End[\\r\\n]"},
        TreeCase{"NameForms",
                 "HTTP/1.0 200 OK\r\nA:v\r\nB: v\r\nC:\tv\r\nD : v  \r\nE:\r\nF:  \r\nJunk\r\n\r\n",
                 ParseComplete, -1,
                 "StatusLine[HTTP/1.0 200 OK\\r\\n](Version[HTTP/1.0] StatusCode[200] Reason[OK]) "
                 "HeaderLine[A:v\\r\\n](FieldName[A] FieldValue[v]) "
                 "HeaderLine[B: v\\r\\n](FieldName[B] FieldValue[v]) "
                 "HeaderLine[C:\\tv\\r\\n](FieldName[C] FieldValue[v]) "
                 "HeaderLine[D : v  \\r\\n](FieldName[D] FieldValue[v]) "
                 "HeaderLine[E:\\r\\n](FieldName[E]) HeaderLine[F:  \\r\\n](FieldName[F]) "
                 "HeaderLine[Junk\\r\\n](FieldName[Junk]) End[\\r\\n]"},
        TreeCase{"Folded", "GET / HTTP/1.1\r\nFolded: a\r\n b \r\nHost: a\r\n\r\n", ParseComplete, -1,
                 "RequestLine[GET / HTTP/1.1\\r\\n](Method[GET] Uri[/] Version[HTTP/1.1]) "
                 "HeaderLine[Folded: a\\r\\n b \\r\\n](FieldName[Folded] FieldValue[a\\r\\n b]) " +
                     kHost + "End[\\r\\n]"},
        TreeCase{"QuotedStopsAtLineEnd", "GET / HTTP/1.1\r\nX: \"a\r\nHost: a\"\r\n\r\n",
                 ParseComplete, -1,
                 "RequestLine[GET / HTTP/1.1\\r\\n](Method[GET] Uri[/] Version[HTTP/1.1]) "
                 "HeaderLine[X: \"a\\r\\n](FieldName[X] FieldValue[\"a]) "
                 "HeaderLine[Host: a\"\\r\\n](FieldName[Host] FieldValue[a\"]) End[\\r\\n]"},
        // Refusals.
        TreeCase{"NoVersion", "GET /\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"HyphenMethod", "M-SEARCH * HTTP/1.1\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"Code20x", "HTTP/1.1 20x OK\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"Code2000", "HTTP/1.1 2000 OK\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"Http2", "HTTP/2.0 200 OK\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"Http12", "GET / HTTP/1.2\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"FoldWithoutValue", "GET / HTTP/1.1\r\nName:\r\n b\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"BlankAfterFirstLine", "GET / HTTP/1.1\r\n X: a\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"LeadingLf", "\nGET / HTTP/1.1\r\n\r\n", ParseSyntaxError, -1, ""},
        // A bare CR is no line end: neither CR CR nor a CR inside a value
        // ends or splits the header.
        TreeCase{"BareCrInValue", "GET / HTTP/1.1\r\nX: a\rHost: b\r\n\r\n", ParseSyntaxError, -1, ""},
        TreeCase{"CrCrIsNoEnd", "GET / HTTP/1.1\r\nX: a\r\r\nHost: b\r\n\r\n", ParseSyntaxError, -1,
                 ""},
        TreeCase{"LfCrLfEnds", "GET / HTTP/1.1\r\nHost: a\n\r\nX: 1\r\n\r\n", ParseComplete, 26, ""}),
    [](const ::testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.name); });

// With no end in sight, 8192 bytes are still Incomplete and one more is refused. The empty parse
// after that shows that the refusal does not stick to the parser.
TEST(HeaderParser, SizeLimitWithoutEnd) {
  std::string s(8192, 'a');
  HttpHeaderParser p;
  EXPECT_EQ(p.Parse(s.data(), 8192), ParseIncomplete);
  s += 'a';
  EXPECT_EQ(p.Parse(s.data(), 8193), ParseTooLarge);
  EXPECT_EQ(p.Parse(s.data(), 0), ParseIncomplete);
  // An end past the limit is refused too, as a reader fed byte by byte
  // would have refused it; an end right at the limit is accepted.
  std::string edge = "GET / HTTP/1.1\r\nX: " + std::string(8193 - 23, 'v') + "\r\n\r\n";
  // 19 bytes before the value and 4 after it make the 23 subtracted above. At 8192 bytes this
  // header is still allowed to wait, and the next byte completes it, so 8193 is the longest header
  // accepted.
  ASSERT_EQ(edge.size(), 8193u);
  EXPECT_EQ(p.Parse(edge.data(), 8193), ParseComplete);
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(9000, 'v') + "\r\n\r\n";
  EXPECT_EQ(p.Parse(big.data(), static_cast<int>(big.size())), ParseTooLarge);
  // 70000 is also more than 16 bits can count, so a length cut to that width would not pass for a
  // small one unnoticed.
  std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'v') + "\r\n\r\n";
  EXPECT_EQ(p.Parse(huge.data(), static_cast<int>(huge.size())), ParseTooLarge);
}

// The position an interim reply creates: two headers in one buffer. The first parse has to stop
// after 21 + 4 = 25 bytes, and the second has to replace the first tree entirely.
TEST(HeaderParser, SecondParseWithSameParserGivesOwnTree) {
  std::string s = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nX: y\r\n\r\n";
  HttpHeaderParser p;
  ASSERT_EQ(p.Parse(s.data(), static_cast<int>(s.size())), ParseComplete);
  int first = p.GetHeaderLength();
  EXPECT_EQ(first, 25);
  // Offsets count from the pointer given to Parse, so the second dump takes rest and not the start
  // of s.
  const char* rest = s.data() + first;
  ASSERT_EQ(p.Parse(rest, static_cast<int>(s.size()) - first), ParseComplete);
  EXPECT_EQ(DumpTreeCompact(&p, rest),
            "StatusLine[HTTP/1.1 204 No Content\\r\\n](Version[HTTP/1.1] StatusCode[204] "
            "Reason[No Content]) HeaderLine[X: y\\r\\n](FieldName[X] FieldValue[y]) End[\\r\\n]");
}

TEST(HeaderParser, RequestCorpusParses) {
  std::string dir = "/work/shared/corpus/http-request-heads";
  DIR* d = opendir(dir.c_str());
  // The corpus is optional: without the directory the test is skipped, not failed.
  if (d == nullptr) GTEST_SKIP() << "no corpus at " << dir;
  int heads = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The size test comes first because size() - 4 would wrap around for shorter names such as the
    // dot entries, and substr would throw.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    size_t pos = 0;
    HttpHeaderParser p;
    while (pos < all.size()) {
      while (pos < all.size() && (all[pos] == '\r' || all[pos] == '\n')) ++pos;
      // Line ends between heads are skipped beforehand since the parser refuses a leading one; if
      // only those were left, the file is done.
      if (pos >= all.size()) break;
      // Everything left in the file is offered, so the parser itself must find where this head
      // ends; pos then advances by exactly that length.
      ParseResult r = p.Parse(all.data() + pos, static_cast<int>(all.size() - pos));
      ASSERT_EQ(r, ParseComplete) << name << " at " << pos;
      ASSERT_EQ(p.GetFirstProduction()->kind, ProductionRequestLine) << name << " at " << pos;
      pos += p.GetHeaderLength();
      ++heads;
    }
  }
  closedir(d);
  // Keeps the test from passing on an empty or nearly empty directory, where the loop would have
  // checked little or nothing.
  EXPECT_GT(heads, 1000);
}

}  // namespace
