#include <gtest/gtest.h>

#include <string>

#include "tests/codec/phrase_codec_fixture.h"

namespace {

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
    if (v.input == "AB") {
      EXPECT_EQ(1, enc.phraseCount);
    }
  }
}

}  // namespace
