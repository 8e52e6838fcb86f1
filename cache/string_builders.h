// Two small builders of cache strings.
//
// StringBuilder grows at the end: Append copies bytes after those held,
// doubling the block (2 * needed) when they do not fit; CopyOut hands back a
// new cache string of the bytes held (the caller frees it with
// CacheFreeString). The builder owns its block.
//
// PrependBuffer grows at the front: the bytes held are always the last `used`
// bytes of its block, [front, end). A Prepend that does not fit takes a block
// of capacity + 2n and keeps the bytes held. ToString hands back a new cache
// string. The buffer owns its block.
#ifndef QF_CACHE_STRING_BUILDERS_H
#define QF_CACHE_STRING_BUILDERS_H

#include "core/object.h"

class StringBuilder {
 public:
  explicit StringBuilder(int capacity);
  ~StringBuilder();
  StringBuilder(const StringBuilder&) = delete;
  StringBuilder& operator=(const StringBuilder&) = delete;

  // False when the block could not be grown; nothing is appended then.
  bool Append(const char* data, int n);
  char* CopyOut() const;
  int GetLength() const { return length; }
  const char* GetData() const { return data; }

 private:
  int length;
  int capacity;
  char* data;
};

class PrependBuffer : public Object {
 public:
  explicit PrependBuffer(int capacity);
  ~PrependBuffer() override;
  PrependBuffer(const PrependBuffer&) = delete;
  PrependBuffer& operator=(const PrependBuffer&) = delete;

  // False when the block could not be grown; nothing is prepended then.
  bool Prepend(const char* data, int n);
  char* ToString() const;
  int GetUsed() const { return used; }
  int GetCapacity() const { return capacity; }

 private:
  char* data;
  char* end;
  char* front;
  int used;
  int capacity;
};

#endif  // QF_CACHE_STRING_BUILDERS_H
