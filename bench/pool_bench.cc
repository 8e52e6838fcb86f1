// PoolAlloc/PoolFree against malloc/free for the small chunks the codec and
// the string code ask for: a batch of allocations, then all of them freed.
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/pool_allocator.h"

namespace {

const int kBatch = 1000;

void BM_PoolBatch(benchmark::State& state) {
  const int size = (int)state.range(0);
  PoolAllocator pool;
  std::vector<void*> chunks(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      chunks[i] = pool.Alloc(size);
      benchmark::DoNotOptimize(chunks[i]);
      *static_cast<char*>(chunks[i]) = (char)i;
    }
    for (int i = 0; i < kBatch; ++i) pool.Free(chunks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocBatch(benchmark::State& state) {
  const int size = (int)state.range(0);
  std::vector<void*> chunks(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      chunks[i] = std::malloc(size);
      benchmark::DoNotOptimize(chunks[i]);
      *static_cast<char*>(chunks[i]) = (char)i;
    }
    for (int i = 0; i < kBatch; ++i) std::free(chunks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_PoolBatch)->RangeMultiplier(2)->Range(16, 256);
BENCHMARK(BM_MallocBatch)->RangeMultiplier(2)->Range(16, 256);

}  // namespace
