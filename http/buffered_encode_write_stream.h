// BufferedEncodeWriteStream: collects one HTTP request header and sends it
// as one coded unit (one coded packet of coded-stream id 0) on a session's
// tunnel writer.
//
// Slots (pass-through of everything else to the tunnel writer below):
//   BeginPacket  switches the tunnel writer to coded packets of id 0
//   WriteRaw     appends to the held header; written = len; 0 with the
//                final flag, else 1; nothing is forwarded
//   Write        as WriteRaw, and a final write also ends the packet
//   EndPacket    links the shared encoder directly below, writes the whole
//                held header to it in one final write (one codec block),
//                drops the held bytes, unlinks the encoder and switches the
//                tunnel writer back to plain data packets
//
// Ownership: owns the tunnel writer below (LayeredWriteStream); the session
// detaches it before deleting this stream. The encoder is shared and never
// owned.
#ifndef QF_HTTP_BUFFERED_ENCODE_WRITE_STREAM_H
#define QF_HTTP_BUFFERED_ENCODE_WRITE_STREAM_H

#include "core/buffer.h"
#include "core/stream.h"

class CompressWriteStream;
class TunnelWriteStream;

class BufferedEncodeWriteStream : public LayeredWriteStream {
 public:
  BufferedEncodeWriteStream(TunnelWriteStream* next, CompressWriteStream* encoder);
  ~BufferedEncodeWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  int GetHeldBytes() const { return buffer.GetLength(); }

 private:
  TunnelWriteStream* Below() const;

  Buffer buffer;
  CompressWriteStream* encoder;
};

#endif  // QF_HTTP_BUFFERED_ENCODE_WRITE_STREAM_H
