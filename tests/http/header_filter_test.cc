// Header filter base, through a minimal subclass that copies the first
// line and follows the message's version: framing decisions, keep-alive,
// the framing refusals, no-body replies, unparsable headers and interim
// replies. Each table case is written whole and offered one byte more at a
// time (as a pump does), with identical results.
#include "http/header_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pool_string.h"
#include "tests/http/stream_fixtures.h"

namespace {

// The base calls a Check hook to judge the first line and a Write hook to send it on. A refused
// header writes nothing even when the fault lies in its last field, so the fields have been
// weighed before a Write hook runs. The hooks rely on that order: the version is settled in Check,
// while keep-alive and framing still open are settled in Write.
class CopyFilter : public HttpHeaderWriteStream {
 public:
  using HttpHeaderWriteStream::HttpHeaderWriteStream;
  int CheckRequestLine(const char* data, HttpHeaderParser* p, Production* line) override {
    return FollowVersion(data, p, line, ProductionVersion);
  }
  int WriteRequestLine(const char* data, HttpHeaderParser* p, Production* line) override {
    // A request with neither a length nor a transfer coding has no body, unlike a reply, whose
    // framing may stay undecided. Only the undecided value is replaced, so a length or chunked
    // framing found in the fields survives.
    if (inputFraming_ == kBodyUndecided) inputFraming_ = kBodyNone;
    return CopyLine(data, p, line);
  }
  int CheckStatusLine(const char* data, HttpHeaderParser* p, Production* line) override {
    const char* code;
    int n;
    ChildText(data, p, line, ProductionStatusCode, &code, &n);
    // A 1xx reply is reported with 1 before version or framing is touched, since the final reply
    // behind it decides those. The table's interim case shows the effect: the 100 goes out as it
    // came, with no Connection line added.
    if (code[0] == '1') return 1;
    // These replies have no body whatever length they state, so the framing is fixed here. A 204
    // with Content-Length: 10 still ends with framing 0 and no length line.
    if (TextEqualsNoCase(code, n, "204") || TextEqualsNoCase(code, n, "304")) inputFraming_ = kBodyNone;
    return FollowVersion(data, p, line, ProductionVersion);
  }
  int WriteStatusLine(const char* data, HttpHeaderParser* p, Production* line) override {
    return CopyLine(data, p, line);
  }

 private:
  // Takes both versions from the last character of the version text: HTTP/1.1 gives 1 and HTTP/1.0
  // gives 0. That is enough because the parser refuses versions such as 1.2 and 2.0. The 0
  // returned marks an ordinary message, as against the 1 for an interim reply.
  int FollowVersion(const char* data, HttpHeaderParser* p, Production* line, int kind) {
    const char* v;
    int n;
    ChildText(data, p, line, kind, &v, &n);
    inputVersion_ = outputVersion_ = v[n - 1] == '1' ? 1 : 0;
    return 0;
  }
  // Keep-alive is copied here and not in Check because a field can still change it: an HTTP/1.0
  // request with Connection: keep-alive must go out with Keep-Alive. The text of the line includes
  // its line end, so none is added.
  int CopyLine(const char* data, HttpHeaderParser* p, Production* line) {
    outputKeepAlive_ = inputKeepAlive_;
    const char* t;
    int n;
    p->GetText(line, &t, &n, data);
    return WriteBelow(t, n, false);
  }
};

// What can be observed after a run; -1 marks a value not filled in. length and lastFlags have no
// column in the table and count only when two runs are compared.
struct Result {
  int status = -1;
  int written = 0;
  std::string out;
  int inFraming = -1, outFraming = -1, inKeepAlive = -1, error = -1, length = -1;
  int lastFlags = 0;
  bool operator==(const Result& o) const {
    return status == o.status && written == o.written && out == o.out && inFraming == o.inFraming &&
           outFraming == o.outFraming && inKeepAlive == o.inKeepAlive && error == o.error &&
           length == o.length && lastFlags == o.lastFlags;
  }
};

struct Options {
  bool endHeader = true;
  // Replaces a known length by framing that needs none: a length of 7 becomes chunked for HTTP/1.1
  // and lasts until the close for HTTP/1.0.
  bool rechunk = false;
  // Lets X-Content-Length override Content-Length, so 500 beside 1234 gives 1234.
  bool useX = false;
  bool last = false;        // the final flag comes with the input's end
  bool noBodyReply = false; // the request was a HEAD
};

// Offers input[0, k) for growing k (step 1) or all at once (step 0) until
// the filter's status is not 1 with bytes left.
Result RunFilter(const std::string& input, const Options& o, size_t step) {
  InitStringAllocator();
  // Declared before f, so the pointer f receives stays valid for as long as f exists. The null
  // tables go with counts of zero.
  HttpHeaderConfig config{o.endHeader, o.rechunk, o.useX, nullptr, nullptr, nullptr, 0, 0, 0};
  QueueSink* sink = new QueueSink;
  CopyFilter f(sink, &config);
  // Has to precede the first write, because nothing in the reply itself shows that it answers a
  // HEAD.
  if (o.noBodyReply) f.SetInputFraming(kBodyNone);
  Result r;
  size_t off = 0;  // bytes taken so far; a pump offers only the rest
  // With step 1 the first offer is empty, which the filter must accept without taking anything.
  size_t k = step == 0 ? input.size() : 0;
  for (;; k += step) {
    if (k > input.size()) k = input.size();
    bool fin = o.last && k == input.size();
    int w = 0;
    // Bytes not taken are offered again together with the next one. Bytes taken are left out, or
    // an interim reply already passed on would be seen twice.
    WriteStatus s = f.Write(input.data() + off, static_cast<int>(k - off), fin, &w);
    off += w;
    r.status = s;
    // Stopping at the first other status leaves the body alone: in the first table case 48 of the
    // 52 bytes are taken and BODY stays with the caller.
    if (s != kWriteAccepted || k == input.size()) break;
  }
  r.written = static_cast<int>(off);
  r.out = sink->queue;
  r.inFraming = f.GetInputFraming();
  r.outFraming = f.GetOutputFraming();
  r.inKeepAlive = f.GetInputKeepAlive();
  r.error = f.GetErrorCode();
  r.length = f.GetContentLength();
  r.lastFlags = sink->lastFlags;
  return r;
}

// One row of the table. Framing is 0 for no body, 1 for until the end, 2 for a length, 3 for
// chunked and 4 for undecided. A written of -1 is not checked against a number.
struct Case {
  const char* name;
  std::string in;
  Options o;
  int status, written;
  std::string out;  // "*": not checked
  int inFraming, outFraming, inKeepAlive, error;
};

// The sender's own Connection lines are not copied; the filter writes a single one of its own
// after the copied fields and ahead of the length or coding line it generates.
const char kKeep[] = "Connection: Keep-Alive\r\n";
const char kClose[] = "Connection: close\r\n";

TEST(HeaderFilter, TableWholeAndByteAtATime) {
  Options plain;
  Options x;
  x.useX = true;
  Options re;
  re.rechunk = true;
  // X-Content-Length is switched on as well, to show that even the overriding length gives a HEAD
  // reply no framing.
  Options head;
  head.useX = true;
  head.noBodyReply = true;
  Options fin;
  fin.last = true;
  // The outputs expected for g and p have no Host line, because the filter base does not copy it.
  const std::string g = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string p = "POST / HTTP/1.1\r\nHost: a\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Lengths are compared and written as numbers, so 5 and 005 agree and 0000000000012 goes out as
  // 12. The refused 2147483648 is one more than a 32-bit int can hold. A bad length refuses a
  // request, while in a reply it only leaves the framing undecided; two differing valid lengths
  // refuse either.
  Case cases[] = {
      {"length kept", p + "Content-Length: 12\r\n\r\nBODY", plain, 0, 48,
       "POST / HTTP/1.1\r\n" + std::string(kKeep) + "Content-Length: 12\r\n\r\n", 2, 2, 1, 0},
      {"blank lines taken", "\r\n\r\n" + g + "\r\n", plain, 0, 31,
       "GET / HTTP/1.1\r\n" + std::string(kKeep) + "\r\n", 0, 0, 1, 0},
      {"te after length", p + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", plain, 0, -1,
       "POST / HTTP/1.1\r\n" + std::string(kKeep) + "Transfer-Encoding: chunked\r\n\r\n", 3, 3, 1, 0},
      {"te before length", p + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", plain, 0, -1,
       "*", 3, 3, 1, 0},
      {"te final coding", p + "Transfer-Encoding: gzip, chunked\r\n\r\n", plain, 0, -1, "*", 3, 3, 1, 0},
      {"proxy-connection wins", "GET / HTTP/1.0\r\nConnection: close\r\nProxy-Connection: keep-alive\r\n\r\n",
       plain, 0, -1, "*", 0, 0, 1, 0},
      {"first connection decides", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       plain, 0, -1, "GET / HTTP/1.0\r\n" + std::string(kKeep) + "\r\n", 0, 0, 1, 0},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", plain, 0, -1,
       "GET / HTTP/1.0\r\n" + std::string(kClose) + "\r\n", 0, 0, 0, 0},
      {"x-length gives length", ok + "Content-Length: 500\r\nX-Content-Length: 1234\r\n\r\n", x, 0, -1,
       ok + kKeep + "Content-Length: 1234\r\n\r\n", 4, 2, 1, 0},
      {"x-length zero", ok + "X-Content-Length: 0\r\n\r\n", x, 0, -1,
       ok + kKeep + "Content-Length: 0\r\n\r\n", 0, 0, 1, 0},
      {"invalid x-length clears", ok + "X-Content-Length: 5\r\nX-Content-Length: 5x\r\n\r\n", x, 0, -1,
       ok + kKeep + "\r\n", 4, 4, 1, 0},
      {"rechunk to 1.0", "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n", re, 0, -1,
       "HTTP/1.0 200 OK\r\n" + std::string(kClose) + "\r\n", 2, 1, 0, 0},
      {"rechunk to 1.1", ok + "Content-Length: 7\r\n\r\n", re, 0, -1,
       ok + kKeep + "Transfer-Encoding: chunked\r\n\r\n", 2, 3, 1, 0},
      {"length written as number", ok + "Content-Length: 0000000000012\r\n\r\n", plain, 0, -1,
       ok + kKeep + "Content-Length: 12\r\n\r\n", 2, 2, 1, 0},
      {"response bad length undecided", ok + "Content-Length: abc\r\n\r\n", plain, 0, -1,
       ok + kKeep + "\r\n", 4, 4, 1, 0},
      {"response te gzip until end", ok + "Transfer-Encoding: gzip\r\n\r\n", plain, 0, -1,
       ok + kKeep + "Transfer-Encoding: chunked\r\n\r\n", 1, 3, 1, 0},
      {"same length twice", p + "Content-Length: 5\r\nContent-Length: 005\r\n\r\n", plain, 0, -1,
       "POST / HTTP/1.1\r\n" + std::string(kKeep) + "Content-Length: 5\r\n\r\n", 2, 2, 1, 0},
      // Framing refusals: nothing is written, everything becomes 0.
      {"request signed length", p + "Content-Length: +12\r\n\r\n", plain, 2, -1, "", 0, 0, 0, 2},
      {"request word length", p + "Content-Length: abc\r\n\r\n", plain, 2, -1, "", 0, 0, 0, 2},
      {"request huge length", p + "Content-Length: 2147483648\r\n\r\n", plain, 2, -1, "", 0, 0, 0, 2},
      {"request empty length", p + "Content-Length:\r\n\r\n", plain, 2, -1, "", 0, 0, 0, 2},
      {"request length then junk", p + "Content-Length: 5\r\nContent-Length: x\r\n\r\n", plain, 2, -1, "",
       0, 0, 0, 2},
      {"request differing lengths", p + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", plain, 2, -1, "",
       0, 0, 0, 2},
      {"response differing lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", plain, 2, -1,
       "", 0, 0, 0, 2},
      {"request te not chunked", p + "Transfer-Encoding: chunked, gzip\r\n\r\n", plain, 2, -1, "", 0, 0, 0,
       2},
      // No body by status or by request: no framing, no length line.
      {"204 with length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\nX-Content-Length: 10\r\n\r\n",
       x, 0, -1, "HTTP/1.1 204 No Content\r\n" + std::string(kKeep) + "\r\n", 0, 0, 1, 0},
      {"304 with length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", re, 0, -1,
       "HTTP/1.1 304 Not Modified\r\n" + std::string(kKeep) + "\r\n", 0, 0, 1, 0},
      {"head reply with x-length", ok + "X-Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n",
       head, 0, -1, ok + "Transfer-Encoding: chunked\r\n" + kKeep + "\r\n", 0, 0, 1, 0},
      // Interim reply, then the final one in the same bytes.
      {"interim then final", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nab", plain, 0,
       -1, "HTTP/1.1 100 Continue\r\n\r\n" + ok + kKeep + "Content-Length: 2\r\n\r\n", 2, 2, 1, 0},
      // Unparsable: passed on unchanged with the last flag.
      {"syntax error passes", "GET /\r\n\r\n", plain, 0, 9, "GET /\r\n\r\n", 1, 1, 0, 1},
      {"bare cr passes", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", plain, 0, -1, "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
       1, 1, 0, 1},
      {"incomplete at end passes", "\r\nGET / HTTP/1.1\r\nHost", fin, 0, 22, "\r\nGET / HTTP/1.1\r\nHost", 1, 1,
       0, 1},
  };
  for (const Case& c : cases) {
    Result whole = RunFilter(c.in, c.o, 0);
    Result bytes = RunFilter(c.in, c.o, 1);
    EXPECT_EQ(whole.status, c.status) << c.name;
    if (c.written >= 0) {
      EXPECT_EQ(whole.written, c.written) << c.name;
    }
    if (c.out != "*") {
      EXPECT_EQ(whole.out, c.out) << c.name;
    }
    EXPECT_EQ(whole.inFraming, c.inFraming) << c.name;
    EXPECT_EQ(whole.outFraming, c.outFraming) << c.name;
    EXPECT_EQ(whole.inKeepAlive, c.inKeepAlive) << c.name;
    EXPECT_EQ(whole.error, c.error) << c.name;
    // Compares every field of the two runs, so rows that skip written or out are still held to the
    // same values in both.
    EXPECT_TRUE(bytes == whole) << c.name << " (byte at a time): " << bytes.out;
  }
}

TEST(HeaderFilter, IncompleteAndEmptyWritesTakeNothing) {
  InitStringAllocator();
  HttpHeaderConfig config{true, false, false, nullptr, nullptr, nullptr, 0, 0, 0};
  QueueSink* sink = new QueueSink;
  CopyFilter f(sink, &config);
  // Starts at a value other than 0, so the checks show that Write sets the count even when it
  // takes nothing.
  int w = 7;
  EXPECT_EQ(f.Write("", 0, false, &w), kWriteAccepted);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(f.Write("", 0, true, &w), kWriteAccepted);
  EXPECT_EQ(w, 0);
  // Blank lines alone are not passed on even with the final flag, whereas a header cut short at
  // the end is, as the table's last case shows.
  EXPECT_EQ(f.Write("\r\n\r\n", 4, true, &w), kWriteAccepted);
  EXPECT_EQ(w, 0);
  // The blank lines are not taken ahead of the header: all 12 bytes stay with the caller until the
  // header is complete.
  EXPECT_EQ(f.Write("\r\n\r\nGET / HT", 12, false, &w), kWriteAccepted);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(sink->queue, "");
  EXPECT_EQ(f.WriteRaw("x", 1, false, &w), kWriteFailure);
}

TEST(HeaderFilter, TablesAddRemoveCapture) {
  InitStringAllocator();
  bool on = true, off = false;
  // The last member of an entry points to a switch. A null pointer leaves the entry in force, and
  // one to false disables it, so X-Off never appears.
  HttpHeaderEntry add[] = {{"X-Added", 7, const_cast<char*>("1"), 1, nullptr},
                           {"X-Off", 5, const_cast<char*>("2"), 1, &off}};
  HttpHeaderEntry remove[] = {{"Via", 3, nullptr, 0, nullptr},
                              {"Accept", 6, const_cast<char*>("*/*"), 3, &on}};
  HttpHeaderEntry capture[] = {{"Location", 8, nullptr, 0, nullptr}};
  // endHeader is false, so the expected output stops after the added field with no closing blank
  // line.
  HttpHeaderConfig config{false, false, false, add, remove, capture, 2, 2, 1};
  QueueSink* sink = new QueueSink;
  CopyFilter f(sink, &config);
  std::string in =
      "HTTP/1.1 302 Found\r\nVia: x\r\nAccept: */*\r\nAccept: text/html\r\nLocation: /a\r\n"
      "Location: /b\r\n\r\n";
  int w = 0;
  EXPECT_EQ(f.Write(in.data(), static_cast<int>(in.size()), false, &w), kWriteUnitComplete);
  EXPECT_EQ(sink->queue,
            "HTTP/1.1 302 Found\r\nAccept: text/html\r\nLocation: /a\r\nLocation: /b\r\n"
            "Connection: Keep-Alive\r\nX-Added: 1\r\n");
  // Capturing does not remove: both Location lines are passed on, and the later value, /b, is the
  // one kept. The captured string belongs to the caller, who has to free it.
  ASSERT_NE(capture[0].value, nullptr);
  EXPECT_EQ(std::string(capture[0].value, capture[0].valueLength), "/b");
  FreeString(capture[0].value);
}

}  // namespace
