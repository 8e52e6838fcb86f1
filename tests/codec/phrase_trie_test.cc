// The encoder's phrase trie: where a new phrase hangs, which children move
// under it or away from a lengthened phrase, and which match wins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/model_memory.h"
#include "codec/phrase_encoder.h"

namespace {

class PhraseTrie : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(enc.Init(0, nullptr, nullptr, nullptr, 128)); }

  // A made phrase with the given bytes, entered in the trie.
  uint16_t Add(const std::string& bytes) {
    uint16_t slot = static_cast<uint16_t>(256 + enc.phraseCount);
    PhraseNode* n = static_cast<PhraseNode*>(ModelAlloc(nullptr, sizeof(PhraseNode)));
    n->bytes = static_cast<uint8_t*>(ModelAlloc(nullptr, static_cast<int>(bytes.size())));
    std::memcpy(n->bytes, bytes.data(), bytes.size());
    n->byteLength = static_cast<uint32_t>(bytes.size());
    n->items = static_cast<uint16_t*>(ModelAlloc(nullptr, 32));
    n->items[0] = static_cast<uint8_t>(bytes[0]);
    n->itemCount = 1;
    n->useCount = 1;
    enc.slotTable[slot] = n;
    enc.phraseCount++;
    EXPECT_TRUE(enc.TrieInsert(static_cast<uint8_t>(bytes[0]), n->bytes, n->byteLength, slot));
    return slot;
  }
  // Children of node in bucket b, in order.
  std::vector<uint16_t> Bucket(uint16_t node, int b) {
    PhraseNode* n = enc.slotTable[node];
    return std::vector<uint16_t>(n->children[b], n->children[b] + n->childCount[b]);
  }
  static int B(char c) { return static_cast<uint8_t>(c) & 3; }

  PhraseEncoder enc;
};

TEST_F(PhraseTrie, NewPhraseTakesOverTheChildrenItPrefixes) {
  uint16_t ab = Add("ab");
  uint16_t abcd = Add("abcd");
  EXPECT_EQ(std::vector<uint16_t>{abcd}, Bucket(ab, B('c')));
  uint16_t abc = Add("abc");
  EXPECT_EQ(std::vector<uint16_t>{abc}, Bucket(ab, B('c')));
  EXPECT_EQ(std::vector<uint16_t>{abcd}, Bucket(abc, B('d')));
  EXPECT_EQ(std::vector<uint16_t>{ab}, Bucket('a', B('b')));
  EXPECT_EQ(abc, enc.DeepestPrefix(reinterpret_cast<const uint8_t*>("abcz"), 4));
}

TEST_F(PhraseTrie, EqualPhrasesAreSiblingsAndTheOlderMatches) {
  uint16_t older = Add("ab");
  uint16_t newer = Add("ab");
  EXPECT_EQ((std::vector<uint16_t>{older, newer}), Bucket('a', B('b')));
  const std::string input = "abz";
  enc.inPos = 0;
  enc.inLength = static_cast<int>(input.size());
  enc.finalFlag = 1;
  int idx = -1;
  EXPECT_EQ(1, enc.FindChild('a', 1, &idx, reinterpret_cast<const uint8_t*>(input.data())));
  EXPECT_EQ(0, idx);
}

// A child longer than the rest of a non-final input stops the search, even
// when a later child of the bucket would match.
TEST_F(PhraseTrie, LongChildStopsANonFinalSearch) {
  Add("abcdef");
  Add("abd");
  const std::string input = "abd";
  enc.inPos = 0;
  enc.inLength = 3;
  enc.finalFlag = 0;
  int idx = -1;
  EXPECT_EQ(0, enc.FindChild('a', 1, &idx, reinterpret_cast<const uint8_t*>(input.data())));
  enc.finalFlag = 1;
  EXPECT_EQ(1, enc.FindChild('a', 1, &idx, reinterpret_cast<const uint8_t*>(input.data())));
  EXPECT_EQ(1, idx);
}

TEST_F(PhraseTrie, LengthenedPhraseKeepsOnlyChildrenThatContinueIt) {
  uint16_t m = Add("ab");
  uint16_t abx = Add("abx");
  uint16_t abcdx = Add("abcdx");
  uint16_t cd = Add("cd");
  ASSERT_EQ(std::vector<uint16_t>{abx}, Bucket(m, B('x')));
  ASSERT_EQ(std::vector<uint16_t>{abcdx}, Bucket(m, B('c')));
  // What a merge does to the phrase before re-filing it.
  PhraseNode* mn = enc.slotTable[m];
  uint8_t* nb = static_cast<uint8_t*>(ModelAlloc(nullptr, 4));
  std::memcpy(nb, "abcd", 4);
  ModelFree(nullptr, mn->bytes);
  mn->bytes = nb;
  mn->byteLength = 4;
  ASSERT_TRUE(enc.TrieExtend(m, cd));
  // abcdx stays, filed by its byte at index 4; abx moves up beside m.
  EXPECT_EQ(std::vector<uint16_t>{abcdx}, Bucket(m, B('x')));
  int total = 0;
  for (int b = 0; b < 4; ++b) total += enc.slotTable[m]->childCount[b];
  EXPECT_EQ(1, total);
  EXPECT_EQ((std::vector<uint16_t>{m, abx}), Bucket('a', B('b')));
}

}  // namespace
