#include "codec/model_memory.h"

#include <cstdlib>
#include <cstring>

#include "core/pool_allocator.h"

namespace {
int64_t* gTally = nullptr;  // the open tally's counter (one thread)
}  // namespace

ModelTally::ModelTally(int64_t* counter) : previous_(gTally) { gTally = counter; }

ModelTally::~ModelTally() { gTally = previous_; }

void ModelForget(int n) {
  if (gTally && n > 0) *gTally -= n;
}

namespace {
// n bytes of pool (or heap) memory, counted by the open tally; not cleared.
void* RawAlloc(PoolAllocator* pool, int n) {
  if (n <= 0) return nullptr;
  if (gTally) *gTally += n;
  if (pool) return pool->Alloc(n);
  return std::malloc(static_cast<size_t>(n));
}
}  // namespace

void* ModelAllocUncleared(PoolAllocator* pool, int n) { return RawAlloc(pool, n); }

void* ModelRealloc(PoolAllocator* pool, void* old, int oldLen, int newLen) {
  if (!old || oldLen <= 0) return ModelAlloc(pool, newLen);
  char* p = static_cast<char*>(RawAlloc(pool, newLen));
  if (!p) return nullptr;
  // The kept bytes are copied, only the new tail is cleared.
  int keep = oldLen < newLen ? oldLen : newLen;
  std::memcpy(p, old, static_cast<size_t>(keep));
  if (newLen > keep) std::memset(p + keep, 0, static_cast<size_t>(newLen - keep));
  ModelFree(pool, old);
  ModelForget(oldLen);
  return p;
}

void ModelFree(PoolAllocator* pool, void* p) {
  if (!p) return;
  if (pool) {
    pool->Free(p);
    return;
  }
  std::free(p);
}

PoolAllocator* NewModelPool() {
  PoolAllocator* pool = new PoolAllocator();
  pool->KeepEmptyBlocks(kModelPoolKeptBlocks);
  return pool;
}
