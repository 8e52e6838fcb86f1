/*
 * Loads, checks and rewrites a cache file whose records lie end to end, with one CacheNode per
 * record in an index keyed by file offset. Open reads the header, fills the index and accepts the
 * file only after link and structure checks; Create writes an empty file that still has to be
 * opened. Changed headers gather on the dirty list until Flush writes them, and the destructor
 * does not, so Flush has to come first. A failed write disables the database. One global instance
 * is replaced by OpenCacheDatabase and flushed and deleted by CloseCacheDatabase.
 */
#include "cache/cache_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "cache/cache_memory.h"
#include "core/log.h"

CacheDatabase* gCacheDatabase = NULL;

namespace {

const char kLogTag[] = "CacheDB";

void PutBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t GetBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Names are printed in logs and paths: no control bytes, TAB or backslash.
bool NameIsClean(const unsigned char* p, int n) {
  for (int i = 0; i < n; i++) {
    if (p[i] < 0x20 || p[i] == 0x7F || p[i] == '\\') return false;
  }
  return true;
}

// Sequential reader over the file by absolute offset, in large windows.
class WindowReader {
 public:
  WindowReader(int fd, uint64_t length) : fd(fd), length(length), base(0), filled(0) {
    window.resize(1 << 18);
  }
  // Copies len bytes at off into dst; false when the file has fewer.
  bool Get(uint64_t off, void* dst, size_t len) {
    if (off + len > length) return false;
    // A request that runs past the loaded window reloads it starting at off, so a field is never
    // split. With the window at 0, 40 bytes at 262120 would end at 262160, past 262144, so the
    // window moves to 262120.
    if (off < base || off + len > base + filled) {
      base = off;
      filled = 0;
      size_t want = window.size();
      if (base + want > length) want = static_cast<size_t>(length - base);
      while (filled < want) {
        ssize_t r = pread(fd, window.data() + filled, want - filled,
                          static_cast<off_t>(base + filled));
        if (r <= 0) return false;
        filled += static_cast<size_t>(r);
      }
      if (len > filled) return false;
    }
    memcpy(dst, window.data() + (off - base), len);
    return true;
  }

 private:
  int fd;
  uint64_t length;
  uint64_t base;
  size_t filled;
  std::vector<unsigned char> window;
};

// The single flags byte at 28 leaves the later fields unaligned (29, 33, 37), and the last ends at
// 41, where the root record starts. Open reads the same offsets, so both have to change together.
void BuildHeaderImage(unsigned char* h, const uint32_t w[4], uint32_t endMark, uint32_t root,
                      uint32_t spare, uint8_t flags, uint32_t clock, uint32_t cursor,
                      uint32_t areaStart) {
  for (int i = 0; i < 4; i++) PutBe32(h + 4 * i, w[i]);
  PutBe32(h + 16, endMark);
  PutBe32(h + 20, root);
  PutBe32(h + 24, spare);
  h[28] = flags;
  PutBe32(h + 29, clock);
  PutBe32(h + 33, cursor);
  PutBe32(h + 37, areaStart);
}

}  // namespace

CacheDatabase::CacheDatabase()
    : file(NULL),
      index(new HashTable<CacheNode>()),
      dirtyList(new LinkedList<CacheNode>()),
      lastCreated(NULL),
      word0(0),
      word1(0),
      word2(0),
      word3(0),
      endMark(0),
      rootOffset(0),
      spareWord(0),
      clock(0),
      cursor(0),
      areaStart(0),
      headerFlags(0),
      allocator(NULL),
      disabled(false) {}

// The dirty list goes last because the nodes freed with the index still use it.
CacheDatabase::~CacheDatabase() {
  delete allocator;
  allocator = NULL;
  delete index;  // every node leaves the dirty list as it goes
  index = NULL;
  if (file != NULL) fclose(file);
  file = NULL;
  dirtyList->Clear();
  delete dirtyList;
}

uint32_t CacheDatabase::GetCursor() const {
  return allocator != NULL ? allocator->GetCursor() : cursor;
}

void CacheDatabase::Fail(const char* what) {
  // Only the first failure is logged, and __LINE__ is the same for every caller, so the text in
  // what has to tell them apart.
  if (!disabled) {
    Log(GetLogger(), kLogError, kLogTag, __LINE__, "Cache database disabled: %s failed", what);
  }
  disabled = true;
}

bool CacheDatabase::WriteAt(uint32_t offset, const void* data, size_t len, const char* what) {
  if (file == NULL) return false;
  // The seek also meets the C rule that an update stream needs a reposition between reading and
  // writing; ReadData shares this stream.
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    Fail(what);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    size_t w = fwrite(p, 1, len, file);
    if (w == 0) {
      Fail(what);
      return false;
    }
    p += w;
    len -= w;
  }
  return true;
}

bool CacheDatabase::FlushStream(const char* what) {
  if (file == NULL) return false;
  if (fflush(file) != 0) {
    Fail(what);
    return false;
  }
  return true;
}

int CacheDatabase::Open(const char* fileName) {
  file = fopen(fileName, "r+b");
  if (file == NULL) return 1;
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || st.st_size <= 40) return 2;
  const uint64_t length = static_cast<uint64_t>(st.st_size);

  unsigned char h[kCacheHeaderSize];
  WindowReader head(fileno(file), length);
  bool ok = head.Get(0, h, sizeof h);
  if (ok) {
    word0 = GetBe32(h);
    word1 = GetBe32(h + 4);
    word2 = GetBe32(h + 8);
    word3 = GetBe32(h + 12);
    endMark = GetBe32(h + 16);
    rootOffset = GetBe32(h + 20);
    spareWord = GetBe32(h + 24);
    headerFlags = h[28];
    clock = GetBe32(h + 29);
    cursor = GetBe32(h + 33);
    areaStart = GetBe32(h + 37);
    clock++;
    allocator = new CacheSpaceAllocator(file, this, areaStart, endMark - 1, cursor);
    // Only a whole file is trusted: its length is what the header says, and
    // the root and the area stand where every file of this format has them.
    ok = endMark >= 1 && static_cast<uint64_t>(endMark) - 1 == length &&
         rootOffset == kCacheRootOffset && areaStart == kCacheAreaStart &&
         length >= kCacheAreaStart + kCacheRecordOverhead && cursor >= kCacheAreaStart &&
         cursor < length;
  }
  // The order is fixed: the later checks look records up in the index that LoadRecords fills. The
  // cursor has to be the start of a record, not just a place inside the area.
  ok = ok && LoadRecords(length);
  ok = ok && FindNode(cursor) != NULL;
  ok = ok && VerifyLinks();
  ok = ok && CheckStructure();
  if (ok) {
    disabled = false;
    return 0;
  }
  disabled = true;
  fclose(file);
  file = NULL;
  return 2;
}

bool CacheDatabase::LoadRecords(uint64_t length) {
  WindowReader in(fileno(file), length);
  uint64_t off = kCacheRootOffset;
  unsigned char fixed[40];
  unsigned char nm[256];
  // A record is flags, name length, the name, 40 fixed bytes and the data, so the next one starts
  // 42 + n + dlen bytes on. For the root that is 41 + 42 + 10 + 0 = 93.
  while (off < length) {
    unsigned char fl[2];
    if (!in.Get(off, fl, 2)) return false;
    const int n = fl[1];
    if (fl[0] != 0 && fl[0] != kCacheFlagInUse) return false;
    if (!in.Get(off + 2, nm, static_cast<size_t>(n))) return false;
    if (!in.Get(off + 2 + n, fixed, sizeof fixed)) return false;
    if (!NameIsClean(nm, n)) return false;
    const uint32_t dlen = GetBe32(fixed + 36);
    const uint64_t extent = kCacheRecordOverhead + static_cast<uint64_t>(n) + dlen;
    if (off + extent > length) return false;
    if (off == kCacheRootOffset) {
      if (fl[0] != kCacheFlagInUse || n != 10 || memcmp(nm, "DBROOTNODE", 10) != 0 ||
          off + extent != kCacheAreaStart) {
        return false;
      }
    }
    // The node's id is the offset where the record was found; the four bytes at fixed + 4 are
    // passed over.
    CacheNode* node = new CacheNode(this, fl[0], reinterpret_cast<const char*>(nm), n,
                                    GetBe32(fixed), static_cast<uint32_t>(off), GetBe32(fixed + 8),
                                    GetBe32(fixed + 12), GetBe32(fixed + 16), GetBe32(fixed + 20),
                                    GetBe32(fixed + 24), 0, GetBe32(fixed + 28),
                                    GetBe32(fixed + 32), dlen);
    AddNode(node);
    off += extent;
  }
  return off == length;
}

// Beyond the pairwise link check: links of records in use name records in
// use, every sibling chain starts at a head and holds no cycle, every record
// in use lies on such a chain, and every parent walk ends.
bool CacheDatabase::CheckStructure() {
  CacheNode* root = FindNode(rootOffset);
  if (root == NULL || !root->IsInUse() || root->GetParent() != 0 || root->GetNext() != 0 ||
      root->GetPrev() != 0) {
    return false;
  }
  std::vector<CacheNode*> used;
  index->Reset();
  while (CacheNode* n = index->Next()) {
    // walkMark holds three bits: 1 for reached along a sibling chain from its head, 4 for on the
    // parent walk in progress, 2 for a parent walk known to end.
    n->walkMark = 0;
    if (n->IsInUse()) used.push_back(n);
  }
  index->End();
  for (CacheNode* n : used) {
    const uint32_t links[4] = {n->GetParent(), n->GetFirstChild(), n->GetNext(), n->GetPrev()};
    for (uint32_t l : links) {
      if (l == 0) continue;
      CacheNode* t = FindNode(l);
      if (t == NULL || t == n || !t->IsInUse()) return false;
    }
    if (CacheNode* c = FindNode(n->GetFirstChild())) {
      if (c->GetPrev() != 0) return false;
    }
  }
  const size_t limit = used.size() + 1;
  for (CacheNode* n : used) {
    if (n->GetPrev() != 0) continue;
    size_t steps = 0;
    for (CacheNode* s = n; s != NULL; s = FindNode(s->GetNext())) {
      // A mark already set means that the chain loops or that two chains run into each other.
      if ((s->walkMark & 1) || ++steps > limit) return false;
      s->walkMark |= 1;
    }
  }
  std::vector<CacheNode*> chain;
  for (CacheNode* n : used) {
    // Records whose prev links form a ring have no head, so the pass above never marked them.
    if (!(n->walkMark & 1)) return false;
    chain.clear();
    CacheNode* s = n;
    // The walk stops at the first ancestor already proven. With A under B under the root, A's walk
    // marks all three with 2, and B's own walk then ends at once.
    while (s != NULL && !(s->walkMark & 2)) {
      if (s->walkMark & 4) return false;  // back on this walk: a cycle
      s->walkMark |= 4;
      chain.push_back(s);
      s = FindNode(s->GetParent());
    }
    for (CacheNode* c : chain) c->walkMark = static_cast<uint8_t>((c->walkMark & ~4) | 2);
  }
  return true;
}

int CacheDatabase::Create(const char* fileName, int /*nameLength*/, uint32_t capacity,
                          uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  // The upper bound keeps the end mark, capacity + 138, within 32 bits. Capacity 4194304 gives end
  // mark 4194442 and a file of 93 + 46 + 4194302 = 4194441 bytes, one less than the mark, as Open
  // demands.
  if (capacity < kCacheFreeHeaderSize || capacity > 0xFFFFFFFFu - 138) return 7;
  int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 7;
  FILE* f = fdopen(fd, "wb");
  if (f == NULL) {
    close(fd);
    return 7;
  }
  word0 = w0;
  word1 = w1;
  word2 = w2;
  word3 = w3;
  areaStart = kCacheAreaStart;
  const uint32_t words[4] = {w0, w1, w2, w3};
  unsigned char img[kCacheAreaStart + 46];
  memset(img, 0, sizeof img);
  BuildHeaderImage(img, words, capacity + 138, kCacheRootOffset, 0, 0, 0, kCacheAreaStart,
                   kCacheAreaStart);
  unsigned char* r = img + kCacheRootOffset;
  r[0] = kCacheFlagInUse;
  r[1] = 10;
  memcpy(r + 2, "DBROOTNODE", 10);
  unsigned char* fr = img + kCacheAreaStart;
  fr[0] = 0;
  fr[1] = 4;
  memcpy(fr + 2, "FREE", 4);
  PutBe32(fr + 6, 0xFFFFFFFFu);
  PutBe32(fr + 42, capacity - 2);
  bool ok = fwrite(img, 1, sizeof img, f) == sizeof img;
  std::vector<char> zeros(65536, 0);
  uint64_t left = capacity - 2;
  while (ok && left > 0) {
    size_t chunk = left > zeros.size() ? zeros.size() : static_cast<size_t>(left);
    size_t w = fwrite(zeros.data(), 1, chunk, f);
    if (w == 0) ok = false;
    left -= w;
  }
  // Buffered data may fail only at the close, so that result counts too. A file cut short no
  // longer matches its end mark, and Open refuses it.
  if (fclose(f) != 0) ok = false;
  return ok ? 0 : 7;
}

bool CacheDatabase::Flush() {
  if (file == NULL) return false;
  if (allocator != NULL) cursor = allocator->GetCursor();
  // Once the database is disabled, both words become 255 in memory and in the header written
  // below.
  if (disabled) word0 = word1 = 255;
  const uint32_t words[4] = {word0, word1, word2, word3};
  unsigned char h[kCacheHeaderSize];
  BuildHeaderImage(h, words, endMark, rootOffset, spareWord, headerFlags, clock, cursor,
                   areaStart);
  bool ok = WriteAt(0, h, sizeof h, "header write");
  for (auto* e = dirtyList->head.next; e != &dirtyList->tail; e = e->next) {
    CacheNode* n = e->value;
    // The flag is cleared directly and the list emptied after the loop, so the list does not
    // change while it is walked. After a failed write the remaining nodes are cleared too, not
    // kept for another try.
    n->dirty = false;
    if (!ok || FindNode(n->GetId()) != n) continue;  // never write an unplaced node
    char* img = n->SerializeHeader();
    if (img == NULL) {
      Fail("record header image");
      ok = false;
      continue;
    }
    ok = WriteAt(n->GetId(), img, CacheStringLength(img), "record header write");
    CacheFreeString(img);
  }
  dirtyList->Clear();
  return FlushStream("flush") && ok;
}

CacheNode* CacheDatabase::FindNode(uint32_t offset) const {
  if (offset == 0 || index == NULL) return NULL;
  return index->Find(offset);
}

void CacheDatabase::AddNode(CacheNode* node) {
  if (node == NULL) return;
  CacheNode* old = index->Remove(node->GetId());
  // A different node already at this offset is replaced and deleted, so lastCreated must not go on
  // pointing at it.
  if (old != NULL && old != node) {
    if (lastCreated == old) lastCreated = NULL;
    delete old;
  }
  index->Insert(node, node->GetId());
  if (rootOffset == 0 && node->IsInUse()) rootOffset = node->GetId();
}

void CacheDatabase::RemoveNode(uint32_t offset) {
  CacheNode* node = index->Remove(offset);
  if (node == NULL) return;
  node->SetDirty(false);
  if (rootOffset == offset) rootOffset = node->GetNext() != 0 ? node->GetNext() : node->GetFirstChild();
  if (node->IsInUse()) {
    const unsigned char zero = 0;
    // The flags byte comes first in a record, so one zero at offset marks it free in the file
    // without the dirty list. Its lengths stay, so the records still tile the area.
    WriteAt(offset, &zero, 1, "record release");
    node->Unlink();
  }
  if (lastCreated == node) lastCreated = NULL;
  delete node;
}

Buffer* CacheDatabase::ReadData(CacheNode* node) {
  if (node == NULL || file == NULL || node->GetDataLength() == 0) return NULL;
  const uint64_t start = static_cast<uint64_t>(node->GetId()) + node->GetNameLength() +
                         kCacheRecordOverhead;
  const uint32_t len = node->GetDataLength();
  // The data has to end within the file, whose length is the end mark less one, and its size has
  // to fit the int that Buffer takes. For a record at 93 with an 8-byte name, data starts at 93 +
  // 8 + 42 = 143.
  if (len > INT_MAX / 2 || endMark == 0 || start + len > static_cast<uint64_t>(endMark) - 1) {
    return NULL;
  }
  if (fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0) return NULL;
  Buffer* b = new Buffer(static_cast<int>(len));
  char* dst = b->Extend(static_cast<int>(len));
  if (dst == NULL || fread(dst, 1, len, file) != len) {
    delete b;
    return NULL;
  }
  return b;
}

bool CacheDatabase::VerifyLinks() {
  bool all = true;
  index->Reset();
  while (CacheNode* n = index->Next()) {
    if (!n->CheckLinks(this)) all = false;
  }
  index->End();
  return all;
}

int OpenCacheDatabase(const char* fileName) {
  delete gCacheDatabase;
  // The global is set whatever Open returns, so callers learn of a failure from the result, not
  // from a null pointer.
  gCacheDatabase = new CacheDatabase();
  return gCacheDatabase->Open(fileName);
}

CacheDatabase* GetCacheDatabase() { return gCacheDatabase; }

void CloseCacheDatabase() {
  if (gCacheDatabase == NULL) return;
  // After Open refuses a file of 40 bytes or fewer, the file is still open but there is no
  // allocator. Without that test Flush would write a header of zeros over it.
  if (gCacheDatabase->GetAllocator() != NULL && gCacheDatabase->GetFile() != NULL) {
    gCacheDatabase->Flush();
  }
  delete gCacheDatabase;
  gCacheDatabase = NULL;
}
