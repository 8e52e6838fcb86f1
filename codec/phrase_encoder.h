// PhraseEncoder: the compressing half of the phrase codec. Encode cuts its
// input into phrases by longest match, codes each one with the phrase model
// and the arithmetic coder, and writes the coded bytes to sink. A final call
// ends the block: everything written from a block's start to the end of its
// final call is one block of the codec stream (no header, length or
// checksum). When compression does not pay the encoder sends the stop
// symbol and passes every later input through raw until the model is
// rebuilt (FreeModel, AllocModel).
//
// A plain record without virtual operations; the owner may place it in pool
// memory (construct it there with placement new). Ownership: the model belongs to the encoder until HandModelTo
// gives it to a decoder; the sink's targets are never owned.
//
//   Init       stores the settings, CodecSink::Init, AllocModel. Returns
//              false when the model cannot be built.
//   Encode     1 on success; 0 when the model fails (a merge finds its
//              records inconsistent, a successor table cannot be coded, or
//              memory runs out): the caller reports failure and rebuilds.
//              *used: input bytes consumed; a non-final call keeps back the
//              bytes of a phrase that could still grow, the caller presents
//              them again in front of its next input.
//   stopped    set by the stop sequence; cleared by AllocModel.
//   modelBudget  with the sink enabled, the encoder also stops (the same
//              stop sequence, which every decoder follows) before the next
//              phrase once modelBytes is above it, so that input that keeps
//              lengthening its phrases (a body of one repeated byte) cannot
//              grow the model without bound; -1: no budget. Priming (sink
//              disabled) never stops by it, as the far end's priming does not.
//   blockCount counts ended blocks of this model (priming counts as one).
//   sink       disable (sink.enabled = 0) to prime without output.
#ifndef QF_CODEC_PHRASE_ENCODER_H
#define QF_CODEC_PHRASE_ENCODER_H

#include <cstdint>
#include <cstddef>
#include <vector>

#include "codec/codec_sink.h"
#include "codec/phrase_model.h"

class LayeredWriteStream;
class Buffer;
class PoolAllocator;
class PhraseDecoder;

// Model memory at which an encoder stops compressing (kEncoderModelBudget
// is the default of PhraseEncoder::modelBudget).
constexpr int64_t kEncoderModelBudget = int64_t{8} << 20;  // 8 MiB

class PhraseEncoder : public PhraseModel {
 public:
  PhraseEncoder() = default;
  ~PhraseEncoder();
  PhraseEncoder(const PhraseEncoder&) = delete;
  PhraseEncoder& operator=(const PhraseEncoder&) = delete;

  bool Init(int variant, PoolAllocator* pool, LayeredWriteStream* sinkStream, Buffer* sinkBuffer,
            int growth);
  int Encode(const uint8_t* data, int len, bool final, int* used);

  // Model life.
  bool AllocModel();
  void FreeModel();
  void HandModelTo(PhraseDecoder* decoder);

  // Coder (public for tests of the bit layer).
  void StartOutputingBits();
  void StartEncoding();
  void EncodeSymbol(uint16_t symbol, const uint16_t* cum);
  void EncodeBinary(uint16_t symbol, const uint16_t* cum);
  void DoneEncoding();
  void DoneOutputingBits(bool final);
  void EncodeStopAndFlush(uint16_t symbol, const uint16_t* cum);
  // Sends the bytes gathered so far to the sink (the last with final).
  void FlushOutput(bool final);

  // Trie and longest match.
  bool LongestMatch(uint8_t* matched, const uint8_t* data);
  int FindChild(uint16_t node, int offset, int* index, const uint8_t* data);
  uint16_t DeepestPrefix(const uint8_t* bytes, uint32_t len);
  bool TrieInsert(uint16_t start, const uint8_t* bytes, uint32_t len, uint16_t phrase);
  bool TrieExtend(uint16_t phrase, uint16_t added);

  uint8_t handedOver = 0;
  uint16_t prevPhrase = 0;
  uint16_t curPhrase = 0;
  uint8_t stopped = 0;
  int64_t modelBudget = kEncoderModelBudget;
  int blockIn = 0;
  int blockOut = 0;
  CodecSink sink;
  uint8_t finalFlag = 0;
  int outCount = 0;
  int inLength = 0;
  int inPos = 0;
  int32_t low = 0;
  int32_t high = 0xFFFF;
  int32_t followBits = 0;
  int32_t bitBuffer = 0;
  int32_t bitsToGo = 8;

 private:
  bool CodePrediction(int* index, uint16_t* where, uint32_t* position);
  void CodeFirstByte(uint8_t byte);
  void CodeType(uint16_t symbol);
  bool CodeExplicit(uint8_t matched);
  bool CodeSuccessorChoice(int index);
  void StopSequence(const uint8_t* data);
  inline void OutputBit(int bit);
  inline void Renormalize();
  inline void CodeSymbolStep(uint16_t symbol, const uint16_t* cum);  // EncodeSymbol, inlined
  inline void CodeBinaryStep(uint16_t symbol, const uint16_t* cum);  // EncodeBinary, inlined
  inline void OutputBitPlusFollow(int bit);
  inline void PutBits(uint32_t bits, int n);
  inline void PutFollowBits(int bit);
  inline void PutByte(uint8_t b);
  void FlushWholeChunk();
  bool AppendChild(uint16_t parent, int bucket, uint16_t child);

  bool fault_ = false;  // memory ran out inside LongestMatch
  // Output gathered for the sink, written in chunks of kOutChunk bytes; the
  // slack lets the renormalisation store eight bytes at once.
  static constexpr int kOutChunk = 512;
  char out_[kOutChunk + 8];
  int outLen_ = 0;
  std::vector<uint16_t> cumScratch_;
  std::vector<uint16_t> childScratch_;
  std::vector<uint16_t> weightScratch_;
  std::vector<uint16_t> keptScratch_;
};

#endif  // QF_CODEC_PHRASE_ENCODER_H
