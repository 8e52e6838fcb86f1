// BufferingWriteStream: a write filter that holds bytes for the stream
// below.
//
//   passThrough  every byte is handed on at once; only what the stream below
//                did not take is kept for the next write; a final write with
//                nothing held passes the end on as an empty final write
//   otherwise    the whole message is held and handed on in one write at its
//                end (EndPacket, or a final Write); an empty message is never
//                handed on, not even its end. With a hold limit (above 0),
//                a message that grows past it is handed on at once and the
//                stream goes on as passThrough to its end: the bytes stay
//                whole and in order, only no longer in one write
//
// Write and WriteRaw always take everything (written = len) and return 0
// with the final flag, else 1; the status of the stream below is not passed
// up, except a failure (3, or any status above 2): the stream below can
// then take nothing more, so the held bytes are dropped and this write and
// every later one returns 3 (the session closes on it instead of waiting
// for bytes that never leave). WriteRaw without passThrough only notes a
// final write. BeginPacket does nothing. Everything else is
// LayeredWriteStream forwarding.
//
// Ownership: owns the stream below (LayeredWriteStream) and the held bytes.
#ifndef QF_HTTP_BUFFERING_WRITE_STREAM_H
#define QF_HTTP_BUFFERING_WRITE_STREAM_H

#include "core/buffer.h"
#include "core/stream.h"

class BufferingWriteStream : public LayeredWriteStream {
 public:
  BufferingWriteStream(WriteStream* next, bool passThrough);
  ~BufferingWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  int GetHeldBytes() const { return buffer.GetLength(); }
  bool HasFailed() const { return failed; }
  // Most bytes held before the stream hands on and passes through; 0 (the
  // default): no limit.
  void SetHoldLimit(int limit) { holdLimit = limit; }

 private:
  WriteStatus Take(const char* data, int len, bool last, int* written, bool raw);
  // Writes every held byte below with the given final flag, consuming what
  // the stream below accepted; a failure below sets failed.
  void HandOn(bool last);

  Buffer buffer;
  bool finalSeen;
  bool passThrough;
  int holdLimit;
  bool failed;  // the stream below failed: nothing is held or handed on
};

#endif  // QF_HTTP_BUFFERING_WRITE_STREAM_H
