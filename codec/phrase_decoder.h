// PhraseDecoder: turns codec stream data back into the encoder's input and
// writes it to sink. Resumable: a block may arrive in pieces split anywhere;
// Decode goes as far as complete symbols allow and reports in *used the
// input before the first incomplete one, which the caller presents again in
// front of the next bytes. The decoder keeps its own copy of the model and
// changes it exactly as the encoder does.
//
// A plain record without virtual operations; the owner may place it in pool
// memory (construct it there with placement new). Ownership: the decoder
// owns its model, also one handed over by an encoder; the sink's targets are
// never owned.
//
//   Init     stores the settings, CodecSink::Init, and builds the model when
//            allocModel (else the model comes from PhraseEncoder::HandModelTo).
//   Decode   1 on success, also when the input ran out (then *used < len);
//            0 on a decoding failure (a corrupt or inconsistent block: zero
//            successor total, phrase number out of range, no previous
//            phrase, a failed merge, out of memory). After a failure the open
//            block is dropped (nothing of it is kept to be decoded in front
//            of later input) and the model must be rebuilt before further use.
//            A stopped decoder copies every input to the sink.
//   modelLimit  a block whose decoding takes the model's memory (modelBytes)
//            above it fails like a corrupt one: a far end cannot make the
//            model grow without bound. Far above what any encoder of this
//            codec needs (ours stops at kEncoderModelBudget); -1: no limit.
#ifndef QF_CODEC_PHRASE_DECODER_H
#define QF_CODEC_PHRASE_DECODER_H

#include <cstdint>
#include <cstddef>
#include <vector>

#include "codec/codec_sink.h"
#include "codec/phrase_model.h"

class LayeredWriteStream;
class Buffer;
class PoolAllocator;

// Default of PhraseDecoder::modelLimit.
constexpr int64_t kDecoderModelLimit = int64_t{256} << 20;  // 256 MiB

class PhraseDecoder : public PhraseModel {
 public:
  PhraseDecoder() = default;
  ~PhraseDecoder();
  PhraseDecoder(const PhraseDecoder&) = delete;
  PhraseDecoder& operator=(const PhraseDecoder&) = delete;

  bool Init(int variant, PoolAllocator* pool, LayeredWriteStream* sinkStream, Buffer* sinkBuffer,
            int growth, bool allocModel);
  int Decode(const char* data, int len, bool final, int* used);

  bool AllocModel();
  void FreeModel();

  // Coder (public for tests of the bit layer). Each returns 1 with the
  // symbol, 0 when the input runs out (registers then changed).
  void StartInputingBits();
  void StartDecoding();
  int DecodeSymbol(const uint16_t* cum, uint16_t* symbol, int n);
  int DecodeTypeSymbol(const uint16_t* cum, uint16_t* symbol);
  int DecodeBinary(const uint16_t* cum, uint32_t* symbol);
  // Sets the input that the coder reads (Decode does this itself).
  void SetInput(const char* data, int len, bool final) {
    inData_ = reinterpret_cast<const uint8_t*>(data);
    inLen_ = len;
    inPos_ = 0;
    inFinal_ = final;
  }

  // Takes over an encoder's model (priming from plain text).
  void AdoptModel(PhraseModel* from);

  bool DecodeFirstByte();
  bool UpdatePrediction(uint32_t* index, uint16_t* where, uint32_t* position);

  uint16_t prevPhrase = 0;
  uint16_t curPhrase = 0;
  uint8_t stopped = 0;
  uint8_t blockOpen = 0;
  int64_t modelLimit = kDecoderModelLimit;
  CodecSink sink;
  int32_t bitBuffer = 0;
  int32_t bitsLeft = 0;
  int32_t low = 0;
  int32_t high = 0xFFFF;
  int32_t value = 0;
  int32_t garbageBits = 0;

 private:
  enum Resume { kAtBlockStart = 0, kType = 1, kGroup = 2, kSlot = 5, kLiteral = 6, kSuccessor = 7 };
  struct Snapshot {
    int32_t bitBuffer, bitsLeft, low, high, value, pos;
  };
  inline int InputBit(int* bit);
  inline int InputBits(int n, int32_t* bits);
  inline int Renormalize();
  inline void NarrowRange(const uint16_t* cum, uint16_t s);
  // The coder steps that DecodeBlock runs inline (the public ones wrap them).
  inline int StepSymbol(const uint16_t* cum, uint16_t* symbol, int n);
  inline int StepTypeSymbol(const uint16_t* cum, uint16_t* symbol);
  inline int StepBinary(const uint16_t* cum, uint32_t* symbol);
  void TakeSnapshot(int point);
  void RestoreSnapshot();
  int DecodeBlock(int* used);
  bool FinishPhrase();
  inline bool WritePhrase(uint16_t phrase);
  // Phrase and literal bytes are gathered in out_ and reach the sink in
  // chunks (Decode writes out what is left before it returns).
  inline void Emit(const uint8_t* bytes, uint32_t n);
  void FlushOutput();
  int Fail(int* used);
  int OutOfInput(int* used);
  bool IsPhrase(uint16_t p) const {
    return p < 256 + phraseCount && slotTable[p] != nullptr;
  }

  const uint8_t* inData_ = nullptr;
  int inLen_ = 0;
  int inPos_ = 0;
  bool inFinal_ = false;
  bool hasPrev_ = false;
  bool broken_ = false;  // a failure left the model unusable until rebuilt
  bool fault_ = false;   // memory ran out inside the bookkeeping
  int resume_ = kAtBlockStart;
  Snapshot snap_{};
  // Group walk state.
  int ctx_ = 0;
  int walkBase_ = 0;
  int walkSize_ = 0;
  int group_ = 0;
  static constexpr int kOutChunk = 512;
  char out_[kOutChunk];
  int outLen_ = 0;  // gathered bytes not yet written; 0 outside Decode
  std::vector<uint16_t> cumScratch_;
  std::vector<uint16_t> keptScratch_;
  std::vector<uint16_t> weightScratch_;
};

#endif  // QF_CODEC_PHRASE_DECODER_H
