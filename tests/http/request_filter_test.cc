/*
 * Feeds whole HTTP headers to the request and response filters and compares what reaches a queue
 * byte for byte, along with the status, the consumed count and the error code. A response is
 * rewritten to suit the request it answers, so the two filters are linked both ways and the
 * request has to be written before the response. Table tests build fresh filters for each case, so
 * no state leaks from one row to the next. The last test calls the host and port splitter
 * directly, without a filter.
 */
#include "http/request_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response_filter.h"
#include "tests/http/stream_fixtures.h"

namespace {

HttpRequestConfig RequestConfig(bool absoluteUri = true) {
  HttpRequestConfig c{};
  c.endHeader = true;
  c.rechunk = true;
  c.useXContentLength = false;
  c.absoluteUri = absoluteUri;
  c.stripQuality = true;
  c.defaultScheme = "http";
  // Must match the length of defaultScheme, which is 4 for "http".
  c.defaultSchemeLength = 4;
  return c;
}

// rechunk decides how the body is framed for the browser: false keeps the Content-Length of the
// response, true drops it and frames the body anew.
HttpHeaderConfig ResponseConfig(bool rechunk = false) {
  HttpHeaderConfig c{};
  c.endHeader = true;
  c.rechunk = rechunk;
  return c;
}

// One request filter (paired with a response filter) over a queue.
struct RequestRun {
  HttpRequestConfig config = RequestConfig();
  HttpHeaderConfig responseConfig = ResponseConfig();
  // Handed to the filter by the constructor. The destructor deletes only the two filters, and
  // tests read the queue while the filter still lives.
  QueueSink* sink = new QueueSink;
  HttpRequestFilter* filter;
  HttpResponseFilter* partner;
  int status = -1;
  // A consumed count is never negative, so -1 cannot match a request size if Write was not called.
  int written = -1;

  explicit RequestRun(bool absoluteUri = true) {
    // Filled in before its address goes to the filter, so the absoluteUri choice already holds
    // while the filter is being built.
    config = RequestConfig(absoluteUri);
    filter = new HttpRequestFilter(sink, &config);
    // It gets no sink because nothing is written through this partner; it only learns about the
    // request. The response table test puts its own response filter, with a queue, in its place.
    partner = new HttpResponseFilter(nullptr, &responseConfig);
    filter->SetResponseFilter(partner);
    partner->SetRequestFilter(filter);
  }
  ~RequestRun() {
    delete filter;
    delete partner;
  }
  // The last flag stays false, so the filter has to recognise the end of the header by its blank
  // line. Each call overwrites status and written.
  void Write(std::string text) {
    status = filter->Write(text.data(), static_cast<int>(text.size()), false, &written);
  }
  // Turns a null detail into an empty string, since a std::string cannot be built from a null
  // pointer.
  std::string Detail() const {
    return filter->GetErrorDetail() ? filter->GetErrorDetail() : "";
  }
};

struct Accepted {
  const char* name;
  std::string request;
  // The complete expected header, so the order of the lines counts too: kept lines first, then
  // Connection, then Transfer-Encoding.
  std::string out;
};

TEST(RequestFilterTest, RewritesAcceptedRequests) {
  const std::vector<Accepted> cases = {
      {"1.0 absolute without Host, method as spelled",
       "get http://a/x HTTP/1.0\r\n\r\n",
       "get http://a/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"path with Host and port",
       "GET /x HTTP/1.1\r\nHost: a:8080\r\nAccept: */*\r\n\r\n",
       "GET http://a:8080/x HTTP/1.1\r\nHost: a:8080\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n"},
      {"absolute without path gets /",
       "GET http://a HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET http://a/ HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n"},
      {"http port on one side only",
       "GET http://a:81/p HTTP/1.1\r\nHost: A\r\n\r\n",
       "GET http://a:81/p HTTP/1.1\r\nHost: a:81\r\nConnection: Keep-Alive\r\n\r\n"},
      {"https default port",
       "GET https://a:443/p HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET https://a:443/p HTTP/1.1\r\nHost: a:443\r\nConnection: Keep-Alive\r\n\r\n"},
      {"scheme outside the table accepts a port pair",
       "GET gopher://a:70/ HTTP/1.1\r\nHost: b\r\n\r\n",
       "GET gopher://a:70/ HTTP/1.1\r\nHost: a:70\r\nConnection: Keep-Alive\r\n\r\n"},
      {"bracketed literal and equal duplicate Host lines",
       "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\nHost: [::1]:8080\r\n\r\n",
       "GET http://[::1]:8080/x HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: Keep-Alive\r\n\r\n"},
      {"proxy lines, own extension lines and length lines dropped",
       "POST http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\nX-VQ-1.0: Keep\r\n"
       "x-imageoptimizer: 1\r\nContent-Length: 3\r\nX-Other: y\r\n\r\n",
       "POST http://a/ HTTP/1.1\r\nHost: a\r\nX-Other: y\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"quality parameter cut from the end",
       "GET http://a/i.gif?QFImageQuality=Full HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET http://a/i.gif HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n"},
      {"quality parameter followed by more is kept",
       "GET http://a/i.gif?QFImageQuality=Full&b=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET http://a/i.gif?QFImageQuality=Full&b=1 HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRun run;
    run.Write(c.request);
    EXPECT_EQ(kWriteUnitComplete, run.status);
    // This counts input bytes taken, not bytes sent: the first case consumes 27 and puts 55 into
    // the queue.
    EXPECT_EQ(static_cast<int>(c.request.size()), run.written);
    EXPECT_EQ(0, run.filter->GetErrorCode());
    EXPECT_EQ(c.out, run.sink->queue);
  }
}

// The quality parameter is cut only from the request line that goes out. GetAbsoluteUrl still
// returns the URL with it, and the flag records that it was there.
TEST(RequestFilterTest, AbsoluteUrlAndQualityFlag) {
  RequestRun run;
  run.Write("GET http://a/i.gif?QFImageQuality=Full HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(run.filter->HadQualityParameter());
  EXPECT_STREQ("http://a/i.gif?QFImageQuality=Full", run.filter->GetAbsoluteUrl());

  // Even when the path is forwarded unchanged, the absolute URL is put together from the default
  // scheme, the Host line and the path: http, h:1 and /x?y.
  RequestRun path(false);
  path.Write("GET /x?y HTTP/1.1\r\nHost: h:1\r\n\r\n");
  EXPECT_EQ("GET /x?y HTTP/1.1\r\nHost: h:1\r\nConnection: Keep-Alive\r\n\r\n", path.sink->queue);
  EXPECT_STREQ("http://h:1/x?y", path.filter->GetAbsoluteUrl());
  EXPECT_FALSE(path.filter->HadQualityParameter());
}

struct Refused {
  const char* name;
  std::string request;
  // 3 is an unsupported method and 2 an invalid request. A refusal can also carry 0, as when a
  // status line arrives, so the code alone does not show that a header was refused.
  int code;
  std::string detail;
};

TEST(RequestFilterTest, RefusesWithCodeAndDetail) {
  const std::string kHostMismatch = "The hostname in the URI does not match the \"Host\" header";
  const std::string kBadHost = "The \"Host\" header in the request is invalid.";
  // Several rows are near twins of accepted requests. An absolute URI without Host passes in 1.0
  // but not in 1.1, equal duplicate Host lines pass but differing ones do not, and an empty Host
  // with a path counts as no Host at all.
  const std::vector<Refused> cases = {
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 3, "Unsupported HTTP request method: OPTIONS"},
      {"CONNECT", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", 3, "Unsupported HTTP request method: CONNECT"},
      {"PATCH as spelled", "Patch /x HTTP/1.1\r\nHost: a\r\n\r\n", 3, "Unsupported HTTP request method: Patch"},
      {"https other port", "GET https://a:444/ HTTP/1.1\r\nHost: a\r\n\r\n", 2, kHostMismatch},
      {"ftp port on the Host side", "GET ftp://a/ HTTP/1.1\r\nHost: a:2121\r\n\r\n", 2, kHostMismatch},
      {"other host name", "GET http://a/ HTTP/1.1\r\nHost: b\r\n\r\n", 2, kHostMismatch},
      {"both ports differ", "GET http://a:1/ HTTP/1.1\r\nHost: a:2\r\n\r\n", 2, kHostMismatch},
      {"1.1 absolute without Host", "GET http://a/ HTTP/1.1\r\n\r\n", 2,
       "The HTTP/1.1 request does not contain a \"Host\" header."},
      {"1.0 path without Host", "GET /x HTTP/1.0\r\n\r\n", 2,
       "The HTTP request contains a relative URI but no \"Host\" header."},
      {"1.1 path with empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", 2,
       "The HTTP request contains a relative URI but no \"Host\" header."},
      {"no scheme", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", 2,
       "The absolute URI in the request does not contain a scheme."},
      {"empty host", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", 2,
       "The absolute URI in the request does not contain a host."},
      {"userinfo in the URI host", "GET http://u@a/ HTTP/1.0\r\n\r\n", 2,
       "The host in the absolute URI of the request is invalid."},
      {"blank inside Host", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", 2, kBadHost},
      {"control byte inside Host", "GET /x HTTP/1.1\r\nHost: a\x01\r\n\r\n", 2, kBadHost},
      {"letters in the port", "GET /x HTTP/1.1\r\nHost: a:8x\r\n\r\n", 2, kBadHost},
      {"open bracket", "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", 2, kBadHost},
      {"folded Host", "GET /x HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 2, kBadHost},
      {"differing Host lines", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 2,
       "The HTTP request contains several differing \"Host\" headers."},
      {"blank in a quoted URI", "GET /\"a b\" HTTP/1.1\r\nHost: a\r\n\r\n", 2,
       "The request URI contains invalid characters."},
      {"tab in a quoted URI", "GET /\"a\tb\" HTTP/1.1\r\nHost: a\r\n\r\n", 2,
       "The request URI contains invalid characters."},
      {"status line first", "HTTP/1.1 200 OK\r\n\r\n", 0, ""},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRun run;
    run.Write(c.request);
    EXPECT_EQ(kWriteMalformed, run.status);
    // A refused header is still consumed in full, so the caller has nothing left over to write
    // again.
    EXPECT_EQ(static_cast<int>(c.request.size()), run.written);
    EXPECT_EQ(c.code, run.filter->GetErrorCode());
    EXPECT_EQ(c.detail, run.Detail());
    EXPECT_EQ("", run.sink->queue);  // nothing of a refused header goes on
    EXPECT_EQ(0, run.filter->GetInputFraming());
    EXPECT_EQ(0, run.filter->GetInputKeepAlive());
  }
}

// Runs over the table itself, so a method added to kHttpMethods is tested without a change here.
// OPTIONS, CONNECT and Patch must stay refused, as the test above expects code 3 for them.
TEST(RequestFilterTest, AllTwentyOneMethodsPass) {
  for (const char* m : kHttpMethods) {
    SCOPED_TRACE(m);
    RequestRun run;
    run.Write(std::string(m) + " /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(kWriteUnitComplete, run.status);
    EXPECT_EQ(0, run.filter->GetErrorCode());
  }
}

// Error code 1 comes with a completed unit here: the header and the bytes behind it go on
// untouched. Callers therefore have to tell this from a refusal by the status, since an
// unsupported method such as OPTIONS is stopped with kWriteMalformed.
TEST(RequestFilterTest, UnparsableHeaderPassesThroughUnchanged) {
  RequestRun run;
  const std::string text = "M-SEARCH * HTTP/1.1\r\nHost: a\r\n\r\nrest";
  run.Write(text);
  EXPECT_EQ(kWriteUnitComplete, run.status);
  EXPECT_EQ(1, run.filter->GetErrorCode());
  EXPECT_EQ(text, run.sink->queue);
}

// The reply to a HEAD may announce a length without sending a body, which its own header cannot
// reveal. The request filter therefore tells its partner, whose framing is 0 before it has seen a
// single byte. The browser's keep-alive is replaced by close.
TEST(RequestFilterTest, HeadMarksPartnerBodilessAndCloses) {
  RequestRun run;
  run.Write("HEAD http://a/ HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kWriteUnitComplete, run.status);
  EXPECT_EQ("HEAD http://a/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", run.sink->queue);
  EXPECT_EQ(0, run.partner->GetInputFraming());
}

// ---- Response filter

struct ResponseCase {
  const char* name;
  // Written first; its version, method and keep-alive wish shape the expected response.
  std::string request;
  bool rechunk;
  std::string response;
  std::string out;
  // 1 goes with Connection: Keep-Alive in out, 0 with Connection: close.
  int outputKeepAlive;
  // In these cases 0 means no body, 1 a body that ends with the connection, 2 a Content-Length and
  // 3 chunked.
  int outputFraming;
};

TEST(ResponseFilterTest, FitsStatusLineAndFramingToTheRequest) {
  // Two rows differ only in rechunk: a 1.0 keep-alive request answered with Content-Length: 5.
  // Without rechunking the length and the connection are kept. With it the length goes, 1.0 has no
  // chunked coding, and so the end of the body can only be shown by closing. The interim row holds
  // two headers in one write: the 100 keeps its 1.1, and only the final one becomes 1.0.
  const std::vector<ResponseCase> cases = {
      {"1.1 answer to 1.0", "GET http://a/ HTTP/1.0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n", 0, 2},
      {"1.0 answer to 1.1, spacing kept", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", false,
       "HTTP/1.0 404  Not Found\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 404  Not Found\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", 1, 0},
      {"chunked anew for 1.1", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: b\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 3},
      {"framed anew for 1.0 keep-alive closes", "GET /x HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
       true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n", 0, 1},
      {"1.0 keep-alive kept with its length", "GET /x HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
       false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\n", 1, 2},
      {"204 has no body", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", true,
       "HTTP/1.1 204 No Content\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n\r\n", 1, 0},
      {"304 with a length has no body", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", true,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n", 1, 0},
      {"HEAD answer with a length has no body", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, 0},
      {"interim passes, the final one is rewritten", "GET /x HTTP/1.0\r\nHost: a\r\n\r\n", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", 0, 2},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRun run;
    run.responseConfig = ResponseConfig(c.rechunk);
    // The partner is rebuilt over a queue with the case's configuration.
    QueueSink* out = new QueueSink;
    HttpResponseFilter* response = new HttpResponseFilter(out, &run.responseConfig);
    // Both links are set before the request is written, because that write is what passes facts
    // such as HEAD to the response filter.
    run.filter->SetResponseFilter(response);
    response->SetRequestFilter(run.filter);
    run.Write(c.request);
    ASSERT_EQ(kWriteUnitComplete, run.status);
    int written = 0;
    EXPECT_EQ(kWriteUnitComplete,
              response->Write(c.response.data(), static_cast<int>(c.response.size()), false, &written));
    EXPECT_EQ(static_cast<int>(c.response.size()), written);
    EXPECT_EQ(c.out, out->queue);
    EXPECT_EQ(c.outputKeepAlive, response->GetOutputKeepAlive());
    EXPECT_EQ(c.outputFraming, response->GetOutputFraming());
    // Deleted by hand because the run's destructor frees only the partner it made itself.
    delete response;
  }
}

// Mirrors the status line case of the request filter: a header of the wrong kind is malformed, has
// code 0 and leaves the queue empty. No partner is linked here.
TEST(ResponseFilterTest, RequestLineIsRefusedWithoutErrorCode) {
  HttpHeaderConfig config = ResponseConfig();
  QueueSink* out = new QueueSink;
  HttpResponseFilter response(out, &config);
  const std::string text = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  int written = 0;
  EXPECT_EQ(kWriteMalformed, response.Write(text.data(), static_cast<int>(text.size()), false, &written));
  EXPECT_EQ(0, response.GetErrorCode());
  EXPECT_EQ("", out->queue);
}

TEST(HostSyntaxTest, SplitsNameAndPort) {
  struct Case {
    const char* host;
    bool ok;
    // Length of the name in bytes, brackets included and escapes not decoded: [::1] gives 5 and
    // %41b gives 4.
    int name;
    bool port;
  };
  // A colon with nothing behind it still counts as a port, so "a:" is accepted with port true.
  // After a closing bracket only a port may follow, which refuses [::1]x, and a second colon
  // outside brackets refuses a:1:2.
  const Case cases[] = {
      {"a", true, 1, false},           {"a.b-c_d~e", true, 9, false},
      {"10.0.0.1:80", true, 8, true},  {"a:", true, 1, true},
      {"[::1]", true, 5, false},       {"[v1.x]:1", true, 6, true},
      {"%41b", true, 4, false},        {"%4", false, 0, false},
      {"", false, 0, false},           {":80", false, 0, false},
      {"[]", false, 0, false},         {"[::1]x", false, 0, false},
      {"a:1:2", false, 0, false},      {"a/b", false, 0, false},
      {"a\tb", false, 0, false},       {"\xc3\xa9", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    int name = 0;
    bool port = false;
    EXPECT_EQ(c.ok, SplitHostAndPort(c.host, static_cast<int>(strlen(c.host)), &name, &port));
    // Name and port are compared only on success; what they hold after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(c.name, name);
      EXPECT_EQ(c.port, port);
    }
  }
}

}  // namespace
