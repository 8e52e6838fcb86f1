#include "mail/mail_message_filter.h"

#include <cstring>
#include <strings.h>

#include "core/text_utils.h"

namespace {

bool EndsWith(const char* data, int len, const char* tail, int n) {
  return len >= n && memcmp(data + len - n, tail, n) == 0;
}

}  // namespace

MailMessageFilter::MailMessageFilter(WriteStream* next, const ReceivedInfo* /*info*/)
    : LayeredWriteStream(next),
      receivedPending(true),
      terminatorPending(false),
      binary(0),
      pauseBeforeBinaryBody(false),
      holdAfterSection(false) {}

MailMessageFilter::~MailMessageFilter() {}

void MailMessageFilter::BeginPacket() {}

void MailMessageFilter::EndPacket() {}

WriteStatus MailMessageFilter::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kWriteFailure;
}

bool MailMessageFilter::IsBinaryBody() const {
  MimeParser::SectionKind k = parser.GetState();
  return binary == 1 && (k == MimeParser::kMessageBody || k == MimeParser::kPartBody);
}

WriteStatus MailMessageFilter::Write(const char* data, int len, bool last, int* written) {
  *written = 0;
  if (data == nullptr || len < 0) len = 0;
  if (len == 0 && !last) return kWriteAccepted;  // nothing new: no state changes
  if (len > kMaxFilterScan) {
    // The rest is taken as not yet arrived: one call never scans more.
    len = kMaxFilterScan;
    last = false;
  }
  bool final = last;
  int parseLen = 0;
  if (terminatorPending && len >= 3 && memcmp(data, ".\r\n", 3) == 0) {
    // The previous data ended with the CR LF before the end line. Checked
    // before the search, so that a following message's end is not taken.
    final = true;
    parseLen = 0;
  } else {
    int end = FindString(data, len, "\r\n.\r\n");
    if (end >= 0) {
      final = true;
      parseLen = end + 2;
      // The parse ends with the CR LF before the end line: should this call
      // stop with all of it parsed, the next data begins with ".\r\n".
      terminatorPending = true;
    } else if (terminatorPending && !last &&
               ((len == 1 && data[0] == '.') ||
                (len == 2 && data[0] == '.' && data[1] == '\r'))) {
      return kWriteAccepted;  // the rest of the end line has not arrived
    } else if (EndsWith(data, len, "\r\n.\r", 4)) {
      parseLen = len - 2;
      terminatorPending = true;
    } else if (EndsWith(data, len, "\r\n.", 3)) {
      parseLen = len - 1;
      terminatorPending = true;
    } else if (EndsWith(data, len, "\r\n", 2)) {
      parseLen = len;
      terminatorPending = true;
    } else {
      parseLen = (len > 0 && data[len - 1] == '\r') ? len - 1 : len;
      terminatorPending = false;
    }
  }

  const char* p = data;
  int remaining = len;
  WriteStatus status = kWriteAccepted;
  for (;;) {
    MimeParser::Result r = parser.Process(p, parseLen, final);
    if (r == MimeParser::kSection) {
      MimeParser::SectionKind k = parser.GetState();
      if (k == MimeParser::kMessageHeader || k == MimeParser::kPartHeader) {
        const char* type = parser.GetContentType();
        binary = (type != nullptr && strncasecmp(type, "text/", 5) != 0 &&
                  strncasecmp(type, "application/x-javascript", 24) != 0)
                     ? 1
                     : 0;
      }
      holdAfterSection = false;
      WriteStatus h = OnSectionEnd(&p, &remaining, written, &parseLen);
      if (h != kWriteAccepted) return h;
      if (parseLen < 0 || holdAfterSection) break;
      if (pauseBeforeBinaryBody && binary == 1 && parser.IsBodyNext()) break;
      continue;
    }
    WriteStatus h = kWriteAccepted;
    switch (r) {
      case MimeParser::kComplete:
        status = kWriteUnitComplete;
        h = OnMessageEnd(&p, &remaining, written, &parseLen);
        break;
      case MimeParser::kBodyData:
        h = OnBodyData(&p, &remaining, written, &parseLen);
        break;
      case MimeParser::kNeedMore:
        h = OnNeedMore(&p, &remaining, written, &parseLen);
        break;
      case MimeParser::kMalformed:
        status = kWriteMalformed;
        h = OnMalformed(&p, &remaining, written, &parseLen);
        break;
      default:
        status = kWriteFailure;
        h = OnFatal(&p, &remaining, written, &parseLen);
        break;
    }
    // A hook's failure outranks the parser's result.
    if (h != kWriteAccepted && (status <= kWriteAccepted || h > status)) status = h;
    break;
  }
  // Bytes of the parse left over are offered again; the end line can then
  // only follow them, not the CR LF seen at the end of this data.
  if (parseLen > 0) terminatorPending = false;
  return status;
}

WriteStatus MailMessageFilter::PassOn(const char** data, int* len, int* written, int* parseLen,
                                      int n, bool last) {
  WriteStatus status = kWriteAccepted;
  WriteStream* next = GetInner();
  if (next != nullptr && (n > 0 || last)) {
    int took = 0;
    WriteStatus s = next->Write(*data, n, last, &took);
    if (s >= kWriteFailure || took < n) status = kWriteFailure;
  }
  *data += n;
  *len -= n;
  *parseLen -= n;
  *written += n;
  return status;
}

WriteStatus MailMessageFilter::OnMessageEnd(const char** data, int* len, int* written,
                                            int* /*parseLen*/) {
  if (*len > 2 && memcmp(*data, ".\r\n", 3) == 0) {
    WriteStatus status = kWriteAccepted;
    WriteStream* next = GetInner();
    if (next != nullptr) {
      int took = 0;
      WriteStatus s = next->Write(*data, 3, true, &took);
      if (s >= kWriteFailure || took < 3) status = kWriteFailure;
    }
    *data += 3;
    *len -= 3;
    *written += 3;
    return status;
  }
  return kWriteAccepted;
}

WriteStatus MailMessageFilter::OnBodyData(const char** data, int* len, int* written,
                                          int* parseLen) {
  int n = parser.GetConsumed();
  if (n <= 0) return kWriteAccepted;
  return PassOn(data, len, written, parseLen, n, false);
}

WriteStatus MailMessageFilter::OnSectionEnd(const char** data, int* len, int* written,
                                            int* parseLen) {
  int n = parser.GetConsumed();
  if (n <= 0) return kWriteAccepted;
  receivedPending = false;
  return PassOn(data, len, written, parseLen, n, true);
}

WriteStatus MailMessageFilter::OnNeedMore(const char**, int*, int*, int*) {
  return kWriteAccepted;
}

WriteStatus MailMessageFilter::OnMalformed(const char**, int*, int*, int*) {
  return kWriteAccepted;
}

WriteStatus MailMessageFilter::OnFatal(const char**, int*, int*, int*) { return kWriteAccepted; }
