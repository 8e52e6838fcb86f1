/*
 * Adds, checks or removes body framing as a message goes down a write chain. Each filter finds the
 * body's end from its own count, the coding or the caller's last flag, passes the end below and,
 * if told so at construction, closes the stream below. The encoder and the close-delimited filter
 * leave work to EndPacket, so raw writes must be followed by it, or the size line and the close
 * are missing.
 */
#include "http/framing_filters.h"

#include <climits>
#include <cstdio>

#include "core/log.h"
#include "http/chunk_parser.h"

namespace {

const WriteStatus kAccepted = kWriteAccepted;
const WriteStatus kComplete = kWriteUnitComplete;
const WriteStatus kMalformed = kWriteMalformed;
const WriteStatus kFailure = kWriteFailure;

// Called only with results other than ParseComplete. An incomplete parse counts as accepted, since
// the caller can bring the rest with a later write.
WriteStatus StatusOf(ParseResult r) {
  if (r == ParseIncomplete) return kAccepted;
  if (r == ParseSyntaxError) return kMalformed;
  return kFailure;
}

}  // namespace

// ---------------------------------------------------------------- encoder

ChunkedEncodeWriteStream::ChunkedEncodeWriteStream(WriteStream* next, const bool* closeAfterLast)
    : LayeredWriteStream(next),
      chunkBytes_(0),
      placeholderPosition_(-1),
      finalSeen_(false),
      closeAfterLast_(closeAfterLast != nullptr && *closeAfterLast),
      closing_(false) {}

ChunkedEncodeWriteStream::~ChunkedEncodeWriteStream() {}

WriteStatus ChunkedEncodeWriteStream::Write(const char* data, int len, bool last, int* written) {
  BeginPacket();
  WriteStatus s = WriteRaw(data, len, last, written);
  EndPacket();
  return s;
}

void ChunkedEncodeWriteStream::Close() {
  closing_ = true;
  LayeredWriteStream::Close();
}

// The position is taken before the placeholder goes out, so it marks the first byte to patch; ten
// bytes hold eight hex digits and CR LF.
void ChunkedEncodeWriteStream::BeginPacket() {
  WriteStream* next = GetInner();
  next->BeginPacket();
  placeholderPosition_ = next->GetPosition();
  int w = 0;
  next->WriteRaw("XXXXXXXX\r\n", kPlaceholderSize, false, &w);
}

WriteStatus ChunkedEncodeWriteStream::WriteRaw(const char* data, int len, bool last,
                                               int* written) {
  if (placeholderPosition_ < 0) {
    BeginPacket();
  } else if (static_cast<long long>(chunkBytes_) + len > INT_MAX) {
    // The sum above is made in 64 bits so that it cannot wrap. With 0x7FFFFFF0 bytes in the chunk
    // and 0x20 more, this chunk is ended and the data opens a new one.
    EndPacket();
    BeginPacket();
  }
  *written = 0;
  WriteStatus s = GetInner()->WriteRaw(data, len, false, written);
  // Counts what the stream below took, not len, so that the size line fits the data.
  chunkBytes_ += *written;
  finalSeen_ = last;
  return s;
}

// The size is final only here, hence the patch at the end. A Write of "hello" with the last flag
// leaves "00000005\r\nhello\r\n0\r\n\r\n"; an empty last one leaves just "0\r\n\r\n", its
// placeholder retracted.
void ChunkedEncodeWriteStream::EndPacket() {
  WriteStream* next = GetInner();
  int w = 0;
  if (placeholderPosition_ >= 0) {
    if (chunkBytes_ < 1) {
      next->Retract(kPlaceholderSize);
    } else {
      next->WriteRaw("\r\n", 2, false, &w);
    }
  }
  if (finalSeen_) next->WriteRaw("0\r\n\r\n", 5, true, &w);
  next->EndPacket();
  if (chunkBytes_ > 0 && placeholderPosition_ >= 0) {
    char line[16];
    snprintf(line, sizeof line, "%08lx\r\n", static_cast<unsigned long>(chunkBytes_));
    next->WritePlainAt(line, kPlaceholderSize, placeholderPosition_, false, &w);
  }
  bool closeNow = finalSeen_ && closeAfterLast_ && !closing_;
  chunkBytes_ = 0;
  placeholderPosition_ = -1;
  finalSeen_ = false;
  if (closeNow) Close();
}

void ChunkedEncodeWriteStream::Retract(int n) {
  // Without this the patched size would include bytes taken back.
  chunkBytes_ -= n;
  GetInner()->Retract(n);
}

// ------------------------------------------------------ close-delimited

CloseDelimitedWriteStream::CloseDelimitedWriteStream(WriteStream* next, const bool* closeAtEnd)
    : LayeredWriteStream(next),
      closeAtEnd_(closeAtEnd != nullptr && *closeAtEnd),
      closing_(false),
      endPending_(false) {}

CloseDelimitedWriteStream::~CloseDelimitedWriteStream() {}

// An accepted last write becomes complete; any other status from below is returned as it is. A raw
// write may sit inside an open packet, so its close is left to EndPacket.
WriteStatus CloseDelimitedWriteStream::Pass(const char* data, int len, bool last, int* written,
                                            bool raw) {
  *written = 0;
  WriteStatus s = raw ? GetInner()->WriteRaw(data, len, last, written)
                      : GetInner()->Write(data, len, last, written);
  if (s != kAccepted || !last) return s;
  if (raw) {
    endPending_ = true;
  } else if (closeAtEnd_ && !closing_) {
    Close();
  }
  return kComplete;
}

WriteStatus CloseDelimitedWriteStream::Write(const char* data, int len, bool last, int* written) {
  return Pass(data, len, last, written, false);
}

WriteStatus CloseDelimitedWriteStream::WriteRaw(const char* data, int len, bool last,
                                                int* written) {
  return Pass(data, len, last, written, true);
}

void CloseDelimitedWriteStream::Close() {
  closing_ = true;
  LayeredWriteStream::Close();
}

void CloseDelimitedWriteStream::EndPacket() {
  GetInner()->EndPacket();
  if (closeAtEnd_ && !closing_ && endPending_) Close();
  endPending_ = false;
}

// --------------------------------------------------------- content length

ContentLengthWriteStream::ContentLengthWriteStream(WriteStream* next,
                                                   const ContentLengthSetting* setting)
    : LayeredWriteStream(next),
      remaining_(setting->length > static_cast<uint32_t>(INT_MAX) ? INT_MAX
                                                                   : static_cast<int32_t>(setting->length)),
      total_(remaining_),
      closeAtEnd_(setting->closeAtEnd != 0),
      closing_(false) {}

ContentLengthWriteStream::~ContentLengthWriteStream() {}

// With 10 bytes remaining and 15 offered, 10 go below with the last flag, *written is 10 and the
// result is complete. If only 6 of them are taken, 4 remain and, without the caller's last flag,
// the result is accepted, so the rest must be offered again.
WriteStatus ContentLengthWriteStream::Pass(const char* data, int len, bool last, int* written,
                                           bool raw) {
  *written = 0;
  int n = len < remaining_ ? len : remaining_;
  bool ends = last || n == remaining_;
  int took = 0;
  WriteStatus s = kAccepted;
  // An empty raw write after the close, with the length used up, is not passed on, so no second
  // end goes below.
  if (!raw) {
    s = GetInner()->Write(data, n, ends, &took);
  } else if (!(closing_ && n == 0 && ends && remaining_ == 0)) {
    s = GetInner()->WriteRaw(data, n, ends, &took);
  }
  // A failure leaves remaining_ as it was and *written at 0; other statuses give way to this
  // filter's own count.
  if (s == kFailure) return s;
  *written = took;
  remaining_ -= took;
  // The body ends only when its length is through or the input has ended;
  // a partial take below is no end.
  if (!last && remaining_ > 0) return kAccepted;
  if (closeAtEnd_ && !closing_) Close();
  return kComplete;
}

WriteStatus ContentLengthWriteStream::Write(const char* data, int len, bool last, int* written) {
  return Pass(data, len, last, written, false);
}

WriteStatus ContentLengthWriteStream::WriteRaw(const char* data, int len, bool last,
                                               int* written) {
  return Pass(data, len, last, written, true);
}

void ContentLengthWriteStream::Close() {
  closing_ = true;
  LayeredWriteStream::Close();
}

void ContentLengthWriteStream::BeginPacket() { GetInner()->BeginPacket(); }

void ContentLengthWriteStream::EndPacket() { GetInner()->EndPacket(); }

void ContentLengthWriteStream::Retract(int n) {
  remaining_ += n;
  GetInner()->Retract(n);
}

// ---------------------------------------------------------------- decoder

ChunkedDecodeWriteStream::ChunkedDecodeWriteStream(WriteStream* next, const bool* closeAtEnd)
    : LayeredWriteStream(next),
      state_(0),
      chunkRemaining_(0),
      closeAtEnd_(closeAtEnd != nullptr && *closeAtEnd),
      closing_(false) {}

ChunkedDecodeWriteStream::~ChunkedDecodeWriteStream() {}

void ChunkedDecodeWriteStream::Close() {
  closing_ = true;
  LayeredWriteStream::Close();
}

WriteStatus ChunkedDecodeWriteStream::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kFailure;
}

// Walks the input by state_ and reports in *written how far it got; bytes after that, such as half
// a size line, must be offered again. For "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" in one call, "abc"
// goes below without the last flag, "de" with it, *written is 20 and the result is complete.
WriteStatus ChunkedDecodeWriteStream::Write(const char* data, int len, bool last, int* written) {
  WriteStream* next = GetInner();
  int pos = 0;
  const char* held = nullptr;  // the last data piece found, not yet written
  int heldLen = 0;
  WriteStatus status = kAccepted;
  bool stop = false;
  while (pos < len && !stop) {
    switch (state_) {
      case 0:
      case 1: {
        ChunkSizeParser p;
        ParseResult r = p.Parse(data + pos, len - pos);
        if (r != ParseComplete) {
          if (p.HasOverflowed()) {
            Log(GetLogger(), kLogInfo, "HDechWS", 170, "Chunk size above 0x7FFFFFFF");
          }
          status = StatusOf(r);
          stop = true;
          break;
        }
        pos += p.GetLineLength();
        chunkRemaining_ = p.GetChunkSize();
        state_ = chunkRemaining_ == 0 ? 4 : 2;
        break;
      }
      case 2: {
        int n = len - pos < chunkRemaining_ ? len - pos : chunkRemaining_;
        // A further piece shows that the held one was not the last.
        if (held != nullptr) {
          int w = 0;
          next->Write(held, heldLen, false, &w);
        }
        held = data + pos;
        heldLen = n;
        pos += n;
        chunkRemaining_ -= n;
        if (chunkRemaining_ == 0) state_ = 3;
        break;
      }
      case 3:
        // The loop leaves at least one byte here, and the final branch is reached only with two or
        // more, so data[pos + 1] is in range there.
        if (len - pos >= 2 && data[pos] == '\r' && data[pos + 1] == '\n') {
          pos += 2;
          state_ = 1;
        } else if (data[pos] == '\n') {
          Log(GetLogger(), kLogInfo, "HDechWS", 190, "Chunk terminator is incorrectly just a LF");
          pos += 1;
          state_ = 1;
        } else if (len - pos == 1) {
          stop = true;  // a CR whose LF has not arrived yet
        } else {
          Log(GetLogger(), kLogInfo, "HDechWS", 197, "Chunk terminator is incorrect: %02hhX %02hhX",
              static_cast<unsigned char>(data[pos]), static_cast<unsigned char>(data[pos + 1]));
          status = kMalformed;
          stop = true;
        }
        break;
      case 4: {
        ChunkTrailerParser t;
        ParseResult r = t.Parse(data + pos, len - pos);
        if (r != ParseComplete) {
          status = StatusOf(r);
          stop = true;
          break;
        }
        pos += t.GetLength();
        // State 0 lets the code after the loop report complete; a caller's last flag that arrives
        // in another state, as in mid-chunk, gives failure.
        state_ = 0;
        last = true;  // the message is complete
        stop = true;
        break;
      }
    }
  }
  bool endSent = false;
  if (held != nullptr) {
    int w = 0;
    status = next->Write(held, heldLen, last, &w);
    endSent = last;
  }
  if (last) {
    // No data piece carried the flag, as when the last chunk comes in a call of its own, so an
    // empty write brings it.
    if (!endSent) {
      int w = 0;
      next->Write(data, 0, true, &w);
    }
    if (closeAtEnd_ && !closing_) Close();
    // A failure below stands: the body did not get through.
    if (status != kFailure) status = state_ == 0 ? kComplete : kFailure;
  }
  *written = pos;
  return status;
}
