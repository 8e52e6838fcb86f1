/*
 * Fixed inputs are run through PhraseEncoder and the tests check the bytes it writes, how much
 * input it takes and the counters it keeps. Encode returns success separately from the number of
 * bytes used, so a call can succeed and still leave input for the caller to present again. Where
 * the far end matters, CodecPair couples the encoder with a decoder, and the two models must go
 * through the same units and rebuilds to stay in step.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/codec/phrase_codec_fixture.h"

namespace {

// The expected text is compared with what Hex returns, so letter case and the single spaces
// between bytes count.
struct Vector {
  int variant;
  std::string input;
  std::string expected;  // hex
};

// Whole blocks from a fresh model, each written in one final call.
TEST(PhraseEncoderVectors, FreshModelBlocks) {
  const Vector cases[] = {
      {0, "A", "F7 09"},
      {1, "AB", "7D F7 04"},
      {1, "A", "7D 0A"},
  };
  for (const Vector& v : cases) {
    SCOPED_TRACE(v.input + " variant " + std::to_string(v.variant));
    RecordingStream out;
    PhraseEncoder enc;
    ASSERT_TRUE(enc.Init(v.variant, nullptr, &out, nullptr, 128));
    int used = -1;
    ASSERT_EQ(1, enc.Encode(reinterpret_cast<const uint8_t*>(v.input.data()),
                            static_cast<int>(v.input.size()), true, &used));
    EXPECT_EQ(static_cast<int>(v.input.size()), used);
    EXPECT_EQ(v.expected, Hex(out.bytes));
    // Exactly one write carries the final flag: the one with the last byte.
    ASSERT_FALSE(out.writes.empty());
    EXPECT_TRUE(out.writes.back().second);
    EXPECT_FALSE(out.writes.back().first.empty());
    for (size_t i = 0; i + 1 < out.writes.size(); ++i) EXPECT_FALSE(out.writes[i].second);
    EXPECT_EQ(1, enc.blockCount);
    // Two bytes give one phrase here because variant 1 carries the first byte of a block as a
    // literal outside any phrase.
    if (v.input == "AB") {
      EXPECT_EQ(1, enc.phraseCount);
    }
  }
}

}  // namespace

namespace {

// The same seed gives the same bytes on every run. Bits 23 to 30 of the state are used because the
// low bits of this kind of generator repeat after short periods.
std::string RandomBytes(size_t n, unsigned seed) {
  std::string s;
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>(x >> 23);
  }
  return s;
}

TEST(PhraseEncoderCalls, EmptyInputDoesNothing) {
  for (bool final : {false, true}) {
    RecordingStream out;
    PhraseEncoder enc;
    enc.Init(0, nullptr, &out, nullptr, 128);
    int used = -1;
    EXPECT_EQ(1, enc.Encode(nullptr, 0, final, &used));
    EXPECT_EQ(0, used);
    // A valid pointer with length zero must behave like the null pointer above, on an encoder that
    // has already had one empty call.
    const uint8_t b = 'x';
    EXPECT_EQ(1, enc.Encode(&b, 0, final, &used));
    EXPECT_EQ(0, used);
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(0, enc.blockCount);
  }
}

TEST(PhraseEncoderCalls, NonFinalCallKeepsBackWhatCouldGrow) {
  struct Case {
    int variant;
    std::string input;
    // For "ab" one byte is taken, so the caller must put "b" in front of its next input; for "a"
    // nothing is taken, yet the call succeeds.
    int used;
  } cases[] = {{0, "ab", 1}, {0, "a", 0}, {1, "ab", 1}, {1, "a", 0}};
  for (const Case& c : cases) {
    RecordingStream out;
    PhraseEncoder enc;
    enc.Init(c.variant, nullptr, &out, nullptr, 128);
    int used = -1;
    EXPECT_EQ(1, enc.Encode(reinterpret_cast<const uint8_t*>(c.input.data()),
                            static_cast<int>(c.input.size()), false, &used));
    EXPECT_EQ(c.used, used) << c.input << " variant " << c.variant;
  }
}

// More than 16384 bytes coded to more than half their size: the block
// stops, the rest of the call's input follows raw, later units pass raw on
// both ends; both ends start afresh once rebuilt.
TEST(PhraseEncoderStop, IncompressibleInputStopsAndPassesRaw) {
  for (int variant : {0, 1}) {
    SCOPED_TRACE(variant);
    CodecPair pair(variant);
    std::string input = RandomBytes(20000, 5 + variant);
    ASSERT_TRUE(EncodePieces(&pair.enc, input, {}));
    EXPECT_EQ(1, pair.enc.stopped);
    // A block that stops is not counted as finished.
    EXPECT_EQ(0, pair.enc.blockCount);
    // The raw rest is the last write, carrying the final flag.
    const auto& last = pair.encOut.writes.back();
    EXPECT_TRUE(last.second);
    ASSERT_GT(last.first.size(), 0u);
    // Subtracting the raw tail gives the number of input bytes that were coded; if that is 16400,
    // the coded part must exceed 8200 bytes.
    size_t restAt = input.size() - last.first.size();
    EXPECT_EQ(input.substr(restAt), last.first);
    EXPECT_GT(restAt, 16384u);
    std::string coded = pair.encOut.bytes;
    EXPECT_GT(coded.size() - last.first.size(), restAt / 2);

    int used = 0;
    // Coded bytes and raw tail arrive in one buffer, so the decoder has to find the switch from
    // the stream itself.
    ASSERT_EQ(1, pair.dec.Decode(coded.data(), static_cast<int>(coded.size()), true, &used));
    EXPECT_EQ(static_cast<int>(coded.size()), used);
    EXPECT_EQ(input, pair.decOut.bytes);
    EXPECT_EQ(1, pair.dec.stopped);

    EXPECT_EQ("next unit", pair.RoundTrip("next unit"));
    EXPECT_EQ("next unit", pair.lastBlock);

    // Both ends are rebuilt before the next unit, since one fresh model facing an old one could
    // not decode.
    pair.enc.FreeModel();
    pair.enc.AllocModel();
    pair.dec.FreeModel();
    pair.dec.AllocModel();
    EXPECT_EQ("fresh", pair.RoundTrip("fresh"));
    EXPECT_NE("fresh", pair.lastBlock);
  }
}

TEST(PhraseEncoderStop, SplitInputStopsAtTheSameByte) {
  std::string input = RandomBytes(20000, 9);
  CodecPair whole(0);
  ASSERT_TRUE(EncodePieces(&whole.enc, input, {}));
  CodecPair split(0);
  ASSERT_TRUE(EncodePieces(&split.enc, input, {100, 9000, 16390, 17000}));
  // Equal bytes show that the stop depends on totals carried across calls, not on the length of
  // one call.
  EXPECT_EQ(Hex(whole.encOut.bytes), Hex(split.encOut.bytes));
}

TEST(PhraseEncoderPriming, DisabledSinkWritesNothingAndCountsABlock) {
  for (int variant : {0, 1}) {
    RecordingStream out;
    PhraseEncoder enc;
    enc.Init(variant, nullptr, &out, nullptr, 2048);
    enc.sink.enabled = 0;
    std::string prime = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
    ASSERT_TRUE(EncodePieces(&enc, prime, {}));
    enc.sink.enabled = 1;
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(1, enc.blockCount);
    EXPECT_GT(enc.phraseCount, 0);
  }
}

// The 16124th phrase of a model's first block stops it, even while priming.
TEST(PhraseEncoderStop, FullFirstBlockStopsWithTheSinkDisabled) {
  PhraseEncoder enc;
  enc.Init(1, nullptr, nullptr, nullptr, 2048);
  // Init was given no output stream, so the sink is disabled before anything is coded.
  enc.sink.enabled = 0;
  std::string input = RandomBytes(60000, 3);
  int used = 0;
  ASSERT_EQ(1, enc.Encode(reinterpret_cast<const uint8_t*>(input.data()), static_cast<int>(input.size()),
                          true, &used));
  EXPECT_EQ(1, enc.stopped);
  // 0x3EFC is 16124, so the block ended exactly at the phrase limit.
  EXPECT_EQ(0x3EFC, enc.phraseCount);
  EXPECT_EQ(0, enc.blockCount);
  // Input after the stop is still reported as used, even though nothing is written.
  EXPECT_EQ(static_cast<int>(input.size()), used);
}

}  // namespace
