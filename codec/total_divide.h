// Exact division of the coder's products by a table total, without a
// hardware divide on the coder's dependency chain.
//
// The coder divides range * cum[i] (range <= 0x10000, cum[i] <= 0x3FFF, so
// below 2^30) by the total cum[0] (1 to 0x3FFF). With m = ceil(2^44 / d),
// m * d - 2^44 < d <= 2^14 = 2^(44 - 30), which makes floor(n * m / 2^44)
// equal floor(n / d) for every n below 2^30 (Granlund and Montgomery). The
// reciprocal depends only on the table's total, which is known before the
// code range is, so its cost stays off the chain of coded symbols.
//   TotalReciprocal  m for a total d in 1..kMaxTotal (from a table).
//   DivideByTotal    n / d for 0 <= n < 2^30, from TotalReciprocal(d).
// Totals outside 1..kMaxTotal are not coded by any model; callers divide
// those plainly (or reject them) instead.
#ifndef QF_CODEC_TOTAL_DIVIDE_H
#define QF_CODEC_TOTAL_DIVIDE_H

#include <cstdint>

#include "codec/adaptive_model.h"

constexpr int kReciprocalShift = 44;

// One reciprocal per possible total (128 KiB, shared by every codec): a
// load instead of a 64-bit divide per coded symbol.
struct TotalReciprocals {
  uint64_t v[kMaxTotal + 1];
  constexpr TotalReciprocals() : v() {
    for (uint32_t d = 1; d <= static_cast<uint32_t>(kMaxTotal); ++d)
      v[d] = ((uint64_t{1} << kReciprocalShift) + d - 1) / d;
  }
};

inline constexpr TotalReciprocals kTotalReciprocals;

inline uint64_t TotalReciprocal(uint32_t d) { return kTotalReciprocals.v[d]; }

inline int32_t DivideByTotal(int32_t n, uint64_t reciprocal) {
  unsigned __int128 p = static_cast<unsigned __int128>(static_cast<uint32_t>(n)) * reciprocal;
  return static_cast<int32_t>(static_cast<uint64_t>(p >> kReciprocalShift));
}

#endif  // QF_CODEC_TOTAL_DIVIDE_H
