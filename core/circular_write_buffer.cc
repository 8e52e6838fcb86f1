/*
 * Queues bytes in a ring of at most two pieces: a first part at readOffset_ and, once a write
 * passes the array's end, a wrapped part at index 0. WriteAt maps a logical position to a piece,
 * or rebuilds the array when the total exceeds the capacity. Consume turns the wrapped part into
 * the first one when the old first part is used up, so a reader that alternates GetReadPtr and
 * Consume sees the whole queue in order.
 */
#include "core/circular_write_buffer.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

CircularWriteBuffer::CircularWriteBuffer(int capacity) : Buffer(capacity), wrappedLength_(0) {}

CircularWriteBuffer::~CircularWriteBuffer() { wrappedLength_ = 0; }

int CircularWriteBuffer::GetLength() const { return length_ + wrappedLength_; }

int CircularWriteBuffer::GetEnd() const { return GetLength(); }

void CircularWriteBuffer::GetReadPtrAt(char** p, int* n, int offset) {
  if (length_ == 0) {
    *p = NULL;
    *n = 0;
    return;
  }
  if (offset < length_) {
    *n = length_ - offset;
    *p = data_ + readOffset_ + offset;
    return;
  }
  const int k = offset - length_;
  *n = wrappedLength_ - k;
  *p = *n >= 1 ? data_ + k : NULL;
}

int CircularWriteBuffer::Consume(int n) {
  if (n <= 0) return 0;
  int consumed = 0;
  int rest = n;
  // With 4 bytes in the first part and 3 wrapped, Consume(5) drops the 4, makes the 3 the first
  // part, then takes 1 of them: offset 1, length 2, result 5.
  if (rest >= length_) {
    consumed = length_;
    rest -= length_;
    readOffset_ = 0;
    length_ = wrappedLength_;
    wrappedLength_ = 0;
  }
  if (rest > 0) {
    if (rest > length_) rest = length_;
    readOffset_ += rest;
    length_ -= rest;
    consumed += rest;
  }
  if (length_ == 0) readOffset_ = 0;
  return consumed;
}

bool CircularWriteBuffer::Append(const char* src, int len) {
  return WriteAt(src, len, GetEnd());
}

char* CircularWriteBuffer::Extend(int) { return NULL; }

bool CircularWriteBuffer::WriteAt(const char* src, int len, int offset) {
  if (offset < 0 || len < 0) return false;
  const long long total = static_cast<long long>(length_) + wrappedLength_;
  const long long end = static_cast<long long>(offset) + len;
  const long long needed = end > total ? end : total;
  if (needed <= 0 || needed > INT_MAX) return false;

  if (needed > capacity_) {
    // Grow: lay the bytes before the write position out unwrapped, oldest
    // first, then the new bytes.
    const int grown = BufferGrowthCapacity(needed);
    char* fresh = new (std::nothrow) char[grown];
    if (fresh == NULL) return false;
    int before = offset < total ? offset : static_cast<int>(total);
    const int fromFirst = before < length_ ? before : length_;
    if (fromFirst > 0) memcpy(fresh, data_ + readOffset_, fromFirst);
    if (before > fromFirst) memcpy(fresh + fromFirst, data_, before - fromFirst);
    if (len > 0) memcpy(fresh + offset, src, len);
    delete[] data_;
    data_ = fresh;
    capacity_ = grown;
    readOffset_ = 0;
    length_ = static_cast<int>(needed);
    wrappedLength_ = 0;
    return true;
  }

  if (wrappedLength_ == 0) {
    const int a = readOffset_ + offset;
    if (a + len <= capacity_) {
      memcpy(data_ + a, src, len);
      if (end > length_) length_ = static_cast<int>(end);
    } else {
      // Capacity 16, offset 10, length 4 and 5 bytes written at position 4: a is 14 and head 2, so
      // the first part grows to 6 and 3 bytes wrap. As end is at most the capacity, the wrapped
      // bytes cannot pass readOffset_.
      const int head = capacity_ - a;
      memcpy(data_ + a, src, head);
      length_ = offset + head;
      memcpy(data_, src + head, len - head);
      wrappedLength_ = len - head;
    }
  } else if (offset >= length_) {
    const int k = offset - length_;
    memcpy(data_ + k, src, len);
    if (k + len > wrappedLength_) wrappedLength_ = k + len;
  } else {
    // While a wrapped part exists, the first part ends at the array's end, so whatever exceeds r
    // continues at index 0.
    const int r = length_ - offset;
    if (len <= r) {
      memcpy(data_ + readOffset_ + offset, src, len);
    } else {
      memcpy(data_ + readOffset_ + offset, src, r);
      memcpy(data_, src + r, len - r);
      if (len - r > wrappedLength_) wrappedLength_ = len - r;
    }
  }
  return true;
}

void CircularWriteBuffer::Unappend(int n) {
  if (n <= 0) return;
  // The wrapped bytes are the newest. The first part may shrink only once they are gone, since it
  // must reach the array's end while they exist.
  const int fromWrapped = n < wrappedLength_ ? n : wrappedLength_;
  wrappedLength_ -= fromWrapped;
  Buffer::Unappend(n - fromWrapped);
}

void CircularWriteBuffer::Clear() {
  readOffset_ = 0;
  length_ = 0;
  wrappedLength_ = 0;
}
