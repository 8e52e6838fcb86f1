// PhraseModel: the dictionary and the adaptive tables that a PhraseEncoder
// and a PhraseDecoder each keep, built, changed and freed by the same rules
// so that both ends code every symbol with identical frequencies.
//
// Ownership: the model owns everything it points to. slotTable (16382
// pointers) is on the general heap; every node, list and table comes from
// pool (NULL: the heap). A model can be given to another holder with
// TakeModelFrom, after which the giver must not free it.
//
//   BuildModel     the initial model; false when memory runs out (whatever
//                  was built is then freed again).
//   ReleaseModel   frees every node present in the slot table and every
//                  table; the model is then empty (slotTable NULL).
//   AddToContext   enters a new phrase in its context (group growth, the
//                  new ordinal's slot update). False when memory runs out.
//   RankInContext  index of phrase in contextLists[c], -1 when absent.
//   TableFull      no phrase, successor entry or merge from now on.
//   modelBytes     the model's memory: what BuildModel and the coding calls
//                  (under a ModelTally) allocated, less what they freed.
#ifndef QF_CODEC_PHRASE_MODEL_H
#define QF_CODEC_PHRASE_MODEL_H

#include <cstdint>

#include "codec/phrase_node.h"

class PoolAllocator;

constexpr int kTypeRows = 256;
constexpr int kTypeRowSize = 5;   // freq/cum entries of one type row
constexpr int kSlotRowSize = 17;  // entries of one group's slot model
constexpr int kNodeRowSize = 3;   // entries of one node model
constexpr int kGroupRoomStep = 16;
constexpr int kContextListStep = 16;

struct PhraseModel {
  int variant = 0;  // 0: one context, no overlap; 1: byte contexts, escapes
  int growth = 128;  // room step of block records
  PhraseNode** slotTable = nullptr;
  uint16_t phraseCount = 0;
  uint16_t blockCount = 0;
  uint16_t blockSlot = kFirstBlockSlot;
  uint8_t contextByte = 0;
  uint16_t prevDecision = 0;
  uint16_t curDecision = 0;
  uint32_t history = 0;
  // Per context (1 in variant 0, 256 in variant 1).
  uint16_t** contextLists = nullptr;   // variant 1: made phrases, ascending
  uint32_t* contextCounts = nullptr;   // variant 1: 1 + list length
  int* groupDepths = nullptr;
  int* groupCounts = nullptr;
  uint16_t* literalFreq = nullptr;  // variant 1: 257 entries
  uint16_t* literalCum = nullptr;
  uint16_t* typeFreq = nullptr;  // 256 rows of 5
  uint16_t* typeCum = nullptr;
  uint16_t** slotFreq = nullptr;  // per context: 17 per group
  uint16_t** slotCum = nullptr;
  uint16_t** nodeFreq = nullptr;  // per context: 3 per node, node k at 3(k-1)
  uint16_t** nodeCum = nullptr;
  PoolAllocator* pool = nullptr;
  // Bytes of model memory (the slot table and every chunk of the model),
  // as tallied by ModelTally while the model is built and while it codes;
  // 0 without a model.
  int64_t modelBytes = 0;

  int ContextCount() const { return variant == 1 ? 256 : 1; }
  bool TableFull() const { return phraseCount >= kPhraseLimit - blockCount; }
  bool HasModel() const { return slotTable != nullptr; }

  bool BuildModel();
  void ReleaseModel();
  bool AddToContext(uint8_t c, uint16_t phrase);
  int RankInContext(uint16_t phrase, uint8_t c) const;
  // Moves every model field of other here (other is left empty).
  void TakeModelFrom(PhraseModel* other);
  // A new block record at blockSlot with room for growth items.
  bool MakeBlockRecord();
  // A new two-byte phrase {c, b} at slot 256 + phraseCount (not counted).
  PhraseNode* MakeEscapePhrase(uint8_t c, uint8_t b);
  // Appends phrase to the current block record.
  bool AppendToBlock(uint16_t phrase);
  // Halves the useCount of every phrase (successor tables that got too big).
  void HalveUseCounts();

 private:
  bool AddGroup(int c);
  void FreeNode(PhraseNode* node);
};

#endif  // QF_CODEC_PHRASE_MODEL_H
