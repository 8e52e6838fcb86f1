/*
 * Turns arbitrary bytes into NUL-terminated, printable text in the caller's buffer; a len of zero
 * or less gives an empty string.
 */
#include "http/log_text.h"

const char* FormatLogText(const char* data, int len, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  int n = len < kLogTextBytes ? len : kLogTextBytes;
  char* o = out;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = '\\';
      *o++ = 'x';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 15];
    }
  }
  // The worst case exactly fills kLogTextSize: 64 * 4 + 3 dots + NUL = 260.
  if (len > n) {
    *o++ = '.';
    *o++ = '.';
    *o++ = '.';
  }
  *o = 0;
  return out;
}
