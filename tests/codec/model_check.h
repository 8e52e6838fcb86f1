// Consistency checks of a phrase model, and a field-by-field comparison of
// an encoder's model with a decoder's (they must stay identical).
#ifndef QF_TESTS_CODEC_MODEL_CHECK_H
#define QF_TESTS_CODEC_MODEL_CHECK_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/phrase_model.h"

// The bytes a record's live items spell (variant 1: consecutive items
// overlap by one byte).
inline std::string SpellItems(const PhraseModel& m, const PhraseNode* n) {
  std::string s;
  bool first = true;
  // Deleted items still count in itemCount, so the positions of later items don't shift; they only
  // add nothing to the spelled bytes. In variant 1, items "abc" and "cde" spell "abcde", the
  // shared "c" being taken once.
  for (uint32_t i = 0; i < n->itemCount; ++i) {
    uint16_t it = n->items[i];
    if (it == kDeletedItem) continue;
    const PhraseNode* p = m.slotTable[it];
    std::string b(reinterpret_cast<const char*>(p->bytes), p->byteLength);
    // One-byte items (the parts of an escape phrase) do not overlap.
    s += (m.variant == 1 && !first && b.size() > 1) ? b.substr(1) : b;
    first = false;
  }
  return s;
}

// Both tables have n + 1 entries, and cum[i] must equal the sum of the frequencies above i. With n
// = 3, freq {0, 3, 2, 1} needs cum {6, 3, 1, 0}. Entry 0 has no frequency of its own, so cum[0] is
// the total.
inline bool TableConsistent(const uint16_t* freq, const uint16_t* cum, int n) {
  int sum = 0;
  if (freq[0] != 0) return false;
  for (int i = n; i >= 0; --i) {
    if (cum[i] != sum) return false;
    sum += freq[i];
  }
  return cum[0] <= 0x3FFF;
}

// A failed ASSERT returns from this function only, so the caller's test body keeps running unless
// it checks for a fatal failure itself.
inline void CheckModel(const PhraseModel& m) {
  ASSERT_TRUE(m.slotTable);
  int end = 256 + m.phraseCount;
  // Phrases fill the slot table upward from 256 while block records fill it downward from
  // kFirstBlockSlot. The slot at blockSlot itself may be empty or hold a record; between the two
  // ranges every slot must be null.
  EXPECT_EQ(m.blockSlot, kFirstBlockSlot - m.blockCount);
  for (int p = 0; p < kSlotCount; ++p) {
    const PhraseNode* n = m.slotTable[p];
    if (p < end) {
      ASSERT_TRUE(n) << p;
    } else if (p > m.blockSlot || (p == m.blockSlot && n)) {
      ASSERT_TRUE(n) << "block record " << p;
      continue;
    } else {
      ASSERT_FALSE(n) << "stray node at " << p;
      continue;
    }
    ASSERT_GE(n->itemCount, 1u);
    ASSERT_NE(n->items[0], kDeletedItem);
    ASSERT_GE(n->useCount, 1);
    if (p >= 256) {
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(n->bytes), n->byteLength), SpellItems(m, n))
          << "phrase " << p;
    }
    for (uint32_t i = 0; i < n->successorCount; ++i) {
      const SuccessorEntry& e = n->successors[i];
      ASSERT_LT(e.phrase, end);
      // Equal neighbours are allowed: one phrase may have several entries in a list.
      if (i) {
        ASSERT_LE(n->successors[i - 1].phrase, e.phrase) << "list of " << p << " unsorted";
      }
      ASSERT_TRUE(m.slotTable[e.where]) << "entry of " << p << " names an empty record";
      ASSERT_LT(e.position, m.slotTable[e.where]->itemCount);
    }
  }
  for (int r = 0; r < 64; ++r)
    ASSERT_TRUE(TableConsistent(m.typeFreq + r * 5, m.typeCum + r * 5, 4)) << "type row " << r;
  int nctx = m.ContextCount();
  for (int c = 0; c < nctx; ++c) {
    int groups = m.groupCounts[c];
    // Groups hold 16 symbols. Variant 0 has 16 groups for the 256 single bytes plus the phrases
    // rounded up, so 17 phrases give 18 groups; in variant 1 a context counting 17 gives 2.
    int expect = m.variant == 0 ? 16 + (m.phraseCount + 15) / 16 : (static_cast<int>(m.contextCounts[c]) + 15) / 16;
    ASSERT_EQ(expect, groups) << "context " << c;
    // The smallest depth whose power of two covers the groups: 5 groups need depth 3, a single
    // group needs 0.
    int depth = 0;
    while ((1 << depth) < groups) ++depth;
    ASSERT_EQ(depth, m.groupDepths[c]);
    for (int g = 0; g < groups; ++g)
      ASSERT_TRUE(TableConsistent(m.slotFreq[c] + g * 17, m.slotCum[c] + g * 17, 16)) << c << "/" << g;
    // Inner nodes are numbered from 1 but stored from row 0, one fewer than the groups.
    for (int k = 1; k < groups; ++k)
      ASSERT_TRUE(TableConsistent(m.nodeFreq[c] + (k - 1) * 3, m.nodeCum[c] + (k - 1) * 3, 2));
    if (m.variant == 1) {
      // The last counted entry is not examined, and a count of zero runs no pass.
      for (uint32_t i = 0; i + 1 < m.contextCounts[c]; ++i) {
        uint16_t p = m.contextLists[c][i];
        ASSERT_EQ(c, m.slotTable[p]->bytes[0]);
        if (i) {
          ASSERT_LT(m.contextLists[c][i - 1], p);
        }
      }
    }
  }
  if (m.variant == 1) {
    ASSERT_TRUE(TableConsistent(m.literalFreq, m.literalCum, 256));
  }
}

inline void ExpectSameModel(const PhraseModel& a, const PhraseModel& b) {
  ASSERT_EQ(a.phraseCount, b.phraseCount);
  ASSERT_EQ(a.blockCount, b.blockCount);
  for (int p = 0; p < kSlotCount; ++p) {
    const PhraseNode* x = a.slotTable[p];
    const PhraseNode* y = b.slotTable[p];
    ASSERT_EQ(!x, !y) << p;
    if (!x) continue;
    ASSERT_EQ(x->itemCount, y->itemCount) << p;
    // The counts were matched first, so this length fits both arrays.
    ASSERT_EQ(0, std::memcmp(x->items, y->items, x->itemCount * 2)) << p;
    ASSERT_EQ(x->useCount, y->useCount) << p;
    ASSERT_EQ(x->successorCount, y->successorCount) << p;
    for (uint32_t i = 0; i < x->successorCount; ++i) {
      ASSERT_EQ(x->successors[i].where, y->successors[i].where) << p;
      ASSERT_EQ(x->successors[i].position, y->successors[i].position) << p;
      ASSERT_EQ(x->successors[i].phrase, y->successors[i].phrase) << p;
    }
    // Spelled bytes are compared only below the block records.
    if (p < a.blockSlot) {
      ASSERT_EQ(x->byteLength, y->byteLength);
      ASSERT_EQ(0, std::memcmp(x->bytes, y->bytes, x->byteLength));
    }
  }
  ASSERT_EQ(0, std::memcmp(a.typeCum, b.typeCum, 256 * 5 * 2));
  ASSERT_EQ(0, std::memcmp(a.typeFreq, b.typeFreq, 256 * 5 * 2));
  for (int c = 0; c < a.ContextCount(); ++c) {
    ASSERT_EQ(a.groupCounts[c], b.groupCounts[c]);
    // Cumulative tables are not compared here; they follow from the frequencies wherever
    // TableConsistent holds.
    ASSERT_EQ(0, std::memcmp(a.slotFreq[c], b.slotFreq[c], a.groupCounts[c] * 17 * 2));
    ASSERT_EQ(0, std::memcmp(a.nodeFreq[c], b.nodeFreq[c], (a.groupCounts[c] - 1) * 3 * 2));
  }
  if (a.variant == 1) {
    ASSERT_EQ(0, std::memcmp(a.literalFreq, b.literalFreq, 257 * 2));
  }
}

#endif  // QF_TESTS_CODEC_MODEL_CHECK_H
