// The frequency-table format shared by every model of the phrase codec.
// For symbols 1..N: freq[0] = 0, cum[i] = freq[i+1] + ... + freq[N], so
// cum[N] = 0 and cum[0] is the total. Symbol s owns [cum[s], cum[s-1]).
#ifndef QF_CODEC_ADAPTIVE_MODEL_H
#define QF_CODEC_ADAPTIVE_MODEL_H

#include <cstdint>

constexpr int kMaxTotal = 0x3FFF;

// Counts one more s. A table whose total has reached kMaxTotal is first
// halved (rounding up, so no used symbol drops to 0).
// Inline: it follows every coded symbol.
inline void UpdateFrequencies(uint16_t* freq, uint16_t* cum, int n, int s) {
  if (cum[0] == kMaxTotal) {
    int sum = 0;
    for (int i = n; i >= 0; --i) {
      freq[i] = static_cast<uint16_t>((freq[i] + 1) >> 1);
      cum[i] = static_cast<uint16_t>(sum);
      sum += freq[i];
    }
    freq[0] = 0;
  }
  freq[s]++;
  if (n <= 16) {
    // The small tables (n is a constant at every call) count up without a
    // branch on the symbol: s comes from the coded data and mispredicts.
    // (i - s) is negative, its top bit set, exactly for i < s.
    for (int i = 0; i < n; ++i)
      cum[i] = static_cast<uint16_t>(cum[i] + (static_cast<uint32_t>(i - s) >> 31));
  } else {
    for (int i = 0; i < s; ++i) cum[i]++;
  }
}

#endif  // QF_CODEC_ADAPTIVE_MODEL_H
