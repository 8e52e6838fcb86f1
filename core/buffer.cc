/*
 * Keeps queued bytes in one heap array, as a window given by readOffset_ and length_. WriteAt
 * overwrites inside the window and calls Extend for the part beyond it; Consume and Unappend
 * narrow the window from either end without touching the bytes. The small methods reach each other
 * through virtual slots, so a subclass that replaces GetLength or WriteAt changes what the GetEnd
 * and Append here do.
 */
#include "core/buffer.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

int BufferGrowthCapacity(long long need) {
  long long p = 1;
  while (p <= need) p <<= 1;
  const long long grown = p * 2;
  return grown > INT_MAX ? INT_MAX : static_cast<int>(grown);
}

Buffer::Buffer(int capacity)
    : data_(NULL), readOffset_(0), capacity_(0), length_(0) {
  // A failed allocation leaves capacity_ at 0, so the first Extend tries again.
  if (capacity > 0) {
    data_ = new (std::nothrow) char[capacity];
    if (data_ != NULL) capacity_ = capacity;
  }
}

Buffer::~Buffer() {
  delete[] data_;
  data_ = NULL;
  readOffset_ = capacity_ = length_ = 0;
}

int Buffer::GetLength() const { return length_; }

int Buffer::GetEnd() const { return GetLength(); }

void Buffer::GetReadPtr(char** p, int* n) { GetReadPtrAt(p, n, 0); }

void Buffer::GetReadPtrAt(char** p, int* n, int offset) {
  *n = length_ - offset;
  *p = *n >= 1 ? data_ + readOffset_ + offset : NULL;
}

int Buffer::Consume(int n) {
  if (n <= 0) return 0;
  if (n > length_) n = length_;
  readOffset_ += n;
  length_ -= n;
  if (length_ == 0) readOffset_ = 0;
  return n;
}

bool Buffer::Append(const char* src, int len) { return WriteAt(src, len, GetEnd()); }

char* Buffer::Extend(int n) {
  const long long need = static_cast<long long>(length_) + n;
  if (need <= 0 || need > INT_MAX) return NULL;
  // Room in front of the read offset does not count: capacity 8, offset 6, length 1 and n 2 give 6
  // + 3 > 8, so the array is rebuilt, again at 8. Addresses from GetReadPtr are dead after that.
  if (readOffset_ + need > capacity_) {
    const int grown = BufferGrowthCapacity(need);
    char* fresh = new (std::nothrow) char[grown];
    if (fresh == NULL) return NULL;
    if (length_ > 0) memcpy(fresh, data_ + readOffset_, length_);
    delete[] data_;
    data_ = fresh;
    capacity_ = grown;
    readOffset_ = 0;
  }
  char* end = data_ + readOffset_ + length_;
  length_ = static_cast<int>(need);
  return end;
}

bool Buffer::WriteAt(const char* src, int len, int offset) {
  if (offset < 0 || len < 0) return false;
  const long long end = static_cast<long long>(offset) + len;
  if (end <= 0 || end > INT_MAX) return false;
  if (end > length_ && Extend(static_cast<int>(end - length_)) == NULL) return false;
  // The address is computed after Extend, which may have replaced data_.
  if (len > 0) memmove(data_ + readOffset_ + offset, src, len);
  return true;
}

void Buffer::Unappend(int n) {
  if (n <= 0) return;
  if (n > length_) n = length_;
  length_ -= n;
  if (length_ == 0) readOffset_ = 0;
}

void Buffer::Clear() {
  readOffset_ = 0;
  length_ = 0;
}
