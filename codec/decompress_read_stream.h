// DecompressReadStream: a read filter that reads phrase-codec data from the
// stream below into its own buffer and decodes it into the caller's Buffer.
// The tunnel reader puts its connection stream below a process-wide decoder
// for each read and asks for exactly the rest of the current coded packet,
// so the read that completes the packet is final and one packet is one
// block.
//
// Ownership: owns the source (LayeredReadStream; the process-wide decoders
// are built without one), the PhraseDecoder (record from gPool), a private
// pool when the configuration asks for one, and its own buffer of codec
// bytes not yet decoded.
//
// Read (dest, max, count): count = the codec bytes taken from the source in
// this call (not the decoded bytes). final = (count == max). Pieces of a
// packet accumulate until they complete symbols; the decoded bytes are
// appended to dest. After a final read the reset rule of CompressWriteStream
// applies. Result: the source's (false at its end or on an error), and also
// false when the packet does not decode: the decoder fails, or a final read
// leaves bytes of a block that did not end (a truncated or corrupt packet).
// Then the leftover bytes are dropped, the model is reset, and GetStatus
// reports 3 until the next read, so that the tunnel can be closed and both
// ends start from fresh models; a good final read reports 0, others 1.
#ifndef QF_CODEC_DECOMPRESS_READ_STREAM_H
#define QF_CODEC_DECOMPRESS_READ_STREAM_H

#include <cstdint>

#include "codec/codec_config.h"
#include "core/buffer.h"
#include "core/stream.h"

class PhraseDecoder;
class PoolAllocator;

class DecompressReadStream : public LayeredReadStream {
 public:
  // Configures at once when config is not NULL.
  DecompressReadStream(ReadStream* source, const CodecConfig* config);
  ~DecompressReadStream() override;

  // Only on an unconfigured or released filter; false when memory runs out.
  bool Configure(const CodecConfig* config);
  void ReleaseCodec();
  void ResetModel();
  bool IsStopped() const { return stopped != 0; }
  bool IsConfigured() const { return decoder != nullptr; }
  // 0: the last read completed a block; 1: more of the block may follow;
  // 3: the last read dropped a packet that did not decode.
  WriteStatus GetStatus() const { return status_; }
  // Codec bytes held for the next read.
  int GetPendingBytes() const { return buffer_.GetLength(); }

  bool Read(Buffer* dest, int max, int* count) override;

  PhraseDecoder* decoder;
  PoolAllocator* pool;
  int32_t resetThreshold;
  uint8_t stopped;
  uint8_t resetOnStop;

 private:
  Buffer buffer_;
  WriteStatus status_;
  bool broken_;  // the model could not be rebuilt
};

#endif  // QF_CODEC_DECOMPRESS_READ_STREAM_H
