// De-chunking read stream over arbitrary bytes, read in pieces whose sizes
// come from the input: no crash, no read out of bounds, a bounded number of
// calls, and never more bytes handed on than a rebuilt header adds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buffer.h"
#include "core/stream.h"
#include "http/dechunk_read_stream.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

class Pieces : public ReadStream {
 public:
  Pieces(const char* data, size_t size, uint8_t seed) : data_(data), size_(size), seed_(seed) {}
  bool Read(Buffer* dest, int max, int* count) override {
    *count = 0;
    if (pos_ >= size_) return (seed_ & 1) != 0;  // the source stays open or ends
    size_t n = 1 + (seed_ = static_cast<uint8_t>(seed_ * 33 + 7)) % 97;
    if (n > size_ - pos_) n = size_ - pos_;
    if (max >= 0 && n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
    if (n > 0) dest->Append(data_ + pos_, static_cast<int>(n));
    pos_ += n;
    *count = static_cast<int>(n);
    return true;
  }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > 100000) return 0;
  char* data = static_cast<char*>(malloc(size));
  memcpy(data, bytes, size);
  {
    ChunkedDecodeReadStream reader(new Pieces(data + 1, size - 1, bytes[0]));
    Buffer out(256);
    size_t handedOn = 0;
    for (size_t calls = 0; calls < 4 * size + 64; ++calls) {
      int count = 0;
      bool ok = reader.Read(&out, 1 + (calls * 131) % 4096, &count);
      Check(count >= 0);
      handedOn += out.GetLength();
      out.Clear();
      (void)ok;
    }
    // A rebuilt header can add a few bytes per message ("Memory
    // initialization failed", "Connection: close"), never more than that.
    Check(handedOn <= 2 * size + 64);
  }
  free(data);
  return 0;
}
