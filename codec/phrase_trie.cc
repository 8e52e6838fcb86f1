// The encoder's phrase trie and longest match. Each phrase hangs under the
// deepest phrase that is a proper prefix of it, in the bucket chosen by the
// low two bits of its first byte beyond that prefix; the order inside a
// bucket decides which match a search takes, so it follows fixed rules.
#include <cstring>

#include "codec/model_memory.h"
#include "codec/phrase_encoder.h"
#include "codec/successor_list.h"

namespace {
// A zero length counts as equal without handing either pointer to memcmp.
inline bool SameBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// A child's byte at index i (its first beyond its parent) differs from
// bytes[i]: a cheap test before the full comparison.
inline bool DiffersAt(const PhraseNode* ch, uint32_t i, const uint8_t* bytes) {
  // A child no longer than i has no byte to test, so it passes here and the caller's full
  // comparison or length check decides.
  return i < ch->byteLength && ch->bytes[i] != bytes[i];
}

// Bytes of a bucket array of count children (room in steps of 4).
inline int BucketBytes(int count) {
  // Five children, for example, take (5 + 3) / 4 * 4 = 8 entries, which is 16 bytes.
  return (count + kChildRoomStep - 1) / kChildRoomStep * kChildRoomStep * 2;
}
}  // namespace

// The room is not stored but follows from the count: a count of 0, 4, 8 and so on means the array
// is full. Code that builds a bucket array elsewhere must therefore round its room up to a
// multiple of 4. The child goes last, so searches try it last.
bool PhraseEncoder::AppendChild(uint16_t parent, int bucket, uint16_t child) {
  PhraseNode* p = slotTable[parent];
  int n = p->childCount[bucket];
  if (n % kChildRoomStep == 0) {
    void* q = ModelRealloc(pool, p->children[bucket], n * 2, (n + kChildRoomStep) * 2);
    if (!q) return false;
    p->children[bucket] = static_cast<uint16_t*>(q);
  }
  p->children[bucket][n] = child;
  p->childCount[bucket] = static_cast<uint16_t>(n + 1);
  return true;
}

// Returns 1 with the child's place in its bucket, -1 when no child matches, and 0 when more input
// is needed to decide. offset must be the length of node, already matched at inPos, so only the
// bytes from there on are compared.
int PhraseEncoder::FindChild(uint16_t node, int offset, int* index, const uint8_t* data) {
  int b = data[inPos + offset] & 3;
  PhraseNode* nd = slotTable[node];
  int rest = inLength - inPos;
  for (int i = 0; i < nd->childCount[b]; ++i) {
    PhraseNode* ch = slotTable[nd->children[b][i]];
    int len = static_cast<int>(ch->byteLength);
    // The wait rests on length alone: with 3 bytes left, a child of 5 returns 0 before its bytes
    // are looked at.
    if (rest < len) {
      if (!finalFlag) return 0;  // could still match once more input comes
      continue;
    }
    // Siblings share only two bits of their first byte: test it first.
    if (!DiffersAt(ch, static_cast<uint32_t>(offset), data + inPos) &&
        SameBytes(ch->bytes + offset, data + inPos + offset, static_cast<uint32_t>(len - offset))) {
      *index = i;
      return 1;
    }
  }
  return -1;
}

// Walks down from the one-byte phrase and appends the deepest match to the block. False means
// either that input is short, with nothing appended, or that fault_ is set. inPos must be below
// inLength on entry.
bool PhraseEncoder::LongestMatch(uint8_t* matched, const uint8_t* data) {
  uint16_t node = data[inPos];
  if (variant == 1 && inPos == inLength - 1) {
    // Only the last phrase's final byte is left: it starts the next phrase.
    if (finalFlag) inPos = inLength;
    return false;
  }
  int offset = 1;
  bool reachedEnd = true;
  while (inPos + offset < inLength) {
    int idx;
    int r = FindChild(node, offset, &idx, data);
    if (r == -1) {
      reachedEnd = false;
      break;
    }
    if (r == 0) return false;
    node = slotTable[node]->children[data[inPos + offset] & 3][idx];
    offset = static_cast<int>(slotTable[node]->byteLength);
  }
  // The match used up the input, so a longer phrase might still fit; inPos stays put and the
  // search starts over on the next call.
  if (reachedEnd && !finalFlag) return false;
  PhraseNode* nd = slotTable[node];
  uint16_t taken = node;
  if (nd->byteLength == 1) {
    if (variant == 1) {
      uint8_t c = data[inPos];
      // This byte exists: in variant 1 a single remaining byte has already returned above.
      uint8_t b = data[inPos + 1];
      if (!TableFull()) {
        uint16_t slot = static_cast<uint16_t>(256 + phraseCount);
        PhraseNode* e = MakeEscapePhrase(c, b);
        if (!e || !TrieInsert(c, e->bytes, 2, slot)) {
          fault_ = true;
          return false;
        }
        taken = slot;
      } else {
        // With no slot left, the second byte's own one-byte phrase stands in for the pair.
        taken = b;
      }
      *matched = 0;
    }
    inPos += 1;
  } else {
    *matched = 1;
    // In variant 1 neighbouring phrases share a byte: a 5-byte match at 10 moves inPos to 14,
    // otherwise to 15.
    inPos += static_cast<int>(nd->byteLength) - (variant == 1 ? 1 : 0);
  }
  if (!AppendToBlock(taken)) {
    fault_ = true;
    return false;
  }
  return true;
}

// A phrase of exactly len bytes also counts, so the result may equal the whole string. len must be
// at least 1.
uint16_t PhraseEncoder::DeepestPrefix(const uint8_t* bytes, uint32_t len) {
  uint16_t node = bytes[0];
  for (;;) {
    PhraseNode* nd = slotTable[node];
    if (len <= nd->byteLength) return node;
    int b = bytes[nd->byteLength] & 3;
    bool found = false;
    for (int i = 0; i < nd->childCount[b]; ++i) {
      uint16_t chn = nd->children[b][i];
      PhraseNode* ch = slotTable[chn];
      if (ch->byteLength <= len && !DiffersAt(ch, nd->byteLength, bytes) &&
          SameBytes(ch->bytes, bytes, ch->byteLength)) {
        node = chn;
        found = true;
        break;
      }
    }
    if (!found) return node;
  }
}

// start must be a prefix of bytes and shorter than len. With "abcd" and "abx" under "a", inserting
// "abc" moves "abcd" below it and leaves the bucket as "abx", "abc".
bool PhraseEncoder::TrieInsert(uint16_t start, const uint8_t* bytes, uint32_t len, uint16_t p) {
  uint16_t parent = start;
  for (;;) {
    PhraseNode* pn = slotTable[parent];
    if (pn->byteLength >= len) break;
    int b = bytes[pn->byteLength] & 3;
    bool found = false;
    for (int i = 0; i < pn->childCount[b]; ++i) {
      uint16_t chn = pn->children[b][i];
      PhraseNode* ch = slotTable[chn];
      // Strictly shorter: a phrase with the same bytes stays a sibling ahead of the new one, and
      // FindChild meets it first.
      if (ch->byteLength < len && !DiffersAt(ch, pn->byteLength, bytes) &&
          SameBytes(ch->bytes, bytes, ch->byteLength)) {
        parent = chn;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  PhraseNode* pn = slotTable[parent];
  if (pn->byteLength >= len) return false;
  int b = bytes[pn->byteLength] & 3;
  PhraseNode* np = slotTable[p];
  for (int i = 0; i < 4; ++i) {
    ModelFree(pool, np->children[i]);
    np->children[i] = nullptr;
    np->childCount[i] = 0;
  }
  // Children that the new phrase is a prefix of move under it.
  childScratch_.clear();
  for (int i = 0; i < pn->childCount[b]; ++i) {
    uint16_t chn = pn->children[b][i];
    PhraseNode* ch = slotTable[chn];
    if (ch->byteLength > len && SameBytes(ch->bytes, bytes, len)) {
      if (!AppendChild(p, ch->bytes[len] & 3, chn)) return false;
    } else {
      childScratch_.push_back(chn);
    }
  }
  childScratch_.push_back(p);
  int n = static_cast<int>(childScratch_.size());
  int room = (n + kChildRoomStep - 1) / kChildRoomStep * kChildRoomStep;
  uint16_t* arr = static_cast<uint16_t*>(ModelAlloc(pool, room * 2));
  if (!arr) return false;
  std::memcpy(arr, childScratch_.data(), static_cast<size_t>(n) * 2);
  // The size comes from the old count, so this must precede the update of childCount.
  if (pn->children[b]) ModelForget(BucketBytes(pn->childCount[b]));
  ModelFree(pool, pn->children[b]);
  pn->children[b] = arr;
  pn->childCount[b] = static_cast<uint16_t>(n);
  return true;
}

// Refiles m's children after m was lengthened by t; m's bytes and length must already include the
// addition. If "ab" became "abc", child "abcd" stays, now filed by its "d", while "abx" and an
// equal "abc" move up to m's deepest proper prefix.
bool PhraseEncoder::TrieExtend(uint16_t m, uint16_t t) {
  PhraseNode* mn = slotTable[m];
  PhraseNode* tn = slotTable[t];
  uint32_t len = mn->byteLength;
  uint32_t at = (variant == 1 && tn->byteLength > 1) ? 1 : 0;
  // The first byte t added to m picks the only old bucket whose children can still continue m.
  int bn = tn->bytes[at] & 3;
  auto continues = [&](uint16_t chn) {
    PhraseNode* ch = slotTable[chn];
    return ch->byteLength > len && SameBytes(ch->bytes, mn->bytes, len);
  };
  bool allStay = true;
  for (int b = 0; b < 4 && allStay; ++b) {
    if (b != bn) {
      if (mn->childCount[b] != 0) allStay = false;
      continue;
    }
    for (int i = 0; i < mn->childCount[b]; ++i)
      if (!continues(mn->children[b][i])) {
        allStay = false;
        break;
      }
  }
  childScratch_.clear();
  if (allStay) {
    for (int i = 0; i < mn->childCount[bn]; ++i) childScratch_.push_back(mn->children[bn][i]);
  } else {
    // Limiting the length to len - 1 keeps m from being found as its own prefix, so appending to p
    // leaves the buckets being read here untouched.
    uint16_t p = DeepestPrefix(mn->bytes, len - 1);
    int bp = mn->bytes[slotTable[p]->byteLength] & 3;
    for (int b = 0; b < 4; ++b) {
      for (int i = 0; i < mn->childCount[b]; ++i) {
        uint16_t chn = mn->children[b][i];
        if (b == bn && continues(chn)) {
          childScratch_.push_back(chn);
        } else if (!AppendChild(p, bp, chn)) {
          return false;
        }
      }
    }
  }
  for (int b = 0; b < 4; ++b) {
    if (mn->children[b]) ModelForget(BucketBytes(mn->childCount[b]));
    ModelFree(pool, mn->children[b]);
    mn->children[b] = nullptr;
    mn->childCount[b] = 0;
  }
  // The old arrays are gone by now; the scratch list preserves the children's order while each is
  // filed by its byte after the new length.
  for (uint16_t chn : childScratch_)
    if (!AppendChild(m, slotTable[chn]->bytes[len] & 3, chn)) return false;
  return true;
}
