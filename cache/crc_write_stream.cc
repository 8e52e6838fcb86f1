/*
 * Passes each write to the inner stream first and folds in only what it reports as taken. Write
 * and WriteRaw share Account, where the register and the count move together.
 */
#include "cache/crc_write_stream.h"

#include "cache/crc32.h"

CrcWriteStream::CrcWriteStream(WriteStream* inner)
    : LayeredWriteStream(inner), crc(0xFFFFFFFFu), byteCount(0) {}

// A refused write, with taken at 0, changes nothing; the clamp to len keeps the read inside data.
void CrcWriteStream::Account(const char* data, int len, int taken) {
  if (data == nullptr || taken <= 0) return;
  if (taken > len) taken = len;
  crc = Crc32Update(crc, data, static_cast<uint32_t>(taken));
  byteCount += static_cast<uint32_t>(taken);
}

WriteStatus CrcWriteStream::Write(const char* data, int len, bool last, int* written) {
  // A local count, so the accounting works even when the caller passes no written pointer.
  int taken = 0;
  const WriteStatus status =
      inner != nullptr ? inner->Write(data, len, last, &taken) : kWriteFailure;
  Account(data, len, taken);
  if (written != nullptr) *written = taken;
  return status;
}

WriteStatus CrcWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  int taken = 0;
  const WriteStatus status =
      inner != nullptr ? inner->WriteRaw(data, len, last, &taken) : kWriteFailure;
  Account(data, len, taken);
  if (written != nullptr) *written = taken;
  return status;
}

void CrcWriteStream::BeginPacket() {
  if (inner != nullptr) inner->BeginPacket();
}

void CrcWriteStream::EndPacket() {
  if (inner != nullptr) inner->EndPacket();
}

void CrcWriteStream::ResetCrc() { crc = 0xFFFFFFFFu; }
