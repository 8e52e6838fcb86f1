// Arbitrary bytes as a bzip2 body, written in pieces to the decompressing
// filter as a caller must: the bytes not taken are offered again, and the
// last write is repeated while it returns 1. The first byte chooses the piece
// size. The filter must report corrupt, truncated or trailing data without
// crashing or leaking, never take more than it is offered, hand at most one
// output buffer down per call, and make progress on every call that returns
// 1 (input taken, output handed down, or output still pending).
#include <cstddef>
#include <cstdint>

#include "codec/bzip2_decompress_write_stream.h"
#include "core/pool.h"

namespace {

class NullStream : public LayeredWriteStream {
 public:
  NullStream() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char*, int len, bool, int* written) override {
    if (len > 0) bytes += static_cast<size_t>(len);
    *written = len > 0 ? len : 0;
    return kWriteAccepted;
  }
  size_t bytes = 0;
};

// Output after which a bomb has shown enough.
const size_t kOutputCap = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CreateGlobalPool();
  int piece = 1 + data[0] * 64;
  const char* p = reinterpret_cast<const char*>(data + 1);
  int left = static_cast<int>(size - 1);
  NullStream* sink = new NullStream();
  Bzip2DecompressWriteStream bz(sink);
  while (sink->bytes < kOutputCap) {
    int n = left < piece ? left : piece;
    bool last = n == left;
    int written = 0;
    const size_t before = sink->bytes;
    WriteStatus s = bz.Write(p, n, last, &written);
    if (written < 0 || written > n) __builtin_trap();
    if (sink->bytes - before > static_cast<size_t>(kBzip2OutSize)) __builtin_trap();
    if (s != kWriteAccepted) break;
    if (written == 0 && sink->bytes == before && !bz.HasPendingOutput()) __builtin_trap();
    p += written;
    left -= written;
  }
  return 0;
}
