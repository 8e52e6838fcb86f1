// The one-byte escape coding that keeps line ends out of a compressed mail
// body on the tunnel, and its inverse.
//
// With the bytes {replaced, marker, escape} = {0x0A, 0x4B, 0x59}:
//   0x0A -> 0x4B,  0x4B -> 0x59 0x4B,  0x59 -> 0x59 0x59,  other -> itself.
// The coded form never holds 0x0A.
//
// Ownership: both are layered streams and own the stream below them.
#ifndef QF_MAIL_ESCAPE_CODING_H
#define QF_MAIL_ESCAPE_CODING_H

#include <cstdint>

#include "core/buffer.h"
#include "core/stream.h"

// The bytes the mail filters use: replaced (match), marker, escape.
extern const char kMailEscapeBytes[3];

// EscapeWriteStream slots:
//   Write        one plain packet below: BeginPacket, WriteRaw, EndPacket;
//                the result of WriteRaw.
//   WriteRaw     every input byte goes on as one or two 1-byte WriteRaw
//                calls; the last flag only with the final output byte of a
//                last write (when that byte is not an escape pair's second
//                half of 0x59). written = len, result 1 whatever the next
//                stream answers.
//   everything else  LayeredWriteStream forwarding (BeginPacket and
//                EndPacket reach the tunnel writer).
class EscapeWriteStream : public LayeredWriteStream {
 public:
  EscapeWriteStream(WriteStream* next, const char bytes[3]);

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  uint8_t replaced;
  uint8_t marker;
  uint8_t escape;
};

// UnescapeWriteStream slots:
//   Write, WriteRaw  decode into the own buffer, then hand the buffer to the
//                next stream's Write (WriteRaw for WriteRaw) with the same
//                last flag when it holds bytes or last is set; what the next
//                stream takes is consumed. An escape byte at the end of one
//                write applies to the first byte of the next. written = len
//                and result 1: the next stream's status is kept in
//                GetNextStatus instead; when it is 2 or more the bytes it
//                refused are dropped, never offered to it again.
//   everything else  LayeredWriteStream forwarding.
class UnescapeWriteStream : public LayeredWriteStream {
 public:
  UnescapeWriteStream(WriteStream* next, const char bytes[3]);

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  // Status of the last write passed to the next stream (1 before any).
  WriteStatus GetNextStatus() const { return nextStatus; }
  // Decoded bytes the next stream has not taken yet.
  int GetHeldBytes() const { return buffer.GetLength(); }

  Buffer buffer;
  uint8_t replacement;
  uint8_t match;
  uint8_t escape;
  bool escaped;

 private:
  WriteStatus Process(const char* data, int len, bool last, int* written, bool raw);

  WriteStatus nextStatus;
};

#endif  // QF_MAIL_ESCAPE_CODING_H
