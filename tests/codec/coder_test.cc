// The bit layer of the arithmetic coder and the frequency-table update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/adaptive_model.h"
#include "tests/codec/phrase_codec_fixture.h"

namespace {

const uint16_t kHalves[3] = {2, 1, 0};          // symbol 1: upper half, 2: lower
const uint16_t kMiddle[4] = {4, 3, 1, 0};       // symbol 2 owns [1/4, 3/4)
const uint16_t kTypeFresh[5] = {4, 3, 2, 1, 0};  // a fresh type row

struct BitEncoder {
  BitEncoder() {
    enc.Init(0, nullptr, &out, nullptr, 128);
    enc.StartOutputingBits();
    enc.StartEncoding();
  }
  RecordingStream out;
  PhraseEncoder enc;
};

TEST(ArithCoder, FirstBitWrittenIsTheLeastSignificant) {
  BitEncoder b;
  b.enc.EncodeSymbol(1, kHalves);  // a 1 bit
  for (int i = 0; i < 7; ++i) b.enc.EncodeSymbol(2, kHalves);
  b.enc.FlushOutput(false);
  EXPECT_EQ("01", Hex(b.out.bytes));
  EXPECT_EQ(1, b.enc.outCount);
  EXPECT_EQ(8, b.enc.bitsToGo);
}

TEST(ArithCoder, StraddlingSymbolOwesAFollowBit) {
  BitEncoder b;
  b.enc.EncodeSymbol(2, kMiddle);
  EXPECT_EQ(1, b.enc.followBits);
  EXPECT_EQ(8, b.enc.bitsToGo);  // nothing written yet
  // The next decided bit (1) is followed by the owed bit, inverted (0).
  b.enc.EncodeBinary(1, kHalves);
  for (int i = 0; i < 6; ++i) b.enc.EncodeSymbol(2, kHalves);
  b.enc.FlushOutput(false);
  EXPECT_EQ("01", Hex(b.out.bytes));
  EXPECT_EQ(0, b.enc.followBits);
}

TEST(ArithCoder, StopFlushWritesTopBitThenOwedBitsThenTheRest) {
  BitEncoder b;
  b.enc.EncodeSymbol(2, kMiddle);  // one owed bit
  b.enc.EncodeStopAndFlush(4, kTypeFresh);
  // low = 0: bit 15 (0), the owed bit (1), bits 14..0 (0): 17 bits.
  b.enc.FlushOutput(false);
  EXPECT_EQ("02 00", Hex(b.out.bytes));
  EXPECT_EQ(7, b.enc.bitsToGo);
  b.enc.DoneOutputingBits(true);
  EXPECT_EQ("02 00 00", Hex(b.out.bytes));
  EXPECT_TRUE(b.out.writes.back().second);
}

TEST(ArithCoder, EndingABlockWithNoPendingBitsWritesZeroByte) {
  BitEncoder b;
  b.enc.DoneOutputingBits(true);
  EXPECT_EQ("00", Hex(b.out.bytes));
  EXPECT_TRUE(b.out.writes.back().second);
}

TEST(AdaptiveModel, HalvingAndIncrement) {
  uint16_t freq[4] = {0, 1, 2, 3};
  uint16_t cum[4] = {6, 5, 3, 0};
  // Only the update at total 0x3FFF halves; fake that total.
  cum[0] = 0x3FFF;
  UpdateFrequencies(freq, cum, 3, 3);
  EXPECT_EQ(0, freq[0]);
  EXPECT_EQ(1, freq[1]);
  EXPECT_EQ(1, freq[2]);
  EXPECT_EQ(3, freq[3]);  // halved to 2, then counted
  EXPECT_EQ(5, cum[0]);
  EXPECT_EQ(4, cum[1]);
  EXPECT_EQ(3, cum[2]);
  EXPECT_EQ(0, cum[3]);
}

TEST(AdaptiveModel, TotalReachesLimitBeforeItHalves) {
  uint16_t freq[3] = {0, 1, 1};
  uint16_t cum[3] = {2, 1, 0};
  while (cum[0] < 0x3FFF) UpdateFrequencies(freq, cum, 2, 1);
  EXPECT_EQ(0x3FFE, freq[1]);  // the increment reaching 0x3FFF did not halve
  UpdateFrequencies(freq, cum, 2, 2);
  EXPECT_EQ(0x1FFF, freq[1]);
  EXPECT_EQ(2, freq[2]);  // 1 stays 1, then counted
  EXPECT_EQ(0x2001, cum[0]);
}

TEST(ArithDecoder, GarbageBitsRepeatTheLastTopBitFourteenTimes) {
  PhraseDecoder dec;
  dec.Init(0, nullptr, nullptr, nullptr, 128, true);
  const char byte = static_cast<char>(0x80);
  dec.SetInput(&byte, 1, true);
  dec.StartInputingBits();
  dec.StartDecoding();
  // 0x80 least significant bit first, then copies of its bit 7.
  EXPECT_EQ(0x01FF, dec.value);
  EXPECT_EQ(1, dec.garbageBits);
  int decoded = 0;
  uint16_t s = 0;
  // Each symbol takes one code bit, most significant first: the seven
  // zero bits of the real byte, then ones.
  while (dec.DecodeSymbol(kHalves, &s, 2) == 1) {
    EXPECT_EQ(decoded < 7 ? 2 : 1, s) << decoded;
    ++decoded;
  }
  EXPECT_EQ(13 * 8, decoded);  // the fifteenth garbage read fails
  EXPECT_EQ(15, dec.garbageBits);
}

TEST(ArithDecoder, NonFinalInputRunsOut) {
  PhraseDecoder dec;
  dec.Init(0, nullptr, nullptr, nullptr, 128, true);
  const char bytes[2] = {0, 0};
  dec.SetInput(bytes, 2, false);
  dec.StartInputingBits();
  dec.StartDecoding();
  uint16_t s = 0;
  EXPECT_EQ(0, dec.DecodeSymbol(kHalves, &s, 2));
  EXPECT_EQ(0, dec.garbageBits);
}

}  // namespace

namespace {

// The coder as described, one bit at a time: the encoder's gathered and
// branch-free output must give exactly these bytes.
struct OneBitAtATimeCoder {
  int32_t low = 0, high = 0xFFFF, follow = 0;
  std::vector<int> bits;
  void Put(int b) {
    bits.push_back(b);
    for (; follow > 0; --follow) bits.push_back(1 - b);
  }
  void Code(uint16_t s, const uint16_t* cum) {
    int32_t range = high - low + 1;
    high = low + (range * cum[s - 1]) / cum[0] - 1;
    low = low + (range * cum[s]) / cum[0];
    for (;;) {
      if (high < 0x8000) {
        Put(0);
      } else if (low >= 0x8000) {
        Put(1);
        low -= 0x8000;
        high -= 0x8000;
      } else if (low >= 0x4000 && high < 0xC000) {
        follow++;
        low -= 0x4000;
        high -= 0x4000;
      } else {
        break;
      }
      low = 2 * low;
      high = 2 * high + 1;
    }
  }
  std::string WholeBytes() const {
    std::string out;
    for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
      int v = 0;
      for (int k = 0; k < 8; ++k) v |= bits[i + k] << k;
      out += static_cast<char>(v);
    }
    return out;
  }
};

}  // namespace

TEST(ArithCoder, GatheredOutputMatchesOneBitAtATime) {
  const uint16_t kSkewed[4] = {100, 97, 1, 0};  // symbol 1 rare, 2 common, 3 rare
  const uint16_t kWide[5] = {0x3FFF, 0x3FFE, 0x2000, 1, 0};
  struct Case {
    const char* name;
    const uint16_t* cum;
    int symbols;  // alphabet size
    int count;
    int middleRun;  // leading run of kMiddle's symbol 2 (owed bits pile up)
  } cases[] = {
      {"halves", kHalves, 2, 5000, 0},
      {"skewed, past several 512-byte chunks", kSkewed, 3, 40000, 0},
      {"extreme totals", kWide, 4, 20000, 0},
      {"owed run longer than the fast path takes", kHalves, 2, 200, 45},
      {"owed runs between symbols", kTypeFresh, 4, 3000, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitEncoder b;
    OneBitAtATimeCoder ref;
    uint32_t seed = 12345;
    for (int i = 0; i < c.middleRun; ++i) {
      b.enc.EncodeSymbol(2, kMiddle);
      ref.Code(2, kMiddle);
    }
    for (int i = 0; i < c.count; ++i) {
      seed = seed * 1103515245u + 12345u;
      uint16_t s = static_cast<uint16_t>(1 + (seed >> 16) % c.symbols);
      if (c.cum[s - 1] == c.cum[s]) continue;  // a zero-frequency symbol
      if (c.symbols == 2 && c.cum[2] == 0) b.enc.EncodeBinary(s, c.cum);
      else b.enc.EncodeSymbol(s, c.cum);
      ref.Code(s, c.cum);
      if (i % 97 == 0)
        for (int k = 0; k < c.middleRun; ++k) {
          b.enc.EncodeSymbol(2, kMiddle);
          ref.Code(2, kMiddle);
        }
    }
    b.enc.FlushOutput(false);
    ASSERT_EQ(Hex(ref.WholeBytes()), Hex(b.out.bytes));
    EXPECT_EQ(static_cast<int>(b.out.bytes.size()), b.enc.outCount);
    EXPECT_EQ(ref.follow, b.enc.followBits);
    EXPECT_EQ(8 - static_cast<int>(ref.bits.size() % 8), b.enc.bitsToGo);
    for (const auto& w : b.out.writes) EXPECT_LE(w.first.size(), 512u);
  }
}
