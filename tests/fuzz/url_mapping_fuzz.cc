// Random URLs through both mappings: no crash, and every hashed path has a
// host, an extension and at least one segment.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cache/cache_memory.h"
#include "cache/url_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    CreateGlobalPool();
    InitStringAllocator();
    return true;
  }();
  (void)started;
  if (size > 8192) return 0;
  const char* url = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  char* c = UrlToCachePath(url, len);
  char* h = UrlToHashedPath(url, len);
  if ((c == NULL) != (h == NULL)) abort();
  if (c != NULL) {
    const char* dot = strrchr(c, '.');
    const char* slash = strrchr(c, '/');
    if (dot == NULL || slash == NULL || dot < slash || dot[1] == '\0') abort();
    CacheFree(c);
  }
  if (h != NULL) {
    int parts = 0;
    const uint32_t n = CacheStringLength(h);
    for (uint32_t i = 0; i < n; i++) {
      if (h[i] != '/' && (i == 0 || h[i - 1] == '/')) parts++;
    }
    if (parts < 3) abort();
    CacheFreeString(h);
  }
  return 0;
}
