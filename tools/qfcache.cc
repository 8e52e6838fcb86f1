// qfcache: look inside and work on a cache database file.
//
//   qfcache create FILE          new empty database of the start-up capacity
//   qfcache verify FILE          0 when it opens cleanly, 1 and the reason if not
//   qfcache dump FILE            header and every record, straight from the bytes
//   qfcache path URL             cache path and hashed path, one a line
//   qfcache store DB URL FILE    store FILE's bytes as the object for URL
//   qfcache lookup DB URL        "path<TAB>original length" of what would be offered
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/url_mapping.h"

namespace {

// Returns 2 so that a script can tell a wrong command line from a command that ran and failed,
// which gives 1.
int Usage() {
  fprintf(stderr,
          "usage: qfcache create FILE | verify FILE | dump FILE | path URL |\n"
          "               store DB URL FILE | lookup DB URL\n");
  return 2;
}

// Reads four bytes as a big-endian number: 00 00 01 2C gives 300. The caller must already know
// that four bytes are there. The casts come before the shifts because a top byte of 0x80 or more
// would otherwise be shifted into the sign bit of an int.
uint32_t Be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Appends to out without clearing it, so callers pass an empty vector. On false, out may already
// hold part of the file.
bool ReadFile(const char* path, std::vector<char>* out) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it has to be asked before fclose.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

const char* OpenReason(int r) {
  switch (r) {
    case 1: return "the file cannot be opened";
    case 2: return "the file is short, not whole or its records are inconsistent";
    default: return "unknown result";
  }
}

int Create(const char* file) {
  struct stat st;
  // lstat does not follow links, so even a symbolic link whose target is missing counts as
  // existing and is left alone.
  if (lstat(file, &st) == 0) {
    fprintf(stderr, "qfcache: %s exists; not replaced\n", file);
    return 1;
  }
  CacheDatabase db;
  if (db.Create(file, static_cast<int>(strlen(file)), kCacheDefaultCapacity, 0, 0, 0, 0) != 0) {
    fprintf(stderr, "qfcache: could not write %s\n", file);
    return 1;
  }
  return 0;
}

int Verify(const char* file) {
  CacheDatabase db;
  int r = db.Open(file);
  if (r == 0) {
    printf("ok: %d records\n", db.GetIndex()->GetCount());
    return 0;
  }
  printf("result %d: %s\n", r, OpenReason(r));
  return 1;
}

// Keeps each record on one line and its columns apart: a tab in a name prints as \x09. The
// backslash is escaped too, so a literal one cannot be mistaken for the start of an escape.
void PrintName(const unsigned char* p, int n) {
  for (int i = 0; i < n; i++) {
    if (p[i] < 0x20 || p[i] >= 0x7F || p[i] == '\\') {
      printf("\\x%02X", p[i]);
    } else {
      putchar(p[i]);
    }
  }
}

// Walks the raw bytes instead of going through CacheDatabase, so a file that Open refuses can
// still be examined up to the point where its records stop making sense.
int Dump(const char* file) {
  std::vector<char> bytes;
  if (!ReadFile(file, &bytes)) {
    fprintf(stderr, "qfcache: cannot read %s\n", file);
    return 1;
  }
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t len = bytes.size();
  printf("length %llu\n", static_cast<unsigned long long>(len));
  // The fixed header is 41 bytes: seven 4-byte words (28), the flags byte at 28, then three words
  // at 29, 33 and 37. The first record follows directly.
  if (len < 41) {
    printf("short header\n");
    return 1;
  }
  printf("words %u %u %u %u\nend mark %u\nroot %u\nspare %u\nflags %u\nclock %u\ncursor %u\n"
         "area start %u\n",
         Be32(b), Be32(b + 4), Be32(b + 8), Be32(b + 12), Be32(b + 16), Be32(b + 20),
         Be32(b + 24), b[28], Be32(b + 29), Be32(b + 33), Be32(b + 37));
  printf("offset\tflags\tname\thash\tparent\tchild\tnext\tprev\toriginal\tatime\tscore\tdata\n");
  uint64_t off = 41;
  while (off < len) {
    if (off + 2 > len) break;
    int n = b[off + 1];
    // A record is 2 bytes (flags, name length), the name, ten 4-byte words and the data, so 42 + n
    // bytes must be present before the last word can be read. The data length is not tested here;
    // one that runs past the end makes off exceed len and is reported after the loop.
    if (off + 42 + n > len) break;
    const unsigned char* w = b + off + 2 + n;
    uint32_t dlen = Be32(w + 36);
    printf("%llu\t0x%02X\t", static_cast<unsigned long long>(off), b[off]);
    PrintName(b + off + 2, n);
    // The word at w + 4 has no column; the hash is followed by the parent from w + 8.
    printf("\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\n", Be32(w), Be32(w + 8), Be32(w + 12),
           Be32(w + 16), Be32(w + 20), Be32(w + 24), Be32(w + 28), Be32(w + 32), dlen);
    // With n = 5 and 100 data bytes, a record at 41 puts the next one at 188. The sum is made in
    // 64 bits so that a huge data length cannot wrap round to an earlier offset.
    off += 42 + static_cast<uint64_t>(n) + dlen;
  }
  if (off != len) {
    printf("records end at %llu, not at the file's end\n", static_cast<unsigned long long>(off));
    return 1;
  }
  return 0;
}

int Path(const char* url) {
  int n = static_cast<int>(strlen(url));
  char* c = UrlToCachePath(url, n);
  char* h = UrlToHashedPath(url, n);
  int rc = 1;
  if (c != NULL && h != NULL) {
    printf("%s\n%s\n", c, h);
    rc = 0;
  } else {
    fprintf(stderr, "qfcache: no cache path for %s\n", url);
  }
  // The two strings are released by different functions, the cache path by CacheFree and the
  // hashed path by CacheFreeString.
  if (c != NULL) CacheFree(c);
  CacheFreeString(h);
  return rc;
}

// Reads the file and maps the URL before opening the database, so a bad argument ends the command
// without touching it. From the open onwards there is a single way out, which frees h and closes
// the database.
int StoreFile(const char* dbFile, const char* url, const char* file) {
  std::vector<char> body;
  if (!ReadFile(file, &body)) {
    fprintf(stderr, "qfcache: cannot read %s\n", file);
    return 1;
  }
  char* h = UrlToHashedPath(url, static_cast<int>(strlen(url)));
  if (h == NULL) {
    fprintf(stderr, "qfcache: no cache path for %s\n", url);
    return 1;
  }
  int r = OpenCacheDatabase(dbFile);
  int rc = 0;
  if (r != 0) {
    fprintf(stderr, "qfcache: %s: %s\n", dbFile, OpenReason(r));
    rc = 1;
  } else {
    const uint32_t n = static_cast<uint32_t>(body.size());
    r = GetCacheDatabase()->Store(h, static_cast<int>(CacheStringLength(h)), body.data(), n, n, 0);
    // A zero result alone is not taken as success; the database must also not have been disabled
    // by the time Store returns.
    if (r != 0 || GetCacheDatabase()->IsDisabled()) {
      fprintf(stderr, "qfcache: not stored (result %d)\n", r);
      rc = 1;
    }
  }
  CacheFreeString(h);
  CloseCacheDatabase();
  return rc;
}

// Prints only the path and the length; the returned Buffer is not looked at beyond the null test
// but still has to be deleted here. A miss prints nothing and returns 1.
int LookupFile(const char* dbFile, const char* url) {
  CacheDatabase db;
  int r = db.Open(dbFile);
  if (r != 0) {
    fprintf(stderr, "qfcache: %s: %s\n", dbFile, OpenReason(r));
    return 1;
  }
  char* path = NULL;
  uint32_t original = 0;
  Buffer* b = db.LookupUrl(url, static_cast<int>(strlen(url)), &path, &original);
  int rc = 1;
  if (b != NULL && path != NULL) {
    printf("%s\t%u\n", path, original);
    rc = 0;
  }
  CacheFreeString(path);
  delete b;
  return rc;  // read only: nothing is flushed
}

}  // namespace

// Each command tests its exact argument count, so a known command with too few or too many
// arguments ends in the usage text just like an unknown one.
int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  CreateGlobalPool();
  InitStringAllocator();
  const char* cmd = argv[1];
  if (strcmp(cmd, "create") == 0 && argc == 3) return Create(argv[2]);
  if (strcmp(cmd, "verify") == 0 && argc == 3) return Verify(argv[2]);
  if (strcmp(cmd, "dump") == 0 && argc == 3) return Dump(argv[2]);
  if (strcmp(cmd, "path") == 0 && argc == 3) return Path(argv[2]);
  if (strcmp(cmd, "store") == 0 && argc == 5) return StoreFile(argv[2], argv[3], argv[4]);
  if (strcmp(cmd, "lookup") == 0 && argc == 4) return LookupFile(argv[2], argv[3]);
  return Usage();
}
