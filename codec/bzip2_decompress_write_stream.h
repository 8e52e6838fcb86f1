// Bzip2DecompressWriteStream: a write filter that decompresses one bzip2
// stream written to it and writes the plain bytes to the next stream.
//
// Ownership: owns the next stream (LayeredWriteStream) and one libbz2 stream
// for its whole life; library memory comes from gPool.
//
// Slots:
//   Write        every round of the library passes a write down with the
//                caller's last flag, also one that produced no bytes; all
//                input is taken (written = len). Status: the last status from
//                next (1 when nothing went down), 0 for a final write that
//                completes the stream. 2 for a final write that ends before
//                the end of the bzip2 stream (truncated body, logged). 3 when
//                the library refuses (corrupt data, bytes after the stream
//                end, failed initialisation; logged, tag "buz2ws"), written 0.
//                An empty write passes nothing down (0 when last, else 1).
//   BeginPacket, EndPacket  do nothing (not passed on).
//   WriteRaw     refused: 3.
//   everything else          LayeredWriteStream forwarding.
#ifndef QF_CODEC_BZIP2_DECOMPRESS_WRITE_STREAM_H
#define QF_CODEC_BZIP2_DECOMPRESS_WRITE_STREAM_H

#include <bzlib.h>
#include <cstdint>

#include "core/stream.h"

class Bzip2DecompressWriteStream : public LayeredWriteStream {
 public:
  // BZ2_bzDecompressInit (verbosity 0, small 0).
  explicit Bzip2DecompressWriteStream(WriteStream* next);
  ~Bzip2DecompressWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  bool IsInitialised() const { return initOk != 0; }
  // True once the library has reported the end of the bzip2 stream.
  bool IsFinished() const { return finished != 0; }

  uint8_t initOk;
  bz_stream stream;
  uint8_t finished;
};

#endif  // QF_CODEC_BZIP2_DECOMPRESS_WRITE_STREAM_H
