// Split-counter arithmetic of the traffic statistics.
#include "tunnel/traffic_stats.h"

#include <gtest/gtest.h>

namespace {

// Low holds 31 bits and wraps counts multiples of 2^31. Adding 5 to 0x7FFFFFFD gives 2^31 + 2,
// hence low 2 and one more wrap. Even two maximal values sum to 2^32 - 2, so an add carries at
// most once.
TEST(SplitCounterTest, CarriesIntoWraps) {
  struct Case {
    int32_t low, wraps, add;
    int32_t wantLow, wantWraps;
  } cases[] = {
      {0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0},
      {0x7FFFFFFF, 0, 1, 0, 1},
      {0x7FFFFFFD, 4, 5, 2, 5},
      {0x7FFFFFFF, 0, 0x7FFFFFFF, 0x7FFFFFFE, 1},
      {10, 3, 0, 10, 3},
      {10, 3, -1, 10, 3},  // end-of-stream counts are not bytes
      {0x7FFFFFFF, 0, -5, 0x7FFFFFFF, 0},
  };
  for (const Case& c : cases) {
    int32_t low = c.low, wraps = c.wraps;
    AddSplitCounter(&wraps, &low, c.add);
    EXPECT_EQ(low, c.wantLow) << c.low << " + " << c.add;
    EXPECT_EQ(wraps, c.wantWraps) << c.low << " + " << c.add;
  }
}

TEST(TrafficStatsTest, AddersResetAndDerivedTotals) {
  CreateTrafficStats();
  TrafficStats* s = GetTrafficStats();
  ASSERT_NE(s, nullptr);
  s->AddClientBytesWritten(0x7FFFFFFF);
  s->AddClientBytesWritten(11);  // {low 10, wraps 1}
  s->AddHttpClientBytes(20);
  s->AddTunnelBytesReceived(100);
  s->AddHttpTunnelBytes(30);
  s->AddImageTunnelBytes(20);
  // A negative count must leave the total at 100, or the tunnel difference below would not come to
  // 50.
  s->AddTunnelBytesReceived(-1);
  // The derived totals are computed here from the counters, so this has to follow the adders.
  // Client bytes are 2^31 + 10 - 20, which borrows the only wrap; tunnel bytes are 100 - 30 - 20.
  s->ComputeNonHttpTotals();
  EXPECT_EQ(s->GetCounter(TrafficStats::kClientBytesWritten).low, 10);
  EXPECT_EQ(s->GetCounter(TrafficStats::kClientBytesWritten).wraps, 1);
  EXPECT_EQ(s->GetNonHttpClientBytes().low, 0x7FFFFFFF - 9);  // 2^31 - 10
  EXPECT_EQ(s->GetNonHttpClientBytes().wraps, 0);
  EXPECT_EQ(s->GetNonHttpTunnelBytes().Value(), 50);

  // Each adder lands in its own counter.
  s->AddTunnelBytesSent(1);
  s->AddClientBytesRead(2);
  s->AddImageOriginalBytes(3);
  EXPECT_EQ(s->GetCounter(TrafficStats::kTunnelBytesSent).Value(), 1);
  EXPECT_EQ(s->GetCounter(TrafficStats::kClientBytesRead).Value(), 2);
  EXPECT_EQ(s->GetCounter(TrafficStats::kImageOriginalBytes).Value(), 3);

  s->Reset();
  for (int i = 0; i < TrafficStats::kCounterCount; ++i) EXPECT_EQ(s->GetCounter(i).Value(), 0) << i;
  EXPECT_EQ(s->GetNonHttpClientBytes().Value(), 0);
  EXPECT_EQ(s->GetNonHttpTunnelBytes().Value(), 0);

  DestroyTrafficStats();
  EXPECT_EQ(GetTrafficStats(), nullptr);
  DestroyTrafficStats();  // harmless when already gone
}

TEST(TrafficStatsTest, DifferenceBorrowsAcrossWraps) {
  TrafficStats s;
  // tunnel received = 3 * 2^31 + 5; HTTP and image tunnel bytes 2^31 - 1
  // each, so their sum carries into the wraps word.
  for (int i = 0; i < 3; ++i) {
    // 2^31 does not fit the int32_t argument, so each turn adds it in two steps.
    s.AddTunnelBytesReceived(0x7FFFFFFF);
    s.AddTunnelBytesReceived(1);
  }
  s.AddTunnelBytesReceived(5);
  s.AddHttpTunnelBytes(0x7FFFFFFF);
  s.AddImageTunnelBytes(0x7FFFFFFF);
  // The subtracted sum is one wrap and 2^31 - 2. Taking that low part from 5 borrows a wrap and
  // leaves 7, and the wraps go 3 - 1 - 1 = 1, so the result is 2^31 + 7.
  s.ComputeNonHttpTotals();
  int64_t want = 3 * (int64_t{1} << 31) + 5 - 2 * int64_t{0x7FFFFFFF};
  EXPECT_EQ(s.GetNonHttpTunnelBytes().Value(), want);
  // Value() alone could match with a negative low word and one wrap too many, so the borrow is
  // checked separately.
  EXPECT_GE(s.GetNonHttpTunnelBytes().low, 0);
}

}  // namespace
