// PoolAlloc/PoolFree against malloc/free for the small chunks the codec and
// the string code ask for: a batch of allocations, then all of them freed.
#include <cstdlib>
#include <cstring>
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

// A model's life: a working set of about 1.5 MiB (many blocks) built and
// freed again, as a codec model that is rebuilt every few units; arg 1 is
// the pool's reserve of emptied blocks (0: every block is unmapped).
void BM_PoolRebuild(benchmark::State& state) {
  const int keep = (int)state.range(0);
  PoolAllocator pool;
  pool.KeepEmptyBlocks(keep);
  std::vector<void*> chunks(20000);
  for (auto _ : state) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      chunks[i] = pool.Alloc(72);
      std::memset(chunks[i], 0, 72);
    }
    for (void* p : chunks) pool.Free(p);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)chunks.size());
}

void BM_MallocRebuild(benchmark::State& state) {
  std::vector<void*> chunks(20000);
  for (auto _ : state) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      chunks[i] = std::malloc(72);
      std::memset(chunks[i], 0, 72);
    }
    for (void* p : chunks) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)chunks.size());
}

BENCHMARK(BM_PoolBatch)->RangeMultiplier(2)->Range(16, 256);
BENCHMARK(BM_PoolRebuild)->Arg(0)->Arg(32);
BENCHMARK(BM_MallocRebuild);
BENCHMARK(BM_MallocBatch)->RangeMultiplier(2)->Range(16, 256);

}  // namespace
