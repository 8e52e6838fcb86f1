/*
 * Drives libbz2 as a push filter: each Write points the library at the caller's bytes, lets it
 * fill a stack buffer, and sends that buffer down before the next round. initOk decides whether
 * the destructor ends the stream; Write does not test it and relies on the library's own refusal
 * after a failed initialisation.
 */
#include "codec/bzip2_compress_write_stream.h"

#include <cstring>

#include "codec/bzip2_alloc.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "bz2ws";
constexpr int kOutSize = 32768;

}  // namespace

Bzip2CompressWriteStream::Bzip2CompressWriteStream(WriteStream* next, const int* blockSize100k)
    : LayeredWriteStream(next), initOk(0) {
  // Zeroing leaves the library's state pointer null, which makes calls after a failed
  // initialisation return an error. The allocators must be set before CompressInit, as libbz2 puts
  // in its own where they are null.
  memset(&stream, 0, sizeof stream);
  stream.bzalloc = Bzip2Alloc;
  stream.bzfree = Bzip2Free;
  stream.opaque = nullptr;
  // Without a pointer the size is 0, outside the 1 to 9 that libbz2 accepts, so initialisation
  // ends in BZ_PARAM_ERROR.
  int block = blockSize100k != nullptr ? *blockSize100k : 0;
  int r = BZ2_bzCompressInit(&stream, block, 0, 0);
  switch (r) {
    case BZ_OK:
      initOk = 1;
      break;
    case BZ_CONFIG_ERROR:
      Log(GetLogger(), kLogError, kTag, 60, "libbz2 CompressInit returned BZ_CONFIG_ERROR");
      break;
    case BZ_PARAM_ERROR:
      Log(GetLogger(), kLogError, kTag, 63,
          "libbz2 CompressInit returned BZ_PARAM_ERROR - (strm=%p, blockSize100k=%d "
          "verbosity=%d, workFactor=%d)",
          static_cast<void*>(&stream), block, 0, 0);
      break;
    case BZ_MEM_ERROR:
      Log(GetLogger(), kLogError, kTag, 68, "libbz2 CompressInit returned BZ_MEM_ERROR");
      break;
    default:
      Log(GetLogger(), kLogError, kTag, 74, "libbz2 CompressInit returned unrecognized error %d",
          r);
      break;
  }
}

Bzip2CompressWriteStream::~Bzip2CompressWriteStream() {
  if (!initOk) return;
  int r = BZ2_bzCompressEnd(&stream);
  if (r == BZ_PARAM_ERROR) {
    Log(GetLogger(), kLogError, kTag, 93, "libbz2 CompressEnd returned BZ_PARAM_ERROR - (strm=%p)",
        static_cast<void*>(&stream));
  } else if (r != BZ_OK) {
    Log(GetLogger(), kLogError, kTag, 99, "libbz2 CompressEnd returned unrecognized error %d", r);
  }
}

WriteStatus Bzip2CompressWriteStream::Write(const char* data, int len, bool last, int* written) {
  WriteStatus status = kWriteAccepted;
  *written = 0;
  char out[kOutSize];
  WriteStream* next = GetInner();
  stream.next_in = const_cast<char*>(data);
  stream.avail_in = (data != nullptr && len > 0) ? static_cast<unsigned>(len) : 0;
  stream.next_out = out;
  stream.avail_out = kOutSize;

  if (!last) {
    while (stream.avail_in > 0) {
      // *written counts input consumed, not compressed bytes: the drop in avail_in over this
      // round.
      unsigned before = stream.avail_in;
      int r = BZ2_bzCompress(&stream, BZ_RUN);
      if (r != BZ_RUN_OK) {
        Log(GetLogger(), kLogInfo, kTag, 221, "libbz2 Compress (BZ_RUN) returned error %d", r);
        status = kWriteFailure;
        break;
      }
      int produced = kOutSize - static_cast<int>(stream.avail_out);
      if (produced > 0 && next != nullptr) {
        int w = 0;
        status = next->Write(out, produced, false, &w);
      }
      *written += static_cast<int>(before - stream.avail_in);
      stream.next_out = out;
      stream.avail_out = kOutSize;
    }
  } else {
    // BZ_FINISH is repeated with the input fields untouched, as the library requires, until
    // BZ_STREAM_END. If the rounds fill the buffer, 70000 compressed bytes go down as 32768, 32768
    // and 4464.
    for (;;) {
      int r = BZ2_bzCompress(&stream, BZ_FINISH);
      if (r != BZ_FINISH_OK && r != BZ_STREAM_END) {
        Log(GetLogger(), kLogInfo, kTag, 175, "libbz2 Compress (BZ_FINISH) returned error %d", r);
        status = kWriteFailure;
        break;
      }
      // Only the bytes produced go down: a BZ_FINISH_OK round need not fill
      // the whole buffer.
      int produced = kOutSize - static_cast<int>(stream.avail_out);
      if (produced > 0 && next != nullptr) {
        int w = 0;
        status = next->Write(out, produced, true, &w);
      }
      stream.next_out = out;
      stream.avail_out = kOutSize;
      // The input counts as written only once the stream has ended; a failure on the way leaves
      // *written at 0.
      if (r == BZ_STREAM_END) {
        *written = (data != nullptr && len > 0) ? len : 0;
        break;
      }
    }
  }
  // The bz_stream outlives this call but the stack buffer does not, so no pointer to it or to the
  // caller's data is kept.
  stream.next_in = nullptr;
  stream.avail_in = 0;
  stream.next_out = nullptr;
  stream.avail_out = 0;
  if (last && status == kWriteAccepted) status = kWriteUnitComplete;
  return status;
}

void Bzip2CompressWriteStream::BeginPacket() {}

void Bzip2CompressWriteStream::EndPacket() {}

WriteStatus Bzip2CompressWriteStream::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kWriteFailure;
}
