// Body framing filters: the four LayeredWriteStreams that the HTTP session
// pushes onto a write chain for the body of one message.
//
//   ChunkedEncodeWriteStream   every Write becomes one chunk; the last write
//                              adds the last chunk and an empty trailer
//   CloseDelimitedWriteStream  passes a body that ends when the data ends
//   ContentLengthWriteStream   passes exactly the announced bytes
//   ChunkedDecodeWriteStream   takes chunked coding, passes the chunk data
//
// Status contract of every Write (WriteStatus): 1 accepted, more may follow;
// 0 the body is complete (the written count stops at its end, bytes after it
// are left for the next message); 2 malformed framing; 3 failure (from
// below, a limit, or input that ended inside a body).
//
// Ownership: each filter owns the stream below it (LayeredWriteStream) and
// copies its setting. Close sets the filter's closing flag so it never
// closes the stream below twice.
#ifndef QF_HTTP_FRAMING_FILTERS_H
#define QF_HTTP_FRAMING_FILTERS_H

#include <cstdint>

#include "core/stream.h"

// Chunked encoder. Each chunk is written as a 10-byte size placeholder,
// the data and CR LF; at EndPacket the size ("%08lx\r\n") is patched over
// the placeholder with WritePlainAt, so the stream below must still hold
// the chunk's bytes then (the connection queue does). An empty chunk is
// retracted: a Write of 0 bytes without the last flag writes nothing.
class ChunkedEncodeWriteStream : public LayeredWriteStream {
 public:
  static constexpr int kPlaceholderSize = 10;

  // closeAfterLast: close the stream below after the last chunk.
  ChunkedEncodeWriteStream(WriteStream* next, const bool* closeAfterLast);
  ~ChunkedEncodeWriteStream() override;

  // BeginPacket, WriteRaw, EndPacket on itself; the raw write's status.
  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void Close() override;
  // Opens a chunk: the placeholder for its size line.
  void BeginPacket() override;
  // Ends the chunk (and, after a last write, the body).
  void EndPacket() override;
  // Chunk data; opens a chunk when none is open, and a new one when the
  // chunk's count would pass 0x7FFFFFFF.
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Retract(int n) override;

 private:
  int32_t chunkBytes_;           // data bytes in the open chunk
  int32_t placeholderPosition_;  // queue position of the size line, -1: none
  bool finalSeen_;
  bool closeAfterLast_;
  bool closing_;
};

// Close-delimited body: passes everything with the caller's last flag; a
// write with the last flag that is accepted returns 0, and with close at
// end set closes the stream below (a raw write waits for EndPacket).
class CloseDelimitedWriteStream : public LayeredWriteStream {
 public:
  CloseDelimitedWriteStream(WriteStream* next, const bool* closeAtEnd);
  ~CloseDelimitedWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void Close() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

 private:
  WriteStatus Pass(const char* data, int len, bool last, int* written, bool raw);

  bool closeAtEnd_;
  bool closing_;
  bool endPending_;
};

struct ContentLengthSetting {
  uint32_t length;     // body bytes
  uint8_t closeAtEnd;  // close the stream below after the body
};

// Content-Length body: takes at most the remaining bytes and returns 0 when
// the length is reached (or the caller's last flag arrives first).
class ContentLengthWriteStream : public LayeredWriteStream {
 public:
  ContentLengthWriteStream(WriteStream* next, const ContentLengthSetting* setting);
  ~ContentLengthWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void Close() override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Retract(int n) override;

  int GetRemaining() const { return remaining_; }

 private:
  WriteStatus Pass(const char* data, int len, bool last, int* written, bool raw);

  int32_t remaining_;
  int32_t total_;
  bool closeAtEnd_;
  bool closing_;
};

// Chunked decoder. States: 0 between messages, 1 at a size line, 2 in chunk
// data, 3 at a chunk's line end, 4 at the trailer. Chunk data goes below as
// pieces of the caller's bytes; the last piece of a call is held back so it
// can carry the last flag. A size above 0x7FFFFFFF or a bad line end is 2;
// a size line over 256 bytes without its end, a trailer over 8192 bytes or
// input that ends inside the body is 3. When data was forwarded before a
// fault, that call returns the forwarding status and the next call, which
// starts at the offending bytes, the fault.
class ChunkedDecodeWriteStream : public LayeredWriteStream {
 public:
  ChunkedDecodeWriteStream(WriteStream* next, const bool* closeAtEnd);
  ~ChunkedDecodeWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void Close() override;
  void BeginPacket() override {}
  void EndPacket() override {}
  // Refused with 3: the decoder only takes filtered writes.
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Retract(int) override {}

  int GetState() const { return state_; }

 private:
  int32_t state_;
  int32_t chunkRemaining_;
  bool closeAtEnd_;
  bool closing_;
};

#endif  // QF_HTTP_FRAMING_FILTERS_H
