// Bit-reversed bytes for the coder's bit layer: the coder writes and reads
// the bits of a byte least significant first, while a code value's bits go
// most significant first.
//   kReversedBytes.v[b]  the bits of b in the opposite order.
#ifndef QF_CODEC_BIT_REVERSE_H
#define QF_CODEC_BIT_REVERSE_H

#include <cstdint>

struct ReversedBytes {
  uint8_t v[256];
  constexpr ReversedBytes() : v() {
    for (int b = 0; b < 256; ++b) {
      int r = 0;
      for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
      v[b] = static_cast<uint8_t>(r);
    }
  }
};

inline constexpr ReversedBytes kReversedBytes;

#endif  // QF_CODEC_BIT_REVERSE_H
