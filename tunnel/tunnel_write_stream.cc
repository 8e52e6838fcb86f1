// Packet framing of the tunnel writers over the shared output ring.
#include "tunnel/tunnel_write_stream.h"

#include "core/circular_write_buffer.h"

// Turns the bytes of one stream into framed packets on a destination that other writers also use.
// BeginPacket queues a header with length 0 and remembers its position, WriteRaw adds payload and
// counts it in packetByteCount, and EndPacket rewrites the header once the count is known.
// headerPosition_ doubles as the "packet open" flag, so it goes back to -1 whenever a packet ends
// or is dropped. refused_ makes later WriteRaw calls fail until the packet is ended or a new one
// begins.
TunnelWriteStream::TunnelWriteStream(WriteStream* dest, const TunnelStreamConfig* config)
    : LayeredWriteStream(dest),
      closed_(false),
      streamId_(config->streamId),
      cdsId_(0),
      coded_(false),
      headerPosition_(-1),
      headerSize_(-1),
      master_(config->master),
      openCdsId_(0),
      refused_(false) {}

TunnelWriteStream::~TunnelWriteStream() {
  // A close already pending below is left alone. For a master writer, Close shuts the destination
  // itself.
  WriteStream* dest = GetInner();
  if (!closed_ && dest != nullptr && dest->IsOpen() && !dest->IsClosePending()) Close();
}

CircularWriteBuffer* TunnelWriteStream::GetSharedBuffer() { return gTunnelWriteBuffer; }

void TunnelWriteStream::ClearSharedBuffer() { gTunnelWriteBuffer->Clear(); }

void TunnelWriteStream::SetPacketType(int type, uint32_t cdsId) {
  coded_ = (type == kTunnelCodedData);
  cdsId_ = cdsId;
}

// Header bytes as they go on the wire: version, type, length, stream id and,
// for a coded packet, the coded-stream id.
static int BuildHeader(unsigned char* h, bool coded, uint32_t streamId, uint32_t cdsId,
                       int payload) {
  h[0] = kTunnelVersion;
  h[1] = coded ? kTunnelCodedData : kTunnelData;
  // The length field counts the coded-stream id as payload: 100 codec bytes give 104, and the
  // largest unit, 65531, gives exactly 65535, the most 16 bits hold.
  WriteTunnelU16(h + 2, static_cast<uint16_t>(payload + (coded ? kTunnelCodedIdSize : 0)));
  WriteTunnelU32(h + 4, streamId);
  if (!coded) return kTunnelHeaderSize;
  WriteTunnelU32(h + 8, cdsId);
  return kTunnelHeaderSize + kTunnelCodedIdSize;
}

void TunnelWriteStream::BeginPacket() {
  if (IsPacketOpen()) EndPacket();
  WriteStream* dest = GetInner();
  dest->BeginPacket();
  packetByteCount = 0;
  refused_ = false;
  // Must be read before the header is written, because EndPacket overwrites the header at this
  // position.
  headerPosition_ = dest->GetPosition();
  openCdsId_ = cdsId_;
  unsigned char h[kTunnelHeaderSize + kTunnelCodedIdSize];
  headerSize_ = BuildHeader(h, coded_, streamId_, openCdsId_, 0);
  int w = 0;
  dest->WriteRaw(reinterpret_cast<const char*>(h), headerSize_, false, &w);
  if (w != headerSize_) {
    // The ring could not take the header: leave no partial header behind.
    if (w > 0) dest->Retract(w);
    headerPosition_ = -1;
    headerSize_ = -1;
    refused_ = true;
  }
}

void TunnelWriteStream::EndPacket() {
  WriteStream* dest = GetInner();
  // Also reached when BeginPacket could not queue its header; the destination's packet was begun
  // all the same and still has to be ended.
  if (!IsPacketOpen()) {
    refused_ = false;
    dest->EndPacket();
    return;
  }
  int payload = packetByteCount;
  if (payload <= 0) {
    // Works only while the header is the last thing queued, since Retract takes bytes off the end.
    dest->Retract(headerSize_);  // an empty packet never reaches the wire
    dest->EndPacket();
  } else {
    dest->EndPacket();
    unsigned char h[kTunnelHeaderSize + kTunnelCodedIdSize];
    // Taken from the queued header, not from coded_, because SetPacketType may have been called
    // since; the new header must have the old one's size to fit its place.
    bool coded = headerSize_ > kTunnelHeaderSize;
    int size = BuildHeader(h, coded, streamId_, openCdsId_, payload);
    int w = 0;
    dest->WritePlainAt(reinterpret_cast<const char*>(h), size, headerPosition_, false, &w);
  }
  packetByteCount = 0;
  headerPosition_ = -1;
  headerSize_ = -1;
  refused_ = false;
}

// Takes the open packet, header and payload, back off the ring.
void TunnelWriteStream::DropOpenPacket() {
  int payload = packetByteCount;
  GetInner()->Retract(headerSize_ + (payload > 0 ? payload : 0));
  GetInner()->EndPacket();
  packetByteCount = 0;
  headerPosition_ = -1;
  headerSize_ = -1;
}

WriteStatus TunnelWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  (void)last;
  int total = 0;
  WriteStatus status = kWriteAccepted;
  if (refused_) {
    status = kWriteFailure;
  } else if (IsPacketOpen() && headerSize_ > kTunnelHeaderSize) {
    // A coded unit is one block at the far end and cannot be split: one that
    // outgrows its packet is refused and taken off the ring completely.
    if (len > 0 && packetByteCount + static_cast<long long>(len) > kTunnelMaxCodedData) {
      DropOpenPacket();
      refused_ = true;
      status = kWriteFailure;
    } else if (len > 0) {
      int w = 0;
      status = GetInner()->WriteRaw(data, len, false, &w);
      packetByteCount = packetByteCount + w;
      total = w;
    }
  } else {
    while (len > 0) {
      int room = gMaxTunnelPayload - packetByteCount;
      // Tested before writing, so a payload that fills the packet exactly opens no second one.
      // With a limit of 65535, 100000 bytes become packets of 65535 and 34465.
      if (IsPacketOpen() && room <= 0) {
        EndPacket();
        BeginPacket();
        if (refused_) {
          status = kWriteFailure;
          break;
        }
        room = gMaxTunnelPayload;
      }
      int chunk = len < room ? len : room;
      int w = 0;
      status = GetInner()->WriteRaw(data, chunk, false, &w);
      if (w > 0) {
        packetByteCount = packetByteCount + w;
        total += w;
        data += w;
        len -= w;
      }
      // Bytes taken before the failure stay in the packet and are reported in *written; EndPacket
      // then frames that shorter payload.
      if (status != kWriteAccepted || w < chunk) {
        if (status == kWriteAccepted) status = kWriteFailure;  // the ring took less than offered
        break;
      }
    }
  }
  if (written != nullptr) *written = total;
  return status;
}

WriteStatus TunnelWriteStream::Write(const char* data, int len, bool last, int* written) {
  int w = 0;
  BeginPacket();
  WriteStatus status = WriteRaw(data, len, last, &w);
  EndPacket();
  if (written != nullptr) *written = w;
  return status;
}

WriteStatus TunnelWriteStream::WritePlain(const char* data, int len, bool last, int* written) {
  bool wasOpen = IsPacketOpen();
  if (wasOpen) EndPacket();
  bool coded = coded_;
  // Switched off only for this write; it is restored before BeginPacket so that the reopened
  // packet gets its former type.
  coded_ = false;
  WriteStatus status = Write(data, len, last, written);
  coded_ = coded;
  if (wasOpen) BeginPacket();
  return status;
}

void TunnelWriteStream::Retract(int n) {
  if (n <= 0) return;
  // Only payload of the open packet can be taken back, never its header.
  if (IsPacketOpen() && n > packetByteCount) n = packetByteCount;
  if (n <= 0) return;
  packetByteCount = packetByteCount - n;
  GetInner()->Retract(n);
}

int TunnelWriteStream::Flush() {
  int n = GetInner()->Flush();
  // IsOpen also tests closed_, so once set it stays set.
  if (master_) closed_ = !IsOpen();
  return n;
}

bool TunnelWriteStream::IsOpen() {
  WriteStream* dest = GetInner();
  return !closed_ && dest != nullptr && dest->IsOpen();
}

WriteStatus TunnelWriteStream::SendPacket(const TunnelPacket* packet) {
  // Otherwise these bytes would land inside the open packet's payload.
  if (IsPacketOpen()) EndPacket();
  int w = 0;
  return GetInner()->Write(reinterpret_cast<const char*>(packet->GetBytes()), packet->GetSize(),
                           false, &w);
}

void TunnelWriteStream::Close() {
  WriteStream* dest = GetInner();
  if (!IsOpen() || dest->IsClosePending()) return;
  if (IsPacketOpen()) EndPacket();
  if (master_) {
    dest->Close();
    closed_ = !IsOpen();
    return;
  }
  struct ClosePacket : TunnelPacket {
    ClosePacket(uint32_t id) : TunnelPacket(kTunnelCloseStream, id, 4) {
      WriteTunnelU32(payload, 0);
    }
    unsigned char payload[4];
  } packet(streamId_);
  SendPacket(&packet);
  // Set whatever SendPacket returned, so a second Close or the destructor sends no further close
  // packet.
  closed_ = true;
}
