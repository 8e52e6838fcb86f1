/*
 * Searches, trims, splits, hashes and converts short pieces of text, mostly HTTP-style fields
 * given as a pointer and a length. Both searches share one template, and the length-bounded number
 * parsers copy their field to the stack and hand it to the NUL-terminated ones. Functions taking
 * only a pointer rely on a terminating NUL; the others read no further than len.
 */
#include "core/text_utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// tolower is defined only for EOF and unsigned char values, so a plain char of 0x80 or above must
// be cast first.
int Lower(char c) { return tolower(static_cast<unsigned char>(c)); }

template <bool kNoCase>
int Find(const char* buf, int len, const char* needle) {
  // With len above 0, an empty needle matches at index 0, because j == n holds at once;
  // FindLastString refuses an empty needle instead.
  if (buf == NULL || needle == NULL || len <= 0) return -1;
  const int n = static_cast<int>(strlen(needle));
  // The bound keeps buf[i + j] inside the buffer: len 5 and a needle of 3 try starts 0 to 2.
  for (int i = 0; i + n <= len; i++) {
    int j = 0;
    if (kNoCase) {
      while (j < n && Lower(buf[i + j]) == Lower(needle[j])) j++;
    } else {
      while (j < n && buf[i + j] == needle[j]) j++;
    }
    if (j == n) return i;
  }
  return -1;
}

// Longest field the N parsers copy: the copy lives on the stack.
constexpr int kMaxNumberField = 63;

}  // namespace

int FindString(const char* buf, int len, const char* needle) {
  return Find<false>(buf, len, needle);
}

int FindStringNoCase(const char* buf, int len, const char* needle) {
  return Find<true>(buf, len, needle);
}

int FindLastString(const char* buf, int len, const char* needle) {
  if (buf == NULL || needle == NULL) return -1;
  const int n = static_cast<int>(strlen(needle));
  if (n == 0 || n > len) return -1;
  for (int i = len - n; i >= 0; i--) {
    if (memcmp(buf + i, needle, n) == 0) return i;
  }
  return -1;
}

// NUL is not white space, so the loop stops at the terminator of an all-blank string.
char* SkipWhiteSpace(char* s) {
  while (IsWhiteSpace(*s)) s++;
  return s;
}

const char* SkipWhiteSpace(const char* s) {
  while (IsWhiteSpace(*s)) s++;
  return s;
}

int TrimTrailingWhiteSpace(char* s) {
  int len = static_cast<int>(strlen(s));
  int removed = 0;
  while (len > 0 && IsWhiteSpace(s[len - 1])) {
    s[--len] = '\0';
    removed++;
  }
  return removed;
}

int CountTrailingWhiteSpace(const char* buf, int len) {
  int n = 0;
  while (n < len && IsWhiteSpace(buf[len - 1 - n])) n++;
  return n;
}

int CountTokens(const char* buf, int len, char sep) {
  int tokens = 0;
  bool inToken = false;
  for (int i = 0; i < len; i++) {
    // Separators only end a run, so leading, trailing and doubled ones add nothing: "a,,b," with
    // ',' counts 2.
    if (buf[i] == sep) {
      inToken = false;
    } else if (!inToken) {
      inToken = true;
      tokens++;
    }
  }
  return tokens;
}

void FirstToken(const char* buf, int len, char sep, const char** start, int* length) {
  int i = 0;
  while (i < len && buf[i] == sep) i++;
  int j = i;
  while (j < len && buf[j] != sep) j++;
  if (j == i) {
    *start = NULL;
    *length = 0;
    return;
  }
  *start = buf + i;
  *length = j - i;
}

uint32_t HashBytes(const char* buf, int len) {
  if (buf == NULL || len <= 0) return 0;
  uint32_t h = 0;
  for (int i = 0; i < len; i++) {
    // The casts fix the sign, since plain char is unsigned on some platforms and the hash would
    // differ there. Byte 0xFF counts as -1, and the unsigned sum wraps without undefined
    // behaviour.
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(buf[i])));
  }
  return h;
}

uint32_t HashString(const char* s) {
  if (s == NULL) return 0;
  return HashBytes(s, static_cast<int>(strlen(s)));
}

uint32_t HashStringNoCase(const char* s) {
  if (s == NULL) return 0;
  uint32_t h = 0;
  for (; *s != '\0'; s++) {
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(Lower(*s))));
  }
  return h;
}

bool ParseLongInRange(const char* text, long min, long max, long* out) {
  if (text == NULL) {
    *out = 0;
    return false;
  }
  char* end = NULL;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a new one.
  errno = 0;
  const long v = strtol(text, &end, 0);
  const int err = errno;
  *out = v;
  if (end == text) return false;
  // LONG_MAX and LONG_MIN can also be written out exactly in the text; only together with ERANGE
  // do they mean overflow.
  if ((v == LONG_MAX || v == LONG_MIN) && err == ERANGE) return false;
  return v >= min && v <= max;
}

bool ParseLongInRangeN(const char* buf, int len, long min, long max, long* out) {
  if (buf == NULL || len < 0 || len > kMaxNumberField) {
    *out = 0;
    return false;
  }
  // strtol needs a terminator that buf[0, len) may lack. The length check leaves room for it: 63
  // bytes plus the NUL fill the array.
  char copy[kMaxNumberField + 1];
  memcpy(copy, buf, len);
  copy[len] = '\0';
  return ParseLongInRange(copy, min, max, out);
}

bool ParseULongInRange(const char* text, unsigned long min, unsigned long max,
                       unsigned long* out) {
  if (text == NULL) {
    *out = 0;
    return false;
  }
  char* end = NULL;
  errno = 0;
  // strtoul accepts a minus sign and negates in unsigned arithmetic: "-1" gives ULONG_MAX without
  // ERANGE, leaving the range check to decide.
  const unsigned long v = strtoul(text, &end, 0);
  const int err = errno;
  *out = v;
  if (end == text) return false;
  if (v == ULONG_MAX && err == ERANGE) return false;
  return v >= min && v <= max;
}

bool ParseULongInRangeN(const char* buf, int len, unsigned long min, unsigned long max,
                        unsigned long* out) {
  if (buf == NULL || len < 0 || len > kMaxNumberField) {
    *out = 0;
    return false;
  }
  char copy[kMaxNumberField + 1];
  memcpy(copy, buf, len);
  copy[len] = '\0';
  return ParseULongInRange(copy, min, max, out);
}

void HexEncode(char* dst, const void* src, int len) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned char* s = static_cast<const unsigned char*>(src);
  for (int i = 0; i < len; i++) {
    *dst++ = kDigits[s[i] >> 4];
    *dst++ = kDigits[s[i] & 0x0F];
  }
  *dst = '\0';
}

uint32_t ReadBigEndian32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  // Each byte is widened before its shift; as a promoted int, 0x80 << 24 would not fit. Bytes 00
  // 00 01 02 give 258.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t SwapBytes64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 8; i++) {
    // The lowest byte of v moves into r first and ends up highest: 0x0102030405060708 becomes
    // 0x0807060504030201.
    r = (r << 8) | (v & 0xFF);
    v >>= 8;
  }
  return r;
}
