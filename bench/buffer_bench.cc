// Output queueing: the tunnel's 64 KiB ring filled by packet-sized writes and
// drained by socket-sized sends, against a plain Buffer doing the same; and
// session-table lookups.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/buffer.h"
#include "core/circular_write_buffer.h"
#include "core/hash_table.h"

namespace {

template <typename B>
void QueueAndDrain(benchmark::State& state) {
  B queue(65536);
  const int packet = static_cast<int>(state.range(0));
  char bytes[8192];
  memset(bytes, 'q', sizeof bytes);
  for (auto _ : state) {
    // Keep about half the ring queued: write a packet, send up to 4 KiB.
    queue.Append(bytes, packet);
    if (queue.GetLength() > 32768) {
      char* p;
      int n;
      queue.GetReadPtr(&p, &n);
      if (n > 4096) n = 4096;
      benchmark::DoNotOptimize(p);
      queue.Consume(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * packet);
}

void BM_RingQueue(benchmark::State& state) { QueueAndDrain<CircularWriteBuffer>(state); }
void BM_BufferQueue(benchmark::State& state) { QueueAndDrain<Buffer>(state); }
BENCHMARK(BM_RingQueue)->Arg(512)->Arg(1460)->Arg(4096);
BENCHMARK(BM_BufferQueue)->Arg(512)->Arg(1460)->Arg(4096);

void BM_TableFind(benchmark::State& state) {
  HashTable<long> table;
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (uint32_t k = 1; k <= n; k++) table.Insert(new long(k), k);
  uint32_t key = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Find(key));
    key = key % n + 1;
  }
}
BENCHMARK(BM_TableFind)->Arg(64)->Arg(4096);

}  // namespace
