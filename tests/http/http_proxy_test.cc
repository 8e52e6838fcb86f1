/*
 * Drives a plain HTTP proxy session between two sockets, one standing for the browser and one for
 * the origin server, and compares the bytes that come out at each end with exact expected text.
 * HttpSession carries the traffic: a test writes raw requests with Browser(), takes what the proxy
 * forwards with FromOrigin(), writes answers with Origin() and takes the result with FromBrowser()
 * or BrowserUntilClosed(). The small string builders supply both the input and the expected
 * rewriting. Requests must reach the origin before their answers are written, because an answer
 * with no request waiting ends the session.
 */
#include "http/http_proxy.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "http/response_filter.h"
#include "tests/http/http_proxy_fixture.h"

namespace {

// The extra text goes in as whole header lines, so it must carry its own line ends: "Connection:
// close\r\n" lands just before the blank line, and without its CRLF the header would not end.
std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: o\r\n" + extra + "\r\n";
}
std::string Forwarded(const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: o\r\nConnection: Keep-Alive\r\n\r\n";
}
std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string OkToBrowser(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpProxyTest, ErrorPagesAreHeadDetailTail) {
  InitStringAllocator();
  struct Case {
    int code;
    const std::string* head;
    size_t headSize;
  };
  const Case cases[] = {{kHttpPageBadRequest, &kBadRequestHead, 252},
                        {kHttpPageMethodNotAllowed, &kMethodNotAllowedHead, 440},
                        {kHttpPageBadGateway, &kBadGatewayHead, 388}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(c.headSize, c.head->size());
    char* detail = NewString("why", 3);
    Buffer out(16);
    HttpProxy::SendErrorPage(&out, c.code, detail);
    // The detail is freed before the page is read back, so the page has to hold its own copy of
    // the text.
    FreeString(detail);
    Buffer bare(16);
    HttpProxy::SendErrorPage(&bare, c.code, nullptr);
    char* p;
    int n;
    out.GetReadPtr(&p, &n);
    EXPECT_EQ(*c.head + "why" + kPageTail, std::string(p, n));
    bare.GetReadPtr(&p, &n);
    EXPECT_EQ(*c.head + kPageTail, std::string(p, n));
  }
}

TEST(HttpProxyTest, ThreePipelinedGetsAreAnsweredInOrder) {
  HttpSession s;
  ASSERT_TRUE(s.ok);
  s.Browser(Get("/1") + Get("/2") + Get("/3"));
  const std::string forwarded = Forwarded("/1") + Forwarded("/2") + Forwarded("/3");
  EXPECT_EQ(forwarded, s.FromOrigin(forwarded.size()));
  EXPECT_EQ(3, s.proxy->GetOutstandingCount());

  // The first answer arrives in pieces; the other two behind it at once.
  s.Origin(Ok("first").substr(0, 20));
  // The 17 bytes of the status line and the letters "Con" have been sent at this point. An
  // incomplete header must not be passed on, so the browser side stays silent.
  EXPECT_TRUE(s.StaysQuiet(30));
  s.Origin(Ok("first").substr(20) + Ok("second") + Ok("third!"));
  const std::string answers = OkToBrowser("first") + OkToBrowser("second") + OkToBrowser("third!");
  EXPECT_EQ(answers, s.FromBrowser(answers.size()));
  EXPECT_TRUE(s.StaysQuiet());
  EXPECT_EQ(0, s.proxy->GetOutstandingCount());
  EXPECT_EQ(Header, s.proxy->GetRequestPhase());
  EXPECT_EQ(Header, s.proxy->GetResponsePhase());
  // Each exchange used a fresh pair; only the pair of the next exchange waits.
  EXPECT_EQ(0, s.proxy->GetSpareRequestCount());
  EXPECT_EQ(0, s.proxy->GetSpareResponseCount());
}

// The version the client speaks decides the default: HTTP/1.1 keeps the connection unless told to
// close, HTTP/1.0 closes it unless asked to keep it. The origin is addressed as HTTP/1.1 in each
// case, while the status line goes back in the client's own version.
TEST(HttpProxyTest, KeepAliveFollowsTheClientVersion) {
  struct Case {
    const char* name;
    std::string request;
    std::string forwarded;
    std::string answer;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"1.1 default", Get("/k"), Forwarded("/k"), OkToBrowser("hello"), true},
      {"1.1 close", Get("/k", "Connection: close\r\n"),
       "GET /k HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", false},
      {"1.0 default", "GET /k HTTP/1.0\r\nHost: o\r\n\r\n",
       "GET /k HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", false},
      {"1.0 keep-alive", "GET /k HTTP/1.0\r\nHost: o\r\nConnection: keep-alive\r\n\r\n",
       "GET /k HTTP/1.1\r\nHost: o\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSession s;
    ASSERT_TRUE(s.ok);
    // A kept connection is used for a second exchange, which shows that the session really
    // returned to waiting for a header; a closing one can serve a single round.
    for (int round = 0; round < (c.stays ? 2 : 1); round++) {
      s.Browser(c.request);
      EXPECT_EQ(c.forwarded, s.FromOrigin(c.forwarded.size()));
      s.Origin(Ok("hello"));
      EXPECT_EQ(c.answer, s.FromBrowser(c.answer.size()));
    }
    bool closed = false;
    if (c.stays) {
      EXPECT_TRUE(s.StaysQuiet());
      EXPECT_FALSE(HttpSession::Collect(s.browser, &s.browserIn));
    } else {
      EXPECT_EQ("", s.BrowserUntilClosed(&closed));
      EXPECT_TRUE(closed);
    }
  }
}

// The answer has no length and no chunking, so its end is the origin's close. An HTTP/1.1 browser
// gets it as chunks instead, which lets the body's end be told apart from a lost connection.
TEST(HttpProxyTest, CloseDelimitedAnswerIsChunkedForHttp11) {
  HttpSession s;
  ASSERT_TRUE(s.ok);
  s.Browser(Get("/c"));
  s.FromOrigin(Forwarded("/c").size());
  s.Origin("HTTP/1.1 200 OK\r\n\r\nabc");
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is written as eight hex digits: 8 + 2 for the size line and 3 + 2 for the data
  // make the 15 bytes after the head.
  EXPECT_EQ(head + "00000003\r\nabc\r\n", s.FromBrowser(head.size() + 15));
  shutdown(s.origin, SHUT_WR);
  bool closed = false;
  EXPECT_EQ("0\r\n\r\n", s.BrowserUntilClosed(&closed));
  EXPECT_TRUE(closed);  // the origin is gone, so the session ends after the body
}

struct Refusal {
  const char* name;
  std::string request;
  std::string page;
};

// Two tests share this table: one sends each request first on its connection, the other behind two
// good requests. The first three pages carry a detail text between head and tail, the last has
// none.
std::vector<Refusal> Refusals() {
  return {
      {"unsupported method", "PATCH /x HTTP/1.1\r\nHost: o\r\n\r\n",
       kMethodNotAllowedHead + "Unsupported HTTP request method: PATCH" + kPageTail},
      {"host mismatch", "GET http://a/ HTTP/1.1\r\nHost: b\r\n\r\n",
       kBadRequestHead + "The hostname in the URI does not match the \"Host\" header" + kPageTail},
      {"invalid host", "GET /x HTTP/1.1\r\nHost: a\x7f\x01\r\n\r\n",
       kBadRequestHead + "The \"Host\" header in the request is invalid." + kPageTail},
      {"status line first", "HTTP/1.1 200 OK\r\n\r\n", kBadRequestHead + kPageTail},
  };
}

TEST(HttpProxyTest, RefusedRequestGetsItsPageAndTheConnectionEnds) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    HttpSession s;
    ASSERT_TRUE(s.ok);
    // Whatever follows the refused header is not carried either.
    s.Browser(r.request + Get("/after"));
    bool closed = false;
    EXPECT_EQ(r.page, s.BrowserUntilClosed(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ("", s.OriginUntilClosed(&closed));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(s.ServiceOnce(0));  // the session has ended
  }
}

TEST(HttpProxyTest, RefusalInAPipelineFollowsTheEarlierAnswers) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    HttpSession s;
    ASSERT_TRUE(s.ok);
    // The refused request stands third, so its page has to be held back until both earlier answers
    // are out. Sent at once, it would be taken by the browser as the answer to "/1".
    s.Browser(Get("/1") + Get("/2") + r.request + Get("/3"));
    const std::string forwarded = Forwarded("/1") + Forwarded("/2");
    EXPECT_EQ(forwarded, s.FromOrigin(forwarded.size()));
    EXPECT_TRUE(s.StaysQuiet(30));
    EXPECT_EQ(2, s.proxy->GetOutstandingCount());  // the refused one is not queued
    EXPECT_TRUE(s.proxy->HasRefusedRequest());
    s.Browser(Get("/4"));  // read and dropped while the answers are due
    EXPECT_TRUE(s.StaysQuiet(30));
    s.Origin(Ok("one") + Ok("two"));
    bool closed = false;
    EXPECT_EQ(OkToBrowser("one") + OkToBrowser("two") + r.page, s.BrowserUntilClosed(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ("", s.OriginUntilClosed(&closed));  // "/3" never went out
    EXPECT_TRUE(closed);
  }
}

TEST(HttpProxyTest, MalformedAnswerGetsTheBadGatewayPageOnlyForASingleRequest) {
  for (int requests = 1; requests <= 2; requests++) {
    SCOPED_TRACE(requests);
    HttpSession s;
    ASSERT_TRUE(s.ok);
    std::string sent, forwarded;
    for (int i = 0; i < requests; i++) {
      sent += Get("/g");
      forwarded += Forwarded("/g");
    }
    s.Browser(sent);
    EXPECT_EQ(forwarded, s.FromOrigin(forwarded.size()));
    s.Origin("GET /not-a-response HTTP/1.1\r\nHost: x\r\n\r\nmore bytes");
    bool closed = false;
    // With two requests waiting there is no page; the connection closes.
    EXPECT_EQ(requests == 1 ? kBadGatewayHead + kPageTail : "", s.BrowserUntilClosed(&closed));
    EXPECT_TRUE(closed);
  }
}

TEST(HttpProxyTest, AnswerWithoutRequestClosesBothSides) {
  RecordingLog::Install();
  HttpSession s;
  ASSERT_TRUE(s.ok);
  // No request has been sent, so there is nothing this well-formed answer could belong to; the
  // proxy drops it and ends both connections.
  s.Origin(Ok("early"));
  bool closed = false;
  EXPECT_EQ("", s.BrowserUntilClosed(&closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ("", s.OriginUntilClosed(&closed));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(RecordingLog::Has(
      "H1p1Px.632: Received an HTTP response before finishing a request header, closing connections"));
  GetLogger()->RemoveAllWriters();
}

TEST(HttpProxyTest, WithoutPipeliningTheNextRequestWaitsForTheAnswer) {
  SessionOptions o;
  o.pipelining = false;
  HttpSession s(o);
  ASSERT_TRUE(s.ok);
  s.Browser(Get("/1") + Get("/2"));
  EXPECT_EQ(Forwarded("/1"), s.FromOrigin(Forwarded("/1").size()));
  EXPECT_TRUE(s.StaysQuiet(50));
  HttpSession::Collect(s.origin, &s.originIn);
  EXPECT_EQ("", s.originIn);
  EXPECT_FALSE(s.proxy->CanReadFromClient());
  EXPECT_TRUE(s.proxy->IsAwaitingResponse());
  s.Origin(Ok("a"));
  EXPECT_EQ(OkToBrowser("a"), s.FromBrowser(OkToBrowser("a").size()));
  // The second request was written before the first answer existed, and no further browser input
  // arrives; finishing the answer alone has to set it moving.
  EXPECT_EQ(Forwarded("/2"), s.FromOrigin(Forwarded("/2").size()));
}

TEST(HttpProxyTest, RequestBodyIsForwardedThenTheNextRequest) {
  SessionOptions o;
  o.pipelining = false;  // the body of the only request is still read
  HttpSession s(o);
  ASSERT_TRUE(s.ok);
  // Five of the ten body bytes come with the header. The phase stays at Body until the other five
  // have gone out, and then returns to Header without waiting for the answer.
  s.Browser("POST /p HTTP/1.1\r\nHost: o\r\nContent-Length: 10\r\n\r\n01234");
  const std::string head = "POST /p HTTP/1.1\r\nHost: o\r\nConnection: Keep-Alive\r\nContent-Length: 10\r\n\r\n";
  EXPECT_EQ(head + "01234", s.FromOrigin(head.size() + 5));
  EXPECT_EQ(Body, s.proxy->GetRequestPhase());
  EXPECT_TRUE(s.proxy->IsStreamingRequestBody());
  s.Browser("56789");
  EXPECT_EQ("56789", s.FromOrigin(5));
  EXPECT_EQ(Header, s.proxy->GetRequestPhase());
  s.Origin(Ok("done"));
  EXPECT_EQ(OkToBrowser("done"), s.FromBrowser(OkToBrowser("done").size()));
  s.Browser(Get("/next"));
  EXPECT_EQ(Forwarded("/next"), s.FromOrigin(Forwarded("/next").size()));
}

TEST(HttpProxyTest, UnparsableRequestPassesThroughUntilItsAnswerEnds) {
  RecordingLog::Install();
  HttpSession s;
  ASSERT_TRUE(s.ok);
  const std::string odd = "M-SEARCH * HTTP/1.1\r\nHost: o\r\n\r\n";
  s.Browser(odd);
  // Compare the expected text with Forwarded(): here no Connection line is added, because in this
  // mode the bytes are relayed as they came.
  EXPECT_EQ(odd, s.FromOrigin(odd.size()));
  EXPECT_EQ(PassThrough, s.proxy->GetRequestPhase());
  EXPECT_TRUE(RecordingLog::Has("H1p1Px.977: Malformed HTTP request header, switching to PassThrough mode"));
  // The end of this answer has to be recognised even though the request was not parsed, since it
  // is what takes the request side out of PassThrough.
  s.Origin(Ok("ok"));
  // The answer is fitted to an HTTP/1.0 client: the unparsed request had no version.
  const std::string answer = "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
  bool closed = false;
  EXPECT_EQ(answer, s.BrowserUntilClosed(&closed));
  EXPECT_TRUE(RecordingLog::Has(
      "H1p1Px.682: End of HTTP response detected, switching request-side out of PassThrough mode"));
  GetLogger()->RemoveAllWriters();
}

// Bodiless answers of every kind, many times over one connection: no filter
// or string may stay behind.
TEST(HttpProxyTest, TenThousandBodilessAnswersLeaveTheHeapWhereItWas) {
  HttpSession s;
  ASSERT_TRUE(s.ok);
  struct Kind {
    std::string request;
    std::string answer;
    std::string toBrowser;
  };
  // The expected texts also fix the rewriting of bodiless answers: the 304 loses its
  // Content-Length of 7 and the HEAD answer its 9, since no body follows, while the 200 keeps its
  // explicit zero.
  const std::vector<Kind> kinds = {
      {Get("/a"), "HTTP/1.1 204 No Content\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n\r\n"},
      {Get("/b"), "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n"},
      {Get("/c"), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD /d HTTP/1.1\r\nHost: o\r\nProxy-Connection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  // The HEAD answer closes the connection, so it is not part of the loop;
  // it goes last, once. A batch is as many requests as the session lets
  // wait for their answers.
  const int kBatch = HttpProxy::kMaxOutstandingRequests;
  std::string requests, answers, expected;
  for (int i = 0; i < kBatch; i++) {
    const Kind& k = kinds[i % 3];
    requests += k.request;
    answers += k.answer;
    expected += k.toBrowser;
  }
  auto round = [&] {
    s.Browser(requests);
    std::string got;
    // The answers may start only when the whole batch is outstanding, since an answer ahead of its
    // request would end the session. Collecting on each turn empties the origin socket, so that
    // the proxy's writes are not held up.
    s.RunUntil([&] {
      HttpSession::Collect(s.origin, &got);
      return s.proxy->GetOutstandingCount() == kBatch;
    });
    s.Origin(answers);
    return s.FromBrowser(expected.size()) == expected;
  };
  ASSERT_TRUE(round());  // warm-up: buffers reach their size
  const size_t before = mallinfo2().uordblks;
  // The count starts at 1 because the warm-up was the first round. The division rounds down, so
  // the total comes to at most 10000 answers.
  for (int r = 1; r < 10000 / kBatch; r++) ASSERT_TRUE(round()) << r;
  const size_t after = mallinfo2().uordblks;
  EXPECT_EQ(0, s.proxy->GetOutstandingCount());
  EXPECT_EQ(0, s.proxy->GetSpareRequestCount());
  EXPECT_EQ(0, s.proxy->GetSpareResponseCount());
  // With a sanitizer the counts are the allocator's own; without one, the
  // heap in use must not have grown (a leaked filter per answer is 1 MB).
  EXPECT_LT(after, before + 64 * 1024) << "heap grew from " << before << " to " << after;

  s.Browser(kinds[3].request);
  s.FromOrigin(std::string("HEAD /d HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n").size());
  s.Origin(kinds[3].answer);
  bool closed = false;
  EXPECT_EQ(kinds[3].toBrowser, s.BrowserUntilClosed(&closed));
  EXPECT_TRUE(closed);
}

}  // namespace
