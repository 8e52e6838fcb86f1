// Wire bytes of the tunnel packet builders and the far end's readings.
#include "tunnel/tunnel_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the whole wire image, header included, so an equality check also catches a wrong length or
// a stray byte at the end.
std::vector<unsigned char> Bytes(const TunnelPacket& p) {
  return std::vector<unsigned char>(p.GetBytes(), p.GetBytes() + p.GetSize());
}

// Builds the eight expected header bytes by shifts, so they depend neither on the host's byte
// order nor on the builder under test. The length counts the payload only: 260 becomes 0x01, 0x04.
std::vector<unsigned char> Header(int type, int length, uint32_t id) {
  return {1,
          static_cast<unsigned char>(type),
          static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length),
          static_cast<unsigned char>(id >> 24),
          static_cast<unsigned char>(id >> 16),
          static_cast<unsigned char>(id >> 8),
          static_cast<unsigned char>(id)};
}

TEST(TunnelPacketTest, MaxPayloadIs65535) {
  // 65535 is the largest value the header's 16-bit length field can hold.
  EXPECT_EQ(gMaxTunnelPayload, 65535);
  EXPECT_EQ(InitMaxTunnelPayload(), 65535);
}

TEST(TunnelPacketTest, HeaderValidity) {
  struct Case {
    std::vector<unsigned char> header;
    bool valid;
  } cases[] = {
      {{0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, true},   // empty data packet
      {{0x01, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, true},   // server close
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true},   // keepalive
      {{0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, false},  // version 2
      {{0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, false},  // version 0
      {{0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, false},  // type 13
      {{0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, false},  // type 255
      {{0x01, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07}, true},   // coded, id only
      {{0x01, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07}, false},  // coded, no room for id
      {{0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, false},
  };
  // Type 12 is the highest accepted and 13 the first refused. Type 6 also needs a length of at
  // least 4, because its payload starts with an id; type 5 may be empty.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidTunnelHeader(c.header.data()), c.valid)
        << "type " << int(c.header[1]) << " version " << int(c.header[0]);
  }
  EXPECT_EQ(GetTunnelMinimumPayload(kTunnelLoginReply), 28);
  EXPECT_EQ(GetTunnelMinimumPayload(kTunnelRedirect), 4);
  EXPECT_EQ(GetTunnelMinimumPayload(kTunnelServerClose), 4);
  EXPECT_EQ(GetTunnelMinimumPayload(kTunnelCloseStream), 0);
}

TEST(TunnelPacketTest, PlainHeaderIsBigEndian) {
  // Four different id bytes make any swap visible, while GetStreamId must still give back the
  // number as it was passed in.
  TunnelPacket p(kTunnelPause, 0x01020304u, 0);
  EXPECT_EQ(Bytes(p), Header(11, 0, 0x01020304u));
  EXPECT_EQ(p.GetStreamId(), 0x01020304u);
  EXPECT_EQ(p.GetType(), 11);
}

TEST(TunnelPacketTest, OpenByNameBytes) {
  // No name: the HTTP session's open packet, 12 bytes in all.
  TunnelConnectByNamePacket none(0x2A, nullptr, 0, kTunnelServiceHttp, kTunnelProtocolTcp);
  // The four payload bytes are protocol, service and a two-byte port, the reverse of the
  // constructor's argument order. A null name adds nothing, not even a NUL.
  std::vector<unsigned char> want = Header(3, 4, 0x2A);
  want.insert(want.end(), {0x06, 0x01, 0x00, 0x00});
  EXPECT_EQ(Bytes(none), want);

  // Empty name: a NUL only.
  TunnelConnectByNamePacket empty(1, "", 80, 1, 6);
  EXPECT_EQ(empty.GetPayloadLength(), 5);
  EXPECT_EQ(empty.GetPayload()[4], 0);

  // 300 characters: the first 255 and a NUL.
  std::string longName(300, 'h');
  // Index 254 is the last character kept and 255 the first one dropped, so the two marks expose a
  // cut that is off by one either way.
  longName[254] = 'x';
  longName[255] = 'y';
  TunnelConnectByNamePacket cut(7, longName.c_str(), 8080, 1, 6);
  // 4 fixed bytes + 255 characters + 1 NUL = 260, and the 8-byte header makes 268.
  ASSERT_EQ(cut.GetPayloadLength(), 260);
  ASSERT_EQ(cut.GetSize(), 268);
  std::vector<unsigned char> b = Bytes(cut);
  // 260 is 0x0104 in the length field and 8080 is 0x1F90 in the port field.
  EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 12),
            (std::vector<unsigned char>{1, 3, 0x01, 0x04, 0, 0, 0, 7, 6, 1, 0x1F, 0x90}));
  // The name starts at byte 12, after 8 bytes of header and 4 of fixed payload.
  EXPECT_EQ(b[12 + 254], 'x');
  EXPECT_EQ(b[12 + 255], 0);

  // The counted form: min(length, 255) bytes, length 0 means no name.
  TunnelConnectByNamePacket counted(7, 4, "mail.example", 110, 2, 6);
  // 4 + 4 + 1: the NUL is added after the counted bytes, which is why the payload can be read as a
  // C string below.
  EXPECT_EQ(counted.GetPayloadLength(), 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(counted.GetPayload() + 4)), "mail");
  TunnelConnectByNamePacket zero(7, 0, "mail", 110, 2, 6);
  EXPECT_EQ(zero.GetPayloadLength(), 4);
  TunnelConnectByNamePacket countedLong(7, 300, longName.c_str(), 110, 2, 6);
  EXPECT_EQ(countedLong.GetPayloadLength(), 260);
}

TEST(TunnelPacketTest, OpenByAddressBytesAndTarget) {
  TunnelConnectPacket pop(0x10, "192.0.2.5", 110, kTunnelServicePop3, kTunnelProtocolTcp);
  // The payload is the same four fixed bytes, with port 110 as 0x006E, and then the address in the
  // order its text is read.
  std::vector<unsigned char> want = Header(2, 8, 0x10);
  want.insert(want.end(), {0x06, 0x02, 0x00, 0x6E, 192, 0, 2, 5});
  EXPECT_EQ(Bytes(pop), want);

  uint32_t address, service, protocol;
  uint16_t port;
  pop.GetTarget(&address, &port, &service, &protocol);
  // The address comes back in network order, as inet_addr gives it, but the port in host order.
  EXPECT_EQ(address, inet_addr("192.0.2.5"));
  EXPECT_EQ(port, 110);
  EXPECT_EQ(service, 2u);
  EXPECT_EQ(protocol, 6u);

  // The counted text form reads only its own bytes; a non-address gives 0.
  TunnelConnectPacket counted(1, 8, "10.1.2.3trailing", 25, kTunnelServiceSmtp, 6);
  counted.GetTarget(&address, &port, &service, &protocol);
  EXPECT_EQ(address, inet_addr("10.1.2.3"));
  EXPECT_EQ(port, 25);
  TunnelConnectPacket bad(1, "mail.example", 25, 3, 6);
  // Outputs the caller does not want may be null.
  bad.GetTarget(&address, nullptr, nullptr, nullptr);
  EXPECT_EQ(address, 0u);

  bad.SetTarget(inet_addr("127.0.0.1"), 2525, 3, 6);
  bad.GetTarget(&address, &port, nullptr, nullptr);
  EXPECT_EQ(address, inet_addr("127.0.0.1"));
  EXPECT_EQ(port, 2525);
}

TEST(TunnelPacketTest, ResolveByName) {
  uint32_t address, service, protocol;
  uint16_t port;
  // Without a name the address is 0xFFFFFFFF, not the 0 that the by-address packet gives for bad
  // text. Service and protocol are filled in all the same.
  TunnelConnectByNamePacket none(1, nullptr, 0, 1, 6);
  none.Resolve(&address, &port, &service, &protocol);
  EXPECT_EQ(address, 0xFFFFFFFFu);
  EXPECT_EQ(service, 1u);
  EXPECT_EQ(protocol, 6u);

  TunnelConnectByNamePacket dotted(1, "127.0.0.9", 8080, 1, 6);
  dotted.Resolve(&address, &port, nullptr, nullptr);
  EXPECT_EQ(address, inet_addr("127.0.0.9"));
  EXPECT_EQ(port, 8080);

  TunnelConnectByNamePacket local(1, "localhost", 80, 1, 6);
  local.Resolve(&address, nullptr, nullptr, nullptr);
  EXPECT_EQ(address & 0xFF, 127u);  // first byte of a network-order 127.x address

  // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
  TunnelConnectByNamePacket unknown(1, "no-such-host.invalid", 80, 1, 6);
  unknown.Resolve(&address, nullptr, nullptr, nullptr);
  EXPECT_EQ(address, 0xFFFFFFFFu);

  // A length field that claims more than the name holds reads no further
  // than the packet.
  TunnelConnectByNamePacket lying(1, std::string(255, 'a').c_str(), 80, 1, 6);
  // The packet was built with 260 bytes of payload; only the claimed length grows. A 255-character
  // label is over the DNS limit of 63, so the lookup has to fail.
  lying.SetPayloadLength(65535);
  lying.Resolve(&address, nullptr, nullptr, nullptr);
  EXPECT_EQ(address, 0xFFFFFFFFu);
}

TEST(TunnelPacketTest, LoginBytesAndCredentials) {
  unsigned char cookie[16];
  for (int i = 0; i < 16; ++i) cookie[i] = static_cast<unsigned char>(0xA0 + i);
  std::string user(200, 'u');
  TunnelLoginPacket login(2, cookie, user.c_str(), "secret");
  // 28 fixed bytes, then the user name cut to 127 characters plus its NUL, then "secret" plus its
  // NUL: 163 in all.
  ASSERT_EQ(login.GetPayloadLength(), 28 + 128 + 7);
  std::vector<unsigned char> b = Bytes(login);
  std::vector<unsigned char> want = Header(7, 163, 0);
  // Twelve bytes stand before the cookie: three four-byte fields, high byte first. With the 16
  // cookie bytes they make up the fixed 28.
  want.insert(want.end(), {0, 0, 0, 3, 0, 0, 0, 74, 0, 0, 0, 2});
  want.insert(want.end(), cookie, cookie + 16);
  want.insert(want.end(), 127, 'u');
  want.push_back(0);
  want.insert(want.end(), {'s', 'e', 'c', 'r', 'e', 't', 0});
  EXPECT_EQ(b, want);

  const char* u;
  const char* p;
  login.GetCredentials(&u, &p);
  EXPECT_EQ(std::string(u), std::string(127, 'u'));
  EXPECT_EQ(std::string(p), "secret");

  // Either string missing: both go out empty, payload 30; no cookie is zeros.
  TunnelLoginPacket anon(0, nullptr, "user", nullptr);
  EXPECT_EQ(anon.GetPayloadLength(), 30);
  // Bytes 12 to 27 are the absent cookie; 28 and 29 are the NULs of the two empty strings.
  for (int i = 12; i < 30; ++i) EXPECT_EQ(anon.GetPayload()[i], 0) << i;
  anon.GetCredentials(&u, &p);
  EXPECT_STREQ(u, "");
  EXPECT_STREQ(p, "");

  // Both at the 127-byte limit: the largest login, 284 bytes of payload.
  std::string big(500, 'p');
  TunnelLoginPacket full(0, nullptr, big.c_str(), big.c_str());
  EXPECT_EQ(full.GetPayloadLength(), 284);

  // A packet cut short of the password's NUL gives no password.
  TunnelLoginPacket cut(0, nullptr, "ab", "cd");
  // "ab" and its NUL take 3 bytes and "cd" without its NUL takes 2. The user name is still
  // complete, so only the password is refused.
  cut.SetPayloadLength(28 + 3 + 2);
  cut.GetCredentials(&u, &p);
  EXPECT_STREQ(u, "ab");
  EXPECT_EQ(p, nullptr);
}

}  // namespace
