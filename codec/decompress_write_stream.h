// DecompressWriteStream: a write filter that decodes phrase-codec data
// written to it into the stream below (through next's WriteRaw). Each write
// with data, and each empty final write, is one output unit bracketed by
// next's BeginPacket and EndPacket; a final write is expected to complete a
// codec block.
//
// Ownership: owns the next stream (LayeredWriteStream), the PhraseDecoder
// (record from gPool) and a private pool when the configuration asks for
// one. Configured by its constructor; never released before destruction.
//
// Slots:
//   Write        decodes data; written = the input before the first symbol
//                that the bytes given do not complete (the caller presents
//                the rest again, in front of the bytes that follow). Status:
//                0 for a final write, 1 otherwise; nothing reaches next for
//                an empty non-final write. 3 when the decoder fails (corrupt
//                data that breaks the model) or has no model; the filter then
//                refuses every write until its model is reset. After a final
//                write the reset rule of CompressWriteStream applies.
//   BeginPacket, EndPacket  do nothing (not passed on).
//   WriteRaw     refused: 3.
//   everything else          LayeredWriteStream forwarding.
#ifndef QF_CODEC_DECOMPRESS_WRITE_STREAM_H
#define QF_CODEC_DECOMPRESS_WRITE_STREAM_H

#include <cstdint>

#include "codec/codec_config.h"
#include "codec/codec_output_link.h"
#include "core/stream.h"

class PhraseDecoder;
class PoolAllocator;

class DecompressWriteStream : public LayeredWriteStream {
 public:
  // Builds the decoder and its model, primed as the configuration says.
  DecompressWriteStream(WriteStream* next, const DecompressConfig& config);
  ~DecompressWriteStream() override;

  void ResetModel();
  bool IsStopped() const { return stopped != 0; }
  bool IsConfigured() const { return decoder != nullptr; }

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  PhraseDecoder* decoder;
  PoolAllocator* pool;
  int32_t resetThreshold;
  uint8_t stopped;
  uint8_t resetOnStop;
  uint8_t broken;    // the decoder failed; writes are refused until a reset
  uint8_t hasModel;  // false for primeMode 1 without priming data

 private:
  CodecOutputLink link_;
};

#endif  // QF_CODEC_DECOMPRESS_WRITE_STREAM_H
