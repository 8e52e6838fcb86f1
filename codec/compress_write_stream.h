// CompressWriteStream: a write filter that codes whatever is written to it
// with the phrase codec into the stream below. Each write with data (or an
// empty final write) is one output unit, bracketed by next's BeginPacket and
// EndPacket; a final write ends the codec block, so one final write is one
// block and, on the tunnel, one coded packet.
//
// Ownership: owns the next stream (LayeredWriteStream; the process-wide
// tunnel encoders have none of their own and are linked under a chain only
// for one write), the PhraseEncoder (record from gPool) and a private pool
// when the configuration asks for one.
//
// Slots:
//   Write        codes data; written = the input the encoder consumed (a
//                non-final write keeps back its last phrase, which the caller
//                presents again). Status: 0 for a final write, 1 otherwise;
//                nothing reaches next for an empty non-final write. 3 when
//                the codec fails (the bytes of the unit are taken back from
//                next's packet and the filter refuses every write until it
//                is reset or configured again) or when it is unconfigured.
//                After a final write the model is reset when the codec
//                stopped (resetOnStop) or its block count reached
//                resetThreshold.
//   BeginPacket, EndPacket  do nothing (not passed on).
//   WriteRaw     refused: 3.
//   everything else          LayeredWriteStream forwarding.
#ifndef QF_CODEC_COMPRESS_WRITE_STREAM_H
#define QF_CODEC_COMPRESS_WRITE_STREAM_H

#include <cstdint>

#include "codec/codec_config.h"
#include "codec/codec_output_link.h"
#include "core/stream.h"

class PhraseEncoder;
class PoolAllocator;

class CompressWriteStream : public LayeredWriteStream {
 public:
  // Configures at once when config is not NULL.
  CompressWriteStream(WriteStream* next, const CodecConfig* config);
  ~CompressWriteStream() override;

  // Builds the encoder and its model (primed when asked). Only on an
  // unconfigured or released filter. False when memory runs out (the filter
  // is then left released).
  bool Configure(const CodecConfig* config);
  // Destroys the encoder with its model and a private pool.
  void ReleaseCodec();
  // Returns the model to its initial state.
  void ResetModel();
  bool IsStopped() const { return stopped != 0; }
  bool IsConfigured() const { return encoder != nullptr; }

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  PhraseEncoder* encoder;
  PoolAllocator* pool;
  int32_t resetThreshold;
  uint8_t stopped;
  uint8_t resetOnStop;
  uint8_t broken;  // the codec failed; writes are refused until a reset

 private:
  CodecOutputLink link_;
};

#endif  // QF_CODEC_COMPRESS_WRITE_STREAM_H
