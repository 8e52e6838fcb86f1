/*
 * Fits the first line of a response to the request it answers. The check step stores the
 * response's version and marks codes that have no body; the write step reads that state, so it
 * must run second. A paired request filter, when set, supplies version and keep-alive in place of
 * the response's own.
 */
#include "http/response_filter.h"

#include "http/request_filter.h"

HttpResponseFilter::HttpResponseFilter(WriteStream* next, const HttpHeaderConfig* config)
    : HttpHeaderWriteStream(next, config) {}

HttpResponseFilter::~HttpResponseFilter() {}

void HttpResponseFilter::SetRequestFilter(HttpRequestFilter* filter) { SetPairedFilter(filter); }

HttpRequestFilter* HttpResponseFilter::GetRequestFilter() const {
  // The cast is unchecked: the paired filter must be an HttpRequestFilter.
  return static_cast<HttpRequestFilter*>(GetPairedFilter());
}

int HttpResponseFilter::CheckRequestLine(const char*, HttpHeaderParser*, Production*) {
  return kWriteMalformed;
}

int HttpResponseFilter::WriteRequestLine(const char*, HttpHeaderParser*, Production*) {
  return kWriteMalformed;
}

int HttpResponseFilter::CheckStatusLine(const char* data, HttpHeaderParser* parser,
                                        Production* line) {
  const char *version, *code;
  int versionLength, codeLength;
  ChildText(data, parser, line, ProductionVersion, &version, &versionLength);
  ChildText(data, parser, line, ProductionStatusCode, &code, &codeLength);
  // The length test guards the index reads; "HTTP/1.1" gives 1, "HTTP/1.0" gives 0.
  inputVersion_ = versionLength == 8 && version[5] == '1' && version[6] == '.' && version[7] == '1';
  if (codeLength > 0 && code[0] == '1') return 1;  // interim: passes unchanged
  if (TextEqualsNoCase(code, codeLength, "204") || TextEqualsNoCase(code, codeLength, "304")) {
    inputFraming_ = kBodyNone;
  }
  return 0;
}

int HttpResponseFilter::WriteStatusLine(const char* data, HttpHeaderParser* parser,
                                        Production* line) {
  // Only undecided framing changes, so kBodyNone from a 204 or 304 survives.
  if (inputFraming_ == kBodyUndecided) inputFraming_ = kBodyUntilEnd;
  HttpHeaderWriteStream* request = GetPairedFilter();
  const int requestVersion = request != nullptr ? request->GetInputVersion() : inputVersion_;
  const int requestKeepAlive = request != nullptr ? request->GetInputKeepAlive() : inputKeepAlive_;
  outputVersion_ = requestVersion == 1 ? 1 : 0;

  // The line as it stands, with the version's last three characters
  // replaced by the request's version.
  const char *text, *version;
  int textLength, versionLength;
  parser->GetText(line, &text, &textLength, data);
  ChildText(data, parser, line, ProductionVersion, &version, &versionLength);
  // Offset of the version digits: "HTTP/1.0 200 OK" gives 0 + 8 - 3 = 5, so "HTTP/", the new
  // digits and " 200 OK" follow each other.
  const int head = static_cast<int>(version - text) + versionLength - 3;
  int r = WriteBelow(text, head, false);
  if (r == 0) r = WriteBelow(outputVersion_ == 1 ? "1.1" : "1.0", 3, false);
  if (r == 0) r = WriteBelow(text + head + 3, textLength - head - 3, false);

  const bool framedAnew =
      inputFraming_ == kBodyChunked || (rechunk_ && inputFraming_ != kBodyNone);
  // An HTTP/1.0 client cannot read chunked coding, so the connection's end has to mark the end of
  // such a body.
  outputKeepAlive_ = framedAnew && requestVersion != 1 ? 0 : requestKeepAlive;
  return r;
}
