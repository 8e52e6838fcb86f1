#include "http/http_tunnel_response.h"

#include <strings.h>

#include <cstring>

#include "cache/cache_store_write_stream.h"
#include "cache/crc_write_stream.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/buffer.h"
#include "core/tee_write_stream.h"
#include "http/buffering_write_stream.h"
#include "http/cache_negotiation.h"
#include "http/header_filter.h"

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

}  // namespace

NegotiatedChain PushNegotiatedBodyChain(WriteStream** top, int kind, const char* url,
                                        const Buffer* cachedCopy, CacheDatabase* database) {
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
    CrcWriteStream* crc = new CrcWriteStream(whole);
    TeeWriteStream* tee = new TeeWriteStream(*top, crc);
    *top = MakePrimedDecoder(tee, cachedCopy);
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
