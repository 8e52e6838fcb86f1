// MailUploadFilter: the mail message filter of the server-bound chain of an
// SMTP tunnel session; the stream below it is the session's TunnelWriteStream.
// Each piece of the message is coded for the tunnel by its section kind:
//   message header, boundary line, part header, closing boundary line and
//   the end line ".\r\n"            gTunnelEncoder1, coded packets of id 1
//   preamble, epilogue, text bodies gTunnelEncoder2, coded packets of id 2
//                                   (each piece one block, one packet)
//   binary bodies                   bzip2 (100k blocks) over the escape
//                                   coding, plain packets, then one plain
//                                   packet "\r\n" after the stream end
// A body is binary when its content type begins neither with "text/" nor
// with "application/x-javascript".
//
// The shared encoders are put below this filter only for the duration of one
// hook and taken out again; the tunnel writer is left in plain mode after
// every hook. When the message turns out malformed or a stream fails, a
// bzip2 body already begun is finished first (stream end and "\r\n"), so the
// far end sees a complete unit before the session passes the rest through.
//
// Ownership: owns the stream below, the bzip2 and escape filters of the body
// being coded (deleted at its end); never the shared encoders.
#ifndef QF_MAIL_MAIL_UPLOAD_FILTER_H
#define QF_MAIL_MAIL_UPLOAD_FILTER_H

#include "mail/mail_message_filter.h"

class Bzip2CompressWriteStream;
class EscapeWriteStream;
class TunnelWriteStream;

class MailUploadFilter : public MailMessageFilter {
 public:
  MailUploadFilter(WriteStream* next, const ReceivedInfo* info);
  // Still on its chain: finishes an unfinished binary body first.
  ~MailUploadFilter() override;

  // Ends a binary body that has begun and not ended: the bzip2 stream end
  // and "\r\n" go out in plain packets, so the far end has a complete unit.
  // For a session that takes the filter off in the middle of a message
  // (before detaching it); also run when the message turns out malformed.
  // 1, or 3 when a stream below fails. Nothing to do: 1.
  WriteStatus FinishBinaryBody();

 protected:
  WriteStatus OnMessageEnd(const char** data, int* len, int* written, int* parseLen) override;
  WriteStatus OnBodyData(const char** data, int* len, int* written, int* parseLen) override;
  WriteStatus OnSectionEnd(const char** data, int* len, int* written, int* parseLen) override;
  WriteStatus OnMalformed(const char** data, int* len, int* written, int* parseLen) override;
  WriteStatus OnFatal(const char** data, int* len, int* written, int* parseLen) override;

  // Puts the coding of the current piece below this filter. mode 2: body
  // data (a binary body's compressor lives on), mode 1: a section end.
  virtual void BeginPartFilters(int mode);
  // Takes it out again; unless mode is 2 the bzip2 and escape filters are
  // deleted.
  virtual void EndPartFilters(int mode);
  virtual void PushTerminatorEncoder();
  virtual void PopTerminatorEncoder();

 private:
  TunnelWriteStream* Tunnel() const;
  void SetPlain();

  Bzip2CompressWriteStream* bzip2;
  EscapeWriteStream* escape;
  // A binary body's compressor has taken data and not yet been finished.
  bool binaryOpen;
};

#endif  // QF_MAIL_MAIL_UPLOAD_FILTER_H
