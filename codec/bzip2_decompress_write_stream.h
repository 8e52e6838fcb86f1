// Bzip2DecompressWriteStream: a write filter that decompresses one bzip2
// stream written to it and writes the plain bytes to the next stream.
//
// Output bound: a Write hands at most one output buffer (kBzip2OutSize bytes)
// down: the bytes the next stream left of the previous one, or one round of
// the library. Bytes the next stream does not take are held here and offered
// again first; while any are held no input is taken. A round that fills the
// buffer may leave more output inside the library for input it has already
// taken; HasPendingOutput tells the caller to come back (an empty write is
// enough) before the body can end. So one slice of a compressed body that
// completes large blocks never queues more than one buffer below.
//
// Ownership: owns the next stream (LayeredWriteStream), one libbz2 stream
// for its whole life (library memory from gPool) and the held output buffer.
//
// Slots:
//   Write        *written = the input the library took, possibly less than
//                len (the caller offers the rest again); 0 while output is
//                held. Every library round passes a write down with the
//                caller's last flag, also one that produced no bytes.
//                Status: the status of the write passed down (1 when none);
//                2 or 3 from below are returned as they are. 1 while output
//                is pending or input was left (also for a last write: the
//                caller repeats it). For a last write with nothing left: 0
//                when the stream is complete, 2 when the input ended before
//                the end of the bzip2 stream (truncated body, logged). 3 when
//                the library refuses (corrupt data, bytes after the stream
//                end, failed initialisation; logged, tag "buz2ws"), written
//                0. An empty write with nothing pending passes nothing down
//                (0 or 2 when last, else 1).
//   BeginPacket, EndPacket  do nothing (not passed on).
//   WriteRaw     refused: 3.
//   everything else          LayeredWriteStream forwarding.
#ifndef QF_CODEC_BZIP2_DECOMPRESS_WRITE_STREAM_H
#define QF_CODEC_BZIP2_DECOMPRESS_WRITE_STREAM_H

#include <bzlib.h>
#include <cstdint>

#include "core/stream.h"

// Size of the decompressor's output buffer: the most one Write hands down.
enum { kBzip2OutSize = 32768 };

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
  // Decompressed bytes the next stream has not taken yet.
  int GetHeldBytes() const { return heldLength; }
  // Output is held, or the library may have more for input it has taken:
  // the caller must write again (an empty write will do) to get it down.
  bool HasPendingOutput() const { return heldLength > 0 || more != 0; }

  uint8_t initOk;
  bz_stream stream;
  uint8_t finished;

 private:
  // Offers the held bytes to the next stream and drops what it takes.
  WriteStatus HandDown(bool last);

  // The last round filled the output buffer without reaching the end.
  uint8_t more;
  int32_t heldStart;
  int32_t heldLength;
  char out[kBzip2OutSize];
};

#endif  // QF_CODEC_BZIP2_DECOMPRESS_WRITE_STREAM_H
