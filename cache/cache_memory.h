// Memory for the cache's strings and blocks.
//
// Every string the cache hands out (record names, hashed paths, object paths)
// is a length-prefixed, NUL-terminated string: CacheNewString copies len bytes
// and adds a NUL, CacheStringLength gives the length, CacheFreeString frees it
// (NULL is ignored). Blocks (cache paths, decoded segments, builder storage)
// come from CacheAlloc/CacheRealloc and go back with CacheFree.
//
// These are the foundation's pool strings and global pool (gPool), so
// callers may free results with FreeString and PoolFree. Both allocators
// must be started (CreateGlobalPool, InitStringAllocator) before use.
#ifndef QF_CACHE_CACHE_MEMORY_H
#define QF_CACHE_CACHE_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "core/pool_allocator.h"
#include "core/pool_string.h"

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

#endif  // QF_CACHE_CACHE_MEMORY_H
