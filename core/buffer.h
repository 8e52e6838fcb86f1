// Buffer: growable byte buffer with a read offset.
//
// Bytes are appended at the end, read through GetReadPtr and consumed from
// the front. The readable bytes are data[readOffset, readOffset + length);
// the read offset returns to 0 whenever the length drops to 0.
//
// Growth: whenever the bytes after the read offset no longer fit, the buffer
// is rebuilt at twice the smallest power of two above the needed size (need
// 1000 -> 2048, need 1024 -> 4096; 2147483647 when that overflows), with the
// data moved to the start. The rebuild follows from the need alone and can
// make the array smaller.
//
// Ownership: the buffer owns its array. Failures are results, never
// signals: Extend gives NULL, WriteAt and Append give false, and the buffer
// is unchanged. CircularWriteBuffer overrides the virtual slots below.
#ifndef QF_CORE_BUFFER_H
#define QF_CORE_BUFFER_H

#include "core/object.h"

// The capacity a buffer is rebuilt with for a needed size need > 0.
int BufferGrowthCapacity(long long need);

class Buffer : public Object {
 public:
  explicit Buffer(int capacity);
  ~Buffer() override;

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Number of readable bytes.
  virtual int GetLength() const;
  // Logical position where Append writes (the readable length).
  virtual int GetEnd() const;
  // GetReadPtrAt(p, n, 0).
  virtual void GetReadPtr(char** p, int* n);
  // *n = readable bytes from logical position offset on; *p their address,
  // NULL when *n < 1.
  virtual void GetReadPtrAt(char** p, int* n, int offset);
  // Drops n bytes from the front (at most what is readable); returns the
  // number dropped.
  virtual int Consume(int n);
  // WriteAt(src, len, GetEnd()).
  virtual bool Append(const char* src, int len);
  // Makes room for n more bytes at the end, counts them as readable and
  // returns their address; NULL when length + n <= 0 or growth fails. The
  // caller fills the room and gives back what it did not fill with Unappend.
  virtual char* Extend(int n);
  // Writes len bytes at logical position offset, overwriting in place below
  // the length and extending past it. False when offset + len <= 0 (an empty
  // write at 0 fails), when offset or len is negative, or when growth fails.
  virtual bool WriteAt(const char* src, int len, int offset);
  // Takes back the last n readable bytes (at most all of them).
  virtual void Unappend(int n);
  // Forgets every byte; the array stays.
  virtual void Clear();

  // Inspection, for owners and tests.
  int GetCapacity() const { return capacity_; }
  int GetReadOffset() const { return readOffset_; }
  const char* GetData() const { return data_; }

 protected:
  char* data_;
  int readOffset_;
  int capacity_;
  int length_;
};

#endif  // QF_CORE_BUFFER_H
