// MimeParser: state sequences of real message shapes, header value and
// boundary normalisation, independence from how the data is split, and the
// size limits.
#include "mail/mime_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "mail_test_util.h"

namespace {

// Each test here calls this before it uses the parser or a pool string. Tests that share a process
// repeat both calls, so both have to stand being called again.
void InitPools() {
  CreateGlobalPool();
  InitStringAllocator();
}

// One section as the owner sees it: its kind and all its bytes (body data
// pieces joined with the last piece). Kind 9 is the end; -4 and -5 stand
// for results 4 and 5.
struct Section {
  int kind;
  std::string bytes;
  bool operator==(const Section& o) const { return kind == o.kind && bytes == o.bytes; }
};

// gtest prints a failed comparison through this; PrintToString shows CR and LF as escapes, so a
// line end in the wrong section can be seen.
std::ostream& operator<<(std::ostream& os, const Section& s) {
  return os << s.kind << ":" << testing::PrintToString(s.bytes);
}

struct WalkStats {
  int maxStep = 0;
};

// Drives the parser as the mail filter does: the data arrives in pieces,
// each step's consumed bytes are taken from the front, and the last call
// carries final.
std::vector<Section> Walk(const std::string& msg, const std::vector<int>& pieces,
                          WalkStats* stats = nullptr) {
  MimeParser p;
  std::vector<Section> out;
  // pending holds bytes fed but not yet consumed; acc gathers those consumed for the section still
  // under way, across its kBodyData steps.
  std::string pending, acc;
  size_t fed = 0;
  // One round more than there are pieces: the last adds no data and only sets final, so even a
  // single piece is first offered without final.
  for (size_t i = 0; i <= pieces.size(); i++) {
    bool final = i == pieces.size();
    if (!final) {
      pending.append(msg, fed, pieces[i]);
      fed += pieces[i];
    }
    for (;;) {
      MimeParser::Result r = p.Process(pending.data(), static_cast<int>(pending.size()), final);
      if (r == MimeParser::kSection || r == MimeParser::kBodyData) {
        int n = p.GetConsumed();
        EXPECT_GE(n, 0);
        EXPECT_LE(n, static_cast<int>(pending.size()));
        if (stats != nullptr) stats->maxStep = std::max(stats->maxStep, n);
        acc.append(pending, 0, n);
        pending.erase(0, n);
        if (r == MimeParser::kSection) {
          // The state read after kSection is that of the section just finished, not of the next
          // one.
          out.push_back({p.GetState(), acc});
          acc.clear();
        }
        continue;
      }
      if (r == MimeParser::kNeedMore) {
        EXPECT_FALSE(final);
        break;
      }
      if (r == MimeParser::kComplete) {
        out.push_back({9, ""});
        EXPECT_EQ(p.GetContentType(), nullptr);
        EXPECT_EQ(p.GetDepth(), 0);
      } else {
        // Bytes gathered in acc for an unfinished section are dropped here; a failed walk shows
        // its finished sections and then, for result 4, kind -4.
        out.push_back({-static_cast<int>(r), ""});
      }
      return out;
    }
  }
  return out;
}

std::vector<Section> WalkWhole(const std::string& msg) {
  return Walk(msg, {static_cast<int>(msg.size())});
}

std::vector<int> Kinds(const std::vector<Section>& s) {
  std::vector<int> k;
  for (const auto& x : s) k.push_back(x.kind);
  return k;
}

struct ShapeCase {
  const char* name;
  std::string msg;
  std::vector<int> kinds;
};

const std::string kAlt =
    "Content-Type: multipart/alternative; boundary=\"XYZ\"\r\n\r\n"
    "preamble\r\n"
    "--XYZ\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
    "--XYZ\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n"
    "--XYZ--\r\nepilogue\r\n";

// The kinds are 1 message header, 2 message body, 3 preamble, 4 delimiter line, 5 part header, 6
// part body, 7 closing delimiter line, 8 epilogue. A preamble or epilogue with no bytes gives no
// section, so a delimiter right after the header takes the sequence from 1 to 4.
std::vector<ShapeCase> Shapes() {
  // In the nested case the lone CR LF after --B-- is the inner epilogue, hence 7, 8, 7. In the
  // digest a part with an empty header is taken as a message: 5 for the empty line, 1 for
  // "Subject: m1", 2 for its body. Under multipart/mixed the same empty header makes "Subject: no"
  // part of a body, 6.
  return {
      {"plain", "Subject: hi\r\n\r\nHello\r\nWorld\r\n", {1, 2, 9}},
      {"alternative", kAlt, {1, 3, 4, 5, 6, 4, 5, 6, 7, 8, 9}},
      {"nested",
       "Content-Type: multipart/mixed; boundary=A\r\n\r\n"
       "--A\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
       "--A\r\nContent-Type: multipart/alternative; boundary=\"B\"\r\n\r\n"
       "--B\r\n\r\nb1\r\n--B\r\nContent-Type: text/html\r\n\r\nb2\r\n--B--\r\n\r\n"
       "--A--\r\n",
       {1, 4, 5, 6, 4, 5, 4, 5, 6, 4, 5, 6, 7, 8, 7, 9}},
      {"digest defaults to messages",
       "Content-Type: multipart/digest; boundary=D\r\n\r\n"
       "--D\r\n\r\nSubject: m1\r\n\r\nbody1\r\n"
       "--D\r\nContent-Type: message/rfc822\r\n\r\nSubject: m2\r\n\r\nbody2\r\n"
       "--D--\r\n",
       {1, 4, 5, 1, 2, 4, 5, 1, 2, 7, 9}},
      {"mixed defaults to text",
       "Content-Type: multipart/mixed; boundary=D\r\n\r\n--D\r\n\r\nSubject: no\r\n\r\n--D--\r\n",
       {1, 4, 5, 6, 7, 9}},
      {"embedded message",
       "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nbody\r\n", {1, 1, 2, 9}},
      {"embedded multipart in a part",
       "Content-Type: multipart/mixed; boundary=O\r\n\r\n"
       "--O\r\nContent-Type: message/rfc822\r\n\r\n"
       "Content-Type: multipart/mixed; boundary=I\r\n\r\n--I\r\n\r\nin\r\n--I--\r\n"
       "--O--\r\n",
       {1, 4, 5, 1, 4, 5, 6, 7, 7, 9}},
      {"boundary with a blank and a quoted parameter after",
       "Content-Type: multipart/mixed; boundary=\"two words\"; x=y\r\n\r\n"
       "--two words\r\n\r\nbody\r\n--two words--\r\n",
       {1, 4, 5, 6, 7, 9}},
      {"folded content type, keywords in any case",
       "content-TYPE: MULTIPART/Mixed;\r\n\tBOUNDARY=Cc\r\nX-A: b\r\n\r\n"
       "--Cc\r\n\r\nnot --cc\r\n nor --Ccx\r\n nor --Cc \r\n--Cc--\r\n",
       {1, 4, 5, 6, 7, 9}},
      {"later delimiter in the same data",
       "Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\n\r\na--Q--b --Q\r\r\n--Q--\r\n",
       {1, 4, 5, 6, 7, 9}},
      {"delimiter and dashes without line end are body",
       "Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\n\r\n--\r\n--Q-\r\n--Q--\r\n",
       {1, 4, 5, 6, 7, 9}},
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\nx\r\n", {-4}},
      {"empty content type", "Content-Type: \r\n\r\nx\r\n", {-4}},
      {"missing closing delimiter",
       "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n\r\nbody\r\n", {1, 4, 5, 6, -4}},
      {"after the outermost closing delimiter all is epilogue",
       "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n\r\nbody\r\n--M--\r\n--M\r\n",
       {1, 4, 5, 6, 7, 8, 9}},
      {"header without its empty line", "Subject: x\r\nFrom: y\r\n", {-4}},
  };
}

TEST(MimeParserTest, StateSequencesOfMessageShapes) {
  InitPools();
  for (const auto& c : Shapes()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Kinds(WalkWhole(c.msg)), c.kinds);
  }
}

TEST(MimeParserTest, SectionsCoverTheMessageWithCrLfBeforeDelimitersInBodies) {
  InitPools();
  std::vector<Section> s = WalkWhole(kAlt);
  std::vector<Section> want = {
      {1, "Content-Type: multipart/alternative; boundary=\"XYZ\"\r\n\r\n"},
      {3, "preamble\r\n"},
      {4, "--XYZ\r\n"},
      {5, "Content-Type: text/plain\r\n\r\n"},
      {6, "plain\r\n"},
      {4, "--XYZ\r\n"},
      {5, "Content-Type: text/html\r\n\r\n"},
      {6, "<b>x</b>\r\n"},
      {7, "--XYZ--\r\n"},
      {8, "epilogue\r\n"},
      {9, ""},
  };
  EXPECT_EQ(s, want);
  // Bodies keep a look-alike delimiter; the real one after it still counts.
  for (const auto& c : Shapes()) {
    std::string joined;
    for (const auto& x : WalkWhole(c.msg)) joined += x.bytes;
    // A walk that ends in -4 stops early and cannot cover its message, so it is left out.
    if (c.kinds.back() == 9) {
      EXPECT_EQ(joined, c.msg) << c.name;
    }
  }
}

TEST(MimeParserTest, ContentTypesOfTheInnermostEntity) {
  InitPools();
  MimeParser p;
  std::string m =
      "Content-Type: multipart/digest; boundary=D\r\n\r\n--D\r\n\r\n"
      "Content-type: application/octet-stream\r\n\r\n";
  const char* d = m.data();
  int len = static_cast<int>(m.size());
  std::vector<std::string> types;
  // Four sections come out: the outer header, the delimiter, the empty part header and the header
  // of the message inside the part. Then len is 0 and kNeedMore ends the loop.
  while (p.Process(d, len, false) == MimeParser::kSection) {
    if (p.GetContentType() != nullptr) types.push_back(p.GetContentType());
    d += p.GetConsumed();
    len -= p.GetConsumed();
  }
  // The delimiter leaves the digest's type in place, the empty part header brings the default
  // message/rfc822, and after the inner header its own type is reported.
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/digest; boundary=D",
                                             "multipart/digest; boundary=D", "message/rfc822",
                                             "application/octet-stream"}));
  EXPECT_STREQ(p.GetTopBoundary(), "D");
}

// Each input is what follows the colon. Runs of blanks and folds become one blank, except inside
// quotes; a ';' with text right behind it gets a blank; blanks at both ends go. The value stops at
// the \x01, or at a line end with no blank after it. If nothing is left the result is 4.
TEST(MimeParserTest, HeaderValueNormalisation) {
  InitPools();
  // The ';' is byte 127 of the output and the blank put in after it byte 128, so the result is
  // longer than the input value. The case after it has its ';' at byte 128 with nothing behind it
  // and gets no blank.
  std::string longValue = std::string(126, 'a') + ";b=1";
  struct {
    std::string in;
    int result;
    std::string out;
  } cases[] = {
      {" text/plain;charset=us-ascii\r\n", 1, "text/plain; charset=us-ascii"},
      {"\t multipart/mixed;\r\n\tboundary=\"a  b\"\r\n", 1, "multipart/mixed; boundary=\"a  b\""},
      {"text/plain   ;  x=y  \r\n", 1, "text/plain ; x=y"},
      {"text/plain\r\nX-Other: y\r\n", 1, "text/plain"},
      {"text/plain \x01junk\r\n", 1, "text/plain"},
      {"a\r\n  b\r\n", 1, "a b"},
      {"   \r\n", 4, ""},
      {"\r\n", 4, ""},
      {longValue + "\r\n", 1, std::string(126, 'a') + "; b=1"},
      {std::string(127, 'a') + ";\r\n", 1, std::string(127, 'a') + ";"},
      {std::string(5000, 'x') + "\r\n", 1, std::string(5000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    char* out = nullptr;
    int r = MimeParser::NormalizeHeaderValue(c.in.data(), static_cast<int>(c.in.size()), &out);
    EXPECT_EQ(r, c.result);
    if (r == 1) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out, StringLength(out)), c.out);
      // The caller owns the string it is given; on failure out stays null and there is nothing to
      // free.
      FreeString(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// An unquoted value runs to the next ';' or the end, inner blanks included: "two words" stays
// whole, and "ab ; x=y" gives ab without the blank before the ';'. Quotes are not part of the
// result, and an empty value counts as a missing boundary.
TEST(MimeParserTest, BoundaryParameter) {
  InitPools();
  struct {
    const char* type;
    int result;
    const char* boundary;
  } cases[] = {
      {"multipart/mixed; boundary=\"q1\"; charset=x", 1, "q1"},
      {"multipart/mixed; boundary=two words", 1, "two words"},
      {"multipart/mixed; BOUNDARY=abc", 1, "abc"},
      {"multipart/mixed; boundary=ab ; x=y", 1, "ab"},
      {"multipart/mixed; boundary=\"----- =_aaaaaaaaaa0\"", 1, "----- =_aaaaaaaaaa0"},
      {"multipart/mixed; boundary=\"Boundary_(ID_PGS2F2a+z+/jL7hupKgRhA)\"", 1,
       "Boundary_(ID_PGS2F2a+z+/jL7hupKgRhA)"},
      {"multipart/mixed", 4, nullptr},
      {"multipart/mixed;boundary=x", 4, nullptr},  // not normalised: no blank before it
      {"multipart/mixed; boundary=\"\"", 4, nullptr},
      {"multipart/mixed; boundary=", 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    char* out = nullptr;
    EXPECT_EQ(MimeParser::GetBoundary(c.type, &out), c.result);
    if (c.boundary != nullptr) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.boundary);
      FreeString(out);
    }
  }
}

TEST(MimeParserTest, SameSectionsForEverySplit) {
  InitPools();
  for (const auto& c : Shapes()) {
    SCOPED_TRACE(c.name);
    const std::vector<Section> whole = WalkWhole(c.msg);
    const int n = static_cast<int>(c.msg.size());
    // Both pieces have at least one byte, and each delimiter, CR LF pair and header end is cut at
    // each of its positions once.
    for (int at = 1; at < n; at++) {
      ASSERT_EQ(Walk(c.msg, {at, n - at}), whole) << "split at " << at;
    }
    ASSERT_EQ(Walk(c.msg, std::vector<int>(n, 1)), whole) << "byte by byte";
    for (unsigned seed = 1; seed <= 5; seed++)
      ASSERT_EQ(Walk(c.msg, mailtest::RandomPieces(n, 7, seed)), whole) << "seed " << seed;
  }
}

TEST(MimeParserTest, CorpusSplitsGiveTheSameSections) {
  InitPools();
  auto files = mailtest::CorpusFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    std::string wire = mailtest::ToWire(mailtest::ReadFile(f));
    std::string msg = wire.substr(0, wire.size() - 3);  // the end line is the filter's
    const std::vector<Section> whole = WalkWhole(msg);
    // A multipart without any delimiter (one sample) cannot be parsed.
    ASSERT_TRUE(whole.back().kind == 9 || whole.back().kind == -4);
    const int n = static_cast<int>(msg.size());
    // Each split walks the whole message again, so long ones are sampled: 45000 bytes give a step
    // of 30 and about 1500 splits. Up to 3000 bytes each position is tried.
    int step = n > 3000 ? n / 1500 : 1;
    for (int at = 1; at < n; at += step) ASSERT_EQ(Walk(msg, {at, n - at}), whole) << at;
    for (unsigned seed = 1; seed <= 3; seed++)
      ASSERT_EQ(Walk(msg, mailtest::RandomPieces(n, 40, seed)), whole) << "seed " << seed;
  }
}

TEST(MimeParserTest, BodyDataWithoutFinalKeepsBackALoneCr) {
  InitPools();
  MimeParser p;
  std::string h = "Subject: a\r\n\r\n";
  EXPECT_EQ(p.Process(h.data(), 5, false), MimeParser::kNeedMore);  // header not complete
  // kNeedMore consumed nothing, so the header is offered again from its first byte: 5 bytes
  // before, all 14 now.
  EXPECT_EQ(p.Process(h.data(), static_cast<int>(h.size()), false), MimeParser::kSection);
  EXPECT_EQ(p.GetState(), MimeParser::kMessageHeader);
  EXPECT_EQ(p.GetConsumed(), static_cast<int>(h.size()));
  // The CR may be the first half of a line end, so 4 of the 5 bytes are taken and the caller has
  // to offer the CR again, as the next call does.
  EXPECT_EQ(p.Process("line\r", 5, false), MimeParser::kBodyData);
  EXPECT_EQ(p.GetConsumed(), 4);
  EXPECT_EQ(p.GetState(), MimeParser::kMessageBody);
  EXPECT_EQ(p.Process("\r", 1, false), MimeParser::kNeedMore);
  EXPECT_EQ(p.Process("", 0, false), MimeParser::kNeedMore);
  EXPECT_EQ(p.Process("\r\n", 2, true), MimeParser::kSection);
  // The last section and the end are two results: once the final bytes are taken, one more call
  // with none left gives kComplete.
  EXPECT_EQ(p.Process("", 0, true), MimeParser::kComplete);
  EXPECT_EQ(p.GetState(), MimeParser::kEnd);
  EXPECT_EQ(p.Process("x", 1, true), MimeParser::kMalformed);  // after the end
  EXPECT_EQ(p.GetState(), MimeParser::kEnd);
}

// A client that closes inside a message ends it with a final write of what
// is left, or a bare one (no bytes, no buffer) when nothing is: at every
// point of a multipart message the parser gives a result and reads nothing
// outside what it was given.
TEST(MimeParserTest, FinalWriteAtEveryPointOfAMultipartMessage) {
  InitPools();
  const std::string m =
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npre\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nbody\r\n--b\r\n\r\ntwo\r\n--b--\r\nepi\r\n";
  for (size_t cut = 0; cut <= m.size(); cut++) {
    MimeParser p;
    std::string pending = m.substr(0, cut);
    for (int i = 0; i < 100; i++) {
      const MimeParser::Result r =
          p.Process(pending.data(), static_cast<int>(pending.size()), false);
      if (r != MimeParser::kSection && r != MimeParser::kBodyData) break;
      pending.erase(0, p.GetConsumed());
    }
    // The vector holds exactly the bytes left, without the zero byte a std::string keeps behind
    // its data, so a memory checker can notice a read past the end.
    std::vector<char> rest(pending.begin(), pending.end());
    const MimeParser::Result r =
        p.Process(rest.empty() ? nullptr : rest.data(), static_cast<int>(rest.size()), true);
    // A cut message may give a section or be malformed; only asking for more is wrong, as nothing
    // can follow final.
    EXPECT_NE(r, MimeParser::kNeedMore) << "cut at " << cut;
  }
}

TEST(MimeParserTest, LongHeadersAndPreambleLinesAreMalformed) {
  InitPools();
  // Each line has 72 bytes, so the loop stops at 556 lines, 40032 bytes, which is above the 32 KiB
  // limit.
  std::string lines;
  while (lines.size() < 40000) lines += "X-Filler: " + std::string(60, 'f') + "\r\n";
  {
    // Offered as it arrives, without final: malformed once 32 KiB are there.
    MimeParser p;
    MimeParser::Result r = MimeParser::kNeedMore;
    size_t have = 1000;
    // have is raised once more after the call that fails: 33000 is the first step past 32768,
    // which leaves 34000 for the check below.
    for (; have <= lines.size() && r == MimeParser::kNeedMore; have += 1000)
      r = p.Process(lines.data(), static_cast<int>(have), false);
    EXPECT_EQ(r, MimeParser::kMalformed);
    EXPECT_LE(have, 34000u);
  }
  {
    std::string ok = lines.substr(0, 32000) + "\r\n";
    ok = ok.substr(0, ok.rfind("\r\n", ok.size() - 3) + 2) + "\r\nbody\r\n";
    EXPECT_EQ(Kinds(WalkWhole(ok)), (std::vector<int>{1, 2, 9}));
    std::string big = lines + "\r\nbody\r\n";
    EXPECT_EQ(Kinds(WalkWhole(big)), (std::vector<int>{-4}));
  }
  {
    std::string m = "Content-Type: multipart/mixed; boundary=P\r\n\r\n" + std::string(40000, 'p') +
                    "\r\n--P\r\n\r\nx\r\n--P--\r\n";
    // One preamble line of 40000 bytes is too long, while the 40032 bytes of short lines below
    // pass as one preamble: the limit is on the line, not on the preamble.
    EXPECT_EQ(Kinds(WalkWhole(m)), (std::vector<int>{1, -4}));
    std::string lines2 = "Content-Type: multipart/mixed; boundary=P\r\n\r\n" + lines +
                         "--P\r\n\r\nx\r\n--P--\r\n";
    EXPECT_EQ(Kinds(WalkWhole(lines2)), (std::vector<int>{1, 3, 4, 5, 6, 7, 9}));
  }
}

TEST(MimeParserTest, LargeBodiesComeInBoundedSteps) {
  InitPools();
  // 150000 bytes become more than 200000 characters of base64, which has no '-', so the body
  // cannot contain the delimiter by chance.
  std::string body = mailtest::Base64Lines(mailtest::RandomBytes(150000, 3));
  for (const std::string& m :
       {"Subject: big\r\n\r\n" + body,
        "Content-Type: multipart/mixed; boundary=Z\r\n\r\n" + body + "--Z\r\n\r\n" + body +
            "--Z--\r\n" + body}) {
    WalkStats st;
    auto s = Walk(m, {static_cast<int>(m.size())}, &st);
    ASSERT_EQ(s.back().kind, 9);
    EXPECT_LE(st.maxStep, static_cast<int>(kMaxMimeSegment));
    std::string joined;
    for (const auto& x : s) joined += x.bytes;
    EXPECT_EQ(joined, m);
  }
}

}  // namespace
