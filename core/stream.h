// Stream interfaces and their layering into filter chains.
//
// WriteStream is the byte sink, ReadStream the byte source. A chain is a
// stack of LayeredWriteStreams (or LayeredReadStreams) over one bottom
// stream (a connection stream, a cache store stream, ...).
//
// Layering contract
// - Ownership: a chain is owned from its top. Every layered stream owns its
//   inner stream and deletes it in its destructor, so deleting the top
//   deletes each layer below exactly once, the bottom included. DetachInner
//   hands the inner stream back to the caller and leaves the layer empty; an
//   empty layer deletes nothing. Pop a filter with
//     WriteStream* rest = top->DetachInner(); delete top; top = rest;
//   and push one with f->InsertLayer(top); top = f.
// - Forwarding: LayeredWriteStream passes every slot except Write to its
//   inner stream with the same arguments and returns the inner result
//   unchanged (pass-through is the default; a filter overrides only what it
//   transforms). Retract reaches the bottom stream, whose packet byte count
//   drops; a layer's own count is left alone. Close reaches the inner stream
//   only while that stream is open. An empty (detached) layer must not be
//   used for forwarded calls until it has an inner stream again.
// - Written count: every write reports in *written how many of the offered
//   bytes it took; the caller consumes exactly that many and offers the rest
//   again later, possibly to a chain it has rebuilt because of the status.
// - WriteStatus, to the caller:
//     kWriteAccepted (1)     the bytes were taken, more may follow;
//     kWriteUnitComplete (0) a unit (message, line, reply, section) ended
//                            within the bytes taken; *written stops at its
//                            end, the rest belongs to the next unit;
//     kWriteMalformed (2)    the input breaks the format this layer parses;
//     kWriteFailure (3)      this stream or one below cannot go on.
//   Any other value is treated as a failure.
#ifndef QF_CORE_STREAM_H
#define QF_CORE_STREAM_H

#include "core/buffer.h"
#include "core/object.h"

enum WriteStatus : int {
  kWriteUnitComplete = 0,
  kWriteAccepted = 1,
  kWriteMalformed = 2,
  kWriteFailure = 3,
};

class WriteStream : public Object {
 public:
  WriteStream() : packetByteCount(0) {}
  // Owns what lies below only where the class says so (layered streams do).
  ~WriteStream() override {}

  // The filtering write; last: no more input follows (len 0 with last true
  // is a valid final flush).
  virtual WriteStatus Write(const char* data, int len, bool last, int* written) = 0;
  // The bytes reach the bottom stream unfiltered.
  virtual WriteStatus WritePlain(const char* data, int len, bool last, int* written) = 0;
  // Writes at a raw position of the bottom queue (patching a header).
  virtual WriteStatus WritePlainAt(const char* data, int len, int offset, bool last,
                                   int* written) = 0;
  // The bottom queue's position for the next byte.
  virtual int GetPosition() = 0;
  // Sends what is pending; returns the bytes sent.
  virtual int Flush() = 0;
  // Closes now when nothing is pending, else after the last pending byte.
  virtual void Close() = 0;
  // The sink below is not closed.
  virtual bool IsOpen() = 0;
  // A close waits for pending bytes.
  virtual bool IsClosePending() = 0;
  // Nothing is pending.
  virtual bool IsEmpty() = 0;
  virtual int GetPendingBytes() = 0;
  // Starts / ends an output unit.
  virtual void BeginPacket() = 0;
  virtual void EndPacket() = 0;
  // Writes into the current unit without this layer's own processing.
  virtual WriteStatus WriteRaw(const char* data, int len, bool last, int* written) = 0;
  // Takes the last n bytes of the current unit back: OnRetract(n), then the
  // packet byte count drops by n.
  virtual void Retract(int n);
  // Retain mode: send the retained bytes again / close the current retained
  // unit / drop the oldest retained unit.
  virtual void Rewind() = 0;
  virtual void MarkPacket() = 0;
  virtual void ReleasePacket() = 0;
  // The class's own part of a retract.
  virtual void OnRetract(int n) = 0;

  int GetPacketByteCount() const { return packetByteCount; }

 protected:
  // Bytes written into the current unit through WriteRaw, not retracted.
  int packetByteCount;
};

class ReadStream : public Object {
 public:
  ~ReadStream() override {}
  // Appends up to max bytes to dest and stores the number appended in
  // *count (when count is not NULL). False at the end of the source or on an
  // error; true with a count of 0 means nothing is waiting now.
  virtual bool Read(Buffer* dest, int max, int* count) = 0;
  // True only when a further Read is known to find nothing until the source
  // is readable again (a socket whose last receive came back short). False
  // means "unknown": a filter that may still hold bytes of its own says so.
  virtual bool IsDrained() { return false; }
};

class LayeredWriteStream : public WriteStream {
 public:
  // Owns inner (may be NULL).
  explicit LayeredWriteStream(WriteStream* inner);
  // Deletes the inner stream, and so the chain below.
  ~LayeredWriteStream() override;

  LayeredWriteStream(const LayeredWriteStream&) = delete;
  LayeredWriteStream& operator=(const LayeredWriteStream&) = delete;

  // Write stays abstract: every concrete layer has its own.
  WriteStatus WritePlain(const char* data, int len, bool last, int* written) override;
  WriteStatus WritePlainAt(const char* data, int len, int offset, bool last,
                           int* written) override;
  int GetPosition() override;
  int Flush() override;
  // Closes the inner stream only while it is open.
  void Close() override;
  bool IsOpen() override;
  bool IsClosePending() override;
  bool IsEmpty() override;
  int GetPendingBytes() override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  // Passes Retract(n) down; this layer's packet byte count is unchanged.
  void Retract(int n) override;
  void Rewind() override;
  void MarkPacket() override;
  void ReleasePacket() override;
  // Nothing of its own.
  void OnRetract(int n) override;

  WriteStream* GetInner() const { return inner; }
  bool IsInnerLayered() const { return innerIsLayered; }
  // Returns the inner stream (now the caller's) and leaves this layer empty.
  WriteStream* DetachInner();
  // Puts w directly below this layer. A layered w first takes this layer's
  // inner stream below itself (an empty w simply takes it). A NULL or bare w
  // replaces the inner stream, which is neither deleted nor kept: callers
  // detach it first or have none.
  void InsertLayer(WriteStream* w);
  // Removes the layer directly below and returns it (the caller's, empty);
  // NULL inner and not layered when the inner stream was a bare one, which
  // is then returned too.
  WriteStream* PopLayer();

 protected:
  bool innerIsLayered;
  WriteStream* inner;
};

class LayeredReadStream : public ReadStream {
 public:
  // Owns inner (may be NULL).
  explicit LayeredReadStream(ReadStream* inner);
  ~LayeredReadStream() override;

  LayeredReadStream(const LayeredReadStream&) = delete;
  LayeredReadStream& operator=(const LayeredReadStream&) = delete;

  // Passes the read to the inner stream; false when there is none.
  bool Read(Buffer* dest, int max, int* count) override;

  ReadStream* GetInner() const { return inner; }
  bool IsInnerLayered() const { return innerIsLayered; }
  ReadStream* DetachInner();
  // The rules of LayeredWriteStream::InsertLayer and PopLayer.
  void InsertLayer(ReadStream* r);
  ReadStream* PopLayer();

 protected:
  ReadStream* inner;
  bool innerIsLayered;
};

#endif  // QF_CORE_STREAM_H
