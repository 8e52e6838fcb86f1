/*
 * Gathers a request header piece by piece, then compresses it as a single block into the tunnel.
 * BeginPacket sets the packet type below, the writes only fill the buffer, and EndPacket places
 * the encoder in the chain just long enough to push the buffer through it.
 */
#include "http/buffered_encode_write_stream.h"

#include "codec/compress_write_stream.h"
#include "tunnel/tunnel_write_stream.h"

BufferedEncodeWriteStream::BufferedEncodeWriteStream(TunnelWriteStream* next,
                                                     CompressWriteStream* encoder)
    : LayeredWriteStream(next), buffer(1024), encoder(encoder) {}

BufferedEncodeWriteStream::~BufferedEncodeWriteStream() {}

TunnelWriteStream* BufferedEncodeWriteStream::Below() const {
  // Gives null when the stream below is absent or of another type; callers then skip the packet
  // type switch.
  return dynamic_cast<TunnelWriteStream*>(inner);
}

void BufferedEncodeWriteStream::BeginPacket() {
  TunnelWriteStream* below = Below();
  if (below != nullptr) below->SetPacketType(6, 0);
}

WriteStatus BufferedEncodeWriteStream::WriteRaw(const char* data, int len, bool last,
                                                int* written) {
  if (len > 0) buffer.Append(data, len);
  if (written != nullptr) *written = len > 0 ? len : 0;
  return last ? kWriteUnitComplete : kWriteAccepted;
}

WriteStatus BufferedEncodeWriteStream::Write(const char* data, int len, bool last,
                                             int* written) {
  WriteStatus status = WriteRaw(data, len, last, written);
  if (last) EndPacket();
  return status;
}

void BufferedEncodeWriteStream::EndPacket() {
  if (inner == nullptr) return;
  // Fetched before InsertLayer, which puts the encoder directly below, where this lookup would no
  // longer find the tunnel writer.
  TunnelWriteStream* below = Below();
  if (encoder != nullptr) {
    InsertLayer(encoder);
    char* p = nullptr;
    int n = 0;
    buffer.GetReadPtr(&p, &n);
    int taken = 0;
    // One final write: the whole header is one codec block, one packet.
    encoder->Write(p, n, true, &taken);
    buffer.Clear();
    PopLayer();
  } else {
    buffer.Clear();
  }
  // Runs with or without an encoder, so the type set by BeginPacket does not carry over to the
  // data after the header.
  if (below != nullptr) below->SetPacketType(5, 3);
}
