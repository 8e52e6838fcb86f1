// Successor choices whose weights no longer fit a frequency table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/successor_list.h"

#include "tests/codec/model_check.h"
#include "tests/codec/phrase_codec_fixture.h"

namespace {

// Request-like units that share many phrases with varied successors.
std::string Unit(int i) {
  const char* paths[] = {"index.html", "style.css", "app.js", "logo.png", "news/today", "img/a.gif"};
  const char* hosts[] = {"example.com", "example.org", "static.example.com"};
  std::string u = "GET http://";
  u += hosts[i % 3];
  u += "/";
  u += paths[(i * 7) % 6];
  u += "?v=" + std::to_string(i * 37 % 101) + " HTTP/1.1\r\nHost: ";
  u += hosts[i % 3];
  u += "\r\nAccept: */*\r\nReferer: http://" + std::string(hosts[(i + 1) % 3]) + "/" + paths[i % 6] + "\r\n\r\n";
  return u;
}

void SetAllUseCounts(PhraseModel* m, uint16_t value) {
  for (int p = 0; p < 256 + m->phraseCount; ++p) m->slotTable[p]->useCount = value;
}

// Kept weights above 0x3FFE halve every phrase's use count on both ends,
// one-byte phrases included, until they fit.
TEST(SuccessorChoice, HeavyWeightsAreHalvedAlikeOnBothEnds) {
  for (int variant : {0, 1}) {
    SCOPED_TRACE(variant);
    CodecPair pair(variant);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Unit(i), pair.RoundTrip(Unit(i)));
    SetAllUseCounts(&pair.enc, 0x3000);
    SetAllUseCounts(&pair.dec, 0x3000);
    for (int i = 40; i < 60; ++i) {
      ASSERT_EQ(Unit(i), pair.RoundTrip(Unit(i)));
      ASSERT_EQ(1, pair.lastResult);
    }
    EXPECT_LT(pair.enc.slotTable['t']->useCount, 0x3000);
    CheckModel(pair.enc);
    ExpectSameModel(pair.enc, pair.dec);
  }
}

// Weights whose 16-bit total would wrap are a codec failure, never a
// block coded with a broken table.
TEST(SuccessorChoice, TotalsThatWouldWrapFailTheEncoder) {
  CodecPair pair(0);
  // 'w' gets seven successors and no pair repeats, so nothing merges.
  ASSERT_EQ("w0w1w2w3w4w5w6", pair.RoundTrip("w0w1w2w3w4w5w6"));
  ASSERT_EQ(7u, pair.enc.slotTable['w']->successorCount);
  SetAllUseCounts(&pair.enc, 0x3FFF);
  int used = 0;
  EXPECT_EQ(0, pair.enc.Encode(reinterpret_cast<const uint8_t*>("w3"), 2, true, &used));
}

// The lookup finds what the rule's binary search finds, probe for probe:
// the match (the first one met of two entries for one phrase) or the
// insertion point, on lists of every length with and without duplicates.
TEST(SuccessorLookup, FindsWhatTheBinarySearchOfTheRuleFinds) {
  auto reference = [](const std::vector<uint16_t>& list, uint16_t x, int* index) {
    int lo = 0, hi = static_cast<int>(list.size()) - 1;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      if (x < list[mid]) {
        hi = mid - 1;
      } else if (x > list[mid]) {
        lo = mid + 1;
      } else {
        *index = mid;
        return true;
      }
    }
    *index = lo;
    return false;
  };
  std::mt19937 rng(5);
  std::vector<PhraseNode*> table(kSlotCount, nullptr);
  PhraseNode node{};
  table[300] = &node;
  std::vector<SuccessorEntry> entries;
  for (int round = 0; round < 400; ++round) {
    int n = round % 40;
    std::vector<uint16_t> list;
    uint16_t p = static_cast<uint16_t>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      list.push_back(p);
      if (rng() % 6 != 0) p = static_cast<uint16_t>(p + 1 + rng() % 3);  // else a duplicate
    }
    entries.assign(list.size(), SuccessorEntry{});
    for (size_t i = 0; i < list.size(); ++i) entries[i] = MakeSuccessorEntry(0x3FFD, 0, list[i]);
    node.successors = entries.data();
    node.successorCount = static_cast<uint32_t>(list.size());
    for (uint16_t x = 0; x <= p + 2; ++x) {
      int want = -1, got = -1;
      bool found = reference(list, x, &want);
      ASSERT_EQ(found, FindSuccessor(300, x, &got, table.data())) << n << " " << x;
      ASSERT_EQ(want, got) << n << " " << x;
    }
  }
}

}  // namespace
