/*
 * Forwards codec output to the attached stream and adds up the accepted bytes, so that a failed
 * unit can be retracted.
 */
#include "codec/codec_output_link.h"

WriteStatus CodecOutputLink::WriteRaw(const char* data, int len, bool last, int* written) {
  *written = 0;
  WriteStream* next = GetInner();
  if (next == nullptr) return kWriteFailure;
  WriteStatus status = next->WriteRaw(data, len, last, written);
  if (*written > 0) count += *written;
  return status;
}
