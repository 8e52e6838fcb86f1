/*
 * Codes and decodes a byte stream so that one chosen byte never appears in the coded form. The
 * encoder keeps no state between calls, while the decoder carries a pending escape and the bytes
 * the next stream has not taken. Both report input as written without passing on the next stream's
 * answer.
 */
#include "mail/escape_coding.h"

const char kMailEscapeBytes[3] = {0x0A, 0x4B, 0x59};

namespace {

// Output is gathered into runs of this size before it goes down; the bytes
// and their order are those of one call per byte.
const int kRunSize = 4096;

}  // namespace

EscapeWriteStream::EscapeWriteStream(WriteStream* next, const char bytes[3])
    : LayeredWriteStream(next),
      replaced(static_cast<uint8_t>(bytes[0])),
      marker(static_cast<uint8_t>(bytes[1])),
      escape(static_cast<uint8_t>(bytes[2])) {}

WriteStatus EscapeWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  *written = 0;
  if (data == nullptr || len < 0) len = 0;
  WriteStream* next = GetInner();
  char run[kRunSize + 2];
  int n = 0;
  bool passLast = false;
  // Settled before the loop because the flag may go with one run only, the one that ends the
  // output.
  if (last && len > 0) {
    uint8_t b = static_cast<uint8_t>(data[len - 1]);
    passLast = b != escape && b != replaced;
  }
  for (int i = 0; i < len; i++) {
    uint8_t b = static_cast<uint8_t>(data[i]);
    // A bare marker stands for the replaced byte, so a real marker or escape needs the prefix:
    // 0x41 0x0A 0x4B becomes 0x41 0x4B 0x59 0x4B.
    if (b == marker || b == escape) {
      run[n++] = static_cast<char>(escape);
      run[n++] = static_cast<char>(b);
    } else if (b == replaced) {
      run[n++] = static_cast<char>(marker);
    } else {
      run[n++] = static_cast<char>(b);
    }
    if (n >= kRunSize && next != nullptr) {
      int w = 0;
      next->WriteRaw(run, n, passLast && i == len - 1, &w);
      n = 0;
    }
  }
  if (n > 0 && next != nullptr) {
    int w = 0;
    next->WriteRaw(run, n, passLast, &w);
  }
  *written = len;
  return kWriteAccepted;
}

// The bracket keeps a long body in one packet although it goes down in several runs.
WriteStatus EscapeWriteStream::Write(const char* data, int len, bool last, int* written) {
  BeginPacket();
  WriteStatus status = WriteRaw(data, len, last, written);
  EndPacket();
  return status;
}

// Takes the encoder's array in the same order: its marker is matched here and turned back into
// byte 0.
UnescapeWriteStream::UnescapeWriteStream(WriteStream* next, const char bytes[3])
    : LayeredWriteStream(next),
      buffer(1024),
      replacement(static_cast<uint8_t>(bytes[0])),
      match(static_cast<uint8_t>(bytes[1])),
      escape(static_cast<uint8_t>(bytes[2])),
      escaped(false),
      nextStatus(kWriteAccepted) {}

WriteStatus UnescapeWriteStream::Process(const char* data, int len, bool last, int* written,
                                         bool raw) {
  *written = 0;
  if (data == nullptr || len < 0) len = 0;
  if (len > 0) {
    // Decoding never grows the data, so len bytes suffice; they land behind any bytes still held,
    // which keeps the order.
    char* out = buffer.Extend(len);
    if (out == nullptr) {
      // written stays 0 here and the escape state is untouched, so none of this input counts as
      // taken.
      nextStatus = kWriteFailure;
      return kWriteAccepted;
    }
    int n = 0;
    for (int i = 0; i < len; i++) {
      uint8_t b = static_cast<uint8_t>(data[i]);
      // Tested first so that an escaped marker stays literal: 0x4B 0x59 0x4B decodes to 0x0A 0x4B,
      // and one spare byte is given back.
      if (escaped) {
        out[n++] = static_cast<char>(b);
        escaped = false;
      } else if (b == match) {
        out[n++] = static_cast<char>(replacement);
      } else if (b == escape) {
        escaped = true;
      } else {
        out[n++] = static_cast<char>(b);
      }
    }
    buffer.Unappend(len - n);
  }
  WriteStream* next = GetInner();
  // A last write goes down even with nothing decoded, so the next stream still sees the end.
  if (next != nullptr && (buffer.GetLength() > 0 || last)) {
    char* p = nullptr;
    int n = 0;
    buffer.GetReadPtr(&p, &n);
    int took = 0;
    nextStatus = raw ? next->WriteRaw(p, n, last, &took) : next->Write(p, n, last, &took);
    if (nextStatus >= kWriteMalformed) {
      // The stream below refused the data: drop it rather than offer it
      // again with the next write.
      buffer.Clear();
    } else if (took > 0) {
      buffer.Consume(took);
    }
  }
  *written = len;
  return kWriteAccepted;
}

WriteStatus UnescapeWriteStream::Write(const char* data, int len, bool last, int* written) {
  return Process(data, len, last, written, false);
}

WriteStatus UnescapeWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  return Process(data, len, last, written, true);
}
