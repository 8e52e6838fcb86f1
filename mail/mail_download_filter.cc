#include "mail/mail_download_filter.h"

#include <cstring>

#include "codec/bzip2_decompress_write_stream.h"
#include "mail/escape_coding.h"

namespace {

// The CR LF that the sending side put after a compressed body.
int WithoutLineEnd(const char* data, int n) {
  return (n >= 2 && data[n - 2] == '\r' && data[n - 1] == '\n') ? n - 2 : n;
}

}  // namespace

MailDownloadFilter::MailDownloadFilter(WriteStream* next, const ReceivedInfo* info)
    : MailMessageFilter(next, info),
      bzip2(nullptr),
      unescape(nullptr),
      clientWindow(32768),
      bodyClosing(false),
      flushFailure(kWriteAccepted) {
  pauseBeforeBinaryBody = true;
}

MailDownloadFilter::~MailDownloadFilter() {
  delete unescape;
  delete bzip2;
}

WriteStatus MailDownloadFilter::Write(const char* data, int len, bool last, int* written) {
  *written = 0;
  if (flushFailure != kWriteAccepted) {
    const WriteStatus s = flushFailure;
    flushFailure = kWriteAccepted;
    return s;
  }
  WriteStream* below = GetInner();
  const bool clientFull = below != nullptr && below->GetPendingBytes() >= clientWindow;
  if (HasBodyBacklog()) {
    // The body's output first: no input is taken until it has gone down.
    if (clientFull) return kWriteAccepted;
    const WriteStatus s = DrainBody();
    if (s != kWriteAccepted || HasBodyBacklog()) return s;
  }
  if (binary == 1 && parser.IsBodyNext()) {
    if (!last && clientFull) return kWriteAccepted;  // the client has a window to take first
    if (len > kDownloadSlice) {
      WriteStatus s = MailMessageFilter::Write(data, kDownloadSlice, false, written);
      // A slice that held only the start of a delimiter or of the end line
      // is read again with everything that has arrived.
      if (s != kWriteAccepted || *written > 0) return s;
    }
  }
  return MailMessageFilter::Write(data, len, last, written);
}

int MailDownloadFilter::Flush() {
  WriteStream* below = GetInner();
  if (below == nullptr) return 0;
  if (flushFailure == kWriteAccepted && HasBodyBacklog() &&
      below->GetPendingBytes() < clientWindow) {
    const WriteStatus s = DrainBody();
    if (s != kWriteAccepted) flushFailure = s;
  }
  return below->Flush();
}

bool MailDownloadFilter::IsEmpty() {
  WriteStream* below = GetInner();
  return (below == nullptr || below->IsEmpty()) && !HasBodyBacklog();
}

int MailDownloadFilter::GetPendingBytes() {
  WriteStream* below = GetInner();
  int n = below != nullptr ? below->GetPendingBytes() : 0;
  if (HasBodyBacklog()) n += bzip2->GetHeldBytes() + 1;
  return n;
}

bool MailDownloadFilter::HasBodyBacklog() const {
  if (bzip2 == nullptr || unescape == nullptr) return false;
  return bodyClosing || unescape->GetHeldBytes() > 0 || bzip2->HasPendingOutput();
}

int MailDownloadFilter::GetBodyHeldBytes() const {
  int n = 0;
  if (bzip2 != nullptr) n += bzip2->GetHeldBytes();
  if (unescape != nullptr) n += unescape->GetHeldBytes();
  return n;
}

void MailDownloadFilter::AttachBodyFilters() {
  InsertLayer(bzip2);
  InsertLayer(unescape);
}

void MailDownloadFilter::DetachBodyFilters() {
  if (unescape != nullptr && GetInner() == unescape) {
    PopLayer();  // the unescape filter
    PopLayer();  // the decompressor
  }
}

void MailDownloadFilter::BeginPartFilters(int /*mode*/) {
  if (!IsBinaryBody()) return;
  if (bzip2 == nullptr) bzip2 = new Bzip2DecompressWriteStream(nullptr);
  if (unescape == nullptr) unescape = new UnescapeWriteStream(nullptr, kMailEscapeBytes);
  AttachBodyFilters();
}

void MailDownloadFilter::EndPartFilters(int mode) {
  DetachBodyFilters();
  if (mode != 2) {
    delete unescape;
    delete bzip2;
    unescape = nullptr;
    bzip2 = nullptr;
    bodyClosing = false;
  }
}

WriteStatus MailDownloadFilter::DropBody(WriteStatus status) {
  EndPartFilters(1);
  return status;
}

WriteStatus MailDownloadFilter::DrainBody() {
  AttachBodyFilters();
  WriteStatus s = kWriteAccepted;
  int w = 0;
  if (bodyClosing || unescape->GetHeldBytes() > 0) {
    // Wire bytes the decompressor left are offered again (with the body's
    // end once its last piece has come); the decompressor hands down what
    // it holds before it takes them.
    unescape->Write(nullptr, 0, bodyClosing, &w);
    s = unescape->GetNextStatus();
  } else {
    s = bzip2->Write(nullptr, 0, false, &w);
  }
  DetachBodyFilters();
  if (s >= kWriteMalformed) return DropBody(s);
  if (bodyClosing && s == kWriteUnitComplete) EndPartFilters(1);  // the body is through
  return kWriteAccepted;
}

WriteStatus MailDownloadFilter::OnBodyData(const char** data, int* len, int* written,
                                           int* parseLen) {
  int n = parser.GetConsumed();
  if (n <= 0) return kWriteAccepted;
  if (!IsBinaryBody()) return MailMessageFilter::OnBodyData(data, len, written, parseLen);
  int m = WithoutLineEnd(*data, n);
  BeginPartFilters(2);
  WriteStatus s = PassOn(data, len, written, parseLen, m, false);
  *data += n - m;
  *len -= n - m;
  *parseLen -= n - m;
  *written += n - m;
  WriteStatus below = unescape->GetNextStatus();
  EndPartFilters(2);
  if (below >= kWriteMalformed) return DropBody(below);
  return s;
}

WriteStatus MailDownloadFilter::OnSectionEnd(const char** data, int* len, int* written,
                                             int* parseLen) {
  if (!IsBinaryBody()) return MailMessageFilter::OnSectionEnd(data, len, written, parseLen);
  int n = parser.GetConsumed();
  if (n < 0) n = 0;
  int m = WithoutLineEnd(*data, n);
  BeginPartFilters(1);
  // The last piece, or an empty final write: the decompressor finishes.
  WriteStatus s = PassOn(data, len, written, parseLen, m, true);
  *data += n - m;
  *len -= n - m;
  *parseLen -= n - m;
  *written += n - m;
  WriteStatus below = unescape->GetNextStatus();
  if (below == kWriteAccepted && s == kWriteAccepted) {
    // More output than one buffer is left: it goes down call by call
    // before anything after this body.
    DetachBodyFilters();
    bodyClosing = true;
    holdAfterSection = true;
    return s;
  }
  EndPartFilters(1);
  if (below >= kWriteMalformed) return below;
  return s;
}
