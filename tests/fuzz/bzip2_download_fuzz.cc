// Arbitrary bytes as a bzip2 body, written in pieces to the decompressing
// filter; the first byte chooses the piece size. The filter must report
// corrupt, truncated or trailing data without crashing or leaking.
#include <cstddef>
#include <cstdint>

#include "codec/bzip2_decompress_write_stream.h"
#include "core/pool.h"

namespace {

class NullStream : public LayeredWriteStream {
 public:
  NullStream() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char*, int len, bool, int* written) override {
    *written = len;
    return kWriteAccepted;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CreateGlobalPool();
  int piece = 1 + data[0] * 64;
  const char* p = reinterpret_cast<const char*>(data + 1);
  int left = static_cast<int>(size - 1);
  Bzip2DecompressWriteStream bz(new NullStream());
  while (true) {
    int n = left < piece ? left : piece;
    bool last = n == left;
    int written = 0;
    WriteStatus s = bz.Write(p, n, last, &written);
    if (s == kWriteFailure || s == kWriteMalformed || last) break;
    p += written;
    left -= written;
  }
  return 0;
}
