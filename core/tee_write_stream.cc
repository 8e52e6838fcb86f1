/*
 * Copies a byte stream to a second stream while callers see just the first stream's results. The
 * count the inner stream took becomes the length offered to the secondary, so bytes the inner
 * stream left over reach the copy only when the caller writes them again. Packet brackets nest,
 * the secondary's inside the inner's.
 */
#include "core/tee_write_stream.h"

#include <cstddef>

TeeWriteStream::TeeWriteStream(WriteStream* inner, WriteStream* secondary)
    : LayeredWriteStream(inner),
      secondary(secondary),
      secondaryStatus(kWriteAccepted),
      secondaryWritten(0) {}

TeeWriteStream::~TeeWriteStream() {
  delete secondary;
  secondary = NULL;
}

WriteStatus TeeWriteStream::Write(const char* data, int len, bool last, int* written) {
  int took = 0;
  WriteStatus status = inner->Write(data, len, last, &took);
  if (secondary) {
    secondaryWritten = 0;
    // With len 1000 and 300 taken by the inner stream, the secondary is offered 300.
    secondaryStatus = secondary->Write(data, took, last, &secondaryWritten);
  }
  if (written) *written = took;
  return status;
}

WriteStatus TeeWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  int took = 0;
  WriteStatus status = inner->WriteRaw(data, len, last, &took);
  if (secondary) {
    secondaryWritten = 0;
    secondaryStatus = secondary->WriteRaw(data, took, last, &secondaryWritten);
  }
  if (written) *written = took;
  return status;
}

void TeeWriteStream::BeginPacket() {
  inner->BeginPacket();
  if (secondary) secondary->BeginPacket();
}

void TeeWriteStream::EndPacket() {
  if (secondary) secondary->EndPacket();
  inner->EndPacket();
}

void TeeWriteStream::Close() {
  LayeredWriteStream::Close();
  if (secondary) secondary->Close();
}
