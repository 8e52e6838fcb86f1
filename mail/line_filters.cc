#include "mail/line_filters.h"

#include <cstring>
#include <strings.h>

#include "core/pool_allocator.h"
#include "core/text_utils.h"
#include "mail/mail_codecs.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_write_stream.h"

namespace {

bool BeginsNoCase(const char* line, int len, const char* word) {
  const int n = static_cast<int>(strlen(word));
  return len >= n && strncasecmp(line, word, static_cast<size_t>(n)) == 0;
}

// line[from, ...) holds only blanks and tabs before its CR LF.
bool OnlyBlanksFrom(const char* line, int len, int from) {
  int i = from;
  while (i < len && line[i] != '\r' && (line[i] == ' ' || line[i] == '\t')) i++;
  return i + 1 < len && line[i] == '\r' && line[i + 1] == '\n';
}

// A command word of exactly this spelling (any case), then a blank, a tab or
// the line end: "LISTX" is not LIST.
bool IsCommand(const char* line, int len, const char* word) {
  const int n = static_cast<int>(strlen(word));
  if (!BeginsNoCase(line, len, word)) return false;
  return len > n && (line[n] == ' ' || line[n] == '\t' || line[n] == '\r');
}

// Length of the first line, CR LF included; 0 when there is no CR LF.
int FirstLineLength(const char* data, int len) {
  const int at = FindString(data, len, "\r\n");
  return at < 0 ? 0 : at + 2;
}

WriteStatus IncompleteStatus(int len, bool last) {
  if ((len > 0 && last) || len > kMaxMailLine) return kWriteMalformed;
  return kWriteAccepted;
}

}  // namespace

WriteStatus PassMailUnit(LayeredWriteStream* filter, bool compress, const char* data, int len,
                         int* written) {
  *written = 0;
  if (filter->GetInner() == NULL) return kWriteFailure;
  bool layered = false;
  if (compress) {
    TunnelWriteStream* tunnel = dynamic_cast<TunnelWriteStream*>(filter->GetInner());
    if (tunnel != NULL) tunnel->SetPacketType(kTunnelCodedData, 1);
    filter->InsertLayer(&gTunnelEncoder1);
    layered = true;
  }
  const WriteStatus status = filter->GetInner()->Write(data, len, true, written);
  if (layered) filter->PopLayer();
  return status;
}

// ---- POP3 ----

Pop3LineFilter::Pop3LineFilter(WriteStream* next, int mode, bool compress)
    : LayeredWriteStream(next),
      mode(mode),
      lastKind(kSingleLine),
      compress(compress),
      greetingPending(true),
      unsolicited(0),
      inList(false),
      answeredKind(kSingleLine) {}

Pop3LineFilter::~Pop3LineFilter() {
  while (expected.GetCount() > 0) PoolFree(expected.RemoveFirst());
}

void Pop3LineFilter::BeginPacket() {}
void Pop3LineFilter::EndPacket() {}

WriteStatus Pop3LineFilter::WriteRaw(const char*, int, bool, int* written) {
  if (written != NULL) *written = 0;
  return kWriteFailure;
}

Pop3LineFilter::ResponseType Pop3LineFilter::ClassifyCommand(const char* line, int len) {
  if (BeginsNoCase(line, len, "RETR") || BeginsNoCase(line, len, "TOP")) return kMessage;
  if ((BeginsNoCase(line, len, "LIST") || BeginsNoCase(line, len, "UIDL")) &&
      OnlyBlanksFrom(line, len, 4)) {
    return kMultiLine;
  }
  // Multi-line replies the list rule above does not name: a reply tracker
  // that took them as single lines would match every later reply to the
  // wrong command.
  if (IsCommand(line, len, "CAPA")) return kMultiLine;
  if ((BeginsNoCase(line, len, "AUTH") || BeginsNoCase(line, len, "LANG")) &&
      OnlyBlanksFrom(line, len, 4)) {
    return kMultiLine;
  }
  if (IsCommand(line, len, "STLS")) return kStartTls;
  return kSingleLine;
}

void Pop3LineFilter::PushExpectedReply(ResponseType kind) {
  if (unsolicited > 0) {
    unsolicited--;
    return;
  }
  ResponseType* item = static_cast<ResponseType*>(PoolAlloc(sizeof(ResponseType)));
  if (item == NULL) return;
  *item = kind;
  expected.Append(item);
}

void Pop3LineFilter::DropFirstKind() {
  if (expected.GetCount() > 0) PoolFree(expected.RemoveFirst());
}

WriteStatus Pop3LineFilter::Write(const char* data, int len, bool last, int* written) {
  *written = 0;
  const int lineLen = FirstLineLength(data, len);
  if (lineLen == 0) return IncompleteStatus(len, last);
  if (mode == 0) return WriteCommand(data, len, lineLen, written);
  return WriteReply(data, len, lineLen, written);
}

WriteStatus Pop3LineFilter::WriteCommand(const char* data, int, int lineLen, int* written) {
  lastKind = ClassifyCommand(data, lineLen);
  const WriteStatus status = PassMailUnit(this, compress, data, lineLen, written);
  if (status == kWriteMalformed || status == kWriteFailure) return status;
  return kWriteUnitComplete;
}

WriteStatus Pop3LineFilter::WriteReply(const char* data, int len, int lineLen, int* written) {
  const bool positive = data[0] == '+';
  const bool negative = data[0] == '-';
  int unit = lineLen;
  WriteStatus result = kWriteAccepted;

  if (expected.GetCount() == 0) {
    // Not asked for, or the greeting. Only a status line starts a reply, so
    // the lines of an unsolicited multi-line reply count once.
    if (!greetingPending && (positive || negative)) unsolicited++;
    greetingPending = false;
  } else {
    const ResponseType kind = *expected.First();
    if (kind == kSingleLine) {
      DropFirstKind();
    } else if (kind == kMessage || kind == kStartTls) {
      DropFirstKind();
      if (positive) {
        answeredKind = kind;
        result = kWriteUnitComplete;
      }
    } else if (!inList && negative) {
      DropFirstKind();
    } else if (inList || positive) {
      const int end = FindString(data, len, "\r\n.\r\n");
      if (end >= 0) {
        unit = end + 5;
        DropFirstKind();
        inList = false;
      } else if (len < kMaxMailListHold) {
        return kWriteAccepted;  // wait for the terminator
      } else {
        // Everything through the second-to-last CR LF: the last complete
        // line may be the start of the terminator.
        const int lastCrLf = FindLastString(data, len, "\r\n");
        const int before = lastCrLf > 0 ? FindLastString(data, lastCrLf, "\r\n") : -1;
        if (before < 0) return kWriteAccepted;
        unit = before + 2;
        inList = true;
      }
    }
    // else: not a status line; it passes and the kind stays queued.
  }

  const WriteStatus status = PassMailUnit(this, compress, data, unit, written);
  if (status == kWriteMalformed || status == kWriteFailure) return status;
  return result;
}

// ---- SMTP ----

SmtpLineFilter::SmtpLineFilter(WriteStream* next, int mode, bool compress)
    : LayeredWriteStream(next), mode(mode), compress(compress), tlsExpected(false),
      tlsStarted(false) {}

SmtpLineFilter::~SmtpLineFilter() {}

void SmtpLineFilter::BeginPacket() {}
void SmtpLineFilter::EndPacket() {}

WriteStatus SmtpLineFilter::WriteRaw(const char*, int, bool, int* written) {
  if (written != NULL) *written = 0;
  return kWriteFailure;
}

WriteStatus SmtpLineFilter::Write(const char* data, int len, bool last, int* written) {
  *written = 0;
  const int lastCrLf = FindLastString(data, len, "\r\n");
  if (lastCrLf < 0) return IncompleteStatus(len, last);
  const int unit = lastCrLf + 2;
  // The last line of the unit: after the CR LF before the final one.
  const int prev = lastCrLf > 0 ? FindLastString(data, lastCrLf, "\r\n") : -1;
  const char* lastLine = prev < 0 ? data : data + prev + 2;
  const int lastLineLen = static_cast<int>(data + unit - lastLine);

  WriteStatus result = kWriteAccepted;
  tlsStarted = false;
  if (mode == 1) {
    if (unit == len && unit >= 4) {
      if (memcmp(data, "354", 3) == 0 && data[3] != '-') {
        result = kWriteUnitComplete;
      } else if (prev >= 0 && lastLineLen >= 3 && memcmp(lastLine, "354", 3) == 0 &&
                 !(lastLineLen > 3 && lastLine[3] == '-')) {
        result = kWriteUnitComplete;
      }
    }
    if (tlsExpected) {
      // The reply to STARTTLS; after a 220 the TLS handshake follows.
      tlsExpected = false;
      if (memcmp(data, "220", 3) == 0 && unit >= 4 && data[3] != '-') {
        tlsStarted = true;
        result = kWriteUnitComplete;
      }
    }
  } else if (BeginsNoCase(lastLine, lastLineLen, "STARTTLS") &&
             OnlyBlanksFrom(lastLine, lastLineLen, 8)) {
    tlsStarted = true;
    result = kWriteUnitComplete;
  }

  const WriteStatus status = PassMailUnit(this, compress, data, unit, written);
  if (status == kWriteMalformed || status == kWriteFailure) return status;
  return result;
}
