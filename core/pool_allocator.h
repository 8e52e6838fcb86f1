// PoolAllocator: small chunks carved from 64 KiB blocks mapped from the
// system; requests too large for a block go to the heap.
//
// Block layout (65536 bytes, aligned on 65536, so a chunk's block is its
// address with the low 16 bits cleared):
//   u32 mapping distance  bytes from the start of the mapping that must be
//                         unmapped with the block (131072 bytes), or 0 when
//                         the block is a mapping of its own
//   u32 allocations       chunks handed out
//   u32 frees             chunks given back
//   u32 used              bytes of the chunk area taken, markers included
//   u32 payload           bytes requested
//   chunk area            65516 bytes
// A block chunk is [u32 marker 0][caller's bytes] and takes ceil8(n + 4)
// bytes, so every address handed out is 8-byte aligned (the area starts at
// offset 20 and the marker puts the first caller byte at 24). A heap chunk is
// malloc'ed as [4 bytes pad][u32 marker 1][caller's bytes]; the caller's
// address is 8 bytes past the allocation.
//
// Ownership: the allocator owns its current and spare block. A block that is
// no longer current is given back as soon as its frees reach its
// allocations; a block that still holds live chunks when the allocator is
// destroyed stays mapped until the process ends (its last Free must not be
// made after the allocator is gone). Heap chunks belong to the heap.
//
// Reserve (off unless KeepEmptyBlocks is called): an allocator whose owner
// frees and rebuilds the same working set again and again (a codec model
// that is reset every few units) may keep up to a given number of emptied
// blocks mapped and cut its next blocks from them, instead of unmapping a
// block and mapping (and page-faulting) a fresh one. Kept blocks belong to
// the allocator and are unmapped by its destructor or when the reserve is
// lowered.
//
// Failures: a failed mapping leaves no current block; small requests then
// give NULL. Heap requests give NULL when malloc does.
#ifndef QF_CORE_POOL_ALLOCATOR_H
#define QF_CORE_POOL_ALLOCATOR_H

#include <cstdint>

#include "core/object.h"

class PoolAllocator : public Object {
 public:
  static const uint32_t kBlockSize = 65536;
  static const uint32_t kBlockHeaderSize = 20;
  static const uint32_t kLargestSmallChunk = 65516;

  // Maps the first block (NewBlock).
  PoolAllocator();
  // Releases the current block and the spare block.
  ~PoolAllocator() override;

  PoolAllocator(const PoolAllocator&) = delete;
  PoolAllocator& operator=(const PoolAllocator&) = delete;

  // n bytes, 8-byte aligned; NULL for n <= 0, for a small request without a
  // current block, or when the heap refuses a large one.
  void* Alloc(int n);
  // Gives back a chunk of this allocator; NULL is ignored.
  void Free(void* p);
  // Alloc(newLen); on success copies oldLen bytes from old (when old is not
  // NULL and oldLen is not 0) and frees old. On failure old is untouched.
  void* Realloc(void* old, int oldLen, int newLen);

  // Chunk size of a block request of n bytes (marker included).
  static uint32_t ChunkSize(int n) { return ((uint32_t)n + 4 + 7) & ~7u; }

  // Keeps up to n emptied blocks mapped for reuse (0, the default: every
  // emptied block goes back at once). Lowering it unmaps the kept blocks
  // beyond n.
  void KeepEmptyBlocks(int n);

  // Inspection, for tests.
  char* GetCurrentBlock() const { return currentBlock; }
  char* GetSpareBlock() const { return spareBlock; }
  int GetKeptBlockCount() const { return keptCount; }

 private:
  void NewBlock();
  void ReleaseBlock(char* block);
  // An emptied block that is not current: kept while the reserve has room,
  // else released.
  void RetireBlock(char* block);

  static const int kMaxKeptBlocks = 64;

  uint32_t blockSize;
  uint32_t largestSmallChunk;
  char* currentBlock;
  char* spareBlock;
  int keepLimit;                    // reserve size asked for
  int keptCount;                    // emptied blocks kept in kept
  char* kept[kMaxKeptBlocks];
};

// The process-wide pool.
extern PoolAllocator* gPool;

// Creates gPool when it does not exist; returns whether it exists.
bool CreateGlobalPool();
// Deletes gPool and sets it to NULL.
void DeleteGlobalPool();
PoolAllocator* GetGlobalPool();
// Alloc, Free and Realloc on gPool (NULL / nothing when there is no gPool).
void* PoolAlloc(int n);
void PoolFree(void* p);
void* PoolRealloc(void* old, int oldLen, int newLen);

#endif  // QF_CORE_POOL_ALLOCATOR_H
