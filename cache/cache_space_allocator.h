// CacheSpaceAllocator: the circular write cursor over the record area.
//
// Ownership: owned by its CacheDatabase; the file and the database are
// borrowed.
//
// WriteNode results:
//   kCacheOk (0)        placed; or not placed because the database became
//                       disabled (the caller checks IsPlaced);
//   kCacheTooLarge (5)  the record plus a following 46-byte free record does
//                       not fit in the area; nothing written or given up;
//   kCachePathLost (6)  making room gave up an ancestor of the record (its
//                       parent chain no longer leads through records in use
//                       to the root); the node is not placed, the caller
//                       walks its path again.
// A new record is written whole (header and data, as an unlinked record)
// and flushed before the links that make it reachable.
#ifndef QF_CACHE_CACHE_SPACE_ALLOCATOR_H
#define QF_CACHE_CACHE_SPACE_ALLOCATOR_H

#include <cstdint>
#include <cstdio>

#include "core/object.h"

class CacheDatabase;
class CacheNode;

inline constexpr int kCacheOk = 0;
inline constexpr int kCacheTooLarge = 5;
inline constexpr int kCachePathLost = 6;
// Bytes of the free-record header the allocator writes.
inline constexpr uint32_t kCacheFreeHeaderSize = 46;

class CacheSpaceAllocator : public Object {
 public:
  CacheSpaceAllocator(FILE* file, CacheDatabase* database, uint32_t areaStart, uint32_t areaEnd,
                      uint32_t cursor);
  ~CacheSpaceAllocator() override {}

  uint32_t GetCursor() const { return cursor; }
  void SetCursor(uint32_t c) { cursor = c; }
  uint32_t GetAreaStart() const { return areaStart; }
  uint32_t GetAreaEnd() const { return areaEnd; }

  int WriteNode(CacheNode* node, const char* data);
  // Gives up the records from the cursor until size + 46 bytes are free and
  // covers that span with two free records (only the second is indexed).
  void MakeRoom(uint64_t size);
  // Free-record header for a span of spanLength bytes (>= 42): 46 bytes with
  // data length spanLength - 46, or, for a span shorter than 46, a record of
  // exactly that span with a shortened name. A cache string; *n its length.
  static char* BuildFreeRecord(uint64_t spanLength, int* n);
  CacheNode* NewFreeNode(uint32_t offset, uint32_t dataLength);
  // True when the node is in the database's index under its own offset.
  bool IsPlaced(CacheNode* node) const;

 private:
  bool AncestryLive(uint32_t parentOffset) const;

  FILE* file;
  uint32_t areaStart;
  uint32_t areaEnd;
  uint32_t cursor;
  CacheDatabase* database;
};

#endif  // QF_CACHE_CACHE_SPACE_ALLOCATOR_H
