// Bodies whose phrases grow long (runs and repeated text) keep round-tripping
// through the body codec when they arrive in socket-sized pieces: merged
// phrases and block records are lengthened thousands of times in place.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/pool.h"
#include "core/stream.h"
#include "tests/codec/filter_test_streams.h"

namespace {

// Writes data in pieces, presenting what a write leaves again in front of
// the next piece; the last piece is final.
std::string Through(LayeredWriteStream* filter, CollectingStream* out, const std::string& data, size_t piece) {
  std::string carry;
  size_t pos = 0;
  for (;;) {
    size_t n = std::min(piece, data.size() - pos);
    carry.append(data, pos, n);
    pos += n;
    bool last = pos == data.size();
    int written = 0;
    WriteStatus s = filter->Write(carry.data(), static_cast<int>(carry.size()), last, &written);
    EXPECT_NE(kWriteFailure, s);
    if (s == kWriteFailure) break;
    carry.erase(0, static_cast<size_t>(written));
    if (last) break;
  }
  EXPECT_TRUE(carry.empty());
  return out->bytes;
}

TEST(LongPhrases, RunsAndRepeatsRoundTripInPieces) {
  CreateGlobalPool();
  std::mt19937 rng(3);
  std::string text;
  while (text.size() < 3000) text += "Subject: lengthy phrases " + std::to_string(rng() % 1000) + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    size_t piece;
  } cases[] = {
      {"zeros", std::string(3 << 20, '\0'), 16384},
      {"repeated text", [&] { std::string b; while (b.size() < (2 << 20)) b += text; return b; }(), 16384},
      {"repeated text, small pieces", [&] { std::string b; while (b.size() < (256 << 10)) b += text; return b; }(), 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingStream* coded = new CollectingStream();
    CompressWriteStream enc(coded, &kBodyCodecConfig);
    std::string wire = Through(&enc, coded, c.body, c.piece);
    EXPECT_LT(wire.size(), c.body.size() / 20);
    CollectingStream* plain = new CollectingStream();
    DecompressWriteStream dec(plain, kBodyDecompressConfig);
    EXPECT_TRUE(Through(&dec, plain, wire, 16384) == c.body);
  }
}

}  // namespace
