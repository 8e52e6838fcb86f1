// Shared helpers of the phrase codec tests: encode or decode a whole input
// (optionally in pieces) into a string, and record the sink writes with
// their final flags.
#ifndef QF_TESTS_CODEC_PHRASE_CODEC_FIXTURE_H
#define QF_TESTS_CODEC_PHRASE_CODEC_FIXTURE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/phrase_decoder.h"
#include "codec/phrase_encoder.h"
#include "core/buffer.h"
#include "core/stream.h"

// Records every raw write that reaches it.
class RecordingStream : public LayeredWriteStream {
 public:
  RecordingStream() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    return WriteRaw(data, len, last, written);
  }
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override {
    writes.emplace_back(std::string(data ? data : "", data ? len : 0), last);
    bytes.append(data ? data : "", data ? len : 0);
    if (written) *written = len;
    return kWriteAccepted;
  }
  std::vector<std::pair<std::string, bool>> writes;
  std::string bytes;
};

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Feeds input to enc in pieces ending at the given cut points, each call
// presenting the unconsumed rest of the previous one first; the last piece
// is final. Returns false when a call fails.
inline bool EncodePieces(PhraseEncoder* enc, const std::string& input, const std::vector<size_t>& cuts,
                         bool final = true) {
  std::string pending;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t k = 0; k < ends.size(); ++k) {
    size_t end = ends[k] < at ? at : ends[k];
    pending += input.substr(at, end - at);
    at = end;
    bool last = final && k + 1 == ends.size();
    if (pending.empty() && !last) continue;
    int used = 0;
    if (!enc->Encode(reinterpret_cast<const uint8_t*>(pending.data()), static_cast<int>(pending.size()), last,
                     &used))
      return false;
    pending.erase(0, static_cast<size_t>(used));
  }
  return pending.empty() || !final;
}

// The same for a decoder.
inline int DecodePieces(PhraseDecoder* dec, const std::string& input, const std::vector<size_t>& cuts,
                        bool final = true) {
  std::string pending;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t k = 0; k < ends.size(); ++k) {
    size_t end = ends[k] < at ? at : ends[k];
    pending += input.substr(at, end - at);
    at = end;
    bool last = final && k + 1 == ends.size();
    int used = 0;
    int r = dec->Decode(pending.data(), static_cast<int>(pending.size()), last, &used);
    if (r != 1) return r;
    pending.erase(0, static_cast<size_t>(used));
  }
  return 1;
}

// One encoder and one decoder of a variant, each writing to its own
// recording stream.
struct CodecPair {
  explicit CodecPair(int variant, int growth = 128) {
    enc.Init(variant, nullptr, &encOut, nullptr, growth);
    dec.Init(variant, nullptr, &decOut, nullptr, growth, true);
  }
  // Encodes one unit in one final call and decodes its block in one final
  // call; returns the decoded bytes of this unit.
  std::string RoundTrip(const std::string& unit) {
    size_t e0 = encOut.bytes.size();
    size_t d0 = decOut.bytes.size();
    EncodePieces(&enc, unit, {});
    std::string block = encOut.bytes.substr(e0);
    lastBlock = block;
    int used = 0;
    lastResult = dec.Decode(block.data(), static_cast<int>(block.size()), true, &used);
    return decOut.bytes.substr(d0);
  }
  RecordingStream encOut;
  RecordingStream decOut;
  PhraseEncoder enc;
  PhraseDecoder dec;
  std::string lastBlock;
  int lastResult = 1;
};

#endif  // QF_TESTS_CODEC_PHRASE_CODEC_FIXTURE_H
