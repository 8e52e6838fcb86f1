#include "codec/decompress_read_stream.h"

#include <new>

#include "codec/phrase_decoder.h"
#include "codec/model_memory.h"
#include "core/pool.h"

DecompressReadStream::DecompressReadStream(ReadStream* source, const CodecConfig* config)
    : LayeredReadStream(source),
      decoder(nullptr),
      pool(nullptr),
      resetThreshold(-1),
      stopped(0),
      resetOnStop(0),
      buffer_(1024),
      status_(kWriteAccepted),
      broken_(false) {
  if (config != nullptr) Configure(config);
}

DecompressReadStream::~DecompressReadStream() { ReleaseCodec(); }

bool DecompressReadStream::Configure(const CodecConfig* config) {
  if (config == nullptr || gPool == nullptr) return false;
  if (decoder != nullptr) ReleaseCodec();
  pool = config->privatePool ? NewModelPool() : gPool;
  void* mem = gPool->Alloc(sizeof(PhraseDecoder));
  if (mem == nullptr) {
    ReleaseCodec();
    return false;
  }
  decoder = new (mem) PhraseDecoder();
  if (!decoder->Init(config->variant, pool, nullptr, nullptr, config->growth, true)) {
    ReleaseCodec();
    return false;
  }
  resetThreshold = config->resetThreshold;
  resetOnStop = config->resetOnStop;
  buffer_.Clear();
  status_ = kWriteAccepted;
  broken_ = false;
  if (config->prime && config->primeData != nullptr && config->primeLen > 0) {
    decoder->sink.enabled = 0;
    int used = 0;
    decoder->Decode(config->primeData, config->primeLen, true, &used);
    decoder->sink.enabled = 1;
  }
  stopped = decoder->stopped;
  return true;
}

void DecompressReadStream::ReleaseCodec() {
  if (decoder != nullptr) {
    decoder->~PhraseDecoder();
    gPool->Free(decoder);
    decoder = nullptr;
  }
  if (pool != nullptr && pool != gPool) {
    delete pool;
    pool = nullptr;
  }
  buffer_.Clear();
  stopped = 0;
}

void DecompressReadStream::ResetModel() {
  if (decoder == nullptr) return;
  decoder->FreeModel();
  broken_ = !decoder->AllocModel();
  stopped = decoder->stopped;
}

bool DecompressReadStream::Read(Buffer* dest, int max, int* count) {
  *count = 0;
  ReadStream* source = GetInner();
  bool ok = source != nullptr && source->Read(&buffer_, max, count);
  bool final = *count == max;
  status_ = kWriteAccepted;

  char* p = nullptr;
  int n = 0;
  buffer_.GetReadPtr(&p, &n);
  if (decoder == nullptr || broken_) {
    // Nothing can decode these bytes.
    buffer_.Clear();
    status_ = kWriteFailure;
    return false;
  }
  int used = 0;
  int result = 1;
  // A final read also finishes a block whose bytes an earlier read already
  // took in whole (they wait in the decoder's registers).
  if (n >= 1 || (final && decoder->blockOpen)) {
    decoder->sink.stream = nullptr;
    decoder->sink.buffer = dest;
    result = decoder->Decode(n >= 1 ? p : nullptr, n, final, &used);
  }
  if (used >= 1) buffer_.Consume(used);

  bool truncated = final && (used < n || (decoder->blockOpen && !decoder->stopped));
  if (result != 1 || truncated) {
    // A packet that does not decode leaves nothing behind for the next
    // packet of this coded stream (which may belong to another session),
    // and the model it may have broken is rebuilt; the far end still has
    // its own, so the failure is reported for the tunnel to be closed.
    buffer_.Clear();
    ResetModel();
    status_ = kWriteFailure;
    ok = false;
  } else if (final) {
    if ((resetOnStop && decoder->stopped) ||
        static_cast<int32_t>(static_cast<uint16_t>(decoder->blockCount)) == resetThreshold) {
      ResetModel();
    }
    status_ = kWriteUnitComplete;
  }
  stopped = decoder->stopped;
  return ok;
}
