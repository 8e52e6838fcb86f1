/*
 * Both builders keep raw bytes and a count in one block, and grow it only when an addition does
 * not fit. The fields change only once the new block is there, so after a failure they still
 * describe the old one.
 */
#include "cache/string_builders.h"

#include <cstring>

#include "cache/cache_memory.h"

StringBuilder::StringBuilder(int cap) : length(0), capacity(cap > 0 ? cap : 1) {
  data = static_cast<char*>(CacheAlloc(capacity));
  // Capacity 0 sends the first Append into the growing branch instead of to memcpy on NULL.
  if (data == NULL) capacity = 0;
}

StringBuilder::~StringBuilder() { CacheFree(data); }

bool StringBuilder::Append(const char* src, int n) {
  if (n <= 0) return true;
  if (length + n > capacity) {
    int grown = 2 * (length + n);
    char* p = static_cast<char*>(CacheRealloc(data, length, grown));
    if (p == NULL) return false;
    data = p;
    capacity = grown;
  }
  memcpy(data + length, src, static_cast<size_t>(n));
  length += n;
  return true;
}

char* StringBuilder::CopyOut() const { return CacheNewString(data, length); }

PrependBuffer::PrependBuffer(int cap) : used(0), capacity(cap > 0 ? cap : 1) {
  data = static_cast<char*>(CacheAlloc(capacity));
  if (data == NULL) capacity = 0;
  end = data + capacity;
  front = end;
}

PrependBuffer::~PrependBuffer() { CacheFree(data); }

bool PrependBuffer::Prepend(const char* src, int n) {
  if (n <= 0) return true;
  if (capacity - used < n) {
    int grown = capacity + 2 * n;
    char* p = static_cast<char*>(CacheAlloc(grown));
    if (p == NULL) return false;
    // The held bytes must stay at the end, so the old block is copied to the new one's end:
    // capacity 4, used 3 and n 2 give 8 bytes, the old block at offset 4 and front at offset 3.
    if (capacity > 0) memcpy(p + grown - capacity, data, static_cast<size_t>(capacity));
    CacheFree(data);
    data = p;
    capacity = grown;
    end = data + capacity;
  }
  used += n;
  front = data + capacity - used;
  memcpy(front, src, static_cast<size_t>(n));
  return true;
}

char* PrependBuffer::ToString() const { return CacheNewString(front, used); }
