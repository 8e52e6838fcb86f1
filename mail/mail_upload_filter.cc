/*
 * Codes each piece of an outgoing mail message for the tunnel by inserting filters under this one,
 * passing the piece on and removing them again. The parser's section kind and the binary flag pick
 * the coding, and the packet type is set on the tunnel writer to match. Shared encoders stay for
 * one hook, while a binary body's compressor and escape filter are kept between hooks because
 * their stream spans many pieces. FinishBinaryBody closes such a stream when the message breaks
 * off.
 */
#include "mail/mail_upload_filter.h"

#include "codec/bzip2_compress_write_stream.h"
#include "mail/escape_coding.h"
#include "mail/mail_codecs.h"
#include "tunnel/tunnel_write_stream.h"

namespace {

// bzip2 block size of a binary body: 100 000 bytes.
const int kBodyBlockSize100k = 1;

bool IsStructureKind(MimeParser::SectionKind k) {
  return k == MimeParser::kMessageHeader || k == MimeParser::kBoundaryLine ||
         k == MimeParser::kPartHeader || k == MimeParser::kClosingBoundaryLine ||
         k == MimeParser::kEnd;
}

bool IsBodyKind(MimeParser::SectionKind k) {
  return k == MimeParser::kMessageBody || k == MimeParser::kPartBody;
}

}  // namespace

MailUploadFilter::MailUploadFilter(WriteStream* next, const ReceivedInfo* info)
    : MailMessageFilter(next, info), bzip2(nullptr), escape(nullptr), binaryOpen(false) {}

MailUploadFilter::~MailUploadFilter() {
  // Still on its chain with a body begun: the far end gets a complete unit.
  if (binaryOpen && GetInner() != nullptr) FinishBinaryBody();
  delete bzip2;
  delete escape;
}

// Gives null while an encoder or another filter sits directly below, so it has to be called before
// InsertLayer or after the layers are popped.
TunnelWriteStream* MailUploadFilter::Tunnel() const {
  return dynamic_cast<TunnelWriteStream*>(GetInner());
}

void MailUploadFilter::SetPlain() {
  TunnelWriteStream* t = Tunnel();
  if (t != nullptr) t->SetPacketType(kTunnelData, 3);
}

// Picks the coding from the current section kind. The packet type is set while the tunnel writer
// is still directly below; after InsertLayer, Tunnel() would no longer find it.
void MailUploadFilter::BeginPartFilters(int /*mode*/) {
  MimeParser::SectionKind k = Kind();
  TunnelWriteStream* t = Tunnel();
  CompressWriteStream* encoder = nullptr;
  uint32_t id = 0;
  if (IsStructureKind(k)) {
    encoder = &gTunnelEncoder1;
    id = 1;
  } else if (k == MimeParser::kPreamble || k == MimeParser::kEpilogue ||
             (IsBodyKind(k) && binary != 1)) {
    // A body whose binary flag is not 1 is treated as text and shares this encoder with the
    // preamble and epilogue.
    encoder = &gTunnelEncoder2;
    id = 2;
  }
  if (encoder != nullptr) {
    if (t != nullptr) t->SetPacketType(kTunnelCodedData, id);
    InsertLayer(encoder);
    return;
  }
  if (t != nullptr) t->SetPacketType(kTunnelData, 3);
  if (IsBodyKind(k) && binary == 1) {
    // Both filters are created on the first piece and reused for later ones, so the compressed
    // stream continues across calls.
    if (escape == nullptr) escape = new EscapeWriteStream(nullptr, kMailEscapeBytes);
    if (bzip2 == nullptr) bzip2 = new Bzip2CompressWriteStream(nullptr, &kBodyBlockSize100k);
    InsertLayer(escape);
    // Each layer goes directly under this filter, so inserting bzip2 last puts it on top: bytes
    // are compressed first, then escaped, then packed.
    InsertLayer(bzip2);
    binaryOpen = true;
  }
}

void MailUploadFilter::EndPartFilters(int mode) {
  WriteStream* below = GetInner();
  // The encoders are shared objects, so they are just unlinked here and never deleted.
  if (below == &gTunnelEncoder1 || below == &gTunnelEncoder2) {
    PopLayer();
    SetPlain();
    return;
  }
  if (bzip2 != nullptr && below == bzip2) {
    PopLayer();  // the compressor
    PopLayer();  // the escape filter
  }
  // At a section end the stream has been finished by the final write, so the filters go and the
  // next binary body starts with new ones.
  if (mode != 2) {
    delete bzip2;
    delete escape;
    bzip2 = nullptr;
    escape = nullptr;
    binaryOpen = false;
  }
}

void MailUploadFilter::PushTerminatorEncoder() {
  TunnelWriteStream* t = Tunnel();
  if (t != nullptr) t->SetPacketType(kTunnelCodedData, 1);
  InsertLayer(&gTunnelEncoder1);
}

void MailUploadFilter::PopTerminatorEncoder() {
  if (GetInner() == &gTunnelEncoder1) PopLayer();
  SetPlain();
}

WriteStatus MailUploadFilter::OnBodyData(const char** data, int* len, int* written,
                                         int* parseLen) {
  int n = parser.GetConsumed();
  // With nothing consumed there is no piece to code, so no layers are inserted and no packet type
  // changes.
  if (n <= 0) return kWriteAccepted;
  BeginPartFilters(2);
  // A binary body's compressor runs on; each piece of text is one block.
  WriteStatus s = PassOn(data, len, written, parseLen, n, !IsBinaryBody());
  EndPartFilters(2);
  return s;
}

WriteStatus MailUploadFilter::OnSectionEnd(const char** data, int* len, int* written,
                                           int* parseLen) {
  bool binaryBody = IsBinaryBody();
  BeginPartFilters(1);
  int n = parser.GetConsumed();
  receivedPending = false;
  // The last piece (or an empty final write) ends the block or the stream.
  WriteStatus s = PassOn(data, len, written, parseLen, n > 0 ? n : 0, true);
  EndPartFilters(1);
  // The line end is written after the filters are out, so it is neither compressed nor escaped. A
  // short write counts as failure, since the far end needs both bytes to close the unit.
  if (binaryBody) {
    SetPlain();
    WriteStream* below = GetInner();
    if (below != nullptr) {
      int took = 0;
      WriteStatus c = below->Write("\r\n", 2, true, &took);
      if (c >= kWriteFailure || took < 2) s = kWriteFailure;
    }
  }
  return s;
}

WriteStatus MailUploadFilter::OnMessageEnd(const char** data, int* len, int* written,
                                           int* parseLen) {
  // The base class writes the end of the message itself, so the encoder has to be in place around
  // that call.
  PushTerminatorEncoder();
  WriteStatus s = MailMessageFilter::OnMessageEnd(data, len, written, parseLen);
  PopTerminatorEncoder();
  return s;
}

WriteStatus MailUploadFilter::FinishBinaryBody() {
  WriteStatus s = kWriteAccepted;
  if (binaryOpen && bzip2 != nullptr && escape != nullptr) {
    // Between hooks the two filters are off the chain. They are put back in the same order as for
    // data so that the empty final write can push the stream end through both.
    SetPlain();
    InsertLayer(escape);
    InsertLayer(bzip2);
    int took = 0;
    if (bzip2->Write(nullptr, 0, true, &took) >= kWriteMalformed) s = kWriteFailure;
    PopLayer();
    PopLayer();
    WriteStream* below = GetInner();
    if (below != nullptr) {
      WriteStatus c = below->Write("\r\n", 2, true, &took);
      if (c >= kWriteFailure || took < 2) s = kWriteFailure;
    }
  }
  // Clearing the pointers and the flag makes a second call harmless: it writes nothing and returns
  // kWriteAccepted.
  delete bzip2;
  delete escape;
  bzip2 = nullptr;
  escape = nullptr;
  binaryOpen = false;
  return s;
}

// The open compressed stream is closed before the writer is set to plain, because what follows is
// no longer parsed into sections.
WriteStatus MailUploadFilter::OnMalformed(const char**, int*, int*, int*) {
  WriteStatus s = FinishBinaryBody();
  SetPlain();
  return s;
}

WriteStatus MailUploadFilter::OnFatal(const char**, int*, int*, int*) {
  WriteStatus s = FinishBinaryBody();
  SetPlain();
  return s;
}
