// The resumable decoder: pieces, resumption inside every kind of symbol,
// final and empty calls, stop handling, failures on corrupt or truncated
// blocks, and priming.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/adaptive_model.h"
#include "tests/codec/model_check.h"
#include "tests/codec/phrase_codec_fixture.h"

namespace {

const char* kWarmUp[] = {
    "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
    "GET http://example.com/b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
    "abababab abab xxxx xxxx xxxx abab",
};
const char* kUnit =
    "GET http://example.com/abab?q=zebra&r=quux HTTP/1.1\r\nHost: example.com\r\n"
    "Accept: */*\r\nX-Id: 0192837465\r\nxxxx xxxx abab\r\n\r\n";

// A pair of codecs that have coded the warm-up units.
std::unique_ptr<CodecPair> Warmed(int variant) {
  auto pair = std::make_unique<CodecPair>(variant);
  for (const char* u : kWarmUp) pair->RoundTrip(u);
  return pair;
}

TEST(PhraseDecoder, ResumesInsideEverySymbol) {
  for (int variant : {0, 1}) {
    SCOPED_TRACE(variant);
    std::string block;
    {
      auto pair = Warmed(variant);
      pair->RoundTrip(kUnit);
      block = pair->lastBlock;
    }
    ASSERT_GT(block.size(), 16u);
    for (size_t cut = 0; cut <= block.size(); ++cut) {
      auto pair = Warmed(variant);
      size_t e0 = pair->encOut.bytes.size();
      ASSERT_TRUE(EncodePieces(&pair->enc, kUnit, {}));
      ASSERT_EQ(block, pair->encOut.bytes.substr(e0));
      size_t d0 = pair->decOut.bytes.size();
      int used = -1;
      ASSERT_EQ(1, pair->dec.Decode(block.data(), static_cast<int>(cut), false, &used));
      ASSERT_LE(used, static_cast<int>(cut));
      if (cut <= 3) {
        EXPECT_EQ(0, used);
      }
      std::string rest = block.substr(static_cast<size_t>(used));
      int used2 = -1;
      ASSERT_EQ(1, pair->dec.Decode(rest.data(), static_cast<int>(rest.size()), true, &used2)) << cut;
      EXPECT_EQ(static_cast<int>(rest.size()), used2);
      ASSERT_EQ(kUnit, pair->decOut.bytes.substr(d0)) << "cut at " << cut;
      ExpectSameModel(pair->enc, pair->dec);
    }
  }
}

TEST(PhraseDecoder, WholeBlockEndsWithOneEmptyFinalWrite) {
  CodecPair pair(1);
  pair.RoundTrip("AB");
  ASSERT_EQ(1, pair.lastResult);
  // Variant 1: the first byte alone, the escape's literal alone, then the end.
  ASSERT_EQ(3u, pair.decOut.writes.size());
  EXPECT_EQ("A", pair.decOut.writes[0].first);
  EXPECT_FALSE(pair.decOut.writes[0].second);
  EXPECT_EQ("B", pair.decOut.writes[1].first);
  EXPECT_EQ("", pair.decOut.writes[2].first);
  EXPECT_TRUE(pair.decOut.writes[2].second);
  EXPECT_EQ(1, pair.dec.phraseCount);
  // Single bytes: variant 1 carries the byte as the block's first literal
  // alone, with no phrase.
  for (int variant : {0, 1}) {
    CodecPair one(variant);
    EXPECT_EQ("A", one.RoundTrip("A"));
    EXPECT_EQ(1, one.lastResult);
    EXPECT_EQ(0, one.dec.phraseCount);
    EXPECT_EQ(1, one.dec.blockCount);
  }
}

TEST(PhraseDecoder, EmptyCalls) {
  RecordingStream out;
  PhraseDecoder dec;
  dec.Init(0, nullptr, &out, nullptr, 128, true);
  int used = -1;
  EXPECT_EQ(1, dec.Decode(nullptr, 0, false, &used));
  EXPECT_EQ(0, used);
  EXPECT_TRUE(out.writes.empty());
  EXPECT_EQ(1, dec.Decode(nullptr, 0, true, &used));
  EXPECT_EQ(0, used);
  ASSERT_EQ(1u, out.writes.size());
  EXPECT_TRUE(out.writes[0].second);
  EXPECT_EQ("", out.writes[0].first);
  // Pieces of up to three bytes of a non-final input are left whole.
  EXPECT_EQ(1, dec.Decode("abc", 3, false, &used));
  EXPECT_EQ(0, used);
  EXPECT_EQ(1u, out.writes.size());
}

TEST(PhraseDecoder, StoppedDecoderCopiesItsInput) {
  CodecPair pair(0);
  std::string noise;
  std::mt19937 rng(1);
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>(rng());
  pair.RoundTrip(noise);
  ASSERT_EQ(1, pair.dec.stopped);
  size_t n = pair.decOut.writes.size();
  int used = -1;
  EXPECT_EQ(1, pair.dec.Decode(nullptr, 0, true, &used));
  EXPECT_EQ(n, pair.decOut.writes.size());  // nothing for an empty call
  EXPECT_EQ(1, pair.dec.Decode("raw", 3, false, &used));
  EXPECT_EQ(3, used);
  EXPECT_EQ("raw", pair.decOut.writes.back().first);
  EXPECT_FALSE(pair.decOut.writes.back().second);
}

// A block cut short in a final call fails, leaves nothing open behind it,
// and the decoder refuses more until its model is rebuilt.
TEST(PhraseDecoder, TruncatedFinalBlockFails) {
  auto pair = Warmed(0);
  pair->RoundTrip(kUnit);
  std::string block = pair->lastBlock;
  auto fresh = Warmed(0);
  int used = -1;
  EXPECT_EQ(0, fresh->dec.Decode(block.data(), static_cast<int>(block.size() / 2), true, &used));
  EXPECT_EQ(static_cast<int>(block.size() / 2), used);
  EXPECT_EQ(0, fresh->dec.blockOpen);
  EXPECT_EQ(0, fresh->dec.Decode(block.data(), static_cast<int>(block.size()), true, &used));
  fresh->dec.FreeModel();
  fresh->dec.AllocModel();
  fresh->enc.FreeModel();
  fresh->enc.AllocModel();
  EXPECT_EQ(kUnit, fresh->RoundTrip(kUnit));
  EXPECT_EQ(1, fresh->lastResult);
}

// Blocks that no encoder writes, built symbol by symbol with a scratch
// model: each is a decoding failure, never a crash.
TEST(PhraseDecoder, ImpossibleBlocksFail) {
  struct Builder {
    Builder() { enc.Init(0, nullptr, &out, nullptr, 128); enc.StartOutputingBits(); enc.StartEncoding(); }
    void Type(uint16_t t) {
      int row = static_cast<int>(enc.history) * 5;
      enc.EncodeSymbol(t, enc.typeCum + row);
      if (t <= 2) {
        UpdateFrequencies(enc.typeFreq + row, enc.typeCum + row, 4, t);
        enc.history = (enc.history * 2 + (t - 1)) & 63;
      }
    }
    void ExplicitA() {  // phrase 0x41: group 4, slot 2
      const int nodes[4] = {8, 4, 6, 5};
      const uint16_t ds[4] = {1, 2, 1, 1};
      for (int i = 0; i < 4; ++i) {
        uint16_t* f = enc.nodeFreq[0] + (nodes[i] - 1) * 3;
        uint16_t* c = enc.nodeCum[0] + (nodes[i] - 1) * 3;
        enc.EncodeBinary(ds[i], c);
        UpdateFrequencies(f, c, 2, ds[i]);
      }
      enc.EncodeSymbol(2, enc.slotCum[0] + 4 * 17);
      UpdateFrequencies(enc.slotFreq[0] + 4 * 17, enc.slotCum[0] + 4 * 17, 16, 2);
    }
    std::string End() {
      Type(3);
      enc.DoneEncoding();
      enc.DoneOutputingBits(true);
      return out.bytes;
    }
    RecordingStream out;
    PhraseEncoder enc;
  };
  std::vector<std::string> blocks;
  {
    Builder b;  // a predicted phrase with no phrase before it
    b.Type(2);
    blocks.push_back(b.End());
  }
  {
    Builder b;  // a prediction from an empty successor list (zero total)
    b.Type(1);
    b.ExplicitA();
    b.Type(2);
    blocks.push_back(b.End());
  }
  for (const std::string& block : blocks) {
    SCOPED_TRACE(Hex(block));
    RecordingStream out;
    PhraseDecoder dec;
    dec.Init(0, nullptr, &out, nullptr, 128, true);
    int used = -1;
    EXPECT_EQ(0, dec.Decode(block.data(), static_cast<int>(block.size()), true, &used));
    EXPECT_EQ(static_cast<int>(block.size()), used);
  }
}

TEST(PhraseDecoder, RandomBlocksNeverCrash) {
  std::mt19937 rng(99);
  for (int variant : {0, 1}) {
    auto warm = Warmed(variant);
    for (int round = 0; round < 300; ++round) {
      std::string junk;
      int n = 1 + static_cast<int>(rng() % 64);
      for (int i = 0; i < n; ++i) junk += static_cast<char>(rng());
      PhraseDecoder fresh;
      RecordingStream out;
      fresh.Init(variant, nullptr, &out, nullptr, 128, true);
      int used = -1;
      int r = fresh.Decode(junk.data(), n, true, &used);
      EXPECT_TRUE(r == 0 || r == 1);
      EXPECT_LE(used, n);
      r = warm->dec.Decode(junk.data(), n, true, &used);
      if (r == 0) {
        warm->dec.FreeModel();
        warm->dec.AllocModel();
      }
    }
  }
}

// Priming from plain text: an encoder learns the text with its sink
// disabled and hands its model to the decoder; the far end's encoder,
// primed alike, then codes for it. Priming from coded text: the decoder
// decodes the coded priming block with its sink disabled.
TEST(PhraseDecoder, PrimedByHandOverOrByDecoding) {
  const std::string prime = "Content-Type: text/html\r\n<html><body>hello hello world</body></html>";
  const std::string unit = "<html><body>hello world hello</body></html>";
  for (int variant : {0, 1}) {
    SCOPED_TRACE(variant);
    RecordingStream encOut;
    PhraseEncoder enc;
    enc.Init(variant, nullptr, &encOut, nullptr, 2048);
    enc.sink.enabled = 0;
    ASSERT_TRUE(EncodePieces(&enc, prime, {}));
    enc.sink.enabled = 1;
    ASSERT_TRUE(EncodePieces(&enc, unit, {}));
    std::string block = encOut.bytes;

    for (int mode : {0, 1}) {
      RecordingStream out;
      PhraseDecoder dec;
      dec.Init(variant, nullptr, &out, nullptr, 2048, mode == 0);
      if (mode == 1) {
        PhraseEncoder temp;
        temp.Init(variant, nullptr, nullptr, nullptr, 2048);
        temp.sink.enabled = 0;
        ASSERT_TRUE(EncodePieces(&temp, prime, {}));
        temp.HandModelTo(&dec);
      } else {
        RecordingStream coded;
        PhraseEncoder temp;
        temp.Init(variant, nullptr, &coded, nullptr, 2048);
        ASSERT_TRUE(EncodePieces(&temp, prime, {}));
        dec.sink.enabled = 0;
        int used = 0;
        ASSERT_EQ(1, dec.Decode(coded.bytes.data(), static_cast<int>(coded.bytes.size()), true, &used));
        dec.sink.enabled = 1;
      }
      int used = 0;
      ASSERT_EQ(1, dec.Decode(block.data(), static_cast<int>(block.size()), true, &used)) << mode;
      EXPECT_EQ(unit, out.bytes) << "mode " << mode;
      ExpectSameModel(enc, dec);
    }
  }
}

}  // namespace
