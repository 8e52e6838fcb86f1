// CopyBytes: memcpy for the short runs of phrase bytes. The lengths vary
// from phrase to phrase, which the size classes inside a call of memcpy
// mispredict; here runs up to 32 bytes are copied by two fixed-size moves
// that overlap in the middle, each touching only bytes of [0, n).
#ifndef QF_CODEC_SHORT_COPY_H
#define QF_CODEC_SHORT_COPY_H

#include <cstddef>
#include <cstring>

inline void CopyBytes(void* dst, const void* src, size_t n) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  if (n >= 8) {
    if (n <= 16) {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n <= 32) {
      std::memcpy(d, s, 16);
      std::memcpy(d + n - 16, s + n - 16, 16);
    } else {
      std::memcpy(d, s, n);
    }
    return;
  }
  if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
    return;
  }
  if (n == 0) return;
  d[0] = s[0];
  d[n / 2] = s[n / 2];
  d[n - 1] = s[n - 1];
}

#endif  // QF_CODEC_SHORT_COPY_H
