// MailDownloadFilter: the mail message filter of the client-bound chain of a
// POP3 tunnel session. The tunnel reader has already decoded the coded
// packets, so headers, structure and text pass on unchanged; a binary body
// arrives as its escaped bzip2 stream followed by "\r\n", and is restored:
// the "\r\n" is dropped and the rest goes through the unescape filter and the
// bzip2 decompressor to the client.
//
// Slots: those of MailMessageFilter, with Write bounding the work of one
// call on a binary body:
//   - at most kDownloadSlice wire bytes of a binary body are taken per call,
//     so the session's pump sees the client's backlog between calls;
//   - the decompressor hands at most one output buffer down per call; what
//     it (or the unescape filter) still holds is the body's backlog. While
//     there is one, a call takes no input: it moves one more buffer of the
//     backlog down and returns 1 with nothing taken. The last piece of a
//     body whose output is not all through yet ends the call after that
//     section (status 1); the structure after it waits for the backlog.
//   - while the client output already holds one window (SetClientWindow),
//     the backlog does not move, nor (unless the input has ended) does a
//     binary body go on: status 1, nothing taken; the next pump goes on.
//   - a body that does not decompress (corrupt, truncated, data after its
//     stream end) is dropped with the bzip2 and unescape filters and their
//     buffers; the decompressor's status (2 or 3) is returned.
//   Flush        moves one buffer of the backlog down first (within the
//                window), then flushes the stream below: a session whose
//                client is writable drains the body even when no tunnel
//                bytes wait. A failure found there is returned by the next
//                Write, with nothing taken.
//   GetPendingBytes  the stream below's, plus the decompressed bytes held
//                and one more while a backlog remains (the library's own
//                share has no count), so the session keeps writing to the
//                client and does not end before the body is out.
//   IsEmpty      the stream below is empty and there is no backlog.
//
// Ownership: owns the stream below and the unescape and bzip2 filters of the
// body being restored (deleted at its end).
#ifndef QF_MAIL_MAIL_DOWNLOAD_FILTER_H
#define QF_MAIL_MAIL_DOWNLOAD_FILTER_H

#include "mail/mail_message_filter.h"

class Bzip2DecompressWriteStream;
class UnescapeWriteStream;

// Most wire bytes of a binary body one Write takes.
enum { kDownloadSlice = 64 };

class MailDownloadFilter : public MailMessageFilter {
 public:
  MailDownloadFilter(WriteStream* next, const ReceivedInfo* info);
  ~MailDownloadFilter() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  int Flush() override;
  bool IsEmpty() override;
  int GetPendingBytes() override;

  // The client backlog at which decompression pauses (32768 at first).
  void SetClientWindow(int bytes) { clientWindow = bytes; }
  // The body being restored has output that has not gone down yet.
  bool HasBodyBacklog() const;
  // Bytes the body's filters hold: decompressed output not yet taken below
  // and decoded wire bytes the decompressor has not taken.
  int GetBodyHeldBytes() const;

 protected:
  WriteStatus OnBodyData(const char** data, int* len, int* written, int* parseLen) override;
  WriteStatus OnSectionEnd(const char** data, int* len, int* written, int* parseLen) override;

  virtual void BeginPartFilters(int mode);
  virtual void EndPartFilters(int mode);

 private:
  // Drops the body's filters after a failure; returns the status to report.
  WriteStatus DropBody(WriteStatus status);
  // Puts the unescape filter and the decompressor below this filter, and
  // takes them off again.
  void AttachBodyFilters();
  void DetachBodyFilters();
  // Moves one buffer of the backlog down; 1, or the failure (the body is
  // then dropped).
  WriteStatus DrainBody();

  Bzip2DecompressWriteStream* bzip2;
  UnescapeWriteStream* unescape;
  int clientWindow;
  // The body's last piece went down, but its output has not all followed.
  bool bodyClosing;
  // A failure that Flush found, for the next Write (1 when none).
  WriteStatus flushFailure;
};

#endif  // QF_MAIL_MAIL_DOWNLOAD_FILTER_H
