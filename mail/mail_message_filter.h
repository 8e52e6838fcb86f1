// MailMessageFilter: the layered write stream that carries one mail message
// (from its first header line through the end line ".\r\n"). It finds the end
// of the message, runs a MimeParser over it and hands every piece to a hook;
// the base class passes every piece on unchanged. MailUploadFilter and
// MailDownloadFilter override the hooks to code pieces for the tunnel and to
// restore them.
//
// Slots:
//   Write        status 0 when the message ended (written then covers the
//                end line; data after it stays with the caller), 1 to go on
//                (bytes that may belong to the end line or to a delimiter
//                are left unconsumed), 2 when the message cannot be parsed
//                (written stops before the piece that failed), 3 when memory
//                runs out or a stream below fails (a write it refuses or
//                takes only in part). One call looks at no more than
//                kMaxFilterScan bytes; an empty write without last changes
//                nothing.
//   BeginPacket, EndPacket  do nothing (not passed on).
//   WriteRaw     refused: 3.
//   everything else  LayeredWriteStream forwarding.
//
// Hooks (each gets the data pointer, the input length left, written and the
// parse length left; a hook that passes bytes on advances the pointer, adds
// to written and lowers both lengths by the parser's consumed length). A
// hook returns 1 to go on; any other status ends the Write with it.
//   OnMessageEnd  writes ".\r\n" (with last set) when it is in the input.
//   OnBodyData    the consumed bytes, with last clear.
//   OnSectionEnd  the consumed bytes, with last set (none when empty).
//   OnNeedMore, OnMalformed, OnFatal  nothing.
//
// Ownership: owns the stream below (LayeredWriteStream) and its parser.
#ifndef QF_MAIL_MAIL_MESSAGE_FILTER_H
#define QF_MAIL_MAIL_MESSAGE_FILTER_H

#include <cstdint>

#include "core/stream.h"
#include "mail/mime_parser.h"

// Settings of the optional "Received:" line. No session enables it, and the
// filters never write the line; the argument is accepted for the sessions'
// constructor calls.
struct ReceivedInfo {
  uint8_t enabled;
  const char* clientHost;
  const char* user;
  const char* clientIp;
  const char* buildText;
};

// Most input bytes one Write looks at; the rest waits for the next call.
enum { kMaxFilterScan = 4 * 32768 };

class MailMessageFilter : public LayeredWriteStream {
 public:
  MailMessageFilter(WriteStream* next, const ReceivedInfo* info);
  ~MailMessageFilter() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  const MimeParser& GetParser() const { return parser; }
  bool IsBinary() const { return binary != 0; }

 protected:
  virtual WriteStatus OnMessageEnd(const char** data, int* len, int* written, int* parseLen);
  virtual WriteStatus OnBodyData(const char** data, int* len, int* written, int* parseLen);
  virtual WriteStatus OnSectionEnd(const char** data, int* len, int* written, int* parseLen);
  virtual WriteStatus OnNeedMore(const char** data, int* len, int* written, int* parseLen);
  virtual WriteStatus OnMalformed(const char** data, int* len, int* written, int* parseLen);
  virtual WriteStatus OnFatal(const char** data, int* len, int* written, int* parseLen);

  // The parser's state: the kind of the piece a hook is handling.
  MimeParser::SectionKind Kind() const { return parser.GetState(); }
  // The piece a hook is handling is a body with binary content.
  bool IsBinaryBody() const;
  // Writes n bytes to the stream below and advances the hook's arguments by
  // n. 3 when the stream below fails or takes fewer bytes of a last write.
  WriteStatus PassOn(const char** data, int* len, int* written, int* parseLen, int n,
                     bool last);

  MimeParser parser;
  bool receivedPending;
  bool terminatorPending;
  int32_t binary;
  // Write returns (status 1) when the next step would begin a binary body,
  // so that the owner bounds the work on such bodies call by call.
  bool pauseBeforeBinaryBody;
  // Set by OnSectionEnd: Write returns (status 1) after the section just
  // handled; the data after it stays with the caller.
  bool holdAfterSection;
};

#endif  // QF_MAIL_MAIL_MESSAGE_FILTER_H
