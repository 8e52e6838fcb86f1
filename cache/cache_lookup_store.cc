// Filing objects under their hashed path, and finding the nearest one.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/crc32.h"
#include "cache/url_mapping.h"
#include "core/text_utils.h"

namespace {

// How often a store walks its path again after the ring took part of it.
constexpr int kStoreAttempts = 4;

// Reads leading digits only: "12ab" gives 12, a string without digits gives 0, and larger values
// wrap modulo 2^32.
uint32_t ParseDecimal(const char* s) {
  uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + static_cast<uint32_t>(*s - '0');
  return v;
}

// Names that go into the file: at most 255 bytes, nothing that the next
// open would refuse.
bool NameFits(const char* s) {
  size_t n = strlen(s);
  if (n == 0 || n > 255) return false;
  for (size_t i = 0; i < n; i++) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control bytes.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

// Splits s in place at "/", skipping empty parts.
std::vector<char*> SplitInPlace(char* s) {
  // The returned pointers lie inside s, so they last only as long as s does. "/a//b/" gives "a"
  // and "b".
  std::vector<char*> parts;
  char* p = s;
  while (*p != '\0') {
    while (*p == '/') *p++ = '\0';
    if (*p == '\0') break;
    parts.push_back(p);
    while (*p != '\0' && *p != '/') p++;
  }
  return parts;
}

}  // namespace

int CacheDatabase::CreateDirectoryNode(const char* name, int nameLen, uint32_t originalLength,
                                       uint32_t parentOffset, uint32_t hash) {
  if (allocator == NULL) return kCacheOk;
  CacheNode* node = new CacheNode(this, kCacheFlagInUse, name, nameLen, hash,
                                  kCacheUnplacedOffset, parentOffset, 0, 0, 0, originalLength, 0,
                                  clock, 100, 0);
  int r = allocator->WriteNode(node, NULL);
  // Only a placed node is kept; one without a place is deleted here, whatever the result.
  // lastCreated hands the new node to StoreOnce.
  if (allocator->IsPlaced(node)) {
    node->Touch(true);
    lastCreated = node;
  } else {
    delete node;
  }
  return r;
}

// Frees every record below level: the level keeps no child, and no record in
// use is left with a link to a free one.
void CacheDatabase::FreeSubtree(CacheNode* level) {
  std::vector<CacheNode*> work;
  if (level->GetFirstChild() == 0) return;
  if (CacheNode* c = FindNode(level->GetFirstChild())) work.push_back(c);
  // Freed records stay in the index with flags 0 and are marked dirty so that Flush writes the
  // change. An explicit stack replaces recursion, and limit ends the walk even if links loop.
  level->SetFirstChild(0);
  size_t limit = static_cast<size_t>(index->GetCount()) + 1;
  while (!work.empty() && limit > 0) {
    CacheNode* s = work.back();
    work.pop_back();
    for (; s != NULL && s->IsInUse() && limit > 0; s = FindNode(s->GetNext()), limit--) {
      s->SetFlags(0);
      s->SetDirty(true);
      if (CacheNode* c = FindNode(s->GetFirstChild())) work.push_back(c);
    }
  }
}

int CacheDatabase::StoreOnce(char** parts, int partCount, const char* data, uint32_t dataLen,
                             uint32_t originalLength, uint32_t c) {
  CacheNode* level = FindNode(rootOffset);
  if (level == NULL || !level->IsInUse()) return kCacheOk;
  for (int i = 0; i < partCount; i++) {
    const char* part = parts[i];
    const bool byName = i < 2;
    // The first two levels are matched by name and filed with hash 0; deeper parts are decimal
    // hashes. In "host/gif/12/34", 12 and 34 are compared as numbers.
    const uint32_t h = byName ? 0 : ParseDecimal(part);
    CacheNode* first = FindNode(level->GetFirstChild());
    CacheNode* found = NULL;
    if (first != NULL) found = byName ? first->FindSiblingByName(part) : first->FindSiblingByHash(h);
    if (found == NULL || !found->IsInUse()) {
      int r = CreateDirectoryNode(part, static_cast<int>(strlen(part)), originalLength,
                                  level->GetId(), h);
      // Leave before level is used again; kCachePathLost makes Store start over from the root.
      if (r != kCacheOk) return r;
      // kCacheOk alone does not prove that the directory was placed, so lastCreated has to be a
      // child of level before the walk goes down into it. Otherwise the object is dropped.
      if (disabled || lastCreated == NULL || lastCreated->GetParent() != level->GetId()) {
        return kCacheOk;
      }
      found = lastCreated;
    }
    level = found;
  }
  // The last directory keeps one object, so everything below it is freed before the new one is
  // written.
  FreeSubtree(level);

  char name[16];
  int nameLen = snprintf(name, sizeof name, "%u", static_cast<unsigned>(c));
  CacheNode* object = new CacheNode(this, kCacheFlagInUse, name, nameLen, c, kCacheUnplacedOffset,
                                    level->GetId(), 0, 0, 0, originalLength, 0, clock, 100,
                                    dataLen);
  int r = allocator->WriteNode(object, data);
  if (allocator->IsPlaced(object)) {
    object->Touch(true);
  } else {
    delete object;
  }
  // An object that got no place is dropped and still reported as kCacheOk; only a lost path is
  // passed on for a retry.
  return r == kCachePathLost ? kCachePathLost : kCacheOk;
}

int CacheDatabase::Store(const char* path, int pathLen, const char* data, uint32_t dataLen,
                         uint32_t originalLength, uint32_t crc) {
  if (disabled || allocator == NULL || file == NULL || path == NULL || pathLen <= 0) return 0;
  char* copy = CacheNewString(path, pathLen);
  if (copy == NULL) return 0;
  std::vector<char*> parts = SplitInPlace(copy);
  bool fits = parts.size() >= 2;
  for (size_t i = 0; fits && i < parts.size(); i++) fits = NameFits(parts[i]);
  const uint32_t c = crc != 0 ? crc : Crc32(data, dataLen);
  int r = kCacheOk;
  if (fits) {
    // Each attempt walks from the root again, because nodes found earlier may be gone. If the
    // fourth also loses its path, the object is dropped and the result is kCacheOk.
    for (int attempt = 0; attempt < kStoreAttempts; attempt++) {
      r = StoreOnce(parts.data(), static_cast<int>(parts.size()), data, dataLen, originalLength,
                    c);
      if (r != kCachePathLost || disabled) break;
    }
    if (r == kCachePathLost) r = kCacheOk;
  }
  CacheFreeString(copy);
  return r;
}

CacheNode* CacheDatabase::FindNearestObject(CacheNode* start, LinkedList<CacheNode>* queue) {
  if (start != NULL) queue->Append(start);
  CacheNode* result = NULL;
  int limit = index->GetCount() + 1;
  while (CacheNode* n = queue->RemoveFirst()) {
    // The search is breadth first, and directories, which have no data, are passed over. If
    // directory A is queued before its sibling, object B, A's children line up behind B, so B is
    // returned first.
    if (n->GetFlags() != 0 && n->GetDataLength() != 0) {
      result = n;
      break;
    }
    // This bound and the one on each sibling chain end the search even if links loop.
    if (--limit < 0) break;
    int chain = index->GetCount() + 1;
    for (CacheNode* c = FindNode(n->GetFirstChild()); c != NULL && chain-- > 0;
         c = FindNode(c->GetNext())) {
      queue->Append(c);
    }
  }
  queue->Clear();  // the queue only borrows its nodes
  return result;
}

CacheNode* CacheDatabase::FindSimilar(const char* url, int urlLen, const char* ext, int extLen,
                                      char** path) {
  CacheNode* root = FindNode(rootOffset);
  if (root == NULL) return NULL;
  CacheNode* first = FindNode(root->GetFirstChild());
  char* c = UrlToCachePath(url, urlLen);
  if (c == NULL) return NULL;
  char* extCopy = CacheNewString(ext, extLen < 0 ? 0 : extLen);
  CacheNode* start = NULL;
  if (first != NULL && extCopy != NULL) {
    std::vector<char*> parts = SplitInPlace(c);
    // parts[0] is not used: the host, parts[1], is a child of the root, the extension lies below
    // it and the hashed parts follow, which are the levels a stored path must have to be found.
    CacheNode* host = parts.size() >= 2 ? first->FindSiblingByName(parts[1]) : NULL;
    CacheNode* hostFirst = host != NULL ? FindNode(host->GetFirstChild()) : NULL;
    CacheNode* m = hostFirst != NULL ? hostFirst->FindSiblingByName(extCopy) : NULL;
    if (m != NULL) {
      start = m;
      for (size_t i = 2; i < parts.size(); i++) {
        CacheNode* child = FindNode(m->GetFirstChild());
        if (child == NULL) {
          start = NULL;
          break;
        }
        CacheNode* next = child->FindSiblingByHash(HashString(parts[i]));
        // With no child of this hash, the search starts at the deepest match, so an object from a
        // neighbouring path can be returned.
        if (next == NULL) break;
        m = next;
        start = m;
      }
    }
  }
  CacheNode* found = NULL;
  if (start != NULL) {
    LinkedList<CacheNode>* queue = new LinkedList<CacheNode>();
    found = FindNearestObject(start, queue);
    queue->Clear();
    delete queue;
  }
  CacheFree(c);
  CacheFreeString(extCopy);
  if (found != NULL && path != NULL) *path = found->BuildPath();
  return found;
}

Buffer* CacheDatabase::Lookup(const char* url, int urlLen, const char* ext, int extLen,
                              char** path, uint32_t* originalLength) {
  if (path != NULL) *path = NULL;
  if (disabled || allocator == NULL || file == NULL) return NULL;
  CacheNode* n = FindSimilar(url, urlLen, ext, extLen, path);
  if (n == NULL) return NULL;
  // The length is reported even when ReadData then gives NULL.
  if (originalLength != NULL) *originalLength = n->GetOriginalLength();
  return ReadData(n);
}

Buffer* CacheDatabase::LookupUrl(const char* url, int urlLen, char** path,
                                 uint32_t* originalLength) {
  if (path != NULL) *path = NULL;
  char* c = UrlToCachePath(url, urlLen);
  if (c == NULL) return NULL;
  const char* dot = strrchr(c, '.');
  const char* ext = dot != NULL ? dot + 1 : c + strlen(c);
  // ext points into c, so c can be freed only after Lookup returns.
  Buffer* b = Lookup(url, urlLen, ext, static_cast<int>(strlen(ext)), path, originalLength);
  CacheFree(c);
  return b;
}
