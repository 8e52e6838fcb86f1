// CircularWriteBuffer: a Buffer that wraps new bytes into the space freed in
// front of its data instead of moving the data.
//
// Readable bytes are first the first part, data[readOffset, readOffset +
// length), then the wrapped part, data[0, wrappedLength). The wrapped part is
// non-empty only while the first part is, never reaches the first part's
// start, and while it exists the first part runs to the end of the array.
// Positions are logical: position 0 is the oldest readable byte.
//
// A write never moves the queued bytes unless the ring must grow (then they
// are laid out unwrapped, oldest first, at offset 0, by the Buffer growth
// rule). A reader gets the first part, then, once that is consumed, the
// wrapped part.
//
// Ownership: the ring owns its array; the tunnel's shared ring is owned by
// none of its writers. Extend always gives NULL (no contiguous room).
#ifndef QF_CORE_CIRCULAR_WRITE_BUFFER_H
#define QF_CORE_CIRCULAR_WRITE_BUFFER_H

#include "core/buffer.h"

class CircularWriteBuffer : public Buffer {
 public:
  explicit CircularWriteBuffer(int capacity);
  ~CircularWriteBuffer() override;

  // First part plus wrapped part.
  int GetLength() const override;
  int GetEnd() const override;
  // Only one contiguous piece: the rest of the first part when offset lies
  // in it, else the rest of the wrapped part; NULL and 0 when empty.
  void GetReadPtrAt(char** p, int* n, int offset) override;
  // Uses up the first part before it moves into the wrapped part.
  int Consume(int n) override;
  bool Append(const char* src, int len) override;
  char* Extend(int n) override;
  bool WriteAt(const char* src, int len, int offset) override;
  // Takes bytes off the wrapped part first, the rest off the first part.
  void Unappend(int n) override;
  void Clear() override;

  int GetWrappedLength() const { return wrappedLength_; }

 private:
  int wrappedLength_;
};

#endif  // QF_CORE_CIRCULAR_WRITE_BUFFER_H
