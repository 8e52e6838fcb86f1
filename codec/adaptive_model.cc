#include "codec/adaptive_model.h"

void UpdateFrequencies(uint16_t* freq, uint16_t* cum, int n, int s) {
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
  for (int i = 0; i < s; ++i) cum[i]++;
}
