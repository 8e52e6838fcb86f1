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

void* ModelAlloc(PoolAllocator* pool, int n) {
  if (n <= 0) return nullptr;
  if (gTally) *gTally += n;
  void* p;
  if (pool)
    p = pool->Alloc(n);
  else
    p = std::malloc(static_cast<size_t>(n));
  if (p) std::memset(p, 0, static_cast<size_t>(n));
  return p;
}

void* ModelRealloc(PoolAllocator* pool, void* old, int oldLen, int newLen) {
  void* p = ModelAlloc(pool, newLen);
  if (!p) return nullptr;
  if (old && oldLen > 0) {
    std::memcpy(p, old, static_cast<size_t>(oldLen < newLen ? oldLen : newLen));
    ModelFree(pool, old);
    ModelForget(oldLen);
  }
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
