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
    : MailMessageFilter(next, info), bzip2(nullptr), unescape(nullptr), clientWindow(32768) {
  pauseBeforeBinaryBody = true;
}

MailDownloadFilter::~MailDownloadFilter() {
  delete unescape;
  delete bzip2;
}

WriteStatus MailDownloadFilter::Write(const char* data, int len, bool last, int* written) {
  if (binary == 1 && parser.IsBodyNext()) {
    WriteStream* below = GetInner();
    if (!last && below != nullptr && below->GetPendingBytes() >= clientWindow) {
      *written = 0;
      return kWriteAccepted;  // the client has a window to take first
    }
    if (len > kDownloadSlice) {
      WriteStatus s = MailMessageFilter::Write(data, kDownloadSlice, false, written);
      // A slice that held only the start of a delimiter or of the end line
      // is read again with everything that has arrived.
      if (s != kWriteAccepted || *written > 0) return s;
    }
  }
  return MailMessageFilter::Write(data, len, last, written);
}

void MailDownloadFilter::BeginPartFilters(int /*mode*/) {
  if (!IsBinaryBody()) return;
  if (bzip2 == nullptr) bzip2 = new Bzip2DecompressWriteStream(nullptr);
  if (unescape == nullptr) unescape = new UnescapeWriteStream(nullptr, kMailEscapeBytes);
  InsertLayer(bzip2);
  InsertLayer(unescape);
}

void MailDownloadFilter::EndPartFilters(int mode) {
  if (unescape != nullptr && GetInner() == unescape) {
    PopLayer();  // the unescape filter
    PopLayer();  // the decompressor
  }
  if (mode != 2) {
    delete unescape;
    delete bzip2;
    unescape = nullptr;
    bzip2 = nullptr;
  }
}

WriteStatus MailDownloadFilter::DropBody(WriteStatus status) {
  EndPartFilters(1);
  return status;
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
  EndPartFilters(1);
  if (below >= kWriteMalformed) return below;
  return s;
}
