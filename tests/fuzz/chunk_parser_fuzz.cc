// Chunk-size and trailer parsers on arbitrary bytes, and the chunked decoder
// fed the whole input and (for short inputs) one byte at a time: both must
// pass the same data on and stop with the same status at the same place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/stream.h"
#include "http/chunk_parser.h"
#include "http/framing_filters.h"
#include "tests/peer/test_sink.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

class Sink : public TestSink {
 public:
  WriteStatus Write(const char* d, int n, bool, int* w) override {
    out.append(d, n);
    *w = n;
    return kWriteAccepted;
  }
  WriteStatus WritePlainAt(const char*, int n, int, bool, int* w) override {
    *w = n;
    return kWriteAccepted;
  }
  int GetPosition() override { return static_cast<int>(out.size()); }
  void OnRetract(int n) override { out.resize(out.size() - n); }
  std::string out;
};

struct Fed {
  std::string out;
  int status;
  size_t taken;
};

Fed Feed(const char* data, size_t size, size_t step) {
  Sink* sink = new Sink;
  ChunkedDecodeWriteStream dec(sink, nullptr);
  size_t off = 0;
  int status = kWriteAccepted;
  for (size_t k = step ? 0 : size;; k += step) {
    if (k > size) k = size;
    for (;;) {
      int w = 0;
      status = dec.Write(data + off, static_cast<int>(k - off), false, &w);
      Check(w >= 0 && off + w <= k);
      off += w;
      if (status != kWriteAccepted || w == 0 || off == k) break;
    }
    if (status != kWriteAccepted || k == size) break;
  }
  return Fed{sink->out, status, off};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 100000) return 0;
  char* data = static_cast<char*>(malloc(size ? size : 1));
  memcpy(data, bytes, size);
  int len = static_cast<int>(size);
  ChunkSizeParser sizes;
  if (sizes.Parse(data, len) == ParseComplete) {
    Check(sizes.GetChunkSize() >= 0 && sizes.GetLineLength() > 0 && sizes.GetLineLength() <= len);
  }
  ChunkTrailerParser trailer;
  if (trailer.Parse(data, len) == ParseComplete) Check(trailer.GetLength() > 0 && trailer.GetLength() <= len);

  Fed whole = Feed(data, size, 0);
  if (size <= 1024) {
    Fed bytewise = Feed(data, size, 1);
    // Bytes past a fault may not have arrived yet in the byte-wise run, so
    // compare up to the point where the whole run stopped.
    Check(bytewise.out == whole.out);
    Check(bytewise.status == whole.status);
    Check(bytewise.taken == whole.taken);
  }
  free(data);
  return 0;
}
