#include "cache/cache_space_allocator.h"

#include <cstring>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/cache_node.h"

namespace {

void PutBe32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

CacheSpaceAllocator::CacheSpaceAllocator(FILE* f, CacheDatabase* db, uint32_t start,
                                         uint32_t end, uint32_t c)
    : file(f), areaStart(start), areaEnd(end), cursor(c), database(db) {}

char* CacheSpaceAllocator::BuildFreeRecord(uint64_t span, int* n) {
  // A span shorter than a full free header still becomes one whole record:
  // the name is cut short and the data length is 0.
  int nameLen = 4;
  uint32_t dataLen = 0;
  if (span >= kCacheFreeHeaderSize) {
    dataLen = static_cast<uint32_t>(span - kCacheFreeHeaderSize);
  } else {
    nameLen = span > kCacheRecordOverhead ? static_cast<int>(span - kCacheRecordOverhead) : 0;
  }
  *n = static_cast<int>(kCacheRecordOverhead) + nameLen;
  char* s = CacheNewString(NULL, *n);
  if (s == NULL) return NULL;
  memset(s, 0, static_cast<size_t>(*n));
  s[1] = static_cast<char>(nameLen);
  memcpy(s + 2, "FREE", static_cast<size_t>(nameLen));
  char* w = s + 2 + nameLen;
  PutBe32(w + 32, 1);  // score
  PutBe32(w + 36, dataLen);
  s[*n] = '\0';
  return s;
}

CacheNode* CacheSpaceAllocator::NewFreeNode(uint32_t offset, uint32_t dataLength) {
  return new CacheNode(database, 0, "FREE", 4, 0, offset, 0, 0, 0, 0, 0, 0, 0, 0, dataLength);
}

bool CacheSpaceAllocator::IsPlaced(CacheNode* node) const {
  return node != NULL && node->GetId() != kCacheUnplacedOffset &&
         database->FindNode(node->GetId()) == node;
}

// The parent and each ancestor above it are records in use, ending at the
// root: nothing on the way was given up while making room.
bool CacheSpaceAllocator::AncestryLive(uint32_t parentOffset) const {
  if (parentOffset == 0) return true;
  int limit = database->GetIndex()->GetCount() + 1;
  uint32_t id = parentOffset;
  while (limit-- > 0) {
    CacheNode* a = database->FindNode(id);
    if (a == NULL || !a->IsInUse()) return false;
    if (id == database->GetRootId()) return true;
    id = a->GetParent();
    if (id == 0) return false;
  }
  return false;
}

void CacheSpaceAllocator::MakeRoom(uint64_t size) {
  uint64_t p = cursor;
  uint64_t freed = 0;
  const uint64_t need = size + kCacheFreeHeaderSize;
  while (freed < need) {
    CacheNode* n = p < areaEnd ? database->FindNode(static_cast<uint32_t>(p)) : NULL;
    if (n == NULL) {
      database->Fail("record area walk (no record where one must start)");
      return;
    }
    uint64_t rs = n->GetRecordSize();
    database->RemoveNode(static_cast<uint32_t>(p));
    if (database->IsDisabled()) return;
    freed += rs;
    p += rs;
  }
  // The links that pointed at the given-up records reach the file before
  // the space is reused.
  if (!database->Flush()) return;
  const uint64_t second = cursor + size;
  int n1 = 0, n2 = 0;
  char* first = BuildFreeRecord(size, &n1);
  char* rest = BuildFreeRecord(p - second, &n2);
  bool ok = first != NULL && rest != NULL &&
            database->WriteAt(cursor, first, static_cast<size_t>(n1), "free record write") &&
            database->WriteAt(static_cast<uint32_t>(second), rest, static_cast<size_t>(n2),
                              "free record write") &&
            database->FlushStream("free record flush");
  CacheFreeString(first);
  CacheFreeString(rest);
  if (!ok) {
    database->Fail("free record write");
    return;
  }
  database->AddNode(NewFreeNode(static_cast<uint32_t>(second),
                                static_cast<uint32_t>(p - second - kCacheFreeHeaderSize)));
}

int CacheSpaceAllocator::WriteNode(CacheNode* node, const char* data) {
  const uint64_t size = node->GetRecordSize();
  // A name longer than its one-byte length field would corrupt the file.
  if (node->GetNameLength() > 255) return kCacheTooLarge;
  if (size + kCacheFreeHeaderSize > static_cast<uint64_t>(areaEnd) - areaStart) {
    return kCacheTooLarge;
  }
  if (database->IsDisabled()) return kCacheOk;
  if (static_cast<uint64_t>(cursor) + size + kCacheFreeHeaderSize >= areaEnd) cursor = areaStart;
  MakeRoom(size);
  if (database->IsDisabled()) return kCacheOk;
  if (!AncestryLive(node->GetParent())) {
    // The placeholder stays as a free record of its own, indexed so that the
    // ring still finds a record at every start.
    const uint64_t size64 = size;
    const int nameLen = size64 >= kCacheFreeHeaderSize
                            ? 4
                            : static_cast<int>(size64 - kCacheRecordOverhead);
    const uint32_t dataLen =
        size64 >= kCacheFreeHeaderSize ? static_cast<uint32_t>(size64 - kCacheFreeHeaderSize) : 0;
    database->AddNode(
        new CacheNode(database, 0, "FREE", nameLen, 0, cursor, 0, 0, 0, 0, 0, 0, 0, 1, dataLen));
    return kCachePathLost;
  }

  // The record goes to the file whole, unlinked, before anything links to
  // it: a stop in between leaves an orphan record, never a reachable one
  // with stale data.
  const uint32_t at = cursor;
  const uint32_t parent = node->GetParent();
  node->parent = 0;
  char* img = node->SerializeHeader();
  node->parent = parent;
  bool ok = img != NULL &&
            database->WriteAt(at, img, CacheStringLength(img), "record write") &&
            (node->GetDataLength() == 0 || data == NULL ||
             database->WriteAt(at + CacheStringLength(img), data, node->GetDataLength(),
                               "record data write")) &&
            database->FlushStream("record flush");
  CacheFreeString(img);
  if (!ok) {
    database->Fail("record write");
    return kCacheOk;
  }

  node->Relocate(at);
  database->AddNode(node);
  node->SetParent(node->GetParent());
  cursor = static_cast<uint32_t>(at + size);
  database->Flush();
  return kCacheOk;
}
