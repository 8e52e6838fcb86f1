/*
 * Gathers a response body piece by piece and hands it to the cache database once it is complete.
 * Write and WriteRaw both feed Collect, which enforces the size limit; StoreIfAllowed then checks
 * the codec flags and settles the CRC and original length. The URL must be set before that point,
 * because without one the store is skipped silently.
 */
#include "cache/cache_store_write_stream.h"

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/cache_node.h"
#include "cache/cache_space_allocator.h"
#include "cache/url_mapping.h"

CacheStoreWriteStream::CacheStoreWriteStream(CacheDatabase* db)
    : database(db),
      crcStream(nullptr),
      decoder(nullptr),
      encoder(nullptr),
      decoderStopped(nullptr),
      encoderStopped(nullptr),
      decoderBroken(nullptr),
      encoderBroken(nullptr),
      url(nullptr),
      body(1024),
      complete(false),
      closed(false),
      dropped(false),
      crcOverride(0) {}

uint32_t CacheStoreWriteStream::MaxBodySize() const {
  if (database == nullptr || database->IsDisabled()) return 0;
  const CacheSpaceAllocator* a = database->GetAllocator();
  if (a == nullptr) return 0;
  const uint64_t area = static_cast<uint64_t>(a->GetAreaEnd()) - a->GetAreaStart();
  // An object record is its header, a name of at least one digit and the
  // data, and must leave room for a free record behind it.
  const uint64_t overhead = kCacheRecordOverhead + 1 + kCacheFreeHeaderSize;
  // For an area of 1000 bytes the overhead is 42 + 1 + 46 = 89, which leaves 911 bytes for the
  // body.
  if (a->GetAreaEnd() <= a->GetAreaStart() || area <= overhead) return 0;
  const uint64_t limit = area - overhead;
  return limit > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(limit);
}

// The limit is worked out afresh for each piece, so a database that becomes disabled makes it 0
// and the body is dropped. The mark lasts until Reset, which keeps later pieces from forming a
// body without its start.
void CacheStoreWriteStream::Collect(const char* data, int len) {
  if (dropped || data == nullptr || len <= 0) return;
  const uint64_t need = static_cast<uint64_t>(body.GetLength()) + static_cast<uint64_t>(len);
  if (need > MaxBodySize() || !body.Append(data, len)) {
    // Too large to ever be placed (or no memory): nothing is stored for it.
    dropped = true;
    body.Clear();
  }
}

WriteStatus CacheStoreWriteStream::Write(const char* data, int len, bool last, int* written) {
  Collect(data, len);
  if (written != nullptr) *written = len > 0 ? len : 0;
  if (last) {
    complete = true;
    StoreIfAllowed();
  }
  return kWriteAccepted;
}

// Between the last write and EndPacket, OnRetract can still trim the body before it is stored.
WriteStatus CacheStoreWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  Collect(data, len);
  if (len > 0) packetByteCount += len;
  if (written != nullptr) *written = len > 0 ? len : 0;
  if (last) {
    complete = true;
    return kWriteUnitComplete;
  }
  return kWriteAccepted;
}

WriteStatus CacheStoreWriteStream::WritePlain(const char*, int, bool, int* written) {
  if (written != nullptr) *written = 0;
  return kWriteFailure;
}

WriteStatus CacheStoreWriteStream::WritePlainAt(const char*, int, int, bool, int* written) {
  if (written != nullptr) *written = 0;
  return kWriteFailure;
}

void CacheStoreWriteStream::EndPacket() {
  if (complete) StoreIfAllowed();
}

void CacheStoreWriteStream::OnRetract(int n) { body.Unappend(n); }

// The CRC and codec streams stay set, so the caller must replace or clear them before they are
// destroyed.
void CacheStoreWriteStream::Reset() {
  body.Clear();
  url = nullptr;  // borrowed: never freed here
  complete = false;
  closed = false;
  dropped = false;
  crcOverride = 0;
}

void CacheStoreWriteStream::StoreIfAllowed() {
  if (database == nullptr || url == nullptr || dropped) return;
  if (crcStream != nullptr || decoderStopped != nullptr || encoderStopped != nullptr) {
    if (decoderStopped != nullptr) {
      // The flags are read through pointers into the codec stream, which must still exist here.
      // With a decoder set, the encoder is not consulted.
      if (*decoderStopped != 0 || (decoderBroken != nullptr && *decoderBroken != 0)) return;
    } else if (encoderStopped != nullptr) {
      if (*encoderStopped != 0 || (encoderBroken != nullptr && *encoderBroken != 0)) return;
    } else {
      return;  // a CRC stream alone cannot vouch for the coded data
    }
  }
  char* data = nullptr;
  int dataLen = 0;
  body.GetReadPtr(&data, &dataLen);
  uint32_t original;
  uint32_t crc;
  if (crcStream != nullptr) {
    // This may differ from the collected length: 1000 decoded bytes held as 300 coded ones are
    // stored with original 1000 and dataLen 300.
    original = crcStream->GetByteCount();
    crc = crcStream->GetCrc();
  } else {
    original = static_cast<uint32_t>(body.GetLength());
    crc = crcOverride;
  }
  const int urlLen = static_cast<int>(CacheStringLength(url));
  char* path = UrlToHashedPath(url, urlLen);
  if (path == nullptr) return;
  database->Store(path, static_cast<int>(CacheStringLength(path)), data != nullptr ? data : "",
                  static_cast<uint32_t>(dataLen > 0 ? dataLen : 0), original, crc);
  CacheFreeString(path);
}
