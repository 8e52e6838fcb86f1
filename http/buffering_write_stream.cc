/*
 * Holds outgoing bytes until the message ends, or relays them at once, depending on a mode that
 * can switch once from holding to relaying. Both write calls go through Take, which appends to the
 * buffer and decides whether HandOn runs; HandOn moves held bytes down and records a failure that
 * later calls report.
 */
#include "http/buffering_write_stream.h"

BufferingWriteStream::BufferingWriteStream(WriteStream* next, bool passThrough)
    : LayeredWriteStream(next), buffer(1024), finalSeen(false), passThrough(passThrough), holdLimit(0),
      failed(false) {}

BufferingWriteStream::~BufferingWriteStream() {}

void BufferingWriteStream::HandOn(bool last) {
  if (inner == nullptr) return;
  char* p = nullptr;
  int n = 0;
  buffer.GetReadPtr(&p, &n);
  int taken = 0;
  const WriteStatus status = inner->Write(p, n, last, &taken);
  // Keeps Consume within the held bytes whatever count the stream below reports.
  if (taken > n) taken = n;
  if (taken > 0) buffer.Consume(taken);
  if (status > kWriteMalformed) {
    failed = true;
    buffer.Clear();
  }
}

WriteStatus BufferingWriteStream::Take(const char* data, int len, bool last, int* written,
                                       bool raw) {
  if (written != nullptr) *written = len > 0 ? len : 0;
  if (failed) return kWriteFailure;
  if (data != nullptr && len > 0) buffer.Append(data, len);
  // With a limit of 100, exactly 100 held bytes still wait, while 90 plus 20 more switch the mode.
  if (!passThrough && holdLimit > 0 && buffer.GetLength() > holdLimit) passThrough = true;
  if (passThrough) {
    if (buffer.GetLength() > 0) {
      HandOn(last);
    } else if (last && inner != nullptr) {
      int taken = 0;
      if (inner->Write("", 0, true, &taken) > kWriteMalformed) failed = true;
    }
  } else if (last) {
    finalSeen = true;
    // A raw final write leaves the hand-on to the caller's EndPacket, which takes the end flag
    // from finalSeen.
    if (!raw) EndPacket();
  }
  if (failed) return kWriteFailure;
  return last ? kWriteUnitComplete : kWriteAccepted;
}

WriteStatus BufferingWriteStream::Write(const char* data, int len, bool last, int* written) {
  return Take(data, len, last, written, false);
}

WriteStatus BufferingWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  return Take(data, len, last, written, true);
}

void BufferingWriteStream::BeginPacket() {}

void BufferingWriteStream::EndPacket() {
  if (!passThrough && buffer.GetLength() > 0) HandOn(finalSeen);
}
