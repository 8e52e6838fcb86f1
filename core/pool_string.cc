/*
 * Places length-prefixed strings one after another in a shared chunk, or in a heap array of their
 * own when they are long. AllocString writes the two prefix words that StringLength and FreeString
 * read back later, so callers must pass on the exact pointer they were given. FreeString counts
 * releases per chunk and does not reuse the space of a single string.
 */
#include "core/pool_string.h"

#include <cstring>
#include <new>

namespace {

enum { kChunkAllocations = 0, kChunkFrees = 1, kChunkUsed = 2 };

const int kChunkRoom = kStringChunkSize - kStringChunkHeaderSize;  // 4084
const uint32_t kOwnBlock = 0;

inline uint32_t* ChunkHeader(char* chunk) { return reinterpret_cast<uint32_t*>(chunk); }

// The 9 covers the two prefix words and the NUL. Length 5 gives 16 bytes; length 4075 gives 4084,
// exactly the room in an empty chunk, so longer strings need their own array.
inline int RecordSize(int len) { return (len + 9 + 3) & ~3; }

inline uint32_t Word(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void SetWord(char* p, uint32_t w) { std::memcpy(p, &w, sizeof w); }

char* NewChunk() {
  char* chunk = new (std::nothrow) char[kStringChunkSize];
  if (chunk) std::memset(chunk, 0, kStringChunkHeaderSize);
  return chunk;
}

}  // namespace

char* gStringChunk = NULL;

bool NewStringChunk() {
  if (gStringChunk) {
    uint32_t* h = ChunkHeader(gStringChunk);
    // A chunk with live strings goes with its last string.
    if (h[kChunkFrees] == h[kChunkAllocations]) delete[] gStringChunk;
    gStringChunk = NULL;
  }
  gStringChunk = NewChunk();
  return gStringChunk != NULL;
}

char* AllocString(int len) {
  // The upper bound keeps the sum in RecordSize, len + 12, within int.
  if (len < 0 || len > 0x7fffffff - 12) return NULL;
  int size = RecordSize(len);
  char* record;
  if (len >= kStringOwnBlockLength) {
    record = new (std::nothrow) char[size];
    if (!record) return NULL;
    SetWord(record + 4, kOwnBlock);
  } else {
    if (!gStringChunk || kChunkRoom - (int)ChunkHeader(gStringChunk)[kChunkUsed] < size)
      NewStringChunk();
    if (!gStringChunk) return NULL;
    uint32_t* h = ChunkHeader(gStringChunk);
    // The first record sits at distance 12, right after the header, so no record in a chunk can
    // have distance 0 and that value is free to mark an own array.
    uint32_t distance = kStringChunkHeaderSize + h[kChunkUsed];
    record = gStringChunk + distance;
    SetWord(record + 4, distance);
    h[kChunkAllocations] += 1;
    h[kChunkUsed] += (uint32_t)size;
  }
  SetWord(record, (uint32_t)len);
  return record + 8;
}

char* NewString(const char* src, int len) {
  char* s = AllocString(len);
  if (s && src) {
    std::memcpy(s, src, (size_t)len);
    s[len] = '\0';
  }
  return s;
}

char* NewStringZ(int len) {
  char* s = AllocString(len);
  if (s) s[len] = '\0';
  return s;
}

void FreeString(char* s) {
  char* record = s - 8;
  uint32_t distance = Word(s - 4);
  if (distance == kOwnBlock) {
    delete[] record;
    return;
  }
  char* chunk = record - distance;
  uint32_t* h = ChunkHeader(chunk);
  h[kChunkFrees] += 1;
  if (chunk != gStringChunk && h[kChunkFrees] == h[kChunkAllocations]) delete[] chunk;
}

uint32_t StringLength(const char* s) { return Word(s - 8); }

bool InitStringAllocator() {
  if (!gStringChunk) gStringChunk = NewChunk();
  return gStringChunk != NULL;
}

void FreeStringAllocator() {
  // The counts are not checked, so strings still in the current chunk become invalid here; older
  // chunks still go with their last string.
  delete[] gStringChunk;
  gStringChunk = NULL;
}

void DeleteArray(char* p) { delete[] p; }
