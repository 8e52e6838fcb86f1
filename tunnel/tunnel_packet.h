// Tunnel packets in memory: the 8-byte header followed by the payload, laid
// out exactly as on the wire so a whole packet goes out with one write.
//
// Header: version (1 byte, always 1), type (1 byte, 0..12), payload length
// (2 bytes), stream id (4 bytes); every number is big-endian.
//
// Ownership: a packet owns nothing and has no virtual functions. The builder
// provides the room: a plain TunnelPacket has no payload room at all (fine for
// keepalive, pause and resume), the subclasses below carry the room for the
// largest payload of their type. Packets are built in local storage and sent
// at once (TunnelWriteStream::SendPacket).
#ifndef QF_TUNNEL_TUNNEL_PACKET_H
#define QF_TUNNEL_TUNNEL_PACKET_H

#include <cstdint>

// Largest payload a packet can carry: 2^16 - 1, set by InitMaxTunnelPayload.
extern int gMaxTunnelPayload;
int InitMaxTunnelPayload();

enum TunnelPacketType {
  kTunnelKeepalive = 0,
  kTunnelReserved = 1,
  kTunnelOpenByAddress = 2,
  kTunnelOpenByName = 3,
  kTunnelCloseStream = 4,
  kTunnelData = 5,
  kTunnelCodedData = 6,
  kTunnelLogin = 7,
  kTunnelLoginReply = 8,
  kTunnelRedirect = 9,
  kTunnelResume = 10,
  kTunnelPause = 11,
  kTunnelServerClose = 12,
};

enum {
  kTunnelHeaderSize = 8,
  kTunnelVersion = 1,
  kTunnelMaxType = 12,
  kTunnelCodedIdSize = 4,           // coded-stream id at the front of type 6
  kTunnelLoginReplyFixedSize = 28,  // status .. cookie of a login reply
  kTunnelMaxHostName = 255,
  kTunnelMaxCredential = 127,
  kTunnelConnectPayload = 8,
  kTunnelConnectByNameMaxPayload = 4 + kTunnelMaxHostName + 1,        // 260
  kTunnelLoginMaxPayload = 28 + 2 * (kTunnelMaxCredential + 1),       // 284
};

// Services named in the open packets.
enum { kTunnelServiceHttp = 1, kTunnelServicePop3 = 2, kTunnelServiceSmtp = 3 };
enum { kTunnelProtocolTcp = 6 };

// Header checks shared by the tunnel reader and the handler's packet parser.
// A header is broken when its version is not 1, its type is above 12, or it is
// a coded packet (type 6) too short to hold its 4-byte coded-stream id.
bool IsValidTunnelHeader(const unsigned char* header);
// The fewest payload bytes a control packet of this type must carry for its
// handler to read it: 28 for a login reply, 4 for a redirect or server close,
// 0 for the others. A shorter packet is a protocol error.
int GetTunnelMinimumPayload(int type);
// Big-endian field helpers.
uint32_t ReadTunnelU32(const unsigned char* p);
uint16_t ReadTunnelU16(const unsigned char* p);
void WriteTunnelU32(unsigned char* p, uint32_t v);
void WriteTunnelU16(unsigned char* p, uint16_t v);

class TunnelPacket {
 public:
  // Writes the header; the payload is left to the caller.
  TunnelPacket(uint8_t type, uint32_t streamId, uint16_t payloadLength);
  ~TunnelPacket() {}

  // The packet's bytes: header, then payload; GetSize() = 8 + payload length.
  const unsigned char* GetBytes() const { return reinterpret_cast<const unsigned char*>(this); }
  unsigned char* GetBytes() { return reinterpret_cast<unsigned char*>(this); }
  unsigned char* GetPayload() { return GetBytes() + kTunnelHeaderSize; }
  const unsigned char* GetPayload() const { return GetBytes() + kTunnelHeaderSize; }
  int GetSize() const { return kTunnelHeaderSize + GetPayloadLength(); }

  int GetVersion() const { return header_[0]; }
  int GetType() const { return header_[1]; }
  int GetPayloadLength() const { return ReadTunnelU16(header_ + 2); }
  uint32_t GetStreamId() const { return ReadTunnelU32(header_ + 4); }
  void SetPayloadLength(uint16_t length) { WriteTunnelU16(header_ + 2, length); }

 private:
  unsigned char header_[kTunnelHeaderSize];
};

// Type 2, open stream by address: protocol, service, port, IPv4 address.
class TunnelConnectPacket : public TunnelPacket {
 public:
  // address in network order, port in host order.
  TunnelConnectPacket(uint32_t streamId, uint32_t address, uint16_t port, uint8_t service,
                      uint8_t protocol);
  // The host as dotted text; a text that is not a dotted address stores 0.
  TunnelConnectPacket(uint32_t streamId, const char* dottedHost, uint16_t port, uint8_t service,
                      uint8_t protocol);
  TunnelConnectPacket(uint32_t streamId, int hostLength, const char* host, uint16_t port,
                      uint8_t service, uint8_t protocol);

  void SetTarget(uint32_t address, uint16_t port, uint8_t service, uint8_t protocol);
  void SetTarget(const char* dottedHost, uint16_t port, uint8_t service, uint8_t protocol);
  // Address in network order, port in host order.
  void GetTarget(uint32_t* address, uint16_t* port, uint32_t* service, uint32_t* protocol) const;

 private:
  unsigned char payload_[kTunnelConnectPayload];
};

// Type 3, open stream by name: protocol, service, port, then an optional host
// name of at most 255 characters with its NUL.
class TunnelConnectByNamePacket : public TunnelPacket {
 public:
  // NULL name: payload length 4 with no name; otherwise the name up to its
  // NUL or 255 characters, then a NUL.
  TunnelConnectByNamePacket(uint32_t streamId, const char* name, uint16_t port, uint8_t service,
                            uint8_t protocol);
  // The first min(nameLength, 255) bytes and a NUL; length 0 gives no name.
  TunnelConnectByNamePacket(uint32_t streamId, int nameLength, const char* name, uint16_t port,
                            uint8_t service, uint8_t protocol);

  // The far end's reading: address 0xFFFFFFFF when there is no name or it
  // does not resolve; port in host order.
  void Resolve(uint32_t* address, uint16_t* port, uint32_t* service, uint32_t* protocol) const;

 private:
  unsigned char payload_[kTunnelConnectByNameMaxPayload];
};

// Type 7, login, stream id 0: versions 3.0 build 74, redirect count, the
// 16-byte session cookie, user name and password (each cut to 127 bytes and
// NUL-terminated; both empty when either is missing).
class TunnelLoginPacket : public TunnelPacket {
 public:
  TunnelLoginPacket(uint32_t redirectCount, const unsigned char cookie[16], const char* user,
                    const char* password);

  // The two strings back from payload offset 28. A packet whose payload does
  // not hold two NUL-terminated strings there gives NULL for what is missing.
  void GetCredentials(const char** user, const char** password) const;

 private:
  unsigned char payload_[kTunnelLoginMaxPayload];
};

#endif  // QF_TUNNEL_TUNNEL_PACKET_H
