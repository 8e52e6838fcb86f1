// HttpRequestFilter: the header filter on the server-side write chain of an
// HTTP session. It carries one request header from the browser towards the
// server: refuses what the system does not carry, rebuilds the request line
// with "HTTP/1.1" and, as configured, an absolute URL, writes its own
// "Host" line and can cut the full-quality image parameter from the URL.
//
// Check (CheckRequestLine, after every header line was inspected), first
// failure wins; 2 is returned with the error code and detail set:
//   - a method outside the 21 of kHttpMethods: code 3 (405 page), detail
//     "Unsupported HTTP request method: " and the method; HEAD is allowed
//     and marks the paired response filter bodiless and closes afterwards
//   - code 2 (400 page) for a URI holding bytes below 0x21, a relative URI
//     without "Host", an absolute URI without scheme or host, an HTTP/1.1
//     request without "Host", a host that is not uri-host [":" port]
//     (registered name, IPv4 address or bracketed literal), several
//     differing "Host" lines, or a URI host that does not match "Host"
// A first line that is a status line is refused with 2 and no error code.
// The browser's own "X-VQ-1.0" and "X-ImageOptimizer" lines are dropped:
// only the session writes them.
//
// Written (WriteRequestLine): method as written, blank, URL, blank,
// "HTTP/1.1", CR LF, then "Host: " host CR LF; output version 1, output
// keep-alive = input keep-alive. A request without framing lines gets no
// body.
//
// Positions (scheme, host, path) are offsets into the header data of the
// current Write call. Ownership: the absolute URL is a pool string the
// filter owns until it is deleted.
#ifndef QF_HTTP_REQUEST_FILTER_H
#define QF_HTTP_REQUEST_FILTER_H

#include <cstdint>

#include "http/header_filter.h"

class HttpResponseFilter;

// The request form of HttpHeaderConfig.
struct HttpRequestConfig : HttpHeaderConfig {
  bool absoluteUri;             // the request line carries the absolute URL
  bool stripQuality;            // cut a final "QFImageQuality=Full" parameter
  const char* defaultScheme;    // scheme for a request whose URI is a path
  int32_t defaultSchemeLength;
};

// The methods carried, by length.
inline constexpr const char* kHttpMethods[] = {
    "GET",      "PUT",       "POST",      "HEAD",       "COPY",       "MOVE",   "POLL",
    "LOCK",     "MKCOL",     "BMOVE",     "DELETE",     "UNLOCK",     "NOTIFY", "SEARCH",
    "BDELETE",  "PROPFIND",  "PROPPATCH", "SUBSCRIBE",  "BPROPFIND",  "BPROPPATCH",
    "UNSUBSCRIBE"};
inline constexpr int kHttpMethodCount = 21;

// The URL parameter that asks for full image quality.
inline constexpr const char kQualityParameter[] = "QFImageQuality=Full";
inline constexpr int kQualityParameterLength = 19;

class HttpRequestFilter : public HttpHeaderWriteStream {
 public:
  HttpRequestFilter(WriteStream* next, const HttpRequestConfig* config);
  // Frees the absolute URL, then the base.
  ~HttpRequestFilter() override;

  void SetResponseFilter(HttpResponseFilter* filter);
  HttpResponseFilter* GetResponseFilter() const;
  // Absolute URL of the last request line written (the cache key); NULL
  // before one was written. Owned by the filter.
  const char* GetAbsoluteUrl() const { return absoluteUrl; }
  bool HadQualityParameter() const { return hadQualityParameter; }

  int CheckRequestLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  int WriteRequestLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  // 2: a request header may not start with a status line (no error code).
  int CheckStatusLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  int WriteStatusLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  // Notes "Host" lines, then the base's rules.
  int InspectHeaderLine(const char* data, HttpHeaderParser* parser, Production* line) override;
  // Drops the extension lines only the session writes, then the base's.
  int CopyHeaderLine(const char* data, HttpHeaderParser* parser, Production* line) override;

 private:
  int Refuse(int code, const char* detail);

  bool absoluteUri;
  bool stripQuality;
  bool hadQualityParameter;
  const char* defaultScheme;
  int32_t defaultSchemeLength;
  int32_t schemeOffset;
  int32_t schemeLength;
  int32_t hostOffset;
  int32_t hostLength;
  int32_t pathOffset;
  int32_t pathLength;
  char* absoluteUrl;
  // "Host" lines of the current header: how many, and whether they differ.
  int32_t hostLineCount;
  bool hostLinesDiffer;
};

// uri-host [":" port], uri-host a registered name, an IPv4 address or a
// bracketed literal; *nameLength receives the length without the port and
// *hasPort whether a port follows. False for anything else or an empty name.
bool SplitHostAndPort(const char* host, int len, int* nameLength, bool* hasPort);

#endif  // QF_HTTP_REQUEST_FILTER_H
