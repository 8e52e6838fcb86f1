#include "codec/successor_list.h"

#include <cstring>

#include "codec/model_memory.h"
#include "codec/short_copy.h"

namespace {

PhraseNode* NodeAt(uint16_t slot, PhraseNode** slotTable) {
  return slot < kSlotCount ? slotTable[slot] : nullptr;
}

// Removes the entry at index and lowers the count.
void DropSuccessor(PhraseNode* node, uint16_t owner, int index, PhraseNode** slotTable) {
  RemoveSuccessor(owner, index, slotTable);
  node->successorCount--;
}

// The entry of owner for phrase is removed and {where, position, newest}
// takes the freed last place: the count stays, and newest (the phrase just
// made) sorts last.
bool ReplaceWithNewest(uint16_t owner, uint16_t phrase, uint16_t where, uint32_t position,
                       uint16_t newest, PhraseNode** slotTable) {
  PhraseNode* node = NodeAt(owner, slotTable);
  int idx;
  if (!node || !FindSuccessor(owner, phrase, &idx, slotTable)) return false;
  RemoveSuccessor(owner, idx, slotTable);
  node->successors[node->successorCount - 1] = MakeSuccessorEntry(where, position, newest);
  return true;
}

bool AddSorted(uint16_t owner, uint16_t where, uint32_t position, uint16_t phrase,
               PhraseNode** slotTable, PoolAllocator* pool) {
  int idx;
  FindSuccessor(owner, phrase, &idx, slotTable);
  return AddSuccessor(owner, idx, where, position, phrase, slotTable, pool);
}

bool AppendBytes(PhraseNode* node, const PhraseNode* from, uint32_t skip, PoolAllocator* pool) {
  if (from->byteLength < skip) return false;
  uint32_t add = from->byteLength - skip;
  if (add == 0) return true;
  uint64_t need = node->byteLength + static_cast<uint64_t>(add);
  if (need > kMaxPhraseBytes) return false;
  if (need <= node->byteRoom) {
    // from may be node itself: its bytes [skip, length) end where the new ones start.
    std::memcpy(node->bytes + node->byteLength, from->bytes + skip, add);
    node->byteLength = static_cast<uint32_t>(need);
    return true;
  }
  uint64_t room = need < 2ull * node->byteLength ? 2ull * node->byteLength : need;
  if (room > kMaxPhraseBytes) room = need;
  // Copy both parts before the old bytes go.
  uint8_t* b = static_cast<uint8_t*>(ModelAlloc(pool, static_cast<int>(room)));
  if (!b) return false;
  std::memcpy(b, node->bytes, node->byteLength);
  std::memcpy(b + node->byteLength, from->bytes + skip, add);
  ModelFree(pool, node->bytes);
  ModelForget(static_cast<int>(node->byteRoom));
  node->bytes = b;
  node->byteLength = static_cast<uint32_t>(need);
  node->byteRoom = static_cast<uint32_t>(room);
  return true;
}

// The earlier occurrence of the pair and the phrases around both places.
struct Layout {
  uint32_t i2;    // index of the earlier cur in W
  uint32_t last;  // W's last live item
  bool live1;
  uint32_t k;     // live item before the current prev in S
  bool adjacent;
  bool oneApart;
  bool hasFollower;
  uint16_t follower;
  bool hasLeft;
  uint16_t left;
};

bool Locate(PhraseNode** slotTable, uint16_t where, uint32_t position, uint16_t blockSlot,
            uint32_t c, Layout* lay) {
  PhraseNode* w = NodeAt(where, slotTable);
  if (!w) return false;
  if (!NextLiveEntry(where, position + 1, &lay->i2, slotTable)) return false;
  if (w->itemCount == 0 || !PrevLiveEntry(where, w->itemCount - 1, &lay->last, slotTable))
    return false;
  PhraseNode* s = slotTable[blockSlot];
  lay->live1 = false;
  lay->k = 0;
  if (c >= 3) lay->live1 = PrevLiveEntry(blockSlot, c - 3, &lay->k, slotTable);
  lay->adjacent = lay->oneApart = lay->hasFollower = lay->hasLeft = false;
  lay->follower = lay->left = 0;
  if (where == blockSlot && lay->live1 && lay->i2 == lay->k) {
    lay->adjacent = true;
    return true;
  }
  if (c >= 3 && lay->live1) {
    lay->hasLeft = true;
    lay->left = s->items[lay->k];
  }
  uint32_t k2;
  if (where == blockSlot && lay->k != 0 && lay->live1 &&
      PrevLiveEntry(blockSlot, lay->k - 1, &k2, slotTable) && lay->i2 == k2) {
    lay->oneApart = true;
  } else if (lay->i2 < lay->last) {
    uint32_t f;
    if (!NextLiveEntry(where, lay->i2 + 1, &f, slotTable)) return false;
    lay->hasFollower = true;
    lay->follower = w->items[f];
  }
  return true;
}

// Removes from cur's list the entry of the pair that vanished with the
// earlier cur (cur followed by what came after it there).
bool DropVanishedPair(PhraseNode** slotTable, uint16_t prev, uint16_t cur, const Layout& lay) {
  PhraseNode* cn = NodeAt(cur, slotTable);
  if (!cn) return false;
  int idx;
  if (lay.adjacent) {
    if (prev == cur) return true;
    if (!FindSuccessor(cur, prev, &idx, slotTable)) return false;
    DropSuccessor(cn, cur, idx, slotTable);
    return true;
  }
  if (lay.oneApart) {
    if (!FindSuccessor(cur, lay.left, &idx, slotTable)) return false;
    DropSuccessor(cn, cur, idx, slotTable);
    return true;
  }
  if (!lay.hasFollower) return false;
  if (!FindSuccessor(cur, lay.follower, &idx, slotTable)) return false;
  if (cn->successors[idx].position == lay.i2) DropSuccessor(cn, cur, idx, slotTable);
  return true;
}

bool MergeExplicitPredicted(PhraseNode** slotTable, uint16_t prev, uint16_t cur,
                            uint16_t phraseCount, int index, uint16_t where, uint32_t position,
                            uint16_t blockSlot, int variant, PoolAllocator* pool) {
  PhraseNode* pn = NodeAt(prev, slotTable);
  PhraseNode* cn = NodeAt(cur, slotTable);
  PhraseNode* s = slotTable[blockSlot];
  uint32_t c = s->itemCount;
  uint16_t m = static_cast<uint16_t>(256 + phraseCount);
  if (!pn || !cn || m >= blockSlot || slotTable[m]) return false;
  if (index < 0 || static_cast<uint32_t>(index) >= pn->successorCount) return false;

  // 1. The merged phrase.
  PhraseNode* mn = static_cast<PhraseNode*>(ModelAlloc(pool, sizeof(PhraseNode)));
  if (!mn) return false;
  mn->items = static_cast<uint16_t*>(ModelAlloc(pool, kItemRoomStep * 2));
  mn->successors = static_cast<SuccessorEntry*>(
      ModelAlloc(pool, kSuccessorRoomStep * static_cast<int>(sizeof(SuccessorEntry))));
  uint32_t skip = variant == 1 ? 1 : 0;
  uint32_t blen = pn->byteLength + (cn->byteLength > skip ? cn->byteLength - skip : 0);
  if (blen > kMaxPhraseBytes) return false;
  // Every byte is written below.
  mn->bytes = static_cast<uint8_t*>(ModelAllocUncleared(pool, static_cast<int>(blen)));
  slotTable[m] = mn;  // freed with the model even when the merge fails below
  if (!mn->items || !mn->successors || !mn->bytes) return false;
  mn->itemRoom = kItemRoomStep;
  mn->byteRoom = blen;
  mn->itemCount = 2;
  mn->items[0] = prev;
  mn->items[1] = cur;
  mn->useCount = 1;
  CopyBytes(mn->bytes, pn->bytes, pn->byteLength);
  CopyBytes(mn->bytes + pn->byteLength, cn->bytes + skip, blen - pn->byteLength);
  mn->byteLength = blen;

  // 2. The earlier occurrence.
  Layout lay;
  if (!Locate(slotTable, where, position, blockSlot, c, &lay)) return false;
  PhraseNode* w = slotTable[where];
  if (position >= w->itemCount || c < 2) return false;
  uint16_t follow = lay.hasFollower ? lay.follower : lay.hasLeft ? lay.left : m;

  // 3. Both places now hold M.
  w->items[position] = m;
  w->items[lay.i2] = kDeletedItem;
  s->items[c - 2] = m;
  s->itemCount = c - 1;

  // 4. M's recorded follower.
  if (lay.i2 < lay.last) {
    mn->successors[0] = MakeSuccessorEntry(where, position, follow);
    mn->successorCount = 1;
  }
  // 5. The pair now lives at the start of M.
  pn->successors[index].where = m;
  pn->successors[index].position = 0;

  // 6. The pair (before, prev) in front of the earlier place became (before, M).
  if (position != 0) {
    uint32_t j;
    PrevLiveEntry(where, position - 1, &j, slotTable);
    uint16_t before = w->items[j];
    if (before == prev && prev == cur) {
      if (!AddSorted(prev, where, j, m, slotTable, pool)) return false;
    } else {
      if (!ReplaceWithNewest(before, prev, where, j, m, slotTable)) return false;
      if (j != 0) {
        uint32_t j2;
        PrevLiveEntry(where, j - 1, &j2, slotTable);
        if (before == prev && w->items[j2] == prev &&
            !AddSorted(prev, where, j2, prev, slotTable, pool))
          return false;
      }
    }
  }
  // 7. The pair after the earlier cur vanished.
  if (lay.i2 < lay.last && !DropVanishedPair(slotTable, prev, cur, lay)) return false;
  // 8. The pair (left, prev) in front of the current place became (left, M).
  if (lay.hasLeft) {
    if (!ReplaceWithNewest(lay.left, prev, blockSlot, lay.k, m, slotTable)) return false;
    if (!lay.oneApart && lay.k != 0) {
      uint32_t k3;
      PrevLiveEntry(blockSlot, lay.k - 1, &k3, slotTable);
      if (lay.left == prev && s->items[k3] == prev &&
          !AddSorted(prev, blockSlot, k3, prev, slotTable, pool))
        return false;
    }
  }
  return true;
}

bool MergePredictedPredicted(PhraseNode** slotTable, uint16_t prev, uint16_t cur, int index,
                             uint16_t where, uint32_t position, uint16_t blockSlot, int variant,
                             PoolAllocator* pool) {
  PhraseNode* pn = NodeAt(prev, slotTable);
  PhraseNode* cn = NodeAt(cur, slotTable);
  PhraseNode* s = slotTable[blockSlot];
  uint32_t c = s->itemCount;
  if (!pn || !cn || pn->itemCount == 0 || c < 2) return false;
  if (index < 0 || static_cast<uint32_t>(index) >= pn->successorCount) return false;

  // 1. The last live part of prev.
  uint32_t q;
  if (!PrevLiveEntry(prev, pn->itemCount - 1, &q, slotTable)) return false;
  uint16_t lastItem = pn->items[q];
  // 2. prev is lengthened by cur.
  if (!AppendItem(pn, cur, kItemRoomStep, pool)) return false;
  if (!AppendBytes(pn, cn, variant == 1 ? 1 : 0, pool)) return false;
  // 3. The earlier occurrence.
  Layout lay;
  if (!Locate(slotTable, where, position, blockSlot, c, &lay)) return false;
  PhraseNode* w = slotTable[where];
  uint16_t follow = lay.hasFollower ? lay.follower : lay.hasLeft ? lay.left : prev;
  // 4. The earlier cur is taken into prev there, the current one here.
  w->items[lay.i2] = kDeletedItem;
  s->itemCount = c - 1;
  // 5, 6. prev's one entry now records what follows the earlier place.
  RemoveSuccessor(prev, index, slotTable);
  pn->successorCount--;
  if (lay.i2 < lay.last) {
    if (!GrowSuccessors(pn, pool)) return false;
    pn->successorCount++;
    InsertSuccessor(prev, 0, where, position, follow, slotTable);
  }
  // 7. The pair after the earlier cur vanished.
  if (lay.i2 < lay.last && !DropVanishedPair(slotTable, prev, cur, lay)) return false;
  // 8. The pair (lastItem, cur) now lives inside prev.
  int j;
  bool found = FindSuccessor(lastItem, cur, &j, slotTable);
  if (found && lastItem == cur) {
    slotTable[lastItem]->successors[j].position = q;
  } else if (!AddSuccessor(lastItem, j, prev, q, cur, slotTable, pool)) {
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The search as the coded format states it: the first match met on the
// path of midpoints wins, which matters only when a phrase has two entries.
bool SearchByMidpoints(const SuccessorEntry* e, int n, uint16_t phrase, int* index) {
  int lo = 0;
  int hi = n - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    uint16_t p = e[mid].phrase;
    if (phrase < p) {
      hi = mid - 1;
    } else if (phrase > p) {
      lo = mid + 1;
    } else {
      *index = mid;
      return true;
    }
  }
  *index = lo;
  return false;
}

}  // namespace

// A lower bound without branches on the entries (their order is random to
// the branch predictor). Where the phrase is absent, the lower bound is the
// insertion point the midpoint search ends on; where it is present once, it
// is the one match. Only a phrase with two entries takes the midpoint search.
bool FindSuccessor(uint16_t owner, uint16_t phrase, int* index, PhraseNode** slotTable) {
  PhraseNode* node = NodeAt(owner, slotTable);
  int n = node ? static_cast<int>(node->successorCount) : 0;
  if (n <= 0) {
    *index = 0;
    return false;
  }
  const SuccessorEntry* e = node->successors;
  const SuccessorEntry* base = e;
  int len = n;
  while (len > 1) {
    int half = len / 2;
    base = base[half].phrase < phrase ? base + half : base;
    len -= half;
  }
  int lb = static_cast<int>(base - e) + (base->phrase < phrase ? 1 : 0);
  if (lb < n && e[lb].phrase == phrase) {
    if (__builtin_expect(lb + 1 < n && e[lb + 1].phrase == phrase, 0))
      return SearchByMidpoints(e, n, phrase, index);
    *index = lb;
    return true;
  }
  *index = lb;
  return false;
}

namespace {

constexpr uint64_t kDeletedLanes = 0x0001000100010001ull * kDeletedItem;

// Four items at a time: the lanes of x that differ from the deleted mark.
inline uint64_t LiveLanes(const uint16_t* items) {
  uint64_t x;
  std::memcpy(&x, items, sizeof x);
  return x ^ kDeletedLanes;
}

}  // namespace

bool NextLiveEntryScan(uint16_t record, uint32_t from, uint32_t* index, PhraseNode** slotTable) {
  PhraseNode* node = NodeAt(record, slotTable);
  uint32_t n = node ? node->itemCount : 0;
  uint32_t i = from;
  // Runs of deleted marks grow where a record's pairs keep merging.
  for (; i + 4 <= n; i += 4) {
    uint64_t live = LiveLanes(node->items + i);
    if (live != 0) {
      *index = i + static_cast<uint32_t>(__builtin_ctzll(live) / 16);
      return true;
    }
  }
  for (; i < n; ++i) {
    if (node->items[i] != kDeletedItem) {
      *index = i;
      return true;
    }
  }
  *index = n;
  return false;
}

bool PrevLiveEntryScan(uint16_t record, uint32_t from, uint32_t* index, PhraseNode** slotTable) {
  PhraseNode* node = NodeAt(record, slotTable);
  *index = 0;
  if (!node || node->itemCount == 0) return false;
  int64_t i = from < node->itemCount ? from : node->itemCount - 1;
  for (; i >= 3; i -= 4) {
    uint64_t live = LiveLanes(node->items + i - 3);
    if (live != 0) {
      *index = static_cast<uint32_t>(i - 3 + (63 - __builtin_clzll(live)) / 16);
      return true;
    }
  }
  for (; i >= 0; --i) {
    if (node->items[i] != kDeletedItem) {
      *index = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

bool CountsTwoLiveItems(const PhraseNode* node) {
  int live = 0;
  for (uint32_t i = 0; i < node->itemCount && live <= 2; ++i)
    if (node->items[i] != kDeletedItem) ++live;
  return live == 2;
}

void InsertSuccessor(uint16_t owner, int index, uint16_t where, uint32_t position,
                     uint16_t phrase, PhraseNode** slotTable) {
  PhraseNode* node = slotTable[owner];
  int last = static_cast<int>(node->successorCount) - 1;  // the new last entry
  for (int i = last; i > index; --i) node->successors[i] = node->successors[i - 1];
  node->successors[index] = MakeSuccessorEntry(where, position, phrase);
}

void RemoveSuccessor(uint16_t owner, int index, PhraseNode** slotTable) {
  PhraseNode* node = slotTable[owner];
  int n = static_cast<int>(node->successorCount);
  for (int i = index; i + 1 < n; ++i) node->successors[i] = node->successors[i + 1];
}

bool GrowSuccessors(PhraseNode* node, PoolAllocator* pool) {
  uint32_t n = node->successorCount;
  if (n != 0 && n % kSuccessorRoomStep == 0) {
    int sz = static_cast<int>(sizeof(SuccessorEntry));
    void* p = ModelRealloc(pool, node->successors, static_cast<int>(n) * sz,
                           static_cast<int>(n + kSuccessorRoomStep) * sz);
    if (!p) return false;
    node->successors = static_cast<SuccessorEntry*>(p);
  } else if (!node->successors) {
    node->successors = static_cast<SuccessorEntry*>(
        ModelAlloc(pool, kSuccessorRoomStep * static_cast<int>(sizeof(SuccessorEntry))));
    if (!node->successors) return false;
  }
  return true;
}

bool AddSuccessor(uint16_t owner, int index, uint16_t where, uint32_t position,
                  uint16_t phrase, PhraseNode** slotTable, PoolAllocator* pool) {
  PhraseNode* node = NodeAt(owner, slotTable);
  if (!node || !GrowSuccessors(node, pool)) return false;
  node->successorCount++;
  InsertSuccessor(owner, index, where, position, phrase, slotTable);
  return true;
}

bool AppendItem(PhraseNode* node, uint16_t item, int roomStep, PoolAllocator* pool) {
  uint32_t n = node->itemCount;
  uint32_t step = static_cast<uint32_t>(roomStep);
  // Without a recorded room the list holds the next multiple of the step.
  bool full = node->itemRoom != 0 ? n >= node->itemRoom : (n != 0 && n % step == 0);
  if (full || !node->items) {
    uint32_t room = n + step;
    if (node->itemRoom != 0 && 2 * n > room) room = 2 * n;
    void* p = ModelRealloc(pool, node->items, static_cast<int>(n * 2), static_cast<int>(room * 2));
    if (!p) return false;
    node->items = static_cast<uint16_t*>(p);
    node->itemRoom = room;
  }
  node->items[n] = item;
  node->itemCount = n + 1;
  return true;
}

bool MergePhrases(uint16_t prevDecision, uint16_t /*curDecision*/, PhraseNode** slotTable,
                  uint16_t prev, uint16_t cur, uint16_t phraseCount, int index,
                  uint16_t where, uint32_t position, uint16_t blockSlot, int variant,
                  PoolAllocator* pool) {
  if (!slotTable[blockSlot]) return false;
  if (prevDecision == 0)
    return MergeExplicitPredicted(slotTable, prev, cur, phraseCount, index, where, position,
                                  blockSlot, variant, pool);
  return MergePredictedPredicted(slotTable, prev, cur, index, where, position, blockSlot,
                                 variant, pool);
}
