// Split-counter arithmetic of the traffic statistics. Everything is done in
// unsigned 32-bit words so that no step can overflow a signed value.
#include "tunnel/traffic_stats.h"

TrafficStats* gTrafficStats = nullptr;

// The low 31 bits hold the count and bit 31 is the carry out of them.
static const uint32_t kLowMask = 0x7FFFFFFFu;
static const uint32_t kCarry = 0x80000000u;

// Both terms are at most 2^31 - 1, so the unsigned sum fits in 32 bits. A low of 0x7FFFFFFF plus 1
// gives 0x80000000, which is stored as low 0 and one more wrap.
void AddSplitCounter(int32_t* wraps, int32_t* low, int n) {
  if (n < 0) return;
  uint32_t sum = static_cast<uint32_t>(*low) + static_cast<uint32_t>(n);
  if (sum & kCarry) *wraps = static_cast<int32_t>(static_cast<uint32_t>(*wraps) + 1u);
  *low = static_cast<int32_t>(sum & kLowMask);
}

static SplitCounter SplitSum(SplitCounter a, SplitCounter b) {
  uint32_t low = static_cast<uint32_t>(a.low) + static_cast<uint32_t>(b.low);
  uint32_t wraps = static_cast<uint32_t>(a.wraps) + static_cast<uint32_t>(b.wraps);
  if (low >= kCarry) wraps += 1u;
  return SplitCounter{static_cast<int32_t>(low & kLowMask), static_cast<int32_t>(wraps)};
}

// Taking {low 10, wraps 0} from {low 5, wraps 1} first gives low 0xFFFFFFFB. The borrow turns that
// into 0x7FFFFFFB with wraps 0, which is 2^31 - 5.
static SplitCounter SplitDifference(SplitCounter a, SplitCounter b) {
  uint32_t low = static_cast<uint32_t>(a.low) - static_cast<uint32_t>(b.low);
  uint32_t wraps = static_cast<uint32_t>(a.wraps) - static_cast<uint32_t>(b.wraps);
  if (low & kCarry) {  // negative low difference: borrow one wrap
    low += kCarry;
    wraps -= 1u;
  }
  return SplitCounter{static_cast<int32_t>(low & kLowMask), static_cast<int32_t>(wraps)};
}

void TrafficStats::Reset() {
  for (SplitCounter& c : counters_) c = SplitCounter{0, 0};
  nonHttpClientBytes_ = SplitCounter{0, 0};
  nonHttpTunnelBytes_ = SplitCounter{0, 0};
}

// The totals are snapshots: their getters return the old values until this runs again.
void TrafficStats::ComputeNonHttpTotals() {
  nonHttpClientBytes_ = SplitDifference(
      counters_[kClientBytesWritten],
      SplitSum(counters_[kHttpClientBytes], counters_[kImageOriginalBytes]));
  nonHttpTunnelBytes_ = SplitDifference(
      counters_[kTunnelBytesReceived],
      SplitSum(counters_[kHttpTunnelBytes], counters_[kImageTunnelBytes]));
}

void CreateTrafficStats() {
  // A repeated call starts from zero, but pointers obtained earlier from GetTrafficStats become
  // invalid.
  DestroyTrafficStats();
  gTrafficStats = new TrafficStats();
}

void DestroyTrafficStats() {
  delete gTrafficStats;
  gTrafficStats = nullptr;
}

TrafficStats* GetTrafficStats() { return gTrafficStats; }
