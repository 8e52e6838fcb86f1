// Process-wide byte counters of the tunnel and its clients.
//
// Each counter is a split value {low, wraps}: low holds the low 31 bits, wraps
// counts the passes of low over 2^31, so the value is wraps * 2^31 + low and a
// long-running process never overflows a single 32-bit word.
//
// Ownership: one instance, gTrafficStats, made by CreateTrafficStats and
// deleted by DestroyTrafficStats; callers reach it through GetTrafficStats.
// Adders take byte counts of 0 or more; a negative count (a read's -1 at end
// of stream) is ignored.
#ifndef QF_TUNNEL_TRAFFIC_STATS_H
#define QF_TUNNEL_TRAFFIC_STATS_H

#include <cstdint>

struct SplitCounter {
  int32_t low;
  int32_t wraps;
  // wraps * 2^31 + low, for readers of the counters.
  int64_t Value() const { return int64_t{wraps} * (int64_t{1} << 31) + low; }
};

// sum = low + n (32-bit); a sum with its sign bit set carries into wraps;
// low keeps the sum's low 31 bits. Negative n is ignored.
void AddSplitCounter(int32_t* wraps, int32_t* low, int n);

class TrafficStats {
 public:
  enum Counter {
    kTunnelBytesReceived = 0,
    kTunnelBytesSent = 1,
    kClientBytesWritten = 2,
    kClientBytesRead = 3,
    kHttpClientBytes = 4,
    kHttpTunnelBytes = 5,
    kImageOriginalBytes = 6,
    kImageTunnelBytes = 7,
    kCounterCount = 8,
  };

  TrafficStats() { Reset(); }

  // All eight counters and both derived values become 0.
  void Reset();

  void AddTunnelBytesReceived(int n) { Add(kTunnelBytesReceived, n); }
  void AddTunnelBytesSent(int n) { Add(kTunnelBytesSent, n); }
  void AddClientBytesWritten(int n) { Add(kClientBytesWritten, n); }
  void AddClientBytesRead(int n) { Add(kClientBytesRead, n); }
  void AddHttpClientBytes(int n) { Add(kHttpClientBytes, n); }
  void AddHttpTunnelBytes(int n) { Add(kHttpTunnelBytes, n); }
  void AddImageOriginalBytes(int n) { Add(kImageOriginalBytes, n); }
  void AddImageTunnelBytes(int n) { Add(kImageTunnelBytes, n); }

  // non-HTTP client bytes = client bytes written - (HTTP client + image
  // original); non-HTTP tunnel bytes = tunnel received - (HTTP tunnel + image
  // tunnel); all in split arithmetic.
  void ComputeNonHttpTotals();

  SplitCounter GetCounter(int counter) const { return counters_[counter]; }
  SplitCounter GetNonHttpClientBytes() const { return nonHttpClientBytes_; }
  SplitCounter GetNonHttpTunnelBytes() const { return nonHttpTunnelBytes_; }

 private:
  void Add(int counter, int n) { AddSplitCounter(&counters_[counter].wraps, &counters_[counter].low, n); }

  SplitCounter counters_[kCounterCount];
  SplitCounter nonHttpClientBytes_;
  SplitCounter nonHttpTunnelBytes_;
};

extern TrafficStats* gTrafficStats;

void CreateTrafficStats();
void DestroyTrafficStats();
TrafficStats* GetTrafficStats();

#endif  // QF_TUNNEL_TRAFFIC_STATS_H
