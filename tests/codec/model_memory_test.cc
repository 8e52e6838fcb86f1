// Model memory: grown chunks keep their bytes and read zero beyond them,
// also where the pool hands back memory of an earlier model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/model_memory.h"
#include "core/pool_allocator.h"

namespace {

TEST(ModelMemory, ReallocKeepsTheOldBytesAndZeroesTheRestInReusedMemory) {
  PoolAllocator* pool = NewModelPool();
  for (int round = 0; round < 40; ++round) {
    // Fill more than a block with 0xFF and free it all: the emptied blocks
    // are kept and handed out again, dirty.
    std::vector<void*> used;
    for (int i = 0; i < 150; ++i) {
      void* p = pool->Alloc(1000);
      ASSERT_NE(nullptr, p);
      std::memset(p, 0xFF, 1000);
      used.push_back(p);
    }
    for (void* p : used) pool->Free(p);

    int64_t tally = 0;
    ModelTally open(&tally);
    for (int oldLen : {0, 16, 999}) {
      uint8_t* old = oldLen ? static_cast<uint8_t*>(ModelAlloc(pool, oldLen)) : nullptr;
      for (int i = 0; i < oldLen; ++i) {
        ASSERT_EQ(0, old[i]);
        old[i] = static_cast<uint8_t>(i + 1);
      }
      uint8_t* grown = static_cast<uint8_t*>(ModelRealloc(pool, old, oldLen, 1000));
      ASSERT_NE(nullptr, grown);
      for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(i < oldLen ? static_cast<uint8_t>(i + 1) : 0, grown[i]) << "round " << round << " byte " << i;
      ModelFree(pool, grown);
      ModelForget(1000);
    }
    EXPECT_EQ(0, tally);
  }
  delete pool;
}

}  // namespace
