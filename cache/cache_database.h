// CacheDatabase: the object cache file, a tree of records in one fixed-size
// file written as a circular log, every record header indexed in memory by
// its file offset.
//
// File (all numbers u32 big-endian): a 41-byte header, the root record
// "DBROOTNODE" at 41 (52 bytes), then the record area [93, end mark - 1)
// tiled by records in use (flags 0xF0) and free records (flags 0x00).
//
// Ownership: the database owns its file, its index (and through it every
// placed node), its dirty list (which only borrows nodes) and its allocator.
//
// Results:
//   Open:   0 loaded; 1 the file cannot be opened; 2 too short, not whole or
//           inconsistent (the database is then disabled and holds no file,
//           except for a file of 40 bytes or fewer, which stays open).
//   Create: 0 written; 7 not opened, short write, or close failed. The file
//           is made with mode 0600 and never through a symbolic link.
//   Store:  0 (also when disabled, refused names, or the object was dropped);
//           5 a directory record too large for the area.
//   Lookup: a new Buffer owned by the caller, or NULL. *path is set (a cache
//           string the caller frees) whenever a nearest object was found,
//           even when its data then could not be read.
// A failed write or flush disables the database and logs an error record;
// a disabled database stores and finds nothing and is never re-enabled.
#ifndef QF_CACHE_CACHE_DATABASE_H
#define QF_CACHE_CACHE_DATABASE_H

#include <cstdint>
#include <cstdio>

#include "cache/cache_node.h"
#include "cache/cache_space_allocator.h"
#include "core/buffer.h"
#include "core/hash_table.h"
#include "core/linked_list.h"
#include "core/object.h"

inline constexpr uint32_t kCacheHeaderSize = 41;
inline constexpr uint32_t kCacheRootOffset = 41;
inline constexpr uint32_t kCacheAreaStart = 93;
// The capacity start-up gives a new file: 4194441 bytes in all.
inline constexpr uint32_t kCacheDefaultCapacity = 4194304;

class CacheDatabase : public Object {
 public:
  CacheDatabase();
  ~CacheDatabase() override;
  CacheDatabase(const CacheDatabase&) = delete;
  CacheDatabase& operator=(const CacheDatabase&) = delete;

  int Open(const char* fileName);
  int Create(const char* fileName, int nameLength, uint32_t capacity, uint32_t word0,
             uint32_t word1, uint32_t word2, uint32_t word3);
  // Header and dirty headers to the file; false (and disabled) when a write
  // fails. Nothing happens without a file.
  bool Flush();
  bool VerifyLinks();
  CacheNode* FindNode(uint32_t offset) const;
  void AddNode(CacheNode* node);
  void RemoveNode(uint32_t offset);
  Buffer* ReadData(CacheNode* node);
  Buffer* ReadDataById(uint32_t offset) { return ReadData(FindNode(offset)); }

  int Store(const char* path, int pathLen, const char* data, uint32_t dataLen,
            uint32_t originalLength, uint32_t crc);
  int CreateDirectoryNode(const char* name, int nameLen, uint32_t originalLength,
                          uint32_t parentOffset, uint32_t hash);
  Buffer* Lookup(const char* url, int urlLen, const char* ext, int extLen, char** path,
                 uint32_t* originalLength);
  Buffer* LookupUrl(const char* url, int urlLen, char** path, uint32_t* originalLength);
  CacheNode* FindSimilar(const char* url, int urlLen, const char* ext, int extLen, char** path);
  CacheNode* FindNearestObject(CacheNode* start, LinkedList<CacheNode>* queue);

  uint32_t GetRootId() const { return rootOffset; }
  void SetRootId(uint32_t id) { rootOffset = id; }
  uint32_t GetClock() const { return clock; }
  bool IsDisabled() const { return disabled; }
  void Disable() { disabled = true; }
  uint32_t GetHeaderWord0() const { return word0; }
  uint32_t GetHeaderWord1() const { return word1; }
  uint32_t GetHeaderWord2() const { return word2; }
  uint32_t GetHeaderWord3() const { return word3; }
  uint32_t GetEndMark() const { return endMark; }
  uint32_t GetCursor() const;
  CacheNode* GetLastCreated() const { return lastCreated; }

  // For the allocator, tools and tests.
  HashTable<CacheNode>* GetIndex() const { return index; }
  LinkedList<CacheNode>* GetDirtyList() const { return dirtyList; }
  CacheSpaceAllocator* GetAllocator() const { return allocator; }
  FILE* GetFile() const { return file; }
  // Writes len bytes at offset, repeating partial writes; a write that fails
  // or stores nothing disables the database (logging what) and gives false.
  bool WriteAt(uint32_t offset, const void* data, size_t len, const char* what);
  // Flushes the stream; failure disables as WriteAt does.
  bool FlushStream(const char* what);
  // Disables the database with an error record.
  void Fail(const char* what);

 private:
  bool LoadRecords(uint64_t fileLength);
  bool CheckStructure();
  void FreeSubtree(CacheNode* level);
  int StoreOnce(char** parts, int partCount, const char* data, uint32_t dataLen,
                uint32_t originalLength, uint32_t crc);

  FILE* file;
  HashTable<CacheNode>* index;
  LinkedList<CacheNode>* dirtyList;
  CacheNode* lastCreated;
  uint32_t word0, word1, word2, word3;
  uint32_t endMark, rootOffset, spareWord, clock, cursor, areaStart;
  uint8_t headerFlags;
  CacheSpaceAllocator* allocator;
  bool disabled;
};

extern CacheDatabase* gCacheDatabase;
int OpenCacheDatabase(const char* fileName);
CacheDatabase* GetCacheDatabase();
void CloseCacheDatabase();

#endif  // QF_CACHE_CACHE_DATABASE_H
