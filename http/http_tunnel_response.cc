#include "http/http_tunnel_response.h"

#include <strings.h>

#include <cstdlib>

#include <cstring>

#include "cache/cache_store_write_stream.h"
#include "cache/crc_write_stream.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"
#include "codec/phrase_decoder.h"
#include "core/buffer.h"
#include "core/tee_write_stream.h"
#include "http/buffering_write_stream.h"
#include "http/cache_negotiation.h"
#include "http/header_filter.h"
#include "http/http_tunnel_proxy.h"
#include "http/request_filter.h"
#include "http/response_filter.h"
#include "cache/cache_database.h"
#include "cache/cache_space_allocator.h"
#include "core/linked_list.h"
#include "core/pool_string.h"
#include "tunnel/traffic_stats.h"

namespace {

DecompressWriteStream* PushDecoder(WriteStream** top) {
  DecompressWriteStream* d = new DecompressWriteStream(*top, kBodyDecompressConfig);
  *top = d;
  return d;
}

// A decoder whose model has first learnt the cached copy (codec output).
DecompressWriteStream* MakePrimedDecoder(WriteStream* next, const Buffer* copy) {
  DecompressConfig primed = kBodyDecompressConfig;
  primed.prime = 1;
  primed.primeData = copy->GetData() + copy->GetReadOffset();
  primed.primeLen = copy->GetLength();
  primed.primeMode = 0;
  return new DecompressWriteStream(next, primed);
}

// The tee of the Keep chain. Two things it does beyond a plain tee:
// - the store side sees only the end of the body's last unit, so that its
//   buffering layer hands the whole new version to the recoder in one final
//   write;
// - deleted without the body's final write having passed it, it gives the
//   store side that final write itself, when the decoder has not failed and
//   the body has exactly the length the browser was told (the new version
//   is then whole; it is recoded and stored from the decoded bytes). That
//   happens when the browser leaves after it got the whole page but before
//   the server's end of the body (the primed decoder keeps the last few
//   coded bytes, and so the block's end, until the final write), and when a
//   stopped decoder (which passes the body's empty final write on to
//   nothing) reaches the end of the body. Without a told length nothing is
//   stored then.
class KeepTeeWriteStream : public TeeWriteStream {
 public:
  KeepTeeWriteStream(WriteStream* inner, CrcWriteStream* storeSide, int expectedLength)
      : TeeWriteStream(inner, storeSide),
        decoder_(nullptr),
        crc_(storeSide),
        expectedLength_(expectedLength),
        finalSeen_(false),
        decoderSound_(false) {}

  ~KeepTeeWriteStream() override {
    WriteStream* storeSide = GetSecondary();
    if (finalSeen_ || !decoderSound_ || storeSide == nullptr || expectedLength_ <= 0 ||
        crc_->GetByteCount() != static_cast<uint32_t>(expectedLength_)) {
      return;
    }
    int written = 0;
    storeSide->Write("", 0, true, &written);
  }

  // The primed decoder above the tee (not owned; it is deleted before the
  // tee, so it is only looked at while it writes).
  void Watch(const DecompressWriteStream* decoder) { decoder_ = decoder; }

  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    if (last) finalSeen_ = true;
    return TeeWriteStream::Write(data, len, last, written);
  }
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override {
    if (last) finalSeen_ = true;
    return TeeWriteStream::WriteRaw(data, len, last, written);
  }
  // The decoder ends each of its units here, after decoding. The store side
  // sees only the end of the last unit: the buffering layer there hands the
  // recoder what it holds at every end it sees, and the new version must
  // reach the recoder in one final write (a recoder that stopped
  // compressing in an earlier write would have the store refuse it).
  void EndPacket() override {
    WriteStream* storeSide = GetSecondary();
    if (finalSeen_ && storeSide != nullptr) storeSide->EndPacket();
    GetInner()->EndPacket();
    const PhraseDecoder* d = decoder_ != nullptr ? decoder_->decoder : nullptr;
    // A stopped decoder passes the rest through unchanged: still sound.
    decoderSound_ = d != nullptr && !decoder_->broken;
  }

 private:
  const DecompressWriteStream* decoder_;
  const CrcWriteStream* crc_;  // the store side's top: counts the decoded body
  int expectedLength_;
  bool finalSeen_;
  bool decoderSound_;
};

// Takes a captured value out of its entry: the caller frees it.
char* TakeValue(HttpHeaderConfig* config, int index, int* length) {
  if (length != nullptr) *length = 0;
  if (config == nullptr || index >= config->captureCount) return nullptr;
  HttpHeaderEntry* e = &config->captureTable[index];
  char* v = e->value;
  if (length != nullptr) *length = e->valueLength;
  e->value = nullptr;
  e->valueLength = 0;
  return v;
}

void Free(char* s) {
  if (s != nullptr) FreeString(s);
}

void Raw(WriteStream* out, const char* text, int len) {
  int written = 0;
  out->WriteRaw(text, len, false, &written);
}

// Capture-table indexes of the response configuration.
enum {
  kCaptureNegotiation = 0,
  kCaptureOriginalLength = 1,
  kCaptureContentType = 2,
  kCaptureLocation = 3,
  kCaptureCrc = 4,
  kCaptureUseCached = 5,
  kCaptureCacheControl = 6,
  kCaptureExpires = 7,
};

}  // namespace

NegotiatedChain PushNegotiatedBodyChain(WriteStream** top, int kind, const char* url,
                                        const Buffer* cachedCopy, CacheDatabase* database,
                                        int expectedLength) {
  NegotiatedChain chain = {0, false};
  const bool haveCopy = cachedCopy != nullptr && cachedCopy->GetLength() > 0;
  if (kind == CacheNegotiationHeader::Keep && !haveCopy) kind = CacheNegotiationHeader::UseDefault;
  const bool canStore = url != nullptr && database != nullptr;

  if (kind == CacheNegotiationHeader::UseDefault ||
      (kind == CacheNegotiationHeader::SaveAndProcess && !canStore)) {
    PushDecoder(top);
    chain.filters = 1;
  } else if (kind == CacheNegotiationHeader::Keep && !canStore) {
    *top = MakePrimedDecoder(*top, cachedCopy);
    chain.filters = 1;
  } else if (kind == CacheNegotiationHeader::Keep) {
    CacheStoreWriteStream* store = new CacheStoreWriteStream(database);
    store->SetUrl(url);
    CompressWriteStream* recode = new CompressWriteStream(store, &kBodyCodecConfig);
    BufferingWriteStream* whole = new BufferingWriteStream(recode, false);
    // The body is coded in one write at its end, but held only up to the
    // size of the cache file's record area: past that it goes on to the
    // coder (and the store, which judges its size itself) as it comes.
    const CacheSpaceAllocator* space = database->GetAllocator();
    if (space != nullptr && space->GetAreaEnd() > space->GetAreaStart()) {
      const uint32_t area = space->GetAreaEnd() - space->GetAreaStart();
      whole->SetHoldLimit(area > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(area));
    } else {
      whole->SetHoldLimit(1);
    }
    CrcWriteStream* crc = new CrcWriteStream(whole);
    KeepTeeWriteStream* tee = new KeepTeeWriteStream(*top, crc, expectedLength);
    DecompressWriteStream* decoder = MakePrimedDecoder(tee, cachedCopy);
    tee->Watch(decoder);
    *top = decoder;
    store->SetCrcStream(crc);
    store->SetCodecStream(recode, true);
    chain.filters = 2;
    chain.stores = true;
  } else if (kind == CacheNegotiationHeader::SaveAndProcess) {
    CrcWriteStream* crc = new CrcWriteStream(*top);
    DecompressWriteStream* decoder = new DecompressWriteStream(crc, kBodyDecompressConfig);
    CacheStoreWriteStream* store = new CacheStoreWriteStream(database);
    store->SetUrl(url);
    *top = new TeeWriteStream(decoder, store);
    store->SetCrcStream(crc);
    store->SetCodecStream(decoder, false);
    chain.filters = 3;
    chain.stores = true;
  }
  return chain;
}

bool IsImageContentType(const char* value, int length, int inputFraming) {
  if (value == nullptr || length <= 4 || inputFraming == kBodyNone) return false;
  if (length >= 6 && strncasecmp(value, "image/", 6) == 0) return true;
  return length >= 29 && strncasecmp(value, "application/x-shockwave-flash", 29) == 0;
}

const char* LocationQualitySuffix(const char* value, int length) {
  const char* q = length > 0 ? static_cast<const char*>(memchr(value, '?', length)) : nullptr;
  return (q != nullptr && q > value) ? "&QFImageQuality=Full" : "?QFImageQuality=Full";
}

// ---- The response side of HttpTunnelProxy

HttpResponseFilter* HttpTunnelProxy::PopResponseHeaderFilters() {
  int typeLen = 0;
  int locationLen = 0;
  char* originalText = TakeValue(responseConfig, kCaptureOriginalLength, nullptr);
  char* contentType = TakeValue(responseConfig, kCaptureContentType, &typeLen);
  char* location = TakeValue(responseConfig, kCaptureLocation, &locationLen);
  HttpResponseFilter* f = HttpProxy::PopResponseHeaderFilters();
  if (f != nullptr && f->GetErrorCode() == 0 && clientOutput != nullptr && clientOutput->IsOpen() &&
      !clientOutput->IsClosePending()) {
    if (IsImageContentType(contentType, typeLen, f->GetInputFraming())) responseKind = Image;
    if (originalText != nullptr) originalLength = atoi(originalText);
    if (location != nullptr) {
      Raw(clientOutput, "Location: ", 10);
      Raw(clientOutput, location, locationLen);
      const HttpRequestFilter* request = f->GetRequestFilter();
      if (request != nullptr && request->HadQualityParameter()) {
        Raw(clientOutput, LocationQualitySuffix(location, locationLen), 20);
      }
      Raw(clientOutput, "\r\n", 2);
    }
    Raw(clientOutput, "\r\n", 2);
    clientOutput->EndPacket();
  }
  Free(originalText);
  Free(contentType);
  Free(location);
  return f;
}

int HttpTunnelProxy::PushExtraResponseBodyFilters(HttpResponseFilter* filter) {
  PendingRequest* pending = pendingRequests->RemoveFirst();
  int negotiationLen = 0;
  char* command = TakeValue(responseConfig, kCaptureNegotiation, &negotiationLen);
  char* crcText = TakeValue(responseConfig, kCaptureCrc, nullptr);
  char* useCached = TakeValue(responseConfig, kCaptureUseCached, nullptr);
  char* cacheControl = TakeValue(responseConfig, kCaptureCacheControl, nullptr);
  char* expires = TakeValue(responseConfig, kCaptureExpires, nullptr);
  if (crcText != nullptr) (void)strtoul(crcText, nullptr, 10);  // read, not used further
  int count = 0;
  if (filter != nullptr && filter->GetErrorCode() == 0 && command != nullptr) {
    negotiation.Reset();
    if (negotiation.Parse(command, negotiationLen) == 0) {
      const HttpRequestFilter* request = filter->GetRequestFilter();
      const char* url = request != nullptr ? request->GetAbsoluteUrl() : nullptr;
      // The length the browser was told, which a body kept without its
      // final write must have.
      const int expected =
          filter->GetOutputFraming() == kBodyContentLength ? filter->GetContentLength() : -1;
      const NegotiatedChain chain =
          PushNegotiatedBodyChain(&clientOutput, negotiation.kind, url,
                                  pending != nullptr ? pending->cachedCopy : nullptr,
                                  GetCacheDatabase(), expected);
      if (chain.stores) responseKind = Cached;
      count = chain.filters;
    }
  }
  Free(command);
  Free(crcText);
  Free(useCached);
  Free(cacheControl);
  Free(expires);
  delete pending;
  return count + HttpProxy::PushExtraResponseBodyFilters(filter);
}

void HttpTunnelProxy::PopResponseBodyFilters() {
  responseKind = Idle;
  HttpProxy::PopResponseBodyFilters();
}

void HttpTunnelProxy::WriteToClient(int readStatus) {
  const int kind = responseKind;
  Buffer* in = serverToClientBuffer;
  const int before = in != nullptr ? in->GetLength() : 0;
  const int pendingBefore = clientOutput != nullptr ? clientOutput->GetPendingBytes() : 0;
  flushedToClient = 0;
  HttpProxy::WriteToClient(readStatus);
  const int consumed = in != nullptr ? before - in->GetLength() : 0;
  // What the window check flushed on the way left the queue again.
  const int pendingAfter =
      (clientOutput != nullptr ? clientOutput->GetPendingBytes() : 0) + flushedToClient;
  flushedToClient = 0;
  const int queued = pendingAfter > pendingBefore ? pendingAfter - pendingBefore : 0;
  TrafficStats* stats = GetTrafficStats();
  if (stats == nullptr) return;
  stats->AddClientBytesWritten(queued);
  if (kind == Cached) {
    stats->AddHttpTunnelBytes(consumed);
    stats->AddHttpClientBytes(queued);
  } else if (kind == Image) {
    imageBytes += consumed;
    stats->AddImageTunnelBytes(consumed);
    if (responseKind == Idle) {
      stats->AddImageOriginalBytes(originalLength != -1 ? originalLength : imageBytes);
      if (originalLength != -1) stats->AddClientBytesWritten(originalLength - imageBytes);
      originalLength = -1;
      imageBytes = 0;
    }
  }
}
