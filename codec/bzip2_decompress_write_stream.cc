/*
 * Runs at most one decoding round per Write, into the member buffer out, and hands the result to
 * the next stream. What next does not take stays held and goes first on the following Write, so
 * the caller must come back with the bytes that *written leaves over. Whether the body ended
 * properly is judged only once nothing is pending and all input is taken.
 */
#include "codec/bzip2_decompress_write_stream.h"

#include <cstring>

#include "codec/bzip2_alloc.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "buz2ws";

}  // namespace

Bzip2DecompressWriteStream::Bzip2DecompressWriteStream(WriteStream* next)
    : LayeredWriteStream(next), initOk(0), finished(0), more(0), heldStart(0), heldLength(0) {
  // The state pointer must start null: after a failed initialisation the library then answers
  // BZ_PARAM_ERROR, which Write turns into a failure.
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
  *written = 0;
  if (data == nullptr || len < 0) len = 0;
  WriteStatus status = kWriteAccepted;
  if (heldLength > 0) {
    // The output the next stream left last time goes first; no input is
    // taken until it has all gone down.
    status = HandDown(last);
    if (status >= kWriteMalformed) return status;
  } else {
    // With more set, an empty write still runs a round, because the library may hold decoded bytes
    // that did not fit last time.
    if (len == 0 && !more) {
      // Nothing new and nothing pending: nothing goes down.
      if (!last) return kWriteAccepted;
      if (finished) return kWriteUnitComplete;
      Log(GetLogger(), kLogInfo, kTag, 160, "libbz2 Decompress input ended before the stream end");
      return kWriteMalformed;
    }
    // One round of the library: at most one output buffer.
    stream.next_in = len > 0 ? const_cast<char*>(data) : nullptr;
    stream.avail_in = static_cast<unsigned>(len);
    stream.next_out = out;
    stream.avail_out = kBzip2OutSize;
    int r = BZ2_bzDecompress(&stream);
    const int taken = len - static_cast<int>(stream.avail_in);
    heldStart = 0;
    heldLength = kBzip2OutSize - static_cast<int>(stream.avail_out);
    stream.next_in = nullptr;
    stream.avail_in = 0;
    stream.next_out = nullptr;
    stream.avail_out = 0;
    if (r != BZ_OK && r != BZ_STREAM_END) {
      // Output of a failed round is dropped, not handed down. Data that arrives in a later call
      // after the stream end also comes here, as the library refuses it.
      heldLength = 0;
      more = 0;
      Log(GetLogger(), kLogInfo, kTag, 154, "libbz2 Decompress returned error %d", r);
      return kWriteFailure;
    }
    if (r == BZ_STREAM_END) {
      finished = 1;
      more = 0;
    } else {
      // BZ_OK with room left in out means the library ran out of input; a full buffer may mean
      // that more output waits, so another round is needed.
      more = heldLength == kBzip2OutSize ? 1 : 0;
    }
    *written = taken;
    status = HandDown(last);
    // If the stream ends after 90 of 100 bytes, the decoded output has already been offered to
    // next when the call fails and reports 0 written. This extra library call serves only to get
    // the error code for the log.
    if (finished && taken < len) {
      // Bytes after the end of the stream: the library refuses them.
      char spare[1];
      stream.next_in = const_cast<char*>(data) + taken;
      stream.avail_in = static_cast<unsigned>(len - taken);
      stream.next_out = spare;
      stream.avail_out = sizeof spare;
      r = BZ2_bzDecompress(&stream);
      stream.next_in = nullptr;
      stream.avail_in = 0;
      stream.next_out = nullptr;
      stream.avail_out = 0;
      *written = 0;
      Log(GetLogger(), kLogInfo, kTag, 154, "libbz2 Decompress returned error %d", r);
      return kWriteFailure;
    }
    if (status >= kWriteMalformed) return status;
  }
  // A final write also gets kWriteAccepted while output or input is left. When held bytes went
  // first, *written is 0, so 1000 new bytes must be offered again in full.
  if (HasPendingOutput() || *written < len) return kWriteAccepted;
  if (!last) return status;
  if (!finished) {
    // The caller's data ended inside the bzip2 stream: a truncated body.
    Log(GetLogger(), kLogInfo, kTag, 160, "libbz2 Decompress input ended before the stream end");
    return kWriteMalformed;
  }
  return kWriteUnitComplete;
}

// Offers the held bytes once and keeps the rest: of 1000 held from offset 0, next taking 400
// leaves heldStart 400 and heldLength 600. It also runs after a round without output, so next can
// receive an empty write.
WriteStatus Bzip2DecompressWriteStream::HandDown(bool last) {
  WriteStream* next = GetInner();
  WriteStatus status = kWriteAccepted;
  int took = heldLength;  // without a next stream the bytes go nowhere
  if (next != nullptr) {
    took = 0;
    status = next->Write(out + heldStart, heldLength, last, &took);
    // The clamps keep heldStart and heldLength inside out whatever count next reports.
    if (took < 0) took = 0;
    if (took > heldLength) took = heldLength;
  }
  heldStart += took;
  heldLength -= took;
  if (heldLength == 0) heldStart = 0;
  return status;
}

void Bzip2DecompressWriteStream::BeginPacket() {}

void Bzip2DecompressWriteStream::EndPacket() {}

WriteStatus Bzip2DecompressWriteStream::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kWriteFailure;
}
