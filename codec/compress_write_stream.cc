/*
 * Runs each unit through the phrase encoder, whose output travels through its sink and link_ to
 * the next stream's WriteRaw. Configure must succeed before units are accepted; the model then
 * carries over from unit to unit until the check after a final write rebuilds it. A failed encode
 * sets broken, and units are refused until ResetModel or Configure clears it.
 */
#include "codec/compress_write_stream.h"

#include <new>

#include "codec/phrase_encoder.h"
#include "codec/model_memory.h"
#include "core/pool.h"

CompressWriteStream::CompressWriteStream(WriteStream* next, const CodecConfig* config)
    : LayeredWriteStream(next),
      encoder(nullptr),
      pool(nullptr),
      resetThreshold(-1),
      stopped(0),
      resetOnStop(0),
      broken(0) {
  if (config != nullptr) Configure(config);
}

CompressWriteStream::~CompressWriteStream() { ReleaseCodec(); }

bool CompressWriteStream::Configure(const CodecConfig* config) {
  if (config == nullptr || gPool == nullptr) return false;
  if (encoder != nullptr) ReleaseCodec();
  pool = config->privatePool ? NewModelPool() : gPool;
  // The encoder record comes from gPool even when its model uses a private pool, so ReleaseCodec
  // returns the two separately.
  void* mem = gPool->Alloc(sizeof(PhraseEncoder));
  if (mem == nullptr) {
    ReleaseCodec();
    return false;
  }
  encoder = new (mem) PhraseEncoder();
  if (!encoder->Init(config->variant, pool, &link_, nullptr, config->growth)) {
    ReleaseCodec();
    return false;
  }
  resetThreshold = config->resetThreshold;
  resetOnStop = config->resetOnStop;
  broken = 0;
  if (config->prime && config->primeData != nullptr && config->primeLen > 0) {
    // The priming bytes shape the model and produce no output; their block
    // counts in the block count.
    encoder->sink.enabled = 0;
    int used = 0;
    encoder->Encode(reinterpret_cast<const uint8_t*>(config->primeData), config->primeLen, true,
                    &used);
    encoder->sink.enabled = 1;
  }
  stopped = encoder->stopped;
  return true;
}

void CompressWriteStream::ReleaseCodec() {
  // The encoder goes first because its model lives in pool, which may be deleted next.
  if (encoder != nullptr) {
    encoder->~PhraseEncoder();
    gPool->Free(encoder);
    encoder = nullptr;
  }
  if (pool != nullptr && pool != gPool) {
    delete pool;
    pool = nullptr;
  }
  stopped = 0;
  broken = 0;
}

void CompressWriteStream::ResetModel() {
  if (encoder == nullptr) return;
  encoder->FreeModel();
  // Without a model the filter refuses its writes.
  broken = encoder->AllocModel() ? 0 : 1;
  stopped = encoder->stopped;
}

WriteStatus CompressWriteStream::Write(const char* data, int len, bool last, int* written) {
  WriteStatus status = last ? kWriteUnitComplete : kWriteAccepted;
  *written = 0;
  // An empty final write is a unit even with null data; an empty non-final one skips to the checks
  // below and returns 1.
  bool run = (data != nullptr && len >= 1) || (len == 0 && last);
  if (run) {
    WriteStream* next = GetInner();
    if (encoder == nullptr || broken || next == nullptr) return kWriteFailure;
    next->BeginPacket();
    if (len == 0) {
      // An empty final unit: its end goes down; an open block stays open.
      int w = 0;
      next->WriteRaw(data, 0, true, &w);
    } else {
      link_.Attach(next);
      encoder->sink.stream = &link_;
      int used = 0;
      int result = encoder->Encode(reinterpret_cast<const uint8_t*>(data), len, last, &used);
      // Attach zeroed this count, so it covers the current unit only and Retract cannot reach into
      // earlier output.
      int sent = link_.count;
      link_.Detach();
      *written = used;
      if (result != 1) {
        // A unit the far end could not follow: its bytes never leave, and
        // the broken model codes nothing more until it is rebuilt.
        if (sent > 0) next->Retract(sent);
        broken = 1;
        status = kWriteFailure;
      }
    }
    // Also reached after a failed encode, so the BeginPacket above is always matched.
    next->EndPacket();
  }
  if (encoder == nullptr) return status;
  // The count is compared modulo 65536: with a threshold of 100, block counts 100 and 65636 both
  // match, while -1 matches none.
  if (last && !broken &&
      ((resetOnStop && encoder->stopped) ||
       static_cast<int32_t>(static_cast<uint16_t>(encoder->blockCount)) == resetThreshold)) {
    ResetModel();
  }
  stopped = encoder->stopped;
  return status;
}

void CompressWriteStream::BeginPacket() {}

void CompressWriteStream::EndPacket() {}

WriteStatus CompressWriteStream::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kWriteFailure;
}
