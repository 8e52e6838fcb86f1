#include "core/pool_allocator.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// True while the 64 KiB at block are mapped in this process.
bool IsMapped(const void* block) {
  unsigned char pages[64 * 1024 / 4096 + 1];
  return mincore(const_cast<void*>(block), PoolAllocator::kBlockSize, pages) == 0;
}

char* BlockOf(const void* p) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(0xFFFF));
}

TEST(PoolAllocator, ChunksAreAlignedAndInsideTheCurrentBlock) {
  PoolAllocator pool;
  ASSERT_NE(pool.GetCurrentBlock(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.GetCurrentBlock()) & 0xFFFF, 0u);
  EXPECT_EQ(pool.Alloc(0), nullptr);
  EXPECT_EQ(pool.Alloc(-5), nullptr);
  for (int n : {1, 3, 4, 5, 8, 12, 13, 16, 100, 255}) {
    void* p = pool.Alloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
    EXPECT_EQ(BlockOf(p), pool.GetCurrentBlock()) << n;
    pool.Free(p);
  }
  pool.Free(nullptr);
}

TEST(PoolAllocator, LargestBlockRequestAndFirstHeapRequest) {
  // The chunk area holds 65516 bytes; a chunk is ceil8(n + 4), so 65508 is
  // the largest request cut from a block and 65509 the first for the heap.
  struct Case {
    int n;
    bool fromBlock;
  } cases[] = {{65508, true}, {65509, false}, {65516, false}, {1 << 20, false}};
  for (const Case& c : cases) {
    PoolAllocator pool;
    char* p = static_cast<char*>(pool.Alloc(c.n));
    ASSERT_NE(p, nullptr) << c.n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << c.n;
    std::memset(p, 0xA5, c.n);
    EXPECT_EQ(BlockOf(p) == pool.GetCurrentBlock(), c.fromBlock) << c.n;
    pool.Free(p);
  }
}

TEST(PoolAllocator, FullBlockGoesBackWithItsLastChunkButCurrentBlockStays) {
  PoolAllocator pool;
  char* first = pool.GetCurrentBlock();
  std::vector<void*> chunks;
  while (pool.GetCurrentBlock() == first) {
    void* p = pool.Alloc(1000);
    ASSERT_NE(p, nullptr);
    chunks.push_back(p);
  }
  // The last chunk opened a second block; the rest fill the first.
  void* inSecond = chunks.back();
  chunks.pop_back();
  ASSERT_GT(chunks.size(), 60u);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) pool.Free(chunks[i]);
  EXPECT_TRUE(IsMapped(first));
  pool.Free(chunks.back());
  EXPECT_FALSE(IsMapped(first));

  char* second = pool.GetCurrentBlock();
  pool.Free(inSecond);
  EXPECT_TRUE(IsMapped(second));
  // Still usable after all its chunks were freed.
  void* again = pool.Alloc(64);
  EXPECT_EQ(BlockOf(again), second);
  pool.Free(again);
}

TEST(PoolAllocator, DestructorUnmapsCurrentAndSpareBlocks) {
  for (int round = 0; round < 20; ++round) {
    PoolAllocator* pool = new PoolAllocator();
    char* current = pool->GetCurrentBlock();
    char* spare = pool->GetSpareBlock();
    ASSERT_NE(current, nullptr);
    delete pool;
    EXPECT_FALSE(IsMapped(current));
    if (spare) {
      EXPECT_FALSE(IsMapped(spare));
    }
  }
}

TEST(PoolAllocator, BlockWithLiveChunksOutlivesReplacement) {
  // A new block replaces the current one; the old one stays mapped while
  // it still holds a live chunk and goes when that chunk is freed.
  PoolAllocator pool;
  char* first = pool.GetCurrentBlock();
  void* live = pool.Alloc(16);
  void* a = pool.Alloc(40000);
  void* big = pool.Alloc(40000);  // does not fit: a new current block
  ASSERT_NE(big, nullptr);
  ASSERT_NE(pool.GetCurrentBlock(), first);
  pool.Free(a);
  EXPECT_TRUE(IsMapped(first));
  std::memset(live, 1, 16);
  pool.Free(live);
  EXPECT_FALSE(IsMapped(first));
  pool.Free(big);
}

TEST(PoolAllocator, ReserveKeepsEmptiedBlocksAndCutsTheNextOnesFromThem) {
  // With a reserve of 2, the emptied blocks stay mapped and become the next
  // current blocks (no new mapping); a third emptied block goes back, and
  // the destructor unmaps what is kept.
  PoolAllocator* pool = new PoolAllocator();
  pool->KeepEmptyBlocks(2);
  std::vector<char*> retired;
  std::vector<void*> chunks;
  while (retired.size() < 4) {
    char* before = pool->GetCurrentBlock();
    void* p = pool->Alloc(30000);
    ASSERT_NE(p, nullptr);
    if (pool->GetCurrentBlock() != before) retired.push_back(before);
    chunks.push_back(p);
  }
  char* current = pool->GetCurrentBlock();
  for (void* p : chunks)
    if (BlockOf(p) != current) pool->Free(p);
  EXPECT_EQ(pool->GetKeptBlockCount(), 2);
  int mapped = 0;
  for (char* b : retired) mapped += IsMapped(b) ? 1 : 0;
  EXPECT_EQ(mapped, 2);
  // The next block comes from the reserve, and a chunk of it is usable. A
  // pool that mapped two blocks at once (when the first mapping was not
  // aligned) hands out the spare half first, so one more block may come
  // before the reserve's.
  std::vector<void*> fillers;
  char* reused = nullptr;
  for (int i = 0; i < 2 && reused == nullptr; i++) {
    void* f = pool->Alloc(60000);
    ASSERT_NE(f, nullptr);
    fillers.push_back(f);
    char* b = pool->GetCurrentBlock();
    if (std::find(retired.begin(), retired.end(), b) != retired.end()) reused = b;
  }
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(pool->GetKeptBlockCount(), 1);
  void* filler = fillers.back();
  std::memset(filler, 7, 60000);
  // Lowering the reserve unmaps the kept block beyond it.
  char* keptOne = nullptr;
  for (char* b : retired)
    if (b != reused && IsMapped(b)) keptOne = b;
  ASSERT_NE(keptOne, nullptr);
  pool->KeepEmptyBlocks(0);
  EXPECT_FALSE(IsMapped(keptOne));
  EXPECT_EQ(pool->GetKeptBlockCount(), 0);
  for (void* f : fillers) pool->Free(f);
  pool->KeepEmptyBlocks(1);
  for (void* p : chunks)
    if (BlockOf(p) == current) pool->Free(p);
  // The old current block, emptied: kept, then unmapped by delete.
  EXPECT_TRUE(IsMapped(current));
  EXPECT_EQ(pool->GetKeptBlockCount(), 1);
  delete pool;
  EXPECT_FALSE(IsMapped(current));
  EXPECT_FALSE(IsMapped(reused));
}

TEST(PoolAllocator, ReallocCopiesAndFreesTheOld) {
  PoolAllocator pool;
  char* p = static_cast<char*>(pool.Alloc(10));
  std::memcpy(p, "0123456789", 10);
  char* q = static_cast<char*>(pool.Realloc(p, 10, 70000));  // onto the heap
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
  char* r = static_cast<char*>(pool.Realloc(q, 10, 20));  // back into a block
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::memcmp(r, "0123456789", 10), 0);
  pool.Free(r);
  char* fresh = static_cast<char*>(pool.Realloc(nullptr, 0, 8));
  ASSERT_NE(fresh, nullptr);
  pool.Free(fresh);
}

TEST(PoolAllocator, RandomWorkloadKeepsChunksApartAndReturnsBlocks) {
  // Chunks never overlap: each keeps its own fill pattern until freed, and
  // every retired block is unmapped once its chunks are gone.
  PoolAllocator pool;
  std::mt19937 rng(1234);
  struct Live {
    unsigned char* p;
    int n;
    unsigned char fill;
  };
  std::vector<Live> live;
  std::vector<char*> blocks;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      int n = 1 + rng() % (rng() % 50 == 0 ? 70000 : 300);
      auto* p = static_cast<unsigned char*>(pool.Alloc(n));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      unsigned char fill = static_cast<unsigned char>(step);
      std::memset(p, fill, n);
      live.push_back({p, n, fill});
      if (blocks.empty() || blocks.back() != pool.GetCurrentBlock())
        blocks.push_back(pool.GetCurrentBlock());
    } else {
      size_t i = rng() % live.size();
      Live l = live[i];
      for (int k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "chunk overwritten";
      pool.Free(l.p);
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (const Live& l : live) pool.Free(l.p);
  ASSERT_GT(blocks.size(), 3u);
  for (char* b : blocks)
    if (b != pool.GetCurrentBlock()) {
      EXPECT_FALSE(IsMapped(b));
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PoolAllocatorDeathTest, OverrunPastAChunkIsReported) {
  PoolAllocator pool;
  char* p = static_cast<char*>(pool.Alloc(5));
  char* volatile q = p;
  q[4] = 'x';  // the last byte asked for
  EXPECT_DEATH(q[6] = 'x', "use-after-poison");
  pool.Free(p);
}
#endif

TEST(GlobalPool, CreateOnceDeleteAndForwarders) {
  ASSERT_TRUE(CreateGlobalPool());
  PoolAllocator* pool = GetGlobalPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(CreateGlobalPool());
  EXPECT_EQ(GetGlobalPool(), pool);
  char* p = static_cast<char*>(PoolAlloc(5));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcde", 5);
  p = static_cast<char*>(PoolRealloc(p, 5, 9));
  EXPECT_EQ(std::memcmp(p, "abcde", 5), 0);
  PoolFree(p);
  DeleteGlobalPool();
  EXPECT_EQ(GetGlobalPool(), nullptr);
  EXPECT_EQ(PoolAlloc(5), nullptr);
}

}  // namespace
