#include "codec/short_copy.h"

#include <gtest/gtest.h>

#include <vector>

// Every length across the size classes: the run arrives whole and nothing
// outside [0, n) of the target is touched.
TEST(ShortCopyTest, CopiesExactlyTheRunForEveryLength) {
  std::vector<char> src(80);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7 + 1);
  for (size_t n = 0; n <= 70; ++n) {
    std::vector<char> dst(n + 16, '#');
    CopyBytes(dst.data() + 8, src.data() + 3, n);
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(dst[i], '#') << n;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[8 + i], src[3 + i]) << n << " at " << i;
    for (size_t i = 8 + n; i < dst.size(); ++i) ASSERT_EQ(dst[i], '#') << n;
  }
}
