// CacheStoreWriteStream: the bottom stream of a cache chain. It collects the
// bytes of one response body and, once the body is complete, stores them in
// the cache database under the hashed path of the request URL, named by the
// CRC of the decoded body, unless the codec stream beside it gave up coding.
//
// Slots:
//   Write        appends the bytes (written = len); with last the body is
//                complete and StoreIfAllowed runs. Always 1.
//   WriteRaw     as Write, but a last write only marks the body complete
//                and returns 0; the store follows at the next EndPacket.
//   EndPacket    when complete: StoreIfAllowed (again after every further
//                EndPacket, replacing the object the first store made).
//   WritePlain, WritePlainAt  refused: 3.
//   Flush 0; Close marks closed; IsOpen = not closed; IsClosePending false;
//   IsEmpty / GetPendingBytes describe the collected body; GetPosition 0;
//   BeginPacket, Rewind, MarkPacket, ReleasePacket do nothing;
//   OnRetract(n) takes the last n bytes off the body.
//
// Size: a body that grows past the largest object the database's file can
// place is dropped at once (the bytes are still taken) and nothing is
// stored for it; the response itself is not affected.
//
// Storing (StoreIfAllowed):
//   - no CRC stream and no codec stream: store, with the body's length and
//     the CRC override (0: the database computes the CRC);
//   - otherwise only with a codec stream (the decoder when set, else the
//     encoder) whose stopped flag is clear at that moment, and that has not
//     failed (corrupt or cut coded data is never stored); the CRC stream's
//     register and count give the CRC and the original length;
//   - never without a hashed path for the URL. The database's result is not
//     looked at; the body stays collected after a store.
//
// Ownership: the database, the CRC stream and the codec stream are borrowed
// (they belong to the process and to the session's chain). The URL is a
// borrowed pool string that must stay valid until the body is stored; Reset
// forgets it and never frees it. The body buffer is the stream's own.
#ifndef QF_CACHE_CACHE_STORE_WRITE_STREAM_H
#define QF_CACHE_CACHE_STORE_WRITE_STREAM_H

#include <cstdint>

#include "cache/crc_write_stream.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/buffer.h"
#include "core/stream.h"

class CacheDatabase;

class CacheStoreWriteStream : public WriteStream {
 public:
  explicit CacheStoreWriteStream(CacheDatabase* database);
  ~CacheStoreWriteStream() override {}
  CacheStoreWriteStream(const CacheStoreWriteStream&) = delete;
  CacheStoreWriteStream& operator=(const CacheStoreWriteStream&) = delete;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  WriteStatus WritePlain(const char* data, int len, bool last, int* written) override;
  WriteStatus WritePlainAt(const char* data, int len, int offset, bool last,
                           int* written) override;
  int GetPosition() override { return 0; }
  int Flush() override { return 0; }
  void Close() override { closed = true; }
  bool IsOpen() override { return !closed; }
  bool IsClosePending() override { return false; }
  bool IsEmpty() override { return body.GetLength() == 0; }
  int GetPendingBytes() override { return body.GetLength(); }
  void BeginPacket() override {}
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Rewind() override {}
  void MarkPacket() override {}
  void ReleasePacket() override {}
  void OnRetract(int n) override;

  void SetUrl(const char* u) { url = u; }
  void SetCrcStream(CrcWriteStream* s) { crcStream = s; }
  // NULL clears both codec streams. Otherwise the encoder (isEncoder) or the
  // decoder becomes the stream when it is of that kind, else none.
  void SetCodecStream(WriteStream* stream, bool isEncoder) {
    if (stream == nullptr) {
      decoder = nullptr;
      encoder = nullptr;
    } else if (isEncoder) {
      encoder = dynamic_cast<CompressWriteStream*>(stream);
    } else {
      decoder = dynamic_cast<DecompressWriteStream*>(stream);
    }
    // The store reads the flags through these, so that the cache library
    // itself needs nothing of the codec library.
    decoderStopped = decoder != nullptr ? &decoder->stopped : nullptr;
    encoderStopped = encoder != nullptr ? &encoder->stopped : nullptr;
    decoderBroken = decoder != nullptr ? &decoder->broken : nullptr;
    encoderBroken = encoder != nullptr ? &encoder->broken : nullptr;
  }
  DecompressWriteStream* GetDecoder() const { return decoder; }
  CompressWriteStream* GetEncoder() const { return encoder; }
  void SetCrc(uint32_t crc) { crcOverride = crc; }
  // Empties the body, forgets the URL, clears complete, closed, the dropped
  // mark and the CRC override.
  void Reset();
  void StoreIfAllowed();

  bool IsComplete() const { return complete; }
  // The body passed the size limit and was dropped.
  bool IsDropped() const { return dropped; }
  const Buffer* GetBody() const { return &body; }

 private:
  void Collect(const char* data, int len);
  // The largest body the database's file could place; 0 without a file.
  uint32_t MaxBodySize() const;

  CacheDatabase* database;
  CrcWriteStream* crcStream;
  DecompressWriteStream* decoder;
  CompressWriteStream* encoder;
  const uint8_t* decoderStopped;
  const uint8_t* encoderStopped;
  const uint8_t* decoderBroken;
  const uint8_t* encoderBroken;
  const char* url;
  Buffer body;
  bool complete;
  bool closed;
  bool dropped;
  uint32_t crcOverride;
};

#endif  // QF_CACHE_CACHE_STORE_WRITE_STREAM_H
