// Tunnel packet headers and the open-stream and login builders.
#include "tunnel/tunnel_packet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cmath>
#include <cstring>
#include <string>

// Builds and decodes tunnel packets in place, so the object's own bytes are what goes on the wire.
// Constructors let the base write the header first, then fill the payload; where the size depends
// on text, the length field is corrected last through SetPayloadLength. The reading side goes back
// to that length field and limits it to the packet's own room before touching text. The big-endian
// helpers handle every multi-byte number except IPv4 addresses, which stay in network order
// throughout and are copied byte for byte.
static_assert(sizeof(TunnelPacket) == kTunnelHeaderSize, "header must be the whole base");
// GetPayload finds the payload by adding 8 to the object's address, so a virtual function, padding
// or an extra field in the base would make it miss payload_. These checks turn such a change into
// a build error.
static_assert(sizeof(TunnelConnectPacket) == kTunnelHeaderSize + kTunnelConnectPayload,
              "payload must follow the header");
static_assert(sizeof(TunnelConnectByNamePacket) ==
                  kTunnelHeaderSize + kTunnelConnectByNameMaxPayload,
              "payload must follow the header");
static_assert(sizeof(TunnelLoginPacket) == kTunnelHeaderSize + kTunnelLoginMaxPayload,
              "payload must follow the header");

int InitMaxTunnelPayload() { return static_cast<int>(std::pow(2.0, 16) - 1.0); }

// Set by a function call that is not constexpr, so a static initializer in another source file may
// run earlier and still see 0.
int gMaxTunnelPayload = InitMaxTunnelPayload();

uint32_t ReadTunnelU32(const unsigned char* p) {
  // The bytes are widened to uint32_t before shifting; as plain ints, a first byte of 0x80 or more
  // would be shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t ReadTunnelU16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void WriteTunnelU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void WriteTunnelU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

bool IsValidTunnelHeader(const unsigned char* header) {
  if (header[0] != kTunnelVersion || header[1] > kTunnelMaxType) return false;
  // A coded packet always starts with its coded-stream id.
  if (header[1] == kTunnelCodedData && ReadTunnelU16(header + 2) < kTunnelCodedIdSize)
    return false;
  return true;
}

int GetTunnelMinimumPayload(int type) {
  switch (type) {
    case kTunnelLoginReply:
      return kTunnelLoginReplyFixedSize;
    case kTunnelRedirect:
    case kTunnelServerClose:
      return 4;
    default:
      return 0;
  }
}

TunnelPacket::TunnelPacket(uint8_t type, uint32_t streamId, uint16_t payloadLength) {
  header_[0] = kTunnelVersion;
  header_[1] = type;
  WriteTunnelU16(header_ + 2, payloadLength);
  WriteTunnelU32(header_ + 4, streamId);
}

// Dotted text to a network-order address; 0 when it is not one.
static uint32_t DottedToAddress(const char* text) {
  struct in_addr a;
  if (text == nullptr || inet_aton(text, &a) == 0) return 0;
  return a.s_addr;
}

static void WriteTarget(unsigned char* payload, uint32_t address, uint16_t port, uint8_t service,
                        uint8_t protocol) {
  payload[0] = protocol;
  payload[1] = service;
  WriteTunnelU16(payload + 2, port);
  std::memcpy(payload + 4, &address, 4);  // already in network order
}

TunnelConnectPacket::TunnelConnectPacket(uint32_t streamId, uint32_t address, uint16_t port,
                                         uint8_t service, uint8_t protocol)
    : TunnelPacket(kTunnelOpenByAddress, streamId, kTunnelConnectPayload) {
  WriteTarget(payload_, address, port, service, protocol);
}

TunnelConnectPacket::TunnelConnectPacket(uint32_t streamId, const char* dottedHost, uint16_t port,
                                         uint8_t service, uint8_t protocol)
    : TunnelPacket(kTunnelOpenByAddress, streamId, kTunnelConnectPayload) {
  WriteTarget(payload_, DottedToAddress(dottedHost), port, service, protocol);
}

TunnelConnectPacket::TunnelConnectPacket(uint32_t streamId, int hostLength, const char* host,
                                         uint16_t port, uint8_t service, uint8_t protocol)
    : TunnelPacket(kTunnelOpenByAddress, streamId, kTunnelConnectPayload) {
  uint32_t address = 0;
  if (host != nullptr && hostLength > 0) {
    // The host need not end in a NUL, but inet_aton needs one; the string copy supplies it.
    std::string text(host, static_cast<size_t>(hostLength));
    address = DottedToAddress(text.c_str());
  }
  WriteTarget(payload_, address, port, service, protocol);
}

// Rewrites the payload only; stream id and length in the header stay as they were.
void TunnelConnectPacket::SetTarget(uint32_t address, uint16_t port, uint8_t service,
                                    uint8_t protocol) {
  WriteTarget(payload_, address, port, service, protocol);
}

void TunnelConnectPacket::SetTarget(const char* dottedHost, uint16_t port, uint8_t service,
                                    uint8_t protocol) {
  WriteTarget(payload_, DottedToAddress(dottedHost), port, service, protocol);
}

void TunnelConnectPacket::GetTarget(uint32_t* address, uint16_t* port, uint32_t* service,
                                    uint32_t* protocol) const {
  if (address) std::memcpy(address, payload_ + 4, 4);
  if (port) *port = ReadTunnelU16(payload_ + 2);
  if (service) *service = payload_[1];
  if (protocol) *protocol = payload_[0];
}

TunnelConnectByNamePacket::TunnelConnectByNamePacket(uint32_t streamId, const char* name,
                                                     uint16_t port, uint8_t service,
                                                     uint8_t protocol)
    : TunnelPacket(kTunnelOpenByName, streamId, 4) {
  // The zero address covers the bytes where the name begins, so this has to run before the name is
  // copied.
  WriteTarget(payload_, 0, port, service, protocol);
  if (name == nullptr) return;
  int n = 0;
  while (n < kTunnelMaxHostName && name[n] != '\0') ++n;
  std::memcpy(payload_ + 4, name, n);
  payload_[4 + n] = '\0';
  // Four fixed bytes, the name and its NUL: "abc" gives 8, and 255 characters give 260, exactly
  // the room. An empty but non-null name gives 5, not 4.
  SetPayloadLength(static_cast<uint16_t>(n + 5));
}

TunnelConnectByNamePacket::TunnelConnectByNamePacket(uint32_t streamId, int nameLength,
                                                     const char* name, uint16_t port,
                                                     uint8_t service, uint8_t protocol)
    : TunnelPacket(kTunnelOpenByName, streamId, 4) {
  WriteTarget(payload_, 0, port, service, protocol);
  if (name == nullptr || nameLength <= 0) return;
  int n = nameLength < kTunnelMaxHostName ? nameLength : kTunnelMaxHostName;
  std::memcpy(payload_ + 4, name, n);
  payload_[4 + n] = '\0';
  SetPayloadLength(static_cast<uint16_t>(n + 5));
}

void TunnelConnectByNamePacket::Resolve(uint32_t* address, uint16_t* port, uint32_t* service,
                                        uint32_t* protocol) const {
  if (port) *port = ReadTunnelU16(payload_ + 2);
  if (service) *service = payload_[1];
  if (protocol) *protocol = payload_[0];
  if (address == nullptr) return;
  *address = 0xFFFFFFFFu;
  int length = GetPayloadLength();
  if (length <= 4) return;
  // The name is read only within the payload and the packet's room, whatever
  // the length field claims.
  int room = kTunnelConnectByNameMaxPayload - 4;
  // Normally n takes in the sender's NUL: length 8 with "abc" copies 4 bytes. A claimed length of
  // 1000 is cut to 256, which leaves room in name for the NUL added below.
  int n = length - 4 < room ? length - 4 : room;
  char name[kTunnelConnectByNameMaxPayload];
  std::memcpy(name, payload_ + 4, n);
  name[n] = '\0';
  struct in_addr a;
  if (inet_aton(name, &a) != 0) {
    *address = a.s_addr;
    return;
  }
  // This blocks until the resolver answers, and the result lives in storage shared between calls,
  // so the address is copied out at once.
  struct hostent* h = gethostbyname(name);
  if (h != nullptr && h->h_addrtype == AF_INET && h->h_addr_list[0] != nullptr)
    std::memcpy(address, h->h_addr_list[0], 4);
}

// Copies at most 127 bytes of s and a NUL to p; returns the bytes used.
static int PutCredential(unsigned char* p, const char* s) {
  // s must not be null, and p needs up to 128 bytes of room.
  int n = 0;
  while (n < kTunnelMaxCredential && s[n] != '\0') ++n;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return n + 1;
}

TunnelLoginPacket::TunnelLoginPacket(uint32_t redirectCount, const unsigned char cookie[16],
                                     const char* user, const char* password)
    : TunnelPacket(kTunnelLogin, 0, 0) {
  WriteTunnelU32(payload_, 3);       // client major version
  WriteTunnelU16(payload_ + 4, 0);   // client minor version
  WriteTunnelU16(payload_ + 6, 74);  // client build
  WriteTunnelU32(payload_ + 8, redirectCount);
  if (cookie)
    std::memcpy(payload_ + 12, cookie, 16);
  else
    std::memset(payload_ + 12, 0, 16);
  // The fields above fill 4 + 2 + 2 + 4 + 16 = 28 bytes, so the credentials start where
  // GetCredentials looks for them.
  int at = kTunnelLoginReplyFixedSize;
  if (user == nullptr || password == nullptr) {
    payload_[at++] = '\0';
    payload_[at++] = '\0';
  } else {
    at += PutCredential(payload_ + at, user);
    at += PutCredential(payload_ + at, password);
  }
  // User "bob" and password "pw" give 28 + 4 + 3 = 35; two missing strings give 30.
  SetPayloadLength(static_cast<uint16_t>(at));
}

// The returned pointers lead into this packet and last only as long as it does. With length 35,
// "bob" starts at 28 and its NUL at 31 puts the password at 32. Cut to 32, the user is still found
// but the password is NULL; without the user's NUL both are NULL.
void TunnelLoginPacket::GetCredentials(const char** user, const char** password) const {
  int length = GetPayloadLength();
  if (length > kTunnelLoginMaxPayload) length = kTunnelLoginMaxPayload;
  const unsigned char* end = payload_ + length;
  const unsigned char* u = payload_ + kTunnelLoginReplyFixedSize;
  const unsigned char* u_nul = u < end ? static_cast<const unsigned char*>(std::memchr(u, 0, end - u)) : nullptr;
  const unsigned char* p = u_nul ? u_nul + 1 : nullptr;
  const unsigned char* p_nul =
      p && p < end ? static_cast<const unsigned char*>(std::memchr(p, 0, end - p)) : nullptr;
  if (user) *user = u_nul ? reinterpret_cast<const char*>(u) : nullptr;
  if (password) *password = p_nul ? reinterpret_cast<const char*>(p) : nullptr;
}
