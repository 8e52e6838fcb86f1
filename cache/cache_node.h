// CacheNode: one record of the cache database file, held in memory.
//
// Ownership: the database's index owns every placed node; a node that is not
// placed yet (offset kCacheUnplacedOffset) belongs to whoever made it. The
// name is a cache string owned by the node. The database pointer is borrowed.
//
// Dirty rule: the link setters (SetFirstChild, SetNext, SetPrev, SetParentId)
// and SetAccessTime put the node on the database's dirty list so that the
// next CacheDatabase::Flush rewrites its header; SetFlags, SetDataLength and
// SetHash do not. A node leaves the dirty list in its destructor.
//
// Link operations resolve neighbours with CacheDatabase::FindNode; a link
// that names no record counts as none. Every chain walk is bounded by the
// number of indexed records, so a damaged chain can never loop.
#ifndef QF_CACHE_CACHE_NODE_H
#define QF_CACHE_CACHE_NODE_H

#include <cstdint>

#include "core/object.h"

class CacheDatabase;

// Flag values of the record's first byte.
inline constexpr uint8_t kCacheFlagInUse = 0xF0;
inline constexpr uint8_t kCacheFlagTouched = 0x02;  // in memory only, this run
// Offset of a node that is not placed in the file yet.
inline constexpr uint32_t kCacheUnplacedOffset = 4;
// Fixed bytes of a record besides its name and data.
inline constexpr uint32_t kCacheRecordOverhead = 42;

class CacheNode : public Object {
 public:
  CacheNode(CacheDatabase* database, uint8_t flags, const char* name, int nameLength,
            uint32_t hash, uint32_t offset, uint32_t parent, uint32_t firstChild, uint32_t next,
            uint32_t prev, uint32_t originalLength, uint32_t reserved, uint32_t accessTime,
            uint32_t score, uint32_t dataLength);
  // Hash 0xFFFFFFFF, every other number 0.
  CacheNode(CacheDatabase* database, const char* name, int nameLength, uint32_t offset);
  ~CacheNode() override;
  CacheNode(const CacheNode&) = delete;
  CacheNode& operator=(const CacheNode&) = delete;

  uint8_t GetFlags() const { return flags; }
  bool IsInUse() const { return (flags & kCacheFlagInUse) == kCacheFlagInUse; }
  const char* GetName() const { return name; }
  int GetNameLength() const { return nameLength; }
  uint32_t GetHash() const { return hash; }
  uint32_t GetId() const { return offset; }
  uint32_t GetParent() const { return parent; }
  uint32_t GetFirstChild() const { return firstChild; }
  uint32_t GetNext() const { return next; }
  uint32_t GetPrev() const { return prev; }
  uint32_t GetDataLength() const { return dataLength; }
  uint32_t GetOriginalLength() const { return originalLength; }
  uint32_t GetReserved() const { return reserved; }
  bool IsDirty() const { return dirty; }
  uint32_t GetAccessTime() const { return accessTime; }
  uint32_t GetScore() const { return score; }
  bool IsHashAllOnes() const { return hash == 0xFFFFFFFFu; }
  bool HasReserved() const { return reserved != 0; }
  CacheDatabase* GetDatabase() const { return database; }

  void SetDirty(bool on);
  void SetFirstChild(uint32_t v);
  void SetNext(uint32_t v);
  void SetPrev(uint32_t v);
  void SetParentId(uint32_t v);
  void SetAccessTime(uint32_t v);
  void SetFlags(uint8_t v) { flags = v; }
  void SetDataLength(uint32_t v) { dataLength = v; }
  void SetHash(uint32_t v) { hash = v; }

  // name length + data length + 42, in 64 bits.
  uint64_t GetRecordSize() const;
  // The record header (name length + 42 bytes) as a cache string; NULL when
  // no memory. Only the upper four flag bits are written.
  char* SerializeHeader() const;
  // False when a non-zero link names no record, or the links of this in-use
  // node and its neighbours disagree. Free nodes pass.
  bool CheckLinks(CacheDatabase* db) const;

  // Tree links.
  void Unlink();
  void Relocate(uint32_t newOffset);
  void SetParent(uint32_t parentOffset);
  void SetParentOfChain(uint32_t parentOffset);
  void InsertChild(uint32_t childOffset);
  void InsertSorted(CacheNode* child);
  void InsertAfter(uint32_t offset);
  void InsertBefore(uint32_t offset);
  void AppendSibling(uint32_t offset);
  void AddChild(uint32_t childOffset);
  CacheNode* FindSiblingByName(const char* name) const;
  CacheNode* FindSiblingByHash(uint32_t hash) const;
  CacheNode* GetFirstSibling() const;
  void Touch(bool hit);
  // The node's path below the root as a cache string ("" for the root).
  char* BuildPath() const;

  // Scratch marks used by the structure check of CacheDatabase::Open.
  uint8_t walkMark;

 private:
  CacheNode* Find(uint32_t id) const;
  int WalkLimit() const;

  uint8_t flags;
  char* name;
  int nameLength;
  uint32_t hash;
  uint32_t reserved;
  uint32_t offset;
  uint32_t parent;
  uint32_t firstChild;
  uint32_t next;
  uint32_t prev;
  uint32_t accessTime;
  uint32_t score;
  uint32_t dataLength;
  bool dirty;
  uint32_t originalLength;
  CacheDatabase* database;

  friend class CacheDatabase;
  friend class CacheSpaceAllocator;
};

#endif  // QF_CACHE_CACHE_NODE_H
