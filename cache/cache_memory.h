// Memory for the cache's strings and blocks.
//
// Every string the cache hands out (record names, hashed paths, object paths)
// is a length-prefixed, NUL-terminated string: CacheNewString copies len bytes
// and adds a NUL, CacheStringLength gives the length, CacheFreeString frees it
// (NULL is ignored). Blocks (cache paths, decoded segments, builder storage)
// come from CacheAlloc/CacheRealloc and go back with CacheFree.
//
// When the foundation's pool is in the tree these forward to its pool
// strings and global pool, so that callers may free results with FreeString
// and PoolFree; otherwise a heap record of the same shape is used.
#ifndef QF_CACHE_CACHE_MEMORY_H
#define QF_CACHE_CACHE_MEMORY_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if __has_include("core/pool_string.h") && __has_include("core/pool_allocator.h")
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#define QF_CACHE_USES_POOL 1
#endif

#ifdef QF_CACHE_USES_POOL
inline char* CacheNewString(const char* src, int len) { return NewString(src, len); }
inline void CacheFreeString(char* s) {
  if (s != NULL) FreeString(s);
}
inline uint32_t CacheStringLength(const char* s) { return StringLength(s); }
inline void* CacheAlloc(int n) { return PoolAlloc(n); }
inline void CacheFree(void* p) { PoolFree(p); }
inline void* CacheRealloc(void* old, int oldLen, int newLen) {
  return PoolRealloc(old, oldLen, newLen);
}
#else
// Heap record: [u32 length][u32 spare][characters][NUL].
inline char* CacheNewString(const char* src, int len) {
  if (len < 0) return NULL;
  char* rec = static_cast<char*>(malloc(static_cast<size_t>(len) + 9));
  if (rec == NULL) return NULL;
  uint32_t l = static_cast<uint32_t>(len);
  memcpy(rec, &l, 4);
  memset(rec + 4, 0, 4);
  char* s = rec + 8;
  if (src != NULL && len > 0) memcpy(s, src, static_cast<size_t>(len));
  s[len] = '\0';
  return s;
}
inline void CacheFreeString(char* s) {
  if (s != NULL) free(s - 8);
}
inline uint32_t CacheStringLength(const char* s) {
  uint32_t l;
  memcpy(&l, s - 8, 4);
  return l;
}
inline void* CacheAlloc(int n) { return n <= 0 ? NULL : malloc(static_cast<size_t>(n)); }
inline void CacheFree(void* p) { free(p); }
inline void* CacheRealloc(void* old, int oldLen, int newLen) {
  void* p = CacheAlloc(newLen);
  if (p != NULL && old != NULL && oldLen > 0) {
    memcpy(p, old, static_cast<size_t>(oldLen));
    CacheFree(old);
  }
  return p;
}
#endif

#endif  // QF_CACHE_CACHE_MEMORY_H
