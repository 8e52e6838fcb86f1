#include "codec/bzip2_decompress_write_stream.h"

#include <cstring>

#include "codec/bzip2_alloc.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "buz2ws";
constexpr int kOutSize = 32768;

}  // namespace

Bzip2DecompressWriteStream::Bzip2DecompressWriteStream(WriteStream* next)
    : LayeredWriteStream(next), initOk(0), finished(0) {
  memset(&stream, 0, sizeof stream);
  stream.bzalloc = Bzip2Alloc;
  stream.bzfree = Bzip2Free;
  stream.opaque = nullptr;
  int r = BZ2_bzDecompressInit(&stream, 0, 0);
  switch (r) {
    case BZ_OK:
      initOk = 1;
      break;
    case BZ_CONFIG_ERROR:
      Log(GetLogger(), kLogError, kTag, 57, "libbz2 DecompressInit returned BZ_CONFIG_ERROR");
      break;
    case BZ_PARAM_ERROR:
      Log(GetLogger(), kLogError, kTag, 60,
          "libbz2 DecompressInit returned BZ_PARAM_ERROR - (strm=%p, verbosity=%d, small=%d)",
          static_cast<void*>(&stream), 0, 0);
      break;
    case BZ_MEM_ERROR:
      Log(GetLogger(), kLogError, kTag, 65, "libbz2 DecompressInit returned BZ_MEM_ERROR");
      break;
    default:
      Log(GetLogger(), kLogError, kTag, 71,
          "libbz2 DecompressInit returned unrecognized error %d", r);
      break;
  }
}

Bzip2DecompressWriteStream::~Bzip2DecompressWriteStream() {
  if (!initOk) return;
  int r = BZ2_bzDecompressEnd(&stream);
  if (r == BZ_PARAM_ERROR) {
    Log(GetLogger(), kLogError, kTag, 90,
        "libbz2 DecompressEnd returned BZ_PARAM_ERROR - (strm=%p)", static_cast<void*>(&stream));
  } else if (r != BZ_OK) {
    Log(GetLogger(), kLogError, kTag, 96, "libbz2 DecompressEnd returned unrecognized error %d",
        r);
  }
}

WriteStatus Bzip2DecompressWriteStream::Write(const char* data, int len, bool last,
                                              int* written) {
  WriteStatus status = kWriteAccepted;
  *written = 0;
  char out[kOutSize];
  WriteStream* next = GetInner();
  stream.next_in = const_cast<char*>(data);
  stream.avail_in = (data != nullptr && len > 0) ? static_cast<unsigned>(len) : 0;
  int r = BZ_OK;
  // A round that fills the whole output buffer may leave more output inside
  // the library; such rounds are repeated until it is drained, so that no
  // decompressed byte waits for a later write.
  bool drain = false;
  while (stream.avail_in > 0 || drain) {
    stream.next_out = out;
    stream.avail_out = kOutSize;
    r = BZ2_bzDecompress(&stream);
    if (r != BZ_OK && r != BZ_STREAM_END) break;
    int produced = kOutSize - static_cast<int>(stream.avail_out);
    if (next != nullptr) {
      int w = 0;
      status = next->Write(out, produced, last, &w);
    }
    if (r == BZ_STREAM_END) {
      finished = 1;
      drain = false;
    } else {
      drain = produced == kOutSize;
    }
  }
  stream.next_in = nullptr;
  stream.avail_in = 0;
  stream.next_out = nullptr;
  stream.avail_out = 0;
  if (r != BZ_OK && r != BZ_STREAM_END) {
    Log(GetLogger(), kLogInfo, kTag, 154, "libbz2 Decompress returned error %d", r);
    return kWriteFailure;
  }
  *written = (data != nullptr && len > 0) ? len : 0;
  if (last && !finished) {
    // The caller's data ended inside the bzip2 stream: a truncated body.
    Log(GetLogger(), kLogInfo, kTag, 160, "libbz2 Decompress input ended before the stream end");
    return kWriteMalformed;
  }
  if (last && status == kWriteAccepted) status = kWriteUnitComplete;
  return status;
}

void Bzip2DecompressWriteStream::BeginPacket() {}

void Bzip2DecompressWriteStream::EndPacket() {}

WriteStatus Bzip2DecompressWriteStream::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kWriteFailure;
}
