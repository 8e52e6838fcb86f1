// HttpResponseFilter: the header filter on the client-side write chain of
// an HTTP session. It carries one response header back to the browser:
// interim (1xx) responses pass unchanged, 204 and 304 have no body, the
// status line gets the HTTP version of the request it answers, and the
// client connection's keep-alive follows that request.
//
// Write of the status line: version digits replaced by the paired request's
// ("1.1" or "1.0"), code, reason and spacing unchanged. Output keep-alive:
// 0 when the body is framed anew (chunked input, or rechunk with a body)
// for an HTTP/1.0 request, otherwise the request's input keep-alive. A
// response without framing lines lasts until the data ends.
//
// A first line that is a request line is refused with 2 and no error code.
// Ownership: the base's; the paired request filter is not owned.
#ifndef QF_HTTP_RESPONSE_FILTER_H
#define QF_HTTP_RESPONSE_FILTER_H

#include "http/header_filter.h"

class HttpRequestFilter;

class HttpResponseFilter : public HttpHeaderWriteStream {
 public:
  HttpResponseFilter(WriteStream* next, const HttpHeaderConfig* config);
  ~HttpResponseFilter() override;

  void SetRequestFilter(HttpRequestFilter* filter);
  HttpRequestFilter* GetRequestFilter() const;

  // 2: a response header may not start with a request line.
  int CheckRequestLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  int WriteRequestLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  // 1 for an interim response; 204 and 304 set input framing 0.
  int CheckStatusLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  int WriteStatusLine(const char* data, HttpHeaderParser* parser, Production* line) override;
};

#endif  // QF_HTTP_RESPONSE_FILTER_H
