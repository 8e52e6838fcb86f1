// Successor lists of the phrase table and the merge of a predicted pair.
// Shared by the encoder and the decoder, which must run them identically.
//
// Every function takes the slot table last. Records named by slot must be
// present; the lookups return false instead of reading past a list.
//   FindSuccessor      binary search of phrase in owner's list: true with
//                      the index of the match, false with the insertion point.
//   NextLiveEntry      first live item at or after from; false (index =
//                      itemCount) when none.
//   PrevLiveEntry      last live item at or before from (from past the end
//                      counts as the last item); false (index 0) when none.
//   HasTwoLiveEntries  where < bound (a phrase) with exactly two live items.
//   InsertSuccessor    the caller has already raised successorCount (after
//                      GrowSuccessors); entry i becomes {where, position, phrase}.
//   RemoveSuccessor    entries after i move down; the caller lowers the count.
//   MergePhrases       false when a search finds nothing or the memory for
//                      the merge cannot be had; the model is then unusable.
#ifndef QF_CODEC_SUCCESSOR_LIST_H
#define QF_CODEC_SUCCESSOR_LIST_H

#include <cstdint>

#include "codec/phrase_node.h"

class PoolAllocator;

bool FindSuccessor(uint16_t owner, uint16_t phrase, int* index, PhraseNode** slotTable);
// The scans behind NextLiveEntry and PrevLiveEntry, which answer inline
// when the item at from is live (the usual case).
bool NextLiveEntryScan(uint16_t record, uint32_t from, uint32_t* index, PhraseNode** slotTable);
bool PrevLiveEntryScan(uint16_t record, uint32_t from, uint32_t* index, PhraseNode** slotTable);
inline bool NextLiveEntry(uint16_t record, uint32_t from, uint32_t* index, PhraseNode** slotTable) {
  const PhraseNode* node = record < kSlotCount ? slotTable[record] : nullptr;
  if (node && from < node->itemCount && node->items[from] != kDeletedItem) {
    *index = from;
    return true;
  }
  return NextLiveEntryScan(record, from, index, slotTable);
}
inline bool PrevLiveEntry(uint16_t record, uint32_t from, uint32_t* index, PhraseNode** slotTable) {
  const PhraseNode* node = record < kSlotCount ? slotTable[record] : nullptr;
  if (node && from < node->itemCount && node->items[from] != kDeletedItem) {
    *index = from;
    return true;
  }
  return PrevLiveEntryScan(record, from, index, slotTable);
}
// The long case of HasTwoLiveEntries: node's items hold exactly two live ones.
bool CountsTwoLiveItems(const PhraseNode* node);
// Inline: the successor choice asks it of every entry of a list.
inline bool HasTwoLiveEntries(uint16_t where, uint16_t bound, PhraseNode** slotTable) {
  if (where >= bound || where >= kSlotCount) return false;
  const PhraseNode* node = slotTable[where];
  if (!node || node->itemCount < 2) return false;
  // Entry 0 is never the deleted mark: two items are two live ones.
  if (node->itemCount == 2) return node->items[1] != kDeletedItem;
  return CountsTwoLiveItems(node);
}
void InsertSuccessor(uint16_t owner, int index, uint16_t where, uint32_t position,
                     uint16_t phrase, PhraseNode** slotTable);
void RemoveSuccessor(uint16_t owner, int index, PhraseNode** slotTable);

// Makes room for one more entry: the list grows by 8 when its count is a
// nonzero multiple of 8. False when the memory cannot be had.
bool GrowSuccessors(PhraseNode* node, PoolAllocator* pool);
// Grows, raises the count and inserts at index. False without memory.
bool AddSuccessor(uint16_t owner, int index, uint16_t where, uint32_t position,
                  uint16_t phrase, PhraseNode** slotTable, PoolAllocator* pool);
// Appends one item to a made phrase or a block record (room step given).
bool AppendItem(PhraseNode* node, uint16_t item, int roomStep, PoolAllocator* pool);

bool MergePhrases(uint16_t prevDecision, uint16_t curDecision, PhraseNode** slotTable,
                  uint16_t prev, uint16_t cur, uint16_t phraseCount, int index,
                  uint16_t where, uint32_t position, uint16_t blockSlot, int variant,
                  PoolAllocator* pool);

#endif  // QF_CODEC_SUCCESSOR_LIST_H
