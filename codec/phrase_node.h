// The records of the phrase table: PhraseNode (a phrase or a block record)
// and SuccessorEntry, with the slot numbering they live in.
//
// Slot numbers double as phrase numbers: 0..255 the one-byte phrases,
// 256 + n the n-th phrase the codec made, 0x3FFD - b the record of block b.
// 0x3FFE is never a slot: it marks a deleted item in an item list.
//
// All memory of a node (the node, items, bytes, successors, child buckets)
// belongs to the model that holds the node in its slot table.
#ifndef QF_CODEC_PHRASE_NODE_H
#define QF_CODEC_PHRASE_NODE_H

#include <cstdint>

constexpr int kSlotCount = 16382;           // slots 0 .. 0x3FFD
constexpr uint16_t kFirstBlockSlot = 0x3FFD;  // record of block 0
constexpr uint16_t kDeletedItem = 0x3FFE;     // deleted mark in item lists
constexpr uint16_t kPhraseLimit = 0x3EFC;     // table full at this - blockCount
constexpr int kItemRoomStep = 16;             // items of made phrases
constexpr int kSuccessorRoomStep = 8;
constexpr int kChildRoomStep = 4;
// Longest phrase a merge may build. A corrupt stream can otherwise double a
// phrase with every predicted step; a merge that would pass this fails.
constexpr uint32_t kMaxPhraseBytes = 1u << 24;

// The two 16-bit fields come first so that an entry takes 8 bytes: the
// successor lists are searched on every phrase.
struct SuccessorEntry {
  uint16_t where;     // slot of the record holding the recorded occurrence
  uint16_t phrase;    // the successor
  uint32_t position;  // index of the owner phrase in that record's items
};

inline SuccessorEntry MakeSuccessorEntry(uint16_t where, uint32_t position, uint16_t phrase) {
  SuccessorEntry e;
  e.where = where;
  e.phrase = phrase;
  e.position = position;
  return e;
}

struct PhraseNode {
  uint32_t itemCount;   // entries in items, deleted marks included
  uint32_t byteLength;  // phrases only
  uint16_t* items;      // phrase: its parts; block record: its phrases
  uint8_t* bytes;       // phrases only
  uint32_t successorCount;
  SuccessorEntry* successors;  // ascending by phrase
  uint16_t useCount;           // weight as a successor; 1 when made
  uint16_t childCount[4];      // encoder trie buckets (empty in a decoder)
  uint16_t* children[4];
  // Room allocated for items and bytes, in entries; 0: not recorded (the
  // room is then taken to be the least the room steps allow). Recorded
  // rooms let long phrases and block records grow by doubling, so that
  // lengthening one costs the bytes added, not the bytes it already has.
  uint32_t itemRoom;
  uint32_t byteRoom;
};

#endif  // QF_CODEC_PHRASE_NODE_H
