#include "codec/phrase_encoder.h"

#include <cstring>

#include "codec/adaptive_model.h"
#include "codec/bit_reverse.h"

// The coder's inner steps run once per symbol: always inlined.
#define QF_ALWAYS_INLINE inline __attribute__((always_inline))
#include "codec/model_memory.h"
#include "codec/phrase_decoder.h"
#include "codec/successor_list.h"
#include "codec/total_divide.h"

namespace {
constexpr int32_t kHalf = 0x8000;
constexpr int32_t kFirstQuarter = 0x4000;

// The largest power of two below m (m > 1).
inline int LargestPowerBelow(int m) { return 1 << (31 - __builtin_clz(static_cast<unsigned>(m - 1))); }
}  // namespace

PhraseEncoder::~PhraseEncoder() {
  if (!handedOver) FreeModel();
}

bool PhraseEncoder::Init(int v, PoolAllocator* p, LayeredWriteStream* sinkStream, Buffer* sinkBuffer,
                         int g) {
  variant = v;
  growth = g > 0 ? g : 128;
  handedOver = 0;
  pool = p;
  sink.Init(sinkStream, sinkBuffer);
  return AllocModel();
}

bool PhraseEncoder::AllocModel() {
  stopped = 0;
  blockIn = 0;
  blockOut = 0;
  handedOver = 0;
  return BuildModel();
}

void PhraseEncoder::FreeModel() { ReleaseModel(); }

void PhraseEncoder::HandModelTo(PhraseDecoder* decoder) {
  decoder->AdoptModel(this);
  handedOver = 1;
}

// ---- bit output ----

inline void PhraseEncoder::PutByte(uint8_t b) {
  if (outLen_ == kOutChunk) FlushOutput(false);
  out_[outLen_++] = static_cast<char>(b);
  outCount++;
}

void PhraseEncoder::FlushOutput(bool final) {
  if (outLen_ == 0 && !final) return;
  sink.Write(out_, outLen_, final);
  outLen_ = 0;
}

// Pending bits are kept in bitBuffer in the order they were written, the
// first in bit 0; 8 - bitsToGo of them are pending. A whole byte goes to the
// sink as soon as it is complete.
QF_ALWAYS_INLINE void PhraseEncoder::PutBits(uint32_t bits, int n) {
  uint64_t acc = static_cast<uint64_t>(static_cast<uint32_t>(bitBuffer)) |
                 (static_cast<uint64_t>(bits) << (8 - bitsToGo));
  int have = 8 - bitsToGo + n;
  while (have >= 8) {
    PutByte(static_cast<uint8_t>(acc));
    acc >>= 8;
    have -= 8;
  }
  bitBuffer = static_cast<int32_t>(acc & 0xFF);
  bitsToGo = 8 - have;
}

inline void PhraseEncoder::OutputBit(int bit) { PutBits(bit ? 1u : 0u, 1); }

// The owed follow bits, each the opposite of bit.
inline void PhraseEncoder::PutFollowBits(int bit) {
  while (followBits > 0) {
    int n = followBits < 24 ? followBits : 24;
    PutBits(bit ? 0u : (1u << n) - 1, n);
    followBits -= n;
  }
}

inline void PhraseEncoder::OutputBitPlusFollow(int bit) {
  OutputBit(bit);
  PutFollowBits(bit);
}

void PhraseEncoder::StartOutputingBits() {
  bitBuffer = 0;
  bitsToGo = 8;
}

void PhraseEncoder::StartEncoding() {
  low = 0;
  high = 0xFFFF;
  followBits = 0;
}

namespace {
// The top n (1 to 16) bits of a 16-bit value in writing order: bit 15 first,
// as bit 0 of the result.
inline uint32_t TopBitsInWritingOrder(int32_t x, int n) {
  uint32_t r = (static_cast<uint32_t>(kReversedBytes.v[x & 0xFF]) << 8) | kReversedBytes.v[(x >> 8) & 0xFF];
  return r & ((1u << n) - 1);
}
}  // namespace

// A whole chunk went past kOutChunk: it goes to the sink as one write, as
// if the bytes had come one at a time, and the rest moves to the front.
void PhraseEncoder::FlushWholeChunk() {
  sink.Write(out_, kOutChunk, false);
  outLen_ -= kOutChunk;
  std::memmove(out_, out_ + kOutChunk, static_cast<size_t>(outLen_));
}

// Step 3 of the coder: shift out every decided bit. The loop of the coder
// (write the top bit while low and high agree on it, then take out the
// straddling quarter while low is 01... and high 10...) is done in two
// counted steps: the agreeing top bits all at once, then the run of
// straddling steps, after which neither case can apply. Whether bits go out
// and how many depends on the coded data, so the common case (fewer than 33
// owed bits) has no branch on it: the decided bits, with the owed ones after
// the first, join the pending bits, and eight bytes are stored of which the
// whole ones count.
QF_ALWAYS_INLINE void PhraseEncoder::Renormalize() {
  uint32_t x = static_cast<uint32_t>(low ^ high) & 0xFFFF;
  int n = __builtin_clz((x << 16) | 0x8000);  // agreeing top bits, 0 to 16
  if (__builtin_expect(followBits > 32, 0)) {
    if (n > 0) {
      int first = (low >> 15) & 1;
      OutputBit(first);
      PutFollowBits(first);
      if (n > 1) PutBits(TopBitsInWritingOrder(low << 1, n - 1), n - 1);
    }
  } else {
    uint32_t f = static_cast<uint32_t>(followBits);
    uint32_t top = TopBitsInWritingOrder(low, 16) & ((1u << n) - 1);  // bit 15 of low first
    // Masks rather than conditions, so that no branch is taken on the bits.
    uint64_t first = top & 1u;
    uint64_t owed = ((uint64_t{1} << f) - 1) & (first - 1);  // none after a 1
    uint64_t word = first | (owed << 1) | (static_cast<uint64_t>(top >> 1) << (f + 1));
    uint64_t any = static_cast<uint64_t>((x >> 15) & 1u) - 1;  // all ones when n > 0
    int len = static_cast<int>((static_cast<uint32_t>(n) + f) & static_cast<uint32_t>(any));
    followBits = static_cast<int32_t>(f & ~static_cast<uint32_t>(any));
    int pos = 8 - bitsToGo;
    uint64_t acc = static_cast<uint64_t>(static_cast<uint32_t>(bitBuffer)) | ((word & any) << pos);
    int have = pos + len;  // at most 7 + 16 + 32 bits
    std::memcpy(out_ + outLen_, &acc, sizeof acc);
    int whole = have >> 3;
    outLen_ += whole;
    outCount += whole;
    bitBuffer = static_cast<int32_t>((acc >> (8 * whole)) & 0xFF);
    bitsToGo = 8 - (have & 7);
    if (__builtin_expect(outLen_ >= kOutChunk, 0)) FlushWholeChunk();
  }
  low = (low << n) & 0xFFFF;
  high = ((high << n) | ((1 << n) - 1)) & 0xFFFF;
  // low is 0..., high 1...: count the straddling steps (low 01..., high 10...);
  // none leaves both as they are.
  uint32_t y = (static_cast<uint32_t>(low & ~high) << 17);
  int m = __builtin_clz(~y);
  followBits += m;
  low = (low - kHalf) * (1 << m) + kHalf;
  high = (high - kHalf) * (1 << m) + kHalf + ((1 << m) - 1);
}

QF_ALWAYS_INLINE void PhraseEncoder::CodeSymbolStep(uint16_t s, const uint16_t* cum) {
  int32_t range = high - low + 1;
  int32_t total = cum[0];
  if (__builtin_expect(total > kMaxTotal, 0)) {
    high = low + (range * cum[s - 1]) / total - 1;
    low = low + (range * cum[s]) / total;
  } else {
    uint64_t r = TotalReciprocal(static_cast<uint32_t>(total));
    high = low + DivideByTotal(range * cum[s - 1], r) - 1;
    low = low + DivideByTotal(range * cum[s], r);
  }
  Renormalize();
}

// cum[2] of a node model is 0 and cum[0] / cum[0] is exact, so each symbol
// moves one end only: one quotient instead of two.
QF_ALWAYS_INLINE void PhraseEncoder::CodeBinaryStep(uint16_t s, const uint16_t* cum) {
  int32_t range = high - low + 1;
  int32_t total = cum[0];
  if (__builtin_expect(total > kMaxTotal || cum[2] != 0, 0)) {
    CodeSymbolStep(s, cum);
    return;
  }
  int32_t q = DivideByTotal(range * cum[1], TotalReciprocal(static_cast<uint32_t>(total)));
  if (s == 1)
    low = low + q;
  else
    high = low + q - 1;
  Renormalize();
}

void PhraseEncoder::EncodeSymbol(uint16_t s, const uint16_t* cum) { CodeSymbolStep(s, cum); }

void PhraseEncoder::EncodeBinary(uint16_t s, const uint16_t* cum) { CodeBinaryStep(s, cum); }

void PhraseEncoder::DoneEncoding() {
  followBits++;
  OutputBitPlusFollow(low >= kFirstQuarter ? 1 : 0);
}

void PhraseEncoder::DoneOutputingBits(bool final) {
  // The pending bits sit in the low bits in writing order, zeros above.
  PutByte(static_cast<uint8_t>(bitBuffer & 0xFF));
  if (final) FlushOutput(true);
}

void PhraseEncoder::EncodeStopAndFlush(uint16_t s, const uint16_t* cum) {
  int32_t range = high - low + 1;
  high = low + (range * cum[s - 1]) / cum[0] - 1;
  low = low + (range * cum[s]) / cum[0];
  for (int i = 0; i < 16; ++i) {
    int b = (low >> 15) & 1;
    OutputBit(b);
    while (followBits > 0) {
      OutputBit(!b);
      followBits--;
    }
    low <<= 1;
  }
}

// ---- model coding ----

void PhraseEncoder::CodeType(uint16_t symbol) {
  int row = static_cast<int>(history) * kTypeRowSize;
  if (sink.enabled) CodeSymbolStep(symbol, typeCum + row);
  UpdateFrequencies(typeFreq + row, typeCum + row, 4, symbol);
}

void PhraseEncoder::CodeFirstByte(uint8_t byte) {
  if (variant != 1) return;
  if (sink.enabled) EncodeSymbol(static_cast<uint16_t>(byte + 1), literalCum);
  UpdateFrequencies(literalFreq, literalCum, 256, byte + 1);
}

bool PhraseEncoder::CodePrediction(int* index, uint16_t* where, uint32_t* position) {
  PhraseNode* s = slotTable[blockSlot];
  uint32_t c = s->itemCount;
  uint16_t prev = s->items[c - 2];
  uint16_t cur = s->items[c - 1];
  int i;
  bool found = FindSuccessor(prev, cur, &i, slotTable);
  bool full = TableFull();
  uint16_t decision = 0;
  if (!found) {
    if (!full && !AddSuccessor(prev, i, blockSlot, c - 2, cur, slotTable, pool)) return false;
  } else {
    SuccessorEntry& e = slotTable[prev]->successors[i];
    // The live item before prev matters only for an occurrence in this block.
    bool live1 = false;
    uint32_t p3 = 0;
    if (e.where == blockSlot && c >= 3) live1 = PrevLiveEntry(blockSlot, c - 3, &p3, slotTable);
    if (e.where == blockSlot && e.position == p3 && live1) {
      // The recorded occurrence ends where this one starts: ... X X X.
      uint32_t r = 0;
      if (p3 != 0) PrevLiveEntry(blockSlot, p3 - 1, &r, slotTable);
      if (p3 != 0 && s->items[r] == prev) {
        decision = 1;  // ... X X X X: the pair of the first two X
        *where = blockSlot;
        *position = r;
      } else if (!full) {
        e.position = c - 2;
      }
    } else {
      decision = 1;
      *where = e.where;
      *position = e.position;
    }
  }
  *index = i;
  curDecision = decision;
  CodeType(static_cast<uint16_t>(decision + 1));
  return true;
}

bool PhraseEncoder::CodeExplicit(uint8_t matched) {
  int c = 0;
  int g;
  int s;
  bool escape = false;
  uint16_t p = curPhrase;
  if (variant == 0) {
    contextByte = 0;
    g = p >> 4;
    s = (p & 15) + 1;
  } else {
    c = contextByte;
    int ordinal = 0;
    if (matched == 0) {
      escape = true;
    } else {
      int r = RankInContext(p, contextByte);
      if (r < 0) return false;
      ordinal = r + 1;
    }
    g = ordinal / 16;
    s = ordinal % 16 + 1;
  }
  int groups = groupCounts[c];
  if (groups > 1) {
    int base = 0;
    int m = groups;
    while (m > 1) {
      int split = LargestPowerBelow(m);
      int node = base + split;
      uint16_t d = g < base + split ? 1 : 2;
      uint16_t* nf = nodeFreq[c] + (node - 1) * kNodeRowSize;
      uint16_t* nc = nodeCum[c] + (node - 1) * kNodeRowSize;
      if (sink.enabled) CodeBinaryStep(d, nc);
      UpdateFrequencies(nf, nc, 2, d);
      if (d == 1) {
        m = split;
      } else {
        base += split;
        m -= split;
      }
    }
  }
  if (sink.enabled) CodeSymbolStep(static_cast<uint16_t>(s), slotCum[c] + g * kSlotRowSize);
  if (escape) {
    uint8_t b = p < 256 ? static_cast<uint8_t>(p) : slotTable[p]->bytes[1];
    if (sink.enabled) EncodeSymbol(static_cast<uint16_t>(b + 1), literalCum);
    UpdateFrequencies(literalFreq, literalCum, 256, b + 1);
    if (!TableFull()) {
      if (!AddToContext(static_cast<uint8_t>(c), p)) return false;
      phraseCount++;
    }
  }
  // AddToContext may have moved the context's tables.
  UpdateFrequencies(slotFreq[c] + g * kSlotRowSize, slotCum[c] + g * kSlotRowSize, 16, s);
  return true;
}

bool PhraseEncoder::CodeSuccessorChoice(int index) {
  PhraseNode* pn = slotTable[prevPhrase];
  int n = static_cast<int>(pn->successorCount);
  if (index < 0 || index >= n) return false;
  // Entries whose occurrence lies inside a phrase of two live items take no
  // part; the others are weighted by their phrase's use count.
  if (weightScratch_.size() < static_cast<size_t>(n)) {
    weightScratch_.resize(static_cast<size_t>(n));
    keptScratch_.resize(static_cast<size_t>(n));
  }
  uint16_t* keptPhrases = keptScratch_.data();  // the kept entries' phrases, in list order
  uint16_t* weights = weightScratch_.data();     // and their weights
  const SuccessorEntry* entries = pn->successors;
  int keptBefore = -1;
  int kept = 0;
  uint32_t sum = 0;
  for (int j = 0; j < n; ++j) {
    if (HasTwoLiveEntries(entries[j].where, blockSlot, slotTable)) continue;
    if (j == index) keptBefore = kept;
    uint16_t ph = entries[j].phrase;
    uint16_t w = slotTable[ph]->useCount;
    keptPhrases[kept] = ph;
    weights[kept] = w;
    kept++;
    sum += w;
  }
  if (keptBefore < 0) return false;  // the chosen successor cannot be coded
  if (sum > 0xFFFF) return false;  // 16-bit totals would wrap
  while (sum > 0x3FFE) {
    HalveUseCounts();
    uint32_t again = 0;
    for (int k = 0; k < kept; ++k) {
      weights[k] = slotTable[keptPhrases[k]]->useCount;
      again += weights[k];
    }
    if (again >= sum) return false;
    sum = again;
  }
  if (cumScratch_.size() < static_cast<size_t>(kept) + 1) cumScratch_.resize(static_cast<size_t>(kept) + 1);
  uint16_t* cum = cumScratch_.data();
  cum[kept] = 0;
  for (int k = kept - 1; k >= 0; --k) cum[k] = static_cast<uint16_t>(cum[k + 1] + weights[k]);
  if (sink.enabled) EncodeSymbol(static_cast<uint16_t>(keptBefore + 1), cum);
  slotTable[curPhrase]->useCount++;
  return true;
}

void PhraseEncoder::StopSequence(const uint8_t* data) {
  EncodeStopAndFlush(4, typeCum + history * kTypeRowSize);
  if (variant == 1) inPos++;  // the overlap byte went with the last phrase
  if (inPos < inLength) {
    if (bitsToGo < 8) DoneOutputingBits(false);
    FlushOutput(false);
    int rest = inLength - inPos;
    sink.Write(reinterpret_cast<const char*>(data + inPos), rest, finalFlag);
    outCount += rest;
    inPos = inLength;
  } else if (bitsToGo < 8) {
    DoneOutputingBits(finalFlag);
  }
  stopped = 1;
}

int PhraseEncoder::Encode(const uint8_t* data, int len, bool final, int* used) {
  inLength = len;
  inPos = 0;
  outCount = 0;
  finalFlag = final ? 1 : 0;
  int result = 1;
  if (!data || len <= 0) {
    inLength = 0;
  } else if (!slotTable) {
    result = 0;
  } else if (stopped) {
    sink.Write(reinterpret_cast<const char*>(data), len, final);
    inPos = outCount = len;
  } else {
    ModelTally tally(&modelBytes);
    if (!slotTable[blockSlot]) {
      if (!MakeBlockRecord()) {
        result = 0;
        goto done;
      }
      StartOutputingBits();
      StartEncoding();
      history = 0;
      prevDecision = curDecision = 0;
      blockIn = blockOut = 0;
      contextByte = data[0];
      CodeFirstByte(data[0]);
    }
    while (inPos < inLength) {
      int in = blockIn + inPos;
      int out = blockOut + outCount;
      bool overBudget = modelBudget >= 0 && modelBytes > modelBudget;
      if (phraseCount == kPhraseLimit ||
          (sink.enabled && ((in > 0x4000 && out > 0 && in / out <= 1) || overBudget))) {
        StopSequence(data);
        goto done;
      }
      uint8_t matched = 0;
      fault_ = false;
      if (!LongestMatch(&matched, data)) {
        if (fault_) result = 0;
        break;
      }
      PhraseNode* s = slotTable[blockSlot];
      uint32_t c = s->itemCount;
      curPhrase = s->items[c - 1];
      prevPhrase = c >= 2 ? s->items[c - 2] : 0;
      int index = 0;
      uint16_t where = 0;
      uint32_t position = 0;
      if (c == 1) {
        curDecision = 0;
        CodeType(1);
      } else if (!CodePrediction(&index, &where, &position)) {
        result = 0;
        break;
      }
      if (curDecision == 0) {
        if (!CodeExplicit(matched)) {
          result = 0;
          break;
        }
      } else {
        bool full = TableFull();
        if ((prevDecision == 0 || full) && !CodeSuccessorChoice(index)) {
          result = 0;
          break;
        }
        if (!full) {
          if (!MergePhrases(prevDecision, curDecision, slotTable, prevPhrase, curPhrase, phraseCount,
                            index, where, position, blockSlot, variant, pool)) {
            result = 0;
            break;
          }
          if (prevDecision == 0) {
            uint16_t m = static_cast<uint16_t>(256 + phraseCount);
            PhraseNode* mn = slotTable[m];
            if (!TrieInsert(prevPhrase, mn->bytes, mn->byteLength, m) ||
                !AddToContext(slotTable[prevPhrase]->bytes[0], m)) {
              result = 0;
              break;
            }
            phraseCount++;
          } else if (!TrieExtend(prevPhrase, curPhrase)) {
            result = 0;
            break;
          }
        }
      }
      prevDecision = curDecision;
      history = ((history * 2) + curDecision) & 63;
      PhraseNode* cn = slotTable[curPhrase];
      contextByte = cn->bytes[cn->byteLength - 1];
    }
    if (result == 1 && final) {
      if (sink.enabled) {
        EncodeSymbol(3, typeCum + history * kTypeRowSize);
        DoneEncoding();
        DoneOutputingBits(true);
      }
      blockCount++;
      blockSlot = static_cast<uint16_t>(kFirstBlockSlot - blockCount);
      if (slotTable[blockSlot]) {
        // The block records have met the phrases: start over.
        blockCount--;
        FreeModel();
        if (!AllocModel()) result = 0;
      }
    }
  }
done:
  FlushOutput(false);
  blockIn += inPos;
  blockOut += outCount;
  if (used) *used = inPos;
  return result;
}
