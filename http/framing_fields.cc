/*
 * Reads the two header fields that decide where a message body ends, without changing or keeping
 * the text.
 */
#include "http/framing_fields.h"

#include <climits>

#include "http/header_parser.h"

bool ParseContentLength(const char* text, int len, int* value) {
  if (text == nullptr || len <= 0) return false;
  long long v = 0;
  for (int i = 0; i < len; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v itself cannot overflow: 2147483647 passes, 2147483648 fails.
    if (v > INT_MAX) return false;
  }
  *value = static_cast<int>(v);
  return true;
}

bool IsChunkedFinalCoding(const char* text, int len) {
  if (text == nullptr || len <= 0) return false;
  // Blanks and folded line breaks around the coding are not part of it.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  int end = len;
  while (end > 0 && space(text[end - 1])) --end;
  // For "gzip, chunked" start stops after the comma, then skips the blank.
  int start = end;
  while (start > 0 && text[start - 1] != ',') --start;
  while (start < end && space(text[start])) ++start;
  return TextEqualsNoCase(text + start, end - start, "chunked");
}
