// The readings of the two framing fields that every reader of the proxy
// shares, so that no two of them can frame one message differently:
//  - Content-Length is 1*DIGIT (leading zeros allowed) that fits a signed
//    32-bit count; anything else (a sign, blanks inside, trailing text, an
//    empty value, a list) is invalid.
//  - Transfer-Encoding means chunked framing only when "chunked" is the
//    final coding of the (last) field; any other value frames nothing.
#ifndef QF_HTTP_FRAMING_FIELDS_H
#define QF_HTTP_FRAMING_FIELDS_H

// True and *value set when text[0, len) is a valid Content-Length.
bool ParseContentLength(const char* text, int len, int* value);

// True when the last comma-separated coding of text[0, len), blanks around
// it trimmed, is "chunked" (any case).
bool IsChunkedFinalCoding(const char* text, int len);

#endif  // QF_HTTP_FRAMING_FIELDS_H
