#include "codec/phrase_decoder.h"

#include <cstring>

#include "codec/adaptive_model.h"
#include "codec/bit_reverse.h"

// The coder's inner steps run once per symbol: always inlined.
#define QF_ALWAYS_INLINE inline __attribute__((always_inline))
#include "codec/model_memory.h"
#include "codec/short_copy.h"
#include "codec/successor_list.h"
#include "codec/total_divide.h"

namespace {
constexpr int32_t kHalf = 0x8000;

// The largest power of two below m (m > 1).
inline int LargestPowerBelow(int m) { return 1 << (31 - __builtin_clz(static_cast<unsigned>(m - 1))); }
}  // namespace

PhraseDecoder::~PhraseDecoder() { FreeModel(); }

bool PhraseDecoder::Init(int v, PoolAllocator* p, LayeredWriteStream* sinkStream, Buffer* sinkBuffer,
                         int g, bool allocModel) {
  variant = v;
  growth = g > 0 ? g : 128;
  pool = p;
  sink.Init(sinkStream, sinkBuffer);
  if (!allocModel) return true;
  return AllocModel();
}

bool PhraseDecoder::AllocModel() {
  stopped = 0;
  blockOpen = 0;
  broken_ = false;
  resume_ = kAtBlockStart;
  hasPrev_ = false;
  return BuildModel();
}

void PhraseDecoder::FreeModel() { ReleaseModel(); }

void PhraseDecoder::AdoptModel(PhraseModel* from) {
  TakeModelFrom(from);
  stopped = 0;
  blockOpen = 0;
  broken_ = false;
  resume_ = kAtBlockStart;
  hasPrev_ = false;
}

// ---- bit input ----

inline int PhraseDecoder::InputBit(int* bit) {
  if (bitsLeft == 0) {
    if (inPos_ < inLen_) {
      bitBuffer = static_cast<int8_t>(inData_[inPos_++]);
      bitsLeft = 8;
    } else if (inFinal_) {
      // Past the end of a final input: copies of the last byte's top bit.
      if (++garbageBits > 14) return 0;
      bitsLeft = 8;
    } else {
      return 0;
    }
  }
  *bit = bitBuffer & 1;
  bitBuffer >>= 1;
  bitsLeft--;
  return 1;
}

void PhraseDecoder::StartInputingBits() {
  bitsLeft = 0;
  garbageBits = 0;
}

void PhraseDecoder::StartDecoding() {
  blockOpen = 1;
  value = 0;
  for (int i = 0; i < 16; ++i) {
    int bit = 0;
    InputBit(&bit);  // the caller guarantees the bits (or a final input)
    value = 2 * value + bit;
  }
  low = 0;
  high = 0xFFFF;
}

// n bits (1 to 16), the first read as the most significant.
QF_ALWAYS_INLINE int PhraseDecoder::InputBits(int n, int32_t* bits) {
  if (n <= bitsLeft) {
    // All in the byte at hand: its next n bits, reversed into reading order.
    uint32_t raw = static_cast<uint32_t>(bitBuffer) & ((1u << n) - 1);
    *bits = kReversedBytes.v[raw] >> (8 - n);
    bitBuffer >>= n;
    bitsLeft -= n;
    return 1;
  }
  int32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int bit;
    if (!InputBit(&bit)) return 0;
    v = 2 * v + bit;
  }
  *bits = v;
  return 1;
}

// The decoder's twin of the encoder's renormalisation: the top bits on
// which low and high agree are shifted out all at once, then the run of
// straddling steps (low 01..., high 10...); each step reads one bit into
// value, as the loop of the coder does.
QF_ALWAYS_INLINE int PhraseDecoder::Renormalize() {
  uint32_t x = static_cast<uint32_t>(low ^ high) & 0xFFFF;
  int n = x == 0 ? 16 : __builtin_clz(x) - 16;
  if (n > 0) {
    int32_t bits;
    if (!InputBits(n, &bits)) return 0;
    low = (low << n) & 0xFFFF;
    high = ((high << n) | ((1 << n) - 1)) & 0xFFFF;
    value = ((value << n) & 0xFFFF) | bits;
  }
  uint32_t y = static_cast<uint32_t>(low & ~high) << 17;
  int m = __builtin_clz(~y);
  if (m > 0) {
    int32_t bits;
    if (!InputBits(m, &bits)) return 0;
    low = (low - kHalf) * (1 << m) + kHalf;
    high = (high - kHalf) * (1 << m) + kHalf + ((1 << m) - 1);
    value = (value - kHalf) * (1 << m) + kHalf + bits;
  }
  return 1;
}

// 1 with the symbol, 0 when the input ran out, -1 for a table or code value
// that no encoder can produce (zero total, a symbol of frequency 0).
//
// The symbol is the s with cum[s] <= target < cum[s - 1], target being
// (x / range) with x = (value - low + 1) * cum[0] - 1. Since low <= value <=
// high always holds (every step keeps value inside the range), x is not
// negative, and cum[s] > target exactly when cum[s] * range > x: the search
// compares products and needs no division (every product stays below 2^31).
QF_ALWAYS_INLINE static int FindSymbol(int32_t low, int32_t high, int32_t value, const uint16_t* cum, int n,
                      uint16_t* symbol) {
  if (cum[0] == 0) return -1;
  int32_t range = high - low + 1;
  int32_t x = (value - low + 1) * cum[0] - 1;
  if (x < 0 || x >= cum[0] * range) return -1;
  int s = 1;
  while (s < n && cum[s] * range > x) s++;
  if (cum[s] * range > x || cum[s] == cum[s - 1]) return -1;
  *symbol = static_cast<uint16_t>(s);
  return 1;
}

// The range of symbol s (found in cum): both ends from the old low.
QF_ALWAYS_INLINE void PhraseDecoder::NarrowRange(const uint16_t* cum, uint16_t s) {
  int32_t range = high - low + 1;
  int32_t total = cum[0];
  if (__builtin_expect(total > kMaxTotal, 0)) {
    high = low + (range * cum[s - 1]) / total - 1;
    low = low + (range * cum[s]) / total;
    return;
  }
  uint64_t r = TotalReciprocal(static_cast<uint32_t>(total));
  high = low + DivideByTotal(range * cum[s - 1], r) - 1;
  low = low + DivideByTotal(range * cum[s], r);
}

QF_ALWAYS_INLINE int PhraseDecoder::StepSymbol(const uint16_t* cum, uint16_t* symbol, int n) {
  uint16_t s;
  int r = FindSymbol(low, high, value, cum, n, &s);
  if (r != 1) return r;
  NarrowRange(cum, s);
  if (!Renormalize()) return 0;
  *symbol = s;
  return 1;
}

QF_ALWAYS_INLINE int PhraseDecoder::StepTypeSymbol(const uint16_t* cum, uint16_t* symbol) {
  uint16_t s;
  int r = FindSymbol(low, high, value, cum, 4, &s);
  if (r != 1) return r;
  NarrowRange(cum, s);
  // After the stop symbol the raw rest follows the flushed code value.
  if (s != 4 && !Renormalize()) return 0;
  *symbol = s;
  return 1;
}

// A node model: cum[2] is 0, so each symbol moves one end only (one
// division for the new range instead of two).
QF_ALWAYS_INLINE int PhraseDecoder::StepBinary(const uint16_t* cum, uint32_t* symbol) {
  if (cum[2] != 0) {
    uint16_t s;
    int r = StepSymbol(cum, &s, 2);
    if (r == 1) *symbol = s;
    return r;
  }
  uint16_t s;
  int r = FindSymbol(low, high, value, cum, 2, &s);
  if (r != 1) return r;
  int32_t range = high - low + 1;
  int32_t q = cum[0] > kMaxTotal ? (range * cum[1]) / cum[0]
                                 : DivideByTotal(range * cum[1], TotalReciprocal(cum[0]));
  if (s == 1)
    low = low + q;
  else
    high = low + q - 1;
  if (!Renormalize()) return 0;
  *symbol = s;
  return 1;
}

int PhraseDecoder::DecodeSymbol(const uint16_t* cum, uint16_t* symbol, int n) {
  return StepSymbol(cum, symbol, n);
}

int PhraseDecoder::DecodeTypeSymbol(const uint16_t* cum, uint16_t* symbol) {
  return StepTypeSymbol(cum, symbol);
}

int PhraseDecoder::DecodeBinary(const uint16_t* cum, uint32_t* symbol) { return StepBinary(cum, symbol); }

// ---- resumption ----

void PhraseDecoder::TakeSnapshot(int point) {
  snap_ = Snapshot{bitBuffer, bitsLeft, low, high, value, inPos_};
  resume_ = point;
}

void PhraseDecoder::RestoreSnapshot() {
  bitBuffer = snap_.bitBuffer;
  bitsLeft = snap_.bitsLeft;
  low = snap_.low;
  high = snap_.high;
  value = snap_.value;
}

int PhraseDecoder::Fail(int* used) {
  broken_ = true;
  blockOpen = 0;
  resume_ = kAtBlockStart;
  *used = inLen_;  // nothing of a bad block is kept for the next input
  return 0;
}

int PhraseDecoder::OutOfInput(int* used) {
  // A final input that cannot complete its block is a truncated block.
  if (inFinal_) return Fail(used);
  *used = snap_.pos;
  return 1;
}

// ---- model steps ----

bool PhraseDecoder::DecodeFirstByte() {
  if (variant != 1) return true;
  uint16_t l;
  if (DecodeSymbol(literalCum, &l, 256) != 1) return false;
  uint8_t byte = static_cast<uint8_t>(l - 1);
  contextByte = byte;
  prevPhrase = byte;
  hasPrev_ = true;
  UpdateFrequencies(literalFreq, literalCum, 256, l);
  sink.Write(reinterpret_cast<const char*>(&byte), 1, false);
  return true;
}

bool PhraseDecoder::UpdatePrediction(uint32_t* index, uint16_t* where, uint32_t* position) {
  PhraseNode* s = slotTable[blockSlot];
  uint32_t c = s->itemCount;
  uint16_t prev = s->items[c - 2];
  uint16_t cur = s->items[c - 1];
  int i;
  if (!FindSuccessor(prev, cur, &i, slotTable)) {
    if (!AddSuccessor(prev, i, blockSlot, c - 2, cur, slotTable, pool)) fault_ = true;
    return false;
  }
  SuccessorEntry& e = slotTable[prev]->successors[i];
  *index = static_cast<uint32_t>(i);
  // The live item before prev matters only for an occurrence in this block.
  bool live1 = false;
  uint32_t p = 0;
  if (e.where == blockSlot && c >= 3) live1 = PrevLiveEntry(blockSlot, c - 3, &p, slotTable);
  if (e.where == blockSlot && live1 && e.position == p) {
    uint32_t r = 0;
    bool hasR = p > 0 && PrevLiveEntry(blockSlot, p - 1, &r, slotTable);
    if (!hasR || s->items[r] != prev) {
      e.position = c - 2;
      return false;
    }
    *where = blockSlot;
    *position = r;
    return true;
  }
  *where = e.where;
  *position = e.position;
  return true;
}

void PhraseDecoder::FlushOutput() {
  if (outLen_ == 0) return;
  sink.Write(out_, outLen_, false);
  outLen_ = 0;
}

// Runs too long to gather go to the sink as they are.
QF_ALWAYS_INLINE void PhraseDecoder::Emit(const uint8_t* bytes, uint32_t n) {
  if (!sink.enabled || n == 0) return;
  if (n > kOutChunk / 4) {
    FlushOutput();
    sink.Write(reinterpret_cast<const char*>(bytes), static_cast<int>(n), false);
    return;
  }
  if (outLen_ + static_cast<int>(n) > kOutChunk) FlushOutput();
  CopyBytes(out_ + outLen_, bytes, n);
  outLen_ += static_cast<int>(n);
}

QF_ALWAYS_INLINE bool PhraseDecoder::WritePhrase(uint16_t phrase) {
  if (!IsPhrase(phrase)) return false;
  PhraseNode* n = slotTable[phrase];
  uint32_t skip = variant == 1 ? 1 : 0;
  if (n->byteLength > skip) Emit(n->bytes + skip, n->byteLength - skip);
  curPhrase = phrase;
  return true;
}

bool PhraseDecoder::FinishPhrase() {
  if (!AppendToBlock(curPhrase)) return false;
  PhraseNode* s = slotTable[blockSlot];
  if (!TableFull() && s->itemCount > 1) {
    uint32_t index = 0;
    uint16_t where = 0;
    uint32_t position = 0;
    fault_ = false;
    bool continues = UpdatePrediction(&index, &where, &position);
    if (fault_) return false;
    if (continues) {
      uint16_t prev = s->items[s->itemCount - 2];
      if (!MergePhrases(prevDecision, curDecision, slotTable, prev, curPhrase, phraseCount,
                        static_cast<int>(index), where, position, blockSlot, variant, pool))
        return false;
      if (prevDecision == 0) {
        uint16_t m = static_cast<uint16_t>(256 + phraseCount);
        if (!AddToContext(slotTable[prev]->bytes[0], m)) return false;
        phraseCount++;
      }
    }
  }
  if (modelLimit >= 0 && modelBytes > modelLimit) return false;
  prevDecision = curDecision;
  PhraseNode* cn = slotTable[curPhrase];
  contextByte = cn->bytes[cn->byteLength - 1];
  s = slotTable[blockSlot];
  prevPhrase = s->items[s->itemCount - 1];
  hasPrev_ = true;
  return true;
}

int PhraseDecoder::Decode(const char* data, int len, bool final, int* used) {
  int dummy;
  if (!used) used = &dummy;
  *used = 0;
  if (!data || len < 0) len = 0;
  SetInput(data, len, final);
  if (!slotTable || broken_) {
    *used = len;
    return 0;
  }
  if (stopped) {
    if (len > 0) sink.Write(data, len, final);
    *used = len;
    return 1;
  }
  if (!blockOpen && len == 0) {
    if (final) sink.Write("", 0, true);
    return 1;
  }
  if (len <= 3 && !final) return 1;
  ModelTally tally(&modelBytes);
  if (!slotTable[blockSlot]) {
    if (!MakeBlockRecord()) return Fail(used);
    StartInputingBits();
    StartDecoding();
    history = 0;
    prevDecision = 0;
    hasPrev_ = false;
    if (!DecodeFirstByte()) return Fail(used);
    resume_ = kAtBlockStart;
  } else if (resume_ != kAtBlockStart) {
    RestoreSnapshot();
  }
  int r = DecodeBlock(used);
  FlushOutput();
  return r;
}

int PhraseDecoder::DecodeBlock(int* used) {
  int point = resume_ == kAtBlockStart ? kType : resume_;
  for (;;) {
    switch (point) {
      case kType: {
        TakeSnapshot(kType);
        *used = inPos_;
        int row = static_cast<int>(history) * kTypeRowSize;
        uint16_t t;
        int r = StepTypeSymbol(typeCum + row, &t);
        if (r == 0) return OutOfInput(used);
        if (r < 0) return Fail(used);
        if (t == 3) {
          FlushOutput();
          sink.Write("", 0, true);
          blockOpen = 0;
          resume_ = kAtBlockStart;
          blockCount++;
          blockSlot = static_cast<uint16_t>(kFirstBlockSlot - blockCount);
          if (slotTable[blockSlot]) {
            blockCount--;
            FreeModel();
            if (!AllocModel()) return Fail(used);
          }
          *used = inLen_;  // bytes after the end symbol are dropped
          return 1;
        }
        if (t == 4) {
          stopped = 1;
          blockOpen = 0;
          resume_ = kAtBlockStart;
          FlushOutput();
          sink.Write(reinterpret_cast<const char*>(inData_ + inPos_), inLen_ - inPos_, inFinal_);
          *used = inLen_;
          return 1;
        }
        UpdateFrequencies(typeFreq + row, typeCum + row, 4, t);
        curDecision = static_cast<uint16_t>(t - 1);
        history = ((history * 2) + curDecision) & 63;
        if (curDecision == 0) {
          if (variant == 0) contextByte = 0;
          ctx_ = contextByte;
          walkBase_ = 0;
          walkSize_ = groupCounts[ctx_];
          point = kGroup;
          continue;
        }
        if (prevDecision == 1 && !TableFull()) {
          // Continuing a chain: the one successor the last merge left.
          PhraseNode* s = slotTable[blockSlot];
          if (s->itemCount == 0) return Fail(used);
          uint16_t lastItem = s->items[s->itemCount - 1];
          PhraseNode* last = IsPhrase(lastItem) ? slotTable[lastItem] : nullptr;
          if (!last || last->successorCount == 0) return Fail(used);
          if (!WritePhrase(last->successors[0].phrase) || !FinishPhrase()) return Fail(used);
          point = kType;
          continue;
        }
        point = kSuccessor;
        continue;
      }
      case kGroup: {
        while (walkSize_ > 1) {
          TakeSnapshot(kGroup);
          *used = inPos_;
          int split = LargestPowerBelow(walkSize_);
          int node = walkBase_ + split;
          uint16_t* nf = nodeFreq[ctx_] + (node - 1) * kNodeRowSize;
          uint16_t* nc = nodeCum[ctx_] + (node - 1) * kNodeRowSize;
          uint32_t d = 0;
          int r = StepBinary(nc, &d);
          if (r == 0) return OutOfInput(used);
          if (r < 0) return Fail(used);
          UpdateFrequencies(nf, nc, 2, static_cast<int>(d));
          if (d == 1) {
            walkSize_ = split;
          } else {
            walkBase_ += split;
            walkSize_ -= split;
          }
        }
        group_ = walkBase_;
        point = kSlot;
        continue;
      }
      case kSlot: {
        TakeSnapshot(kSlot);
        *used = inPos_;
        uint16_t* sf = slotFreq[ctx_] + group_ * kSlotRowSize;
        uint16_t* sc = slotCum[ctx_] + group_ * kSlotRowSize;
        uint16_t s;
        int r = StepSymbol(sc, &s, 16);
        if (r == 0) return OutOfInput(used);
        if (r < 0) return Fail(used);
        int ordinal = group_ * 16 + s - 1;
        if (variant == 1 && ordinal == 0) {
          point = kLiteral;
          continue;
        }
        uint16_t phrase;
        if (variant == 0) {
          phrase = static_cast<uint16_t>(ordinal);
        } else {
          if (static_cast<uint32_t>(ordinal) >= contextCounts[ctx_]) return Fail(used);
          phrase = contextLists[ctx_][ordinal - 1];
        }
        UpdateFrequencies(sf, sc, 16, s);
        if (!WritePhrase(phrase) || !FinishPhrase()) return Fail(used);
        point = kType;
        continue;
      }
      case kLiteral: {
        TakeSnapshot(kLiteral);
        *used = inPos_;
        uint16_t l;
        int r = DecodeSymbol(literalCum, &l, 256);
        if (r == 0) return OutOfInput(used);
        if (r < 0) return Fail(used);
        UpdateFrequencies(literalFreq, literalCum, 256, l);
        uint8_t b = static_cast<uint8_t>(l - 1);
        Emit(&b, 1);
        if (!TableFull()) {
          uint16_t slot = static_cast<uint16_t>(256 + phraseCount);
          if (!MakeEscapePhrase(contextByte, b) || !AddToContext(contextByte, slot)) return Fail(used);
          phraseCount++;
          curPhrase = slot;
          PhraseNode* s = slotTable[blockSlot];
          if (TableFull() && s->itemCount >= 1) {
            // The table just filled: FinishPhrase does no bookkeeping now,
            // so the encoder's entry for (previous, new) is made here.
            uint16_t prev = s->items[s->itemCount - 1];
            int i;
            FindSuccessor(prev, slot, &i, slotTable);
            if (!AddSuccessor(prev, i, blockSlot, s->itemCount - 1, slot, slotTable, pool))
              return Fail(used);
          }
        } else {
          curPhrase = b;
        }
        UpdateFrequencies(slotFreq[ctx_], slotCum[ctx_], 16, 1);
        if (!FinishPhrase()) return Fail(used);
        point = kType;
        continue;
      }
      case kSuccessor: {
        TakeSnapshot(kSuccessor);
        *used = inPos_;
        if (!hasPrev_ || !IsPhrase(prevPhrase)) return Fail(used);
        PhraseNode* pn = slotTable[prevPhrase];
        int n = static_cast<int>(pn->successorCount);
        // The kept entries' phrases with their weights, in one pass over the
        // list; a kept successor that names no phrase makes the total impossible.
        if (keptScratch_.size() < static_cast<size_t>(n)) {
          keptScratch_.resize(static_cast<size_t>(n));
          weightScratch_.resize(static_cast<size_t>(n));
        }
        uint16_t* keptPhrases = keptScratch_.data();
        uint16_t* weights = weightScratch_.data();
        const SuccessorEntry* entries = pn->successors;
        int kept = 0;
        uint32_t sum = 0;
        for (int j = 0; j < n; ++j) {
          if (HasTwoLiveEntries(entries[j].where, blockSlot, slotTable)) continue;
          uint16_t ph = entries[j].phrase;
          if (!IsPhrase(ph)) return Fail(used);
          uint16_t w = slotTable[ph]->useCount;
          keptPhrases[kept] = ph;
          weights[kept] = w;
          kept++;
          sum += w;
        }
        if (sum == 0 || sum > 0xFFFF) return Fail(used);
        while (sum > 0x3FFE) {
          HalveUseCounts();
          uint32_t again = 0;
          for (int k = 0; k < kept; ++k) {
            weights[k] = slotTable[keptPhrases[k]]->useCount;
            again += weights[k];
          }
          if (again >= sum) return Fail(used);
          sum = again;
        }
        if (cumScratch_.size() < static_cast<size_t>(kept) + 1) cumScratch_.resize(static_cast<size_t>(kept) + 1);
        uint16_t* cum = cumScratch_.data();
        cum[kept] = 0;
        for (int k = kept - 1; k >= 0; --k) cum[k] = static_cast<uint16_t>(cum[k + 1] + weights[k]);
        uint16_t sym;
        int r = StepSymbol(cum, &sym, kept);
        if (r == 0) return OutOfInput(used);
        if (r < 0) return Fail(used);
        uint16_t phrase = keptPhrases[sym - 1];
        slotTable[phrase]->useCount++;
        if (!WritePhrase(phrase) || !FinishPhrase()) return Fail(used);
        point = kType;
        continue;
      }
      default:
        return Fail(used);
    }
  }
}
