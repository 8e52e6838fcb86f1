// The reciprocal division must equal plain division for every total a model
// can have and every product the coder forms.
#include "codec/total_divide.h"

#include <gtest/gtest.h>

#include "codec/adaptive_model.h"

TEST(TotalDivideTest, MatchesPlainDivisionForEveryTotal) {
  const int32_t kLargest = 0x10000 * kMaxTotal;  // range * cum at their largest
  for (int32_t d = 1; d <= kMaxTotal; ++d) {
    uint64_t r = TotalReciprocal(static_cast<uint32_t>(d));
    int32_t top = kLargest / d;
    // The quotients near the top, where the reciprocal's error is largest,
    // on both sides of a multiple, and the small ones.
    const int32_t cases[] = {0, 1, d - 1, d, d + 1, top * d - 1, top * d, kLargest - 1, kLargest,
                             (1 << 30) - 1};
    for (int32_t n : cases) {
      if (n < 0) continue;
      ASSERT_EQ(DivideByTotal(n, r), n / d) << n << " / " << d;
    }
  }
}
