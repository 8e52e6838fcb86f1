// Bzip2CompressWriteStream: a write filter that compresses everything written
// to it into one bzip2 stream and writes the compressed bytes to the next
// stream.
//
// Ownership: owns the next stream (LayeredWriteStream) and one libbz2 stream
// for its whole life; library memory comes from gPool.
//
// Slots:
//   Write        non-final writes feed the library (BZ_RUN) and pass down only
//                what it produced (usually nothing until a block is full);
//                the first final write finishes the stream: all compressed
//                bytes go down in pieces of at most 32768 bytes, each with
//                last true. Status: the last status from next (1 when
//                nothing went down), turned into 0 for a final write; 3 when
//                the library refuses (logged, tag "bz2ws"), e.g. a write
//                after the stream was finished or a failed initialisation.
//   BeginPacket, EndPacket  do nothing (not passed on).
//   WriteRaw     refused: 3.
//   everything else          LayeredWriteStream forwarding.
#ifndef QF_CODEC_BZIP2_COMPRESS_WRITE_STREAM_H
#define QF_CODEC_BZIP2_COMPRESS_WRITE_STREAM_H

#include <bzlib.h>
#include <cstdint>

#include "core/stream.h"

class Bzip2CompressWriteStream : public LayeredWriteStream {
 public:
  // BZ2_bzCompressInit (*blockSize100k, verbosity 0, workFactor 0).
  Bzip2CompressWriteStream(WriteStream* next, const int* blockSize100k);
  ~Bzip2CompressWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  bool IsInitialised() const { return initOk != 0; }

  uint8_t initOk;
  bz_stream stream;
};

#endif  // QF_CODEC_BZIP2_COMPRESS_WRITE_STREAM_H
