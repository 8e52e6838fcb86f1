/*
 * Hands out small chunks by moving an offset through one current block, and sends larger requests
 * to malloc. The marker word just before each address tells Free which route the chunk came by,
 * and the address itself leads to the block's header. Free only counts: the space of a single
 * chunk is not reused, and a block is retired as a whole once its frees match its allocations and
 * it is no longer current. When the current block cannot fit a request, NewBlock takes the spare
 * block, then a kept one, then a new mapping.
 */
#include "core/pool_allocator.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

// Under AddressSanitizer the chunk area of a block stays poisoned except for
// the chunks handed out, so a write past the end of a chunk into the unused
// area (or into a chunk's tail padding) is reported like a heap overflow.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QF_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define QF_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#endif
#endif
#ifndef QF_POISON
#define QF_POISON(p, n) ((void)(p), (void)(n))
#define QF_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Header words of a block, by index.
enum { kMapDistance = 0, kAllocations = 1, kFrees = 2, kUsed = 3, kPayload = 4 };

const uint32_t kMarkerBlock = 0;
const uint32_t kMarkerHeap = 1;
// A heap chunk: [pad][marker][caller's bytes], the caller 8 bytes in.
const uint32_t kHeapPrefix = 8;

inline uint32_t* Header(char* block) { return reinterpret_cast<uint32_t*>(block); }

inline char* BlockOf(void* p) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)0xFFFF);
}

inline uint32_t MarkerOf(void* p) {
  uint32_t marker;
  std::memcpy(&marker, static_cast<char*>(p) - 4, sizeof marker);
  return marker;
}

inline bool Aligned(void* p) { return (reinterpret_cast<uintptr_t>(p) & 0xFFFF) == 0; }

void* Map(size_t length) {
  // The address is only a hint that the kernel may ignore, which is why NewBlock checks the
  // alignment of what it gets.
  void* p = mmap(reinterpret_cast<void*>(0x10000), length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? NULL : p;
}

}  // namespace

PoolAllocator* gPool = NULL;

PoolAllocator::PoolAllocator()
    : blockSize(kBlockSize),
      largestSmallChunk(kLargestSmallChunk),
      currentBlock(NULL),
      spareBlock(NULL),
      keepLimit(0),
      keptCount(0) {
  NewBlock();
}

PoolAllocator::~PoolAllocator() {
  if (currentBlock) ReleaseBlock(currentBlock);
  if (spareBlock) ReleaseBlock(spareBlock);
  currentBlock = NULL;
  spareBlock = NULL;
  KeepEmptyBlocks(0);
}

void PoolAllocator::KeepEmptyBlocks(int n) {
  // The clamp matters because kept has room for just kMaxKeptBlocks pointers. The array is used as
  // a stack, so the block kept last is the first to be released or reused.
  keepLimit = n < 0 ? 0 : n > kMaxKeptBlocks ? kMaxKeptBlocks : n;
  while (keptCount > keepLimit) ReleaseBlock(kept[--keptCount]);
}

void PoolAllocator::RetireBlock(char* block) {
  if (keptCount < keepLimit) {
    // The header stays readable because NewBlock takes the mapping distance from it when the block
    // is reused.
    QF_POISON(block + kBlockHeaderSize, blockSize - kBlockHeaderSize);
    kept[keptCount++] = block;
    return;
  }
  ReleaseBlock(block);
}

void* PoolAllocator::Alloc(int n) {
  if (n <= 0) return NULL;
  // The marker and rounding decide the route: n = 5 takes 16 bytes, n = 65508 takes 65512 and
  // still fits a block, while n = 65509 would take 65520 and goes to the heap.
  uint32_t size = ChunkSize(n);
  if (size > largestSmallChunk) {
    // Too large for a block: the heap, with room for the marker.
    char* raw = static_cast<char*>(std::malloc((size_t)n + kHeapPrefix));
    if (!raw) return NULL;
    uint32_t marker = kMarkerHeap;
    std::memcpy(raw + kHeapPrefix - 4, &marker, sizeof marker);
    return raw + kHeapPrefix;
  }
  // The used count never exceeds the chunk area, so this unsigned subtraction cannot wrap.
  // Whatever is left at the end of the old block stays unused.
  if (!currentBlock || largestSmallChunk - Header(currentBlock)[kUsed] < size) NewBlock();
  if (!currentBlock) return NULL;
  uint32_t* h = Header(currentBlock);
  char* chunk = currentBlock + kBlockHeaderSize + h[kUsed];
  QF_UNPOISON(chunk, 4 + (size_t)n);
  uint32_t marker = kMarkerBlock;
  std::memcpy(chunk, &marker, sizeof marker);
  h[kAllocations] += 1;
  h[kUsed] += size;
  h[kPayload] += (uint32_t)n;
  return chunk + 4;
}

void PoolAllocator::Free(void* p) {
  if (!p) return;
  if (MarkerOf(p) == kMarkerHeap) {
    std::free(static_cast<char*>(p) - kHeapPrefix);
    return;
  }
  char* block = BlockOf(p);
  uint32_t* h = Header(block);
  h[kFrees] += 1;
  // The current block is spared even when its counts match, since Alloc still cuts chunks from it;
  // NewBlock retires it when it is replaced.
  if (block != currentBlock && h[kFrees] == h[kAllocations]) RetireBlock(block);
}

void* PoolAllocator::Realloc(void* old, int oldLen, int newLen) {
  // The new chunk is taken before the old one is freed, so a failure, including newLen <= 0,
  // leaves old intact. The data moves even when the size shrinks: going from 100 to 40 bytes
  // copies 40.
  void* p = Alloc(newLen);
  if (p && old && oldLen != 0) {
    std::memcpy(p, old, (size_t)(oldLen < newLen ? oldLen : newLen));
    Free(old);
  }
  return p;
}

void PoolAllocator::NewBlock() {
  if (currentBlock) {
    uint32_t* h = Header(currentBlock);
    // A block that still has live chunks is merely let go here, and the Free of its last chunk
    // retires it. An empty one may enter the reserve and be picked again just below.
    if (h[kFrees] == h[kAllocations]) RetireBlock(currentBlock);
    currentBlock = NULL;
  }
  char* block = NULL;
  uint32_t distance = 0;
  if (spareBlock) {
    block = spareBlock;
    spareBlock = NULL;
  } else if (keptCount > 0) {
    // A kept block keeps its mapping distance.
    block = kept[--keptCount];
    distance = Header(block)[kMapDistance];
  } else {
    void* m = Map(blockSize);
    if (m && Aligned(m)) {
      block = static_cast<char*>(m);
    } else {
      if (m) munmap(m, blockSize);
      // Twice the size is sure to contain one aligned block. A mapping at 0x13000 gives a block at
      // 0x20000 and a distance of 0xD000, while an aligned mapping splits into two blocks that are
      // unmapped separately.
      char* big = static_cast<char*>(Map(2 * (size_t)blockSize));
      if (big && Aligned(big)) {
        block = big;
        spareBlock = big + blockSize;
        // ReleaseBlock reads the distance even from a spare that was never used, and 0 makes it
        // unmap that half alone.
        std::memset(spareBlock, 0, kBlockHeaderSize);
      } else if (big) {
        block = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(big) + 0xFFFF) &
                                        ~(uintptr_t)0xFFFF);
        distance = (uint32_t)(block - big);
      }
    }
  }
  if (!block) return;
  uint32_t* h = Header(block);
  h[kMapDistance] = distance;
  h[kAllocations] = 0;
  h[kFrees] = 0;
  h[kUsed] = 0;
  h[kPayload] = 0;
  QF_POISON(block + kBlockHeaderSize, blockSize - kBlockHeaderSize);
  currentBlock = block;
}

void PoolAllocator::ReleaseBlock(char* block) {
  // Poison is tied to addresses, so it is cleared before the range can be mapped again for
  // something else.
  QF_UNPOISON(block, blockSize);
  uint32_t distance = Header(block)[kMapDistance];
  if (distance != 0)
    munmap(block - distance, 2 * (size_t)blockSize);
  else
    munmap(block, blockSize);
}

bool CreateGlobalPool() {
  if (!gPool) gPool = new PoolAllocator();
  return gPool != NULL;
}

void DeleteGlobalPool() {
  delete gPool;
  gPool = NULL;
}

PoolAllocator* GetGlobalPool() { return gPool; }

void* PoolAlloc(int n) { return gPool ? gPool->Alloc(n) : NULL; }

void PoolFree(void* p) {
  if (gPool) gPool->Free(p);
}

void* PoolRealloc(void* old, int oldLen, int newLen) {
  return gPool ? gPool->Realloc(old, oldLen, newLen) : NULL;
}
