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
//   - while the client output already holds one window (SetClientWindow) and
//     the input has not ended, a binary body is not decompressed further:
//     status 1, nothing taken; the next pump goes on.
//   - a body that does not decompress (corrupt, truncated, data after its
//     stream end) is dropped with the bzip2 and unescape filters and their
//     buffer; the decompressor's status (2 or 3) is returned.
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

  // The client backlog at which decompression pauses (32768 at first).
  void SetClientWindow(int bytes) { clientWindow = bytes; }

 protected:
  WriteStatus OnBodyData(const char** data, int* len, int* written, int* parseLen) override;
  WriteStatus OnSectionEnd(const char** data, int* len, int* written, int* parseLen) override;

  virtual void BeginPartFilters(int mode);
  virtual void EndPartFilters(int mode);

 private:
  // Drops the body's filters after a failure; returns the status to report.
  WriteStatus DropBody(WriteStatus status);

  Bzip2DecompressWriteStream* bzip2;
  UnescapeWriteStream* unescape;
  int clientWindow;
};

#endif  // QF_MAIL_MAIL_DOWNLOAD_FILTER_H
