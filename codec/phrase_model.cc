/*
 * Builds, grows, hands over and frees the phrase dictionary and the frequency tables around it.
 * Every node hangs from slotTable: slots 0 to 255 hold the one-byte phrases, made phrases follow
 * from 256, and the current block record sits at blockSlot. BuildModel must succeed before the
 * other calls add phrases or block items, and a failure there goes through ReleaseModel, which
 * copes with a half-built model. Each frequency row is paired with a descending cumulative row,
 * where entry i is the sum of the frequencies after i and entry 0 is the total.
 */
#include "codec/phrase_model.h"

#include <cstdlib>
#include <cstring>

#include "codec/adaptive_model.h"
#include "codec/model_memory.h"
#include "codec/successor_list.h"

namespace {

// No constructor runs on the elements. Callers count on zeroed memory: FreeNode reads children
// pointers that are not set in this code, and ReleaseModel reads row pointers that a failed build
// never reached.
template <typename T>
T* AllocArray(PoolAllocator* pool, int n) {
  return static_cast<T*>(ModelAlloc(pool, n * static_cast<int>(sizeof(T))));
}

// Room is given in elements, not bytes. On failure *p keeps its old value, so the model still
// holds the pointer.
template <typename T>
bool GrowArray(PoolAllocator* pool, T** p, int oldN, int newN) {
  int sz = static_cast<int>(sizeof(T));
  void* q = ModelRealloc(pool, *p, oldN * sz, newN * sz);
  if (!q) return false;
  *p = static_cast<T*>(q);
  return true;
}

}  // namespace

// The four children arrays are freed without descending into them, because each node is released
// through its own slot.
void PhraseModel::FreeNode(PhraseNode* node) {
  ModelFree(pool, node->items);
  ModelFree(pool, node->bytes);
  ModelFree(pool, node->successors);
  for (int b = 0; b < 4; ++b) ModelFree(pool, node->children[b]);
  ModelFree(pool, node);
}

// Must start without a model, since the pointers are overwritten without being freed.
bool PhraseModel::BuildModel() {
  // Zeroed so that a null slot means empty; ReleaseModel, MakeEscapePhrase and HalveUseCounts all
  // test for that.
  slotTable = static_cast<PhraseNode**>(std::calloc(kSlotCount, sizeof(PhraseNode*)));
  if (!slotTable) return false;
  // The slot table does not come from ModelAlloc, so its bytes are entered by hand before the
  // tally starts.
  modelBytes = static_cast<int64_t>(kSlotCount * sizeof(PhraseNode*));
  ModelTally tally(&modelBytes);
  for (int c = 0; c < 256; ++c) {
    PhraseNode* n = AllocArray<PhraseNode>(pool, 1);
    if (!n) goto fail;
    // Entered before its arrays are allocated, so that the failure path finds the node and frees
    // it.
    slotTable[c] = n;
    // One-byte phrases get the room of a made phrase, so that a lengthening
    // merge on a corrupt stream never writes past their item list.
    n->items = AllocArray<uint16_t>(pool, kItemRoomStep);
    n->bytes = AllocArray<uint8_t>(pool, 1);
    n->successors = AllocArray<SuccessorEntry>(pool, kSuccessorRoomStep);
    if (!n->items || !n->bytes || !n->successors) goto fail;
    n->itemCount = 1;
    n->itemRoom = kItemRoomStep;
    n->byteRoom = 1;
    n->items[0] = static_cast<uint16_t>(c);
    n->byteLength = 1;
    n->bytes[0] = static_cast<uint8_t>(c);
    n->useCount = 1;
  }
  phraseCount = 0;
  blockCount = 0;
  blockSlot = kFirstBlockSlot;

  typeFreq = AllocArray<uint16_t>(pool, kTypeRows * kTypeRowSize);
  typeCum = AllocArray<uint16_t>(pool, kTypeRows * kTypeRowSize);
  if (!typeFreq || !typeCum) goto fail;
  for (int r = 0; r < kTypeRows; ++r) {
    for (int i = 0; i < kTypeRowSize; ++i) {
      // Four symbols start equally likely: frequencies 0,1,1,1,1 give cumulative values 4,3,2,1,0.
      // Symbol i covers cum[i] up to cum[i - 1], so symbol 1 has the range 3 to 4.
      typeFreq[r * kTypeRowSize + i] = i == 0 ? 0 : 1;
      typeCum[r * kTypeRowSize + i] = static_cast<uint16_t>(4 - i);
    }
  }
  {
    // The enclosing braces are needed: C++ does not let the earlier jumps to fail pass an
    // initialised variable that is still in scope there.
    int nctx = ContextCount();
    groupCounts = AllocArray<int>(pool, nctx);
    groupDepths = AllocArray<int>(pool, nctx);
    slotFreq = AllocArray<uint16_t*>(pool, nctx);
    slotCum = AllocArray<uint16_t*>(pool, nctx);
    nodeFreq = AllocArray<uint16_t*>(pool, nctx);
    nodeCum = AllocArray<uint16_t*>(pool, nctx);
    if (!groupCounts || !groupDepths || !slotFreq || !slotCum || !nodeFreq || !nodeCum) goto fail;
    for (int c = 0; c < nctx; ++c) {
      slotFreq[c] = AllocArray<uint16_t>(pool, kGroupRoomStep * kSlotRowSize);
      slotCum[c] = AllocArray<uint16_t>(pool, kGroupRoomStep * kSlotRowSize);
      nodeFreq[c] = AllocArray<uint16_t>(pool, kGroupRoomStep * kNodeRowSize);
      nodeCum[c] = AllocArray<uint16_t>(pool, kGroupRoomStep * kNodeRowSize);
      if (!slotFreq[c] || !slotCum[c] || !nodeFreq[c] || !nodeCum[c]) goto fail;
    }
    if (variant == 0) {
      // The 256 one-byte phrases fill 16 groups of 16 slots, which a binary tree of depth 4 with
      // 15 inner nodes tells apart.
      groupCounts[0] = 16;
      groupDepths[0] = 4;
      for (int g = 0; g < 16; ++g) {
        for (int i = 0; i < kSlotRowSize; ++i) {
          slotFreq[0][g * kSlotRowSize + i] = i == 0 ? 0 : 1;
          slotCum[0][g * kSlotRowSize + i] = static_cast<uint16_t>(16 - i);
        }
      }
      for (int k = 1; k <= 15; ++k) {
        uint16_t* f = nodeFreq[0] + (k - 1) * kNodeRowSize;
        uint16_t* cu = nodeCum[0] + (k - 1) * kNodeRowSize;
        f[0] = 0; f[1] = 1; f[2] = 1;
        cu[0] = 2; cu[1] = 1; cu[2] = 0;
      }
    } else {
      contextLists = AllocArray<uint16_t*>(pool, 256);
      contextCounts = AllocArray<uint32_t>(pool, 256);
      literalFreq = AllocArray<uint16_t>(pool, 257);
      literalCum = AllocArray<uint16_t>(pool, 257);
      if (!contextLists || !contextCounts || !literalFreq || !literalCum) goto fail;
      for (int c = 0; c < 256; ++c) {
        // The count is one more than the list length, so the list starts empty. Slot symbol 1 of
        // group 0 is live from the start but belongs to no listed phrase; the first phrase added
        // takes symbol 2.
        contextCounts[c] = 1;
        groupCounts[c] = 1;
        groupDepths[c] = 0;
        slotFreq[c][1] = 1;
        slotCum[c][0] = 1;
        contextLists[c] = AllocArray<uint16_t>(pool, kContextListStep);
        if (!contextLists[c]) goto fail;
      }
      for (int i = 0; i <= 256; ++i) {
        literalFreq[i] = i == 0 ? 0 : 1;
        literalCum[i] = static_cast<uint16_t>(256 - i);
      }
    }
  }
  contextByte = 0;
  prevDecision = curDecision = 0;
  history = 0;
  return true;
fail:
  ReleaseModel();
  return false;
}

// The variant must be the one the model was built with, because it decides whether 1 or 256
// contexts are walked. The row pointers have to be freed before the arrays that hold them.
void PhraseModel::ReleaseModel() {
  if (slotTable) {
    for (int i = 0; i < kSlotCount; ++i)
      if (slotTable[i]) FreeNode(slotTable[i]);
    std::free(slotTable);
    slotTable = nullptr;
  }
  int nctx = ContextCount();
  for (int c = 0; c < nctx; ++c) {
    if (slotFreq) ModelFree(pool, slotFreq[c]);
    if (slotCum) ModelFree(pool, slotCum[c]);
    if (nodeFreq) ModelFree(pool, nodeFreq[c]);
    if (nodeCum) ModelFree(pool, nodeCum[c]);
    if (contextLists) ModelFree(pool, contextLists[c]);
  }
  ModelFree(pool, slotFreq);
  ModelFree(pool, slotCum);
  ModelFree(pool, nodeFreq);
  ModelFree(pool, nodeCum);
  ModelFree(pool, contextLists);
  ModelFree(pool, contextCounts);
  ModelFree(pool, groupCounts);
  ModelFree(pool, groupDepths);
  ModelFree(pool, literalFreq);
  ModelFree(pool, literalCum);
  ModelFree(pool, typeFreq);
  ModelFree(pool, typeCum);
  slotFreq = slotCum = nodeFreq = nodeCum = contextLists = nullptr;
  contextCounts = nullptr;
  groupCounts = groupDepths = nullptr;
  literalFreq = literalCum = typeFreq = typeCum = nullptr;
  phraseCount = blockCount = 0;
  blockSlot = kFirstBlockSlot;
  modelBytes = 0;
}

// The assignment copies only the PhraseModel part, so the coder state of a derived encoder or
// decoder stays as it was. The old model is released first because its pointers are about to be
// overwritten.
void PhraseModel::TakeModelFrom(PhraseModel* o) {
  if (HasModel()) ReleaseModel();
  PoolAllocator* keep = pool;
  *this = *o;
  pool = o->pool ? o->pool : keep;
  // With the giver's pointers cleared, its own ReleaseModel can no longer free what now belongs
  // here.
  o->slotTable = nullptr;
  o->slotFreq = o->slotCum = o->nodeFreq = o->nodeCum = o->contextLists = nullptr;
  o->contextCounts = nullptr;
  o->groupCounts = o->groupDepths = nullptr;
  o->literalFreq = o->literalCum = o->typeFreq = o->typeCum = nullptr;
  o->modelBytes = 0;
}

// Needs at least one existing group, as BuildModel provides. A tree over g groups has g - 1 nodes,
// so slot rows and node rows run out at different times: with 16 groups the slot rows grow, while
// the node rows grow only at 17.
bool PhraseModel::AddGroup(int c) {
  int g = groupCounts[c];
  if (g != 0 && g % kGroupRoomStep == 0) {
    if (!GrowArray(pool, &slotFreq[c], g * kSlotRowSize, (g + kGroupRoomStep) * kSlotRowSize) ||
        !GrowArray(pool, &slotCum[c], g * kSlotRowSize, (g + kGroupRoomStep) * kSlotRowSize))
      return false;
  }
  int nodes = g - 1;
  if (nodes > 0 && nodes % kGroupRoomStep == 0) {
    if (!GrowArray(pool, &nodeFreq[c], nodes * kNodeRowSize, (nodes + kGroupRoomStep) * kNodeRowSize) ||
        !GrowArray(pool, &nodeCum[c], nodes * kNodeRowSize, (nodes + kGroupRoomStep) * kNodeRowSize))
      return false;
  }
  groupCounts[c] = g + 1;
  // Rows in grown memory have no defined content, so the new group starts with all slots at zero
  // until AddToContext raises one.
  std::memset(slotFreq[c] + g * kSlotRowSize, 0, kSlotRowSize * sizeof(uint16_t));
  std::memset(slotCum[c] + g * kSlotRowSize, 0, kSlotRowSize * sizeof(uint16_t));
  // The new node is number g (groups - 1), at entries 3(g - 1).
  uint16_t* f = nodeFreq[c] + (g - 1) * kNodeRowSize;
  uint16_t* cu = nodeCum[c] + (g - 1) * kNodeRowSize;
  f[0] = 0; f[1] = 1; f[2] = 1;
  cu[0] = 2; cu[1] = 1; cu[2] = 0;
  return true;
}

// Phrases must arrive in ascending order, because RankInContext searches the list by halving.
// After false the tables may be partly updated.
bool PhraseModel::AddToContext(uint8_t c, uint16_t phrase) {
  if (variant == 1) {
    if (contextCounts[c] % kGroupRoomStep == 0 && !AddGroup(c)) return false;
    // One step is enough because groups are added singly: going from 2 to 3 groups raises the
    // depth from 1 to 2, and the fourth group still fits.
    if ((1 << groupDepths[c]) < groupCounts[c]) groupDepths[c]++;
    uint32_t n = contextCounts[c];
    if (n % kContextListStep == 0 &&
        !GrowArray(pool, &contextLists[c], static_cast<int>(n), static_cast<int>(n) + kContextListStep))
      return false;
    contextLists[c][n - 1] = phrase;
    contextCounts[c] = n + 1;
    // The new ordinal is n + 1, mapped to symbols 1 to 16. With n = 15 the remainder 0 becomes 16,
    // the last slot of the group; with n = 16 a group was just added and the phrase takes its
    // symbol 1.
    int s = static_cast<int>((n + 1) % 16);
    if (s == 0) s = 16;
    int g = groupCounts[c] - 1;
    UpdateFrequencies(slotFreq[c] + g * kSlotRowSize, slotCum[c] + g * kSlotRowSize, 16, s);
    return true;
  }
  // phraseCount must not include the new phrase yet. Phrase 256 arrives with a count of 0, opens
  // group 16 and takes symbol 1; counted early, it would land in group 15.
  if (phraseCount % 16 == 0 && !AddGroup(0)) return false;
  if ((1 << groupDepths[0]) < groupCounts[0]) groupDepths[0]++;
  int g = groupCounts[0] - 1;
  UpdateFrequencies(slotFreq[0] + g * kSlotRowSize, slotCum[0] + g * kSlotRowSize, 16,
                    (phrase & 15) + 1);
  return true;
}

int PhraseModel::RankInContext(uint16_t phrase, uint8_t c) const {
  if (variant != 1) return -1;
  int lo = 0;
  // The last index is the count less 2, so an empty list gives -1 and the loop is skipped.
  int hi = static_cast<int>(contextCounts[c]) - 2;
  const uint16_t* list = contextLists[c];
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (list[mid] < phrase) {
      lo = mid + 1;
    } else if (list[mid] > phrase) {
      hi = mid - 1;
    } else {
      return mid;
    }
  }
  return -1;
}

// The slot must be empty, since a record already there would lose its pointer.
bool PhraseModel::MakeBlockRecord() {
  PhraseNode* r = AllocArray<PhraseNode>(pool, 1);
  if (!r) return false;
  r->items = AllocArray<uint16_t>(pool, growth);
  if (!r->items) {
    // The record is not in slotTable yet, so nothing else would free it.
    ModelFree(pool, r);
    return false;
  }
  r->useCount = 1;
  r->itemRoom = static_cast<uint32_t>(growth);
  slotTable[blockSlot] = r;
  return true;
}

PhraseNode* PhraseModel::MakeEscapePhrase(uint8_t c, uint8_t b) {
  uint16_t slot = static_cast<uint16_t>(256 + phraseCount);
  // Phrase slots rise from 256 and must stay below the block record's slot; an occupied slot is
  // refused too.
  if (slot >= blockSlot || slotTable[slot]) return nullptr;
  PhraseNode* n = AllocArray<PhraseNode>(pool, 1);
  if (!n) return nullptr;
  // From here the table owns the node, so a failure below leaves it in place for ReleaseModel.
  slotTable[slot] = n;
  n->items = AllocArray<uint16_t>(pool, kItemRoomStep);
  n->bytes = AllocArray<uint8_t>(pool, 2);
  n->successors = AllocArray<SuccessorEntry>(pool, kSuccessorRoomStep);
  if (!n->items || !n->bytes || !n->successors) return nullptr;
  n->itemCount = 2;
  n->itemRoom = kItemRoomStep;
  n->byteRoom = 2;
  n->items[0] = c;
  n->items[1] = b;
  n->byteLength = 2;
  n->bytes[0] = c;
  n->bytes[1] = b;
  n->useCount = 1;
  return n;
}

// Returns false when no block record exists at blockSlot.
bool PhraseModel::AppendToBlock(uint16_t phrase) {
  PhraseNode* r = slotTable[blockSlot];
  return r && AppendItem(r, phrase, growth, pool);
}

// Rounds up, so 5 becomes 3 and a count of 1 stays 1 instead of dropping to zero. Block records
// lie above the range and keep their counts.
void PhraseModel::HalveUseCounts() {
  int end = 256 + phraseCount;
  for (int i = 0; i < end; ++i)
    if (slotTable[i]) slotTable[i]->useCount = static_cast<uint16_t>((slotTable[i]->useCount + 1) >> 1);
}
