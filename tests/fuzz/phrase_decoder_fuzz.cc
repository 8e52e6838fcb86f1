// Random and mutated coded blocks into fresh and warmed phrase decoders of
// both variants, whole or in small non-final pieces. No input may crash or
// hang a decoder; a failure must come back as result 0.
//
// Input: byte 0 selects the variant (bit 0), a warmed model (bit 1) and the
// piece size (bits 2-4, 0 = whole units); then units, each a length byte
// followed by that many coded bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/phrase_decoder.h"
#include "codec/phrase_encoder.h"
#include "core/buffer.h"
#include "core/stream.h"

namespace {

// Counts the decoded bytes and keeps none of them.
class DiscardStream : public LayeredWriteStream {
 public:
  DiscardStream() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    return WriteRaw(data, len, last, written);
  }
  WriteStatus WriteRaw(const char*, int len, bool, int* written) override {
    total += len;
    if (written) *written = len;
    return kWriteAccepted;
  }
  long long total = 0;
};

const char* kWarmUp[] = {
    "GET http://example.com/index.html HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
    "GET http://example.com/style.css HTTP/1.1\r\nHost: example.com\r\nAccept: text/css\r\n\r\n",
    "abab abab abab xyxyxy xyxyxy aaaa aaaa",
};

// The coded warm-up blocks of one variant, made once.
const std::string& WarmUpBlocks(int variant, std::string* lengths) {
  static std::string blocks[2];
  static std::string lens[2];
  if (blocks[variant].empty()) {
    Buffer out(1024);
    PhraseEncoder enc;
    enc.Init(variant, nullptr, nullptr, &out, 128);
    for (const char* u : kWarmUp) {
      int before = out.GetLength();
      std::string s(u);
      int used = 0;
      enc.Encode(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()), true, &used);
      lens[variant] += static_cast<char>(out.GetLength() - before);
    }
    char* p;
    int n;
    out.GetReadPtr(&p, &n);
    blocks[variant].assign(p, static_cast<size_t>(n));
  }
  *lengths = lens[variant];
  return blocks[variant];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int variant = data[0] & 1;
  bool warm = (data[0] & 2) != 0;
  int piece = (data[0] >> 2) & 7;
  DiscardStream out;
  PhraseDecoder dec;
  dec.Init(variant, nullptr, &out, nullptr, 128, true);
  if (warm) {
    std::string lens;
    const std::string& blocks = WarmUpBlocks(variant, &lens);
    size_t at = 0;
    for (char l : lens) {
      int used = 0;
      dec.Decode(blocks.data() + at, static_cast<unsigned char>(l), true, &used);
      at += static_cast<unsigned char>(l);
    }
  }
  size_t at = 1;
  while (at < size) {
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    std::string pending;
    const char* unit = reinterpret_cast<const char*>(data + at);
    at += len;
    int used = 0;
    if (piece != 0) {
      for (size_t k = 0; k < len; k += static_cast<size_t>(piece)) {
        size_t n = len - k < static_cast<size_t>(piece) ? len - k : static_cast<size_t>(piece);
        pending.append(unit + k, n);
        if (!dec.Decode(pending.data(), static_cast<int>(pending.size()), false, &used)) return 0;
        if (used < 0 || static_cast<size_t>(used) > pending.size()) __builtin_trap();
        pending.erase(0, static_cast<size_t>(used));
      }
    } else {
      pending.assign(unit, len);
    }
    if (!dec.Decode(pending.data(), static_cast<int>(pending.size()), true, &used)) return 0;
    if (used < 0 || static_cast<size_t>(used) > pending.size()) __builtin_trap();
  }
  return 0;
}
