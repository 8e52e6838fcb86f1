// TeeWriteStream: a layer that also gives every byte its inner stream
// accepted to a second stream.
//
// Write and WriteRaw go to the inner stream first; the secondary then gets
// exactly the bytes the inner stream took, with the same last flag. The
// tee's result is always the inner stream's status and written count: the
// secondary's answer is only recorded. BeginPacket: inner, then secondary;
// EndPacket: secondary, then inner; Close: inner, then secondary. Every
// other slot acts on the inner stream only (a flush does not reach the
// secondary).
//
// Ownership: owns the secondary (may be NULL) as well as the inner stream;
// the destructor deletes the secondary, then the base deletes the inner.
#ifndef QF_CORE_TEE_WRITE_STREAM_H
#define QF_CORE_TEE_WRITE_STREAM_H

#include "core/stream.h"

class TeeWriteStream : public LayeredWriteStream {
 public:
  TeeWriteStream(WriteStream* inner, WriteStream* secondary);
  ~TeeWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  void Close() override;

  WriteStream* GetSecondary() const { return secondary; }
  int GetSecondaryStatus() const { return secondaryStatus; }
  int GetSecondaryWritten() const { return secondaryWritten; }

 private:
  WriteStream* secondary;
  int secondaryStatus;
  int secondaryWritten;
};

#endif  // QF_CORE_TEE_WRITE_STREAM_H
