/*
 * Routes libbz2's memory requests to gPool, computing the size in 64 bits so that a product above
 * INT_MAX is refused instead of wrapping.
 */
#include "codec/bzip2_alloc.h"

#include <climits>
#include <cstdint>

#include "core/pool.h"

void* Bzip2Alloc(void*, int items, int size) {
  int64_t n = static_cast<int64_t>(items) * static_cast<int64_t>(size);
  if (n < 1 || n > INT_MAX || gPool == nullptr) return nullptr;
  return gPool->Alloc(static_cast<int>(n));
}

void Bzip2Free(void*, void* p) {
  if (p != nullptr && gPool != nullptr) gPool->Free(p);
}
