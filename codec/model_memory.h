// Allocation of the phrase model's memory. Every table, node and list of a
// codec model comes from the codec's PoolAllocator; a NULL pool means the
// general heap (used by tools and tests that run a codec on its own).
//
// Ownership: the caller owns every chunk it gets and gives it back with
// ModelFree on the same pool.
//   ModelAlloc    n bytes, zero-filled; NULL for n <= 0 or when memory is out.
//                 Inline, so that a size known at the call is cleared by
//                 plain stores instead of a call of varying length.
//   ModelAllocUncleared  the same chunk, its bytes left as they are: for a
//                 caller that writes all n bytes at once.
//   ModelRealloc  a chunk of newLen bytes holding the first oldLen bytes of
//                 old (old is freed); the bytes past oldLen are zero. NULL
//                 on failure, old then left alone.
//   ModelFree     NULL is ignored.
//
// Tally: while a ModelTally is open, ModelAlloc adds the bytes it hands out
// to the tally's counter, ModelRealloc adds only the growth (the old chunk
// goes), and ModelForget takes off a chunk that the caller frees and whose
// size it knows. The model keeps its counter (PhraseModel::modelBytes) as
// the measure of its memory for the encoder's budget and the decoder's
// limit. Tallies nest: closing one reopens the one before it.
#ifndef QF_CODEC_MODEL_MEMORY_H
#define QF_CODEC_MODEL_MEMORY_H

#include <cstdint>
#include <cstring>

class PoolAllocator;

class ModelTally {
 public:
  explicit ModelTally(int64_t* counter);
  ~ModelTally();
  ModelTally(const ModelTally&) = delete;
  ModelTally& operator=(const ModelTally&) = delete;

 private:
  int64_t* previous_;
};

void ModelForget(int n);

// Emptied blocks that a codec's private pool keeps for its next model: the
// tunnel codecs rebuild their model every 100 or 200 units, and a rebuilt
// model grows back into the same memory instead of mapping fresh pages.
constexpr int kModelPoolKeptBlocks = 32;  // 2 MiB

// A private pool for one codec model, with that reserve (the filter owns it).
PoolAllocator* NewModelPool();

void* ModelAllocUncleared(PoolAllocator* pool, int n);
inline void* ModelAlloc(PoolAllocator* pool, int n) {
  void* p = ModelAllocUncleared(pool, n);
  if (p) std::memset(p, 0, static_cast<size_t>(n));
  return p;
}
void* ModelRealloc(PoolAllocator* pool, void* old, int oldLen, int newLen);
void ModelFree(PoolAllocator* pool, void* p);

#endif  // QF_CODEC_MODEL_MEMORY_H
