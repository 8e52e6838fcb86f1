// CrcWriteStream: a pass-through layer that keeps the CRC-32 register and
// the byte count of a body on its way to the stream below.
//
// Both follow only the bytes the stream below took (*written of each
// write), so a caller that offers the rest again never has it folded in
// twice, and register and count always describe the same bytes.
//
// Slots:
//   Write, WriteRaw  the inner stream's Write / WriteRaw; its status and
//                    written count are returned unchanged; the taken bytes
//                    are folded into the register and added to the count.
//   BeginPacket, EndPacket  passed to the inner stream.
//   everything else         LayeredWriteStream forwarding.
//
// Ownership: owns the inner stream (LayeredWriteStream).
#ifndef QF_CACHE_CRC_WRITE_STREAM_H
#define QF_CACHE_CRC_WRITE_STREAM_H

#include <cstdint>

#include "core/stream.h"

class CrcWriteStream : public LayeredWriteStream {
 public:
  // Register 0xFFFFFFFF, count 0.
  explicit CrcWriteStream(WriteStream* inner);
  ~CrcWriteStream() override {}

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  // Register back to 0xFFFFFFFF; the count stays.
  virtual void ResetCrc();

  // The register as it stands, without a final complement: what Crc32 gives
  // for the same bytes.
  uint32_t GetCrc() const { return crc; }
  uint32_t GetByteCount() const { return byteCount; }

 private:
  void Account(const char* data, int len, int taken);

  uint32_t crc;
  uint32_t byteCount;
};

#endif  // QF_CACHE_CRC_WRITE_STREAM_H
