// Opens fuzzed bytes as a cache database file; an accepted file must then
// take a store, a lookup and a flush without harm.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    CreateGlobalPool();
    InitStringAllocator();
    return std::string("/tmp/qf-cache-open-fuzz-") + std::to_string(getpid());
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) return 0;
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);
  CacheDatabase* db = new CacheDatabase();
  int r = db->Open(path.c_str());
  if (r != 0 && r != 1 && r != 2) abort();
  if (r == 0) {
    char* p = NULL;
    uint32_t orig = 0;
    Buffer* b = db->LookupUrl("http://Host/dir/index.html", 26, &p, &orig);
    delete b;
    CacheFreeString(p);
    db->Store("Host_80/html/1/2", 16, "abc", 3, 3, 0);
    if (!db->IsDisabled() && !db->VerifyLinks()) abort();
    db->Flush();
  }
  delete db;
  return 0;
}
