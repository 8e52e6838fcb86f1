// ChunkedDecodeReadStream: a read filter over the tunnel stream of an HTTP
// session that hands on one message at a time in a form that needs no
// chunked coding.
//
//   chunked message      header rebuilt (HTTP/1.0, no Transfer-Encoding or
//                        Content-Length, keep-alive becomes close), plain
//                        body; Read returns false right after its last byte
//   Content-Length       first line rebuilt, lines unchanged, that many
//                        body bytes (inside true results)
//   no body by status    (1xx, 204, 304) passed unchanged
//   anything else        passed unchanged until the stream below ends
//
// Framing fields are read as every reader of the proxy reads them
// (framing_fields.h); a header with conflicting lengths, an invalid length
// or a final coding other than chunked goes on unchanged (pass-through) for
// the client-side filter to judge.
//
// Read contract: appends bytes of the current message to out; true while
// the message goes on, false at the end of a chunked message or when the
// stream below has ended. *count is the number of bytes taken from below,
// or, in a call that took none but handed on bytes it had buffered, the
// number handed on, so the caller's read loop goes on while buffered work
// remains. max -1: read nothing from below, treat it as ended.
//
// A chunk size above 0x7FFFFFFF or a trailer over its limit stops the
// stream for good (state 7): every later Read discards what arrives and
// returns false, so no byte of that response is ever read as a new message.
//
// Replies to HEAD: the reader cannot see the request, so the session tells
// it, in request order, whether each request was a HEAD (NoteRequest). The
// final reply to a noted HEAD has no body whatever its framing fields say
// and is handed on unchanged; without notes every reply is read by its
// status and fields alone.
//
// Ownership: owns the stream below (LayeredReadStream) and its buffer.
#ifndef QF_HTTP_DECHUNK_READ_STREAM_H
#define QF_HTTP_DECHUNK_READ_STREAM_H

#include <cstdint>

#include "core/buffer.h"
#include "core/stream.h"
#include "http/header_parser.h"

class ChunkedDecodeReadStream : public LayeredReadStream {
 public:
  enum State {
    kHeader = 0,       // reads up to 512 bytes: a message header
    kSizeLine = 1,     // up to 16: a chunk-size line
    kChunkData = 2,    // straight into out: remaining chunk bytes
    kChunkEnd = 3,     // up to 2: the line end after chunk data
    kTrailer = 4,      // up to 4: the trailer after the last chunk
    kLengthBody = 5,   // straight into out: remaining Content-Length bytes
    kPassThrough = 6,  // straight into out: anything, unchanged
    kStopped = 7,      // a fatal framing fault; nothing more is handed on
  };

  explicit ChunkedDecodeReadStream(ReadStream* inner);
  ~ChunkedDecodeReadStream() override;

  bool Read(Buffer* out, int max, int* count) override;
  // State 0, remaining 0; buffered bytes stay (the next message's start).
  // A stopped stream stays stopped.
  void Reset();

  // Records, in request order, whether the next request sent was a HEAD.
  // At most kMaxNotes are kept; further notes are dropped (read as "not
  // HEAD" when their reply comes, as without notes). The HTTP session lets
  // no more requests wait for their replies than that
  // (HttpProxy::kMaxOutstandingRequests), so none of its notes is dropped.
  void NoteRequest(bool head);

  static constexpr int kMaxNotes = 64;

  // Notes not yet taken by a reply, and whether note i (0 the oldest) is
  // a HEAD.
  int GetNoteCount() const { return noteCount_; }
  bool IsHeadNote(int i) const { return i < noteCount_ && ((headNotes_ >> i) & 1) != 0; }

  int GetState() const { return state_; }
  int GetRemaining() const { return remaining_; }

 private:
  bool ProcessHeader(Buffer* out);
  bool ProcessSizeLine();
  bool ProcessChunkEnd();
  bool ProcessTrailer();
  void RewriteHeader(Buffer* out, HttpHeaderParser* parser, const char* data);
  int CopyBuffered(Buffer* out, int n);
  void Stop(int line, const char* why);

  // Takes the oldest note (false when there is none).
  bool TakeNote();

  int state_;
  int remaining_;
  Buffer buffer_;
  uint64_t headNotes_;  // bit i: note i from the oldest is a HEAD
  int noteCount_;
};

#endif  // QF_HTTP_DECHUNK_READ_STREAM_H
