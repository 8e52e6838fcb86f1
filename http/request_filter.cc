/*
 * Checks a request's line and "Host" headers and writes the request on in a normal form. Host
 * lines are inspected first, because the request line check compares them with the URI and then
 * settles scheme, host and path as offsets into data. WriteRequestLine builds the absolute URL
 * from those offsets and sends method, URL and a single Host line as HTTP/1.1. The offsets mean
 * something only while data is the same header block, so inspecting, checking and writing must see
 * the same bytes. Problems found in the check end in Refuse, which records the error and reports
 * malformed input.
 */
#include "http/request_filter.h"

#include <cstring>
#include <string>

#include "core/pool_string.h"
#include "http/response_filter.h"

namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// strchr also finds the string's own terminator, so a zero byte has to be ruled out first.
bool IsSubDelim(unsigned char c) { return c != 0 && strchr("!$&'()*+,;=", c) != nullptr; }

// Folds only A to Z, independent of locale. The length test comes first, so no byte is read when
// the lengths differ.
bool EqualNoCase(const char* a, int aLen, const char* b, int bLen) {
  if (aLen != bLen) return false;
  for (int i = 0; i < aLen; i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Index of the first match or -1. A needle longer than the text never enters the loop, so memcmp
// stays within len.
int Find(const char* text, int len, const char* needle, int needleLen) {
  for (int i = 0; i + needleLen <= len; i++) {
    if (memcmp(text + i, needle, needleLen) == 0) return i;
  }
  return -1;
}

// Default ports of the schemes whose ports are compared; "http" is listed
// without one (its port is not compared).
struct SchemePort {
  const char* scheme;
  const char* port;  // NULL: not compared
};
const SchemePort kSchemePorts[] = {{"http", nullptr}, {"https", "443"}, {"ftp", "21"}};

}  // namespace

// Validates a host with an optional port and reports where the name ends: "a.com:8080" gives
// nameLength 5 and hasPort true. The outputs are written only once the name is valid, though a bad
// port still returns false after that. An empty port, as in "a.com:", counts as a port. The port's
// digits are checked, but not its range.
bool SplitHostAndPort(const char* host, int len, int* nameLength, bool* hasPort) {
  int i = 0;
  if (len > 0 && host[0] == '[') {
    // IP literal: IPv6 or IPvFuture characters up to the closing bracket.
    i = 1;
    while (i < len && host[i] != ']') {
      unsigned char c = host[i];
      if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':')) return false;
      i++;
    }
    // Refuses a missing closing bracket and the empty literal "[]". The name length includes both
    // brackets.
    if (i >= len || i == 1) return false;
    i++;
  } else {
    while (i < len && host[i] != ':') {
      unsigned char c = host[i];
      if (c == '%') {
        // Both hex digits must lie within len: in "a%4" i is 1, and 1 + 2 >= 3 refuses it before
        // host[3] is read.
        if (i + 2 >= len || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!(IsUnreserved(c) || IsSubDelim(c))) return false;
      i++;
    }
    if (i == 0) return false;
  }
  *nameLength = i;
  *hasPort = false;
  if (i == len) return true;
  // Reached with another character only after a bracketed literal, as in "[::1]x"; the plain name
  // loop stops at a colon or at the end.
  if (host[i] != ':') return false;
  for (int p = i + 1; p < len; p++) {
    if (!IsDigit(host[p])) return false;
  }
  *hasPort = true;
  return true;
}

HttpRequestFilter::HttpRequestFilter(WriteStream* next, const HttpRequestConfig* config)
    : HttpHeaderWriteStream(next, config),
      absoluteUri(config->absoluteUri),
      stripQuality(config->stripQuality),
      hadQualityParameter(false),
      defaultScheme(config->defaultScheme),
      defaultSchemeLength(config->defaultSchemeLength),
      schemeOffset(0),
      schemeLength(0),
      hostOffset(0),
      hostLength(0),
      pathOffset(0),
      pathLength(0),
      absoluteUrl(nullptr),
      hostLineCount(0),
      hostLinesDiffer(false) {}

HttpRequestFilter::~HttpRequestFilter() {
  if (absoluteUrl != nullptr) FreeString(absoluteUrl);
  absoluteUrl = nullptr;
}

void HttpRequestFilter::SetResponseFilter(HttpResponseFilter* filter) { SetPairedFilter(filter); }

// The cast relies on the paired filter having been set through SetResponseFilter.
HttpResponseFilter* HttpRequestFilter::GetResponseFilter() const {
  return static_cast<HttpResponseFilter*>(GetPairedFilter());
}

int HttpRequestFilter::Refuse(int code, const char* detail) {
  SetError(code, detail);
  return kWriteMalformed;
}

// Remembers where the Host value lies and notes whether repeated Host lines disagree. It refuses
// nothing itself: CheckRequestLine acts on hostLinesDiffer later. Repeats that differ only in
// letter case are accepted. The base class still inspects every line, Host included.
int HttpRequestFilter::InspectHeaderLine(const char* data, HttpHeaderParser* parser,
                                         Production* line) {
  const char *name, *value;
  int nameLength, valueLength;
  ChildText(data, parser, line, ProductionFieldName, &name, &nameLength);
  if (TextEqualsNoCase(name, nameLength, "host")) {
    bool hasValue = ChildText(data, parser, line, ProductionFieldValue, &value, &valueLength);
    // With the length forced to 0, the comparison below never reads through value, which may not
    // point at anything when the field has no value.
    if (!hasValue) valueLength = 0;
    if (hostLineCount > 0 && !EqualNoCase(data + hostOffset, hostLength, value, valueLength)) {
      hostLinesDiffer = true;
    }
    hostLineCount++;
    if (hasValue || hostLineCount == 1) {
      hostOffset = hasValue ? static_cast<int32_t>(value - data) : 0;
      hostLength = valueLength;
    }
  }
  return HttpHeaderWriteStream::InspectHeaderLine(data, parser, line);
}

int HttpRequestFilter::CopyHeaderLine(const char* data, HttpHeaderParser* parser,
                                      Production* line) {
  const char* name;
  int nameLength;
  ChildText(data, parser, line, ProductionFieldName, &name, &nameLength);
  // Returning 0 reports success without passing the line on, so these two headers are dropped from
  // the forwarded request.
  if (TextEqualsNoCase(name, nameLength, "x-vq-1.0") ||
      TextEqualsNoCase(name, nameLength, "x-imageoptimizer")) {
    return 0;
  }
  return HttpHeaderWriteStream::CopyHeaderLine(data, parser, line);
}

// Returns 0 with the path and host offsets settled, or the result of Refuse. The host and its port
// flag must be known before the URI is looked at, since both URI forms depend on them.
int HttpRequestFilter::CheckRequestLine(const char* data, HttpHeaderParser* parser,
                                        Production* line) {
  const char *method, *uri, *version;
  int methodLength, uriLength, versionLength;
  ChildText(data, parser, line, ProductionMethod, &method, &methodLength);
  ChildText(data, parser, line, ProductionUri, &uri, &uriLength);
  ChildText(data, parser, line, ProductionVersion, &version, &versionLength);

  // 1. Method.
  if (TextEqualsNoCase(method, methodLength, "HEAD")) {
    // A response to HEAD has no body even when its headers announce a length, so the paired
    // response filter is told before it parses them. The cleared keep-alive flag is copied to the
    // output side in WriteRequestLine.
    HttpHeaderWriteStream* response = GetPairedFilter();
    if (response != nullptr) response->SetInputFraming(kBodyNone);
    inputKeepAlive_ = 0;
  } else {
    bool known = false;
    for (const char* m : kHttpMethods) {
      if (TextEqualsNoCase(method, methodLength, m)) known = true;
    }
    if (!known) {
      std::string detail = "Unsupported HTTP request method: ";
      detail.append(method, methodLength);
      return Refuse(kErrorMethod, detail.c_str());
    }
  }
  // 2. Version.
  inputVersion_ = versionLength == 8 && memcmp(version + 5, "1.1", 3) == 0 ? 1 : 0;

  // A quoted URI token can hold any byte; none below 0x21 is carried.
  for (int i = 0; i < uriLength; i++) {
    if (static_cast<unsigned char>(uri[i]) < 0x21) {
      return Refuse(kErrorBadRequest, "The request URI contains invalid characters.");
    }
  }
  if (hostLinesDiffer) {
    return Refuse(kErrorBadRequest,
                  "The HTTP request contains several differing \"Host\" headers.");
  }
  int hostName = 0;
  bool hostHasPort = false;
  if (hostLength > 0 && !SplitHostAndPort(data + hostOffset, hostLength, &hostName, &hostHasPort)) {
    return Refuse(kErrorBadRequest, "The \"Host\" header in the request is invalid.");
  }

  const int uriOffset = static_cast<int>(uri - data);
  // 3. A path.
  if (uriLength > 0 && uri[0] == '/') {
    // The whole URI is the path, query included. A schemeLength of 0 makes WriteRequestLine fall
    // back to defaultScheme, and the host has to come from the Host header.
    pathOffset = uriOffset;
    pathLength = uriLength;
    schemeOffset = 0;
    schemeLength = 0;
    if (hostLength == 0) {
      return Refuse(kErrorBadRequest,
                    "The HTTP request contains a relative URI but no \"Host\" header.");
    }
    return 0;
  }
  // 4. An absolute URI.
  int sep = Find(uri, uriLength, "://", 3);
  // Covers both a missing "://" and one at index 0, where the scheme would be empty. Forms such as
  // "*" or "a.com:443" end here too.
  if (sep <= 0) {
    return Refuse(kErrorBadRequest, "The absolute URI in the request does not contain a scheme.");
  }
  schemeOffset = uriOffset;
  schemeLength = sep;
  const int uriHostStart = sep + 3;
  int slash = -1;
  for (int i = uriHostStart; i < uriLength; i++) {
    if (uri[i] == '/') {
      slash = i;
      break;
    }
  }
  const int uriHostEnd = slash < 0 ? uriLength : slash;
  const int uriHostLength = uriHostEnd - uriHostStart;
  if (uriHostLength == 0) {
    return Refuse(kErrorBadRequest, "The absolute URI in the request does not contain a host.");
  }
  const char* uriHost = uri + uriHostStart;
  int uriHostName = 0;
  bool uriHostHasPort = false;
  if (!SplitHostAndPort(uriHost, uriHostLength, &uriHostName, &uriHostHasPort)) {
    return Refuse(kErrorBadRequest, "The host in the absolute URI of the request is invalid.");
  }
  // 5. HTTP/1.1 needs "Host"; HTTP/1.0 without one skips the comparison.
  if (hostLength == 0 && inputVersion_ == 1) {
    return Refuse(kErrorBadRequest, "The HTTP/1.1 request does not contain a \"Host\" header.");
  }
  // 6. The URI's host against "Host".
  if (hostLength > 0) {
    const char* header = data + hostOffset;
    bool match;
    if (uriHostHasPort == hostHasPort) {
      match = EqualNoCase(uriHost, uriHostLength, header, hostLength);
    } else {
      match = true;
      const char* scheme = uri;
      for (const SchemePort& s : kSchemePorts) {
        if (!TextEqualsNoCase(scheme, schemeLength, s.scheme)) continue;
        if (s.port != nullptr) {
          // Takes the port from whichever side has one; the + 1 skips the colon.
          const char* port = uriHostHasPort ? uriHost + uriHostName + 1 : header + hostName + 1;
          int portLength =
              uriHostHasPort ? uriHostLength - uriHostName - 1 : hostLength - hostName - 1;
          match = TextEqualsNoCase(port, portLength, s.port);
        }
        match = match && EqualNoCase(uriHost, uriHostName, header, hostName);
        break;
      }
    }
    if (!match) {
      return Refuse(kErrorBadRequest, "The hostname in the URI does not match the \"Host\" header");
    }
  }
  // 7. The URI's host is the host.
  hostOffset = uriOffset + uriHostStart;
  hostLength = uriHostLength;
  if (slash < 0) {
    pathOffset = uriOffset + sep + 2;  // the "/" that ends "://"
    pathLength = 1;
  } else {
    pathOffset = uriOffset + slash;
    pathLength = uriLength - slash;
  }
  return 0;
}

int HttpRequestFilter::WriteRequestLine(const char* data, HttpHeaderParser* parser,
                                        Production* line) {
  if (inputFraming_ == kBodyUndecided) inputFraming_ = kBodyNone;

  const char* scheme = schemeLength > 0 ? data + schemeOffset : defaultScheme;
  const int sLength = schemeLength > 0 ? schemeLength : defaultSchemeLength;
  const int urlLength = sLength + 3 + hostLength + pathLength;
  // Pointers to the previous URL become invalid here, so nobody may still be using it when the
  // next request line is written.
  if (absoluteUrl != nullptr) FreeString(absoluteUrl);
  absoluteUrl = NewStringZ(urlLength);
  if (absoluteUrl == nullptr) return kWriteFailure;
  memcpy(absoluteUrl, scheme, sLength);
  memcpy(absoluteUrl + sLength, "://", 3);
  memcpy(absoluteUrl + sLength + 3, data + hostOffset, hostLength);
  memcpy(absoluteUrl + sLength + 3 + hostLength, data + pathOffset, pathLength);

  const char* url = absoluteUri ? absoluteUrl : data + pathOffset;
  int sendLength = absoluteUri ? urlLength : pathLength;
  hadQualityParameter = false;
  if (stripQuality) {
    int at = Find(url, sendLength, kQualityParameter, kQualityParameterLength);
    // The parameter is cut only at the very end of the URL, together with the one byte before it,
    // which is why at must be at least 1. With the parameter at index 7 after "/a.jpg?",
    // sendLength becomes 6 and "/a.jpg" is sent. Only the sent length shrinks; absoluteUrl keeps
    // the parameter.
    if (at >= 1 && at + kQualityParameterLength == sendLength) {
      sendLength = at - 1;
      hadQualityParameter = true;
    }
  }

  const char* method;
  int methodLength;
  ChildText(data, parser, line, ProductionMethod, &method, &methodLength);
  // Each piece is written only if the one before it succeeded, so r holds the first failure.
  int r = WriteBelow(method, methodLength, false);
  if (r == 0) r = WriteBelow(" ", 1, false);
  if (r == 0) r = WriteBelow(url, sendLength, false);
  if (r == 0) r = WriteBelow(" HTTP/1.1\r\nHost: ", 17, false);
  if (r == 0) r = WriteBelow(data + hostOffset, hostLength, false);
  if (r == 0) r = WriteBelow("\r\n", 2, false);
  outputVersion_ = 1;
  outputKeepAlive_ = inputKeepAlive_;
  return r;
}

// Status lines belong to responses; one arriving on the request side is malformed input.
int HttpRequestFilter::CheckStatusLine(const char*, HttpHeaderParser*, Production*) {
  return kWriteMalformed;
}

int HttpRequestFilter::WriteStatusLine(const char*, HttpHeaderParser*, Production*) {
  return kWriteMalformed;
}
