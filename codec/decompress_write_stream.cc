/*
 * Decodes each unit into the next stream, through the decoder's sink and link_. The constructor
 * either builds a fresh model or, for primeMode 1, waits for one from a temporary encoder that has
 * read the priming text. Units are refused while hasModel is 0 or broken is 1; ResetModel lifts
 * both when it can allocate a model. Bytes decoded before a failure stay with the next stream.
 */
#include "codec/decompress_write_stream.h"

#include <new>

#include "codec/phrase_decoder.h"
#include "codec/phrase_encoder.h"
#include "codec/model_memory.h"
#include "core/pool.h"

DecompressWriteStream::DecompressWriteStream(WriteStream* next, const DecompressConfig& config)
    : LayeredWriteStream(next),
      decoder(nullptr),
      pool(nullptr),
      resetThreshold(-1),
      stopped(0),
      resetOnStop(0),
      broken(0),
      hasModel(0) {
  if (gPool == nullptr) return;
  pool = config.privatePool ? NewModelPool() : gPool;
  resetThreshold = config.resetThreshold;
  resetOnStop = config.resetOnStop;
  // Returning here leaves decoder null, so IsConfigured reports false and Write refuses units.
  if (config.primeMode != 0 && config.primeMode != 1) return;
  void* mem = gPool->Alloc(sizeof(PhraseDecoder));
  if (mem == nullptr) return;
  decoder = new (mem) PhraseDecoder();
  // primeMode 1 builds no model here because the encoder's takes its place; without priming data
  // hasModel stays 0 until ResetModel.
  bool buildModel = config.primeMode == 0;
  if (!decoder->Init(config.variant, pool, &link_, nullptr, config.growth, buildModel)) {
    // No model could be built: every write is refused.
    return;
  }
  hasModel = buildModel;
  if (!(config.prime && config.primeData != nullptr && config.primeLen > 0)) return;

  // Priming only teaches the model: link_ has no stream attached yet, and the learned text must
  // not appear as output.
  decoder->sink.enabled = 0;
  if (config.primeMode == 0) {
    int used = 0;
    decoder->Decode(config.primeData, config.primeLen, true, &used);
  } else {
    // Plain-text priming: a temporary encoder learns the text and hands its
    // model over.
    void* emem = gPool->Alloc(sizeof(PhraseEncoder));
    if (emem != nullptr) {
      PhraseEncoder* enc = new (emem) PhraseEncoder();
      // The encoder works in the decoder's pool because its model stays in use there after the
      // encoder is destroyed.
      if (enc->Init(config.variant, pool, &link_, nullptr, config.growth)) {
        enc->sink.enabled = 0;
        int used = 0;
        enc->Encode(reinterpret_cast<const uint8_t*>(config.primeData), config.primeLen, true,
                    &used);
        enc->HandModelTo(decoder);
        hasModel = 1;
      }
      enc->~PhraseEncoder();
      gPool->Free(enc);
    }
  }
  decoder->sink.enabled = 1;
  stopped = decoder->stopped;
}

DecompressWriteStream::~DecompressWriteStream() {
  // The decoder is destroyed before the pool that holds its model.
  if (decoder != nullptr) {
    decoder->~PhraseDecoder();
    gPool->Free(decoder);
    decoder = nullptr;
  }
  if (pool != nullptr && pool != gPool) delete pool;
  pool = nullptr;
}

void DecompressWriteStream::ResetModel() {
  if (decoder == nullptr) return;
  // A decoder that was never given a model has none to free, but can still gain one here.
  if (hasModel) decoder->FreeModel();
  hasModel = decoder->AllocModel() ? 1 : 0;
  stopped = decoder->stopped;
  broken = 0;
}

WriteStatus DecompressWriteStream::Write(const char* data, int len, bool last, int* written) {
  WriteStatus status = last ? kWriteUnitComplete : kWriteAccepted;
  *written = 0;
  bool run = (data != nullptr && len >= 1) || (len == 0 && last);
  if (run) {
    WriteStream* next = GetInner();
    if (decoder == nullptr || !hasModel || broken || next == nullptr) return kWriteFailure;
    next->BeginPacket();
    link_.Attach(next);
    decoder->sink.stream = &link_;
    // A stopped decoder passes input through but writes nothing for an empty
    // final call; the end of the unit must still reach the stream below (a
    // chunked answer to the browser ends there).
    const bool passEnd = decoder->stopped && len == 0 && last;
    int used = 0;
    int result = decoder->Decode(len > 0 ? data : nullptr, len, last, &used);
    // Must precede Detach, since the sink reaches the next stream through link_.
    if (passEnd && result == 1) decoder->sink.Write("", 0, true);
    link_.Detach();
    *written = used;
    if (result != 1) {
      // The model is not usable until it is rebuilt.
      broken = 1;
      status = kWriteFailure;
    }
    next->EndPacket();
  }
  if (decoder == nullptr || !hasModel) return status;
  // With kBodyDecompressConfig neither test can hold (resetOnStop is 0, and -1 lies outside 0 to
  // 65535), so its model carries on past final writes.
  if (last && !broken &&
      ((resetOnStop && decoder->stopped) ||
       static_cast<int32_t>(static_cast<uint16_t>(decoder->blockCount)) == resetThreshold)) {
    ResetModel();
  }
  stopped = decoder->stopped;
  return status;
}

void DecompressWriteStream::BeginPacket() {}

void DecompressWriteStream::EndPacket() {}

WriteStatus DecompressWriteStream::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kWriteFailure;
}
