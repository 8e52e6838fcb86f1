// TunnelWriteStream: frames what one tunnel stream writes into tunnel packets
// and queues them in the one output ring that every tunnel writer shares.
//
// Each Write is one packet (more when the data exceed one packet): a
// placeholder header is queued at BeginPacket, the payload follows through
// WriteRaw, and EndPacket patches the final length into the header in place
// (or takes the placeholder back when the packet stayed empty). Plain data
// packets (type 5) carry at most 65535 bytes and are split at that size;
// coded packets (type 6, after SetPacketType(6, id)) carry the 4-byte
// coded-stream id and at most 65531 bytes of codec data, and a unit that
// would need more is refused (status 3) and never reaches the ring.
//
// A packet must be begun and ended within one write of one stream: nothing
// may flush the ring or queue another stream's bytes while it is open.
//
// Ownership: the writer owns its destination (a ConnectionWriteStream over the
// tunnel connection built with {gTunnelWriteBuffer, 0, false}); nobody owns
// the ring, a static object that lives until exit.
//
// Operations, in the order of WriteStream:
//   destructor      session writer still open: Close (sends its close packet)
//   Write           one packet per call; status 1, or the destination's
//                   failure (3), or 3 for a coded unit above 65531 bytes
//   WritePlain      ends an open packet, writes plain data packets, restores
//                   the packet type and reopens a packet if one was open
//   WritePlainAt, GetPosition, IsClosePending, IsEmpty, GetPendingBytes,
//   Rewind, MarkPacket, ReleasePacket: the destination's (whole shared ring)
//   Flush           the destination's; the master then notes a closed tunnel
//   Close           session: one close packet (type 4), then closed; master:
//                   closes the destination (the tunnel); nothing when already
//                   closed or a close is pending below
//   IsOpen          not closed and the destination is open
//   BeginPacket     queues the placeholder header
//   EndPacket       patches the header, or retracts an empty packet
//   WriteRaw        payload bytes into the open packet
//   Retract(n)      takes back up to the open packet's payload bytes
//   OnRetract       nothing
#ifndef QF_TUNNEL_TUNNEL_WRITE_STREAM_H
#define QF_TUNNEL_TUNNEL_WRITE_STREAM_H

#include <cstdint>

#include "core/stream.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"

class CircularWriteBuffer;

// The shared tunnel output ring, 65536 bytes at first.
extern CircularWriteBuffer* const gTunnelWriteBuffer;

// Most codec bytes one coded packet can carry.
enum { kTunnelMaxCodedData = 65535 - kTunnelCodedIdSize };

class TunnelWriteStream : public LayeredWriteStream {
 public:
  TunnelWriteStream(WriteStream* dest, const TunnelStreamConfig* config);
  ~TunnelWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  WriteStatus WritePlain(const char* data, int len, bool last, int* written) override;
  int Flush() override;
  void Close() override;
  bool IsOpen() override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Retract(int n) override;

  // Type 6 selects coded packets with cdsId; any other type plain data
  // packets. The id is stored either way. Takes effect at the next packet.
  void SetPacketType(int type, uint32_t cdsId);
  // Queues the packet as it stands (8 + payload length bytes), outside the
  // framing; ends an open packet first.
  WriteStatus SendPacket(const TunnelPacket* packet);

  static CircularWriteBuffer* GetSharedBuffer();
  static void ClearSharedBuffer();

  uint32_t GetStreamId() const { return streamId_; }
  bool IsCoded() const { return coded_; }
  uint32_t GetCodedStreamId() const { return cdsId_; }
  bool IsPacketOpen() const { return headerPosition_ >= 0; }

 private:
  void DropOpenPacket();

  bool closed_;
  uint32_t streamId_;
  uint32_t cdsId_;
  bool coded_;
  int32_t headerPosition_;  // queue position of the open header, -1 if none
  int32_t headerSize_;      // 8, or 12 for a coded packet; -1 if none
  bool master_;
  uint32_t openCdsId_;      // coded-stream id written into the open header
  bool refused_;            // the open coded unit was refused and dropped
};

#endif  // QF_TUNNEL_TUNNEL_WRITE_STREAM_H
