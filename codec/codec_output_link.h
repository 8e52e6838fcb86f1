// CodecOutputLink: the codec's sink stream inside a codec write filter. The
// filter attaches its current next stream below the link for the duration of
// one codec run and detaches it again; the link passes every output piece to
// that stream's WriteRaw and counts the bytes the stream took, so that a
// failed unit can be taken back from the packet it began.
//
// Ownership: never owns its inner stream (it is always detached before the
// link goes away).
//
// Slots:
//   Write, WriteRaw  the inner stream's WriteRaw; the bytes it took are added
//                    to the count. Status: the inner stream's.
//   everything else  LayeredWriteStream forwarding.
#ifndef QF_CODEC_CODEC_OUTPUT_LINK_H
#define QF_CODEC_CODEC_OUTPUT_LINK_H

#include "core/stream.h"

class CodecOutputLink : public LayeredWriteStream {
 public:
  CodecOutputLink() : LayeredWriteStream(nullptr), count(0) {}
  ~CodecOutputLink() override { DetachInner(); }

  // Puts next below the link and clears the count.
  void Attach(WriteStream* next) {
    DetachInner();
    InsertLayer(next);
    count = 0;
  }
  void Detach() { DetachInner(); }

  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    return WriteRaw(data, len, last, written);
  }
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  int count;  // bytes the inner stream took since Attach
};

#endif  // QF_CODEC_CODEC_OUTPUT_LINK_H
