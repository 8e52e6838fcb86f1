// Shared pieces of the mail session tests: a real TunnelHandler with POP3
// and SMTP listeners on loopback, run pass by pass in the test's thread,
// against the loopback tunnel server, which records every packet and is
// driven by the test (greetings, replies, closes). The client is a plain
// loopback socket; the coded packets the session sent are decoded in the
// test's thread with fresh decoders of ids 1 and 2.
#ifndef QF_TESTS_MAIL_MAIL_SESSION_FIXTURE_H
#define QF_TESTS_MAIL_MAIL_SESSION_FIXTURE_H

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codec/codec_configs.h"
#include "codec/decompress_read_stream.h"
#include "core/buffer.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"
#include "mail/mail_codecs.h"
#include "tests/tunnel/handler_fixture.h"

// The handler resolves the tunnel host and the mail host alike: the test's
// mail server "mail.test" is 127.0.0.2, dotted names are themselves.
inline int ResolveMailHost(const char* host, uint32_t* addresses, int) {
  addresses[0] = inet_addr(strcmp(host, "mail.test") == 0 ? "127.0.0.2" : host);
  return 1;
}

class MailSessionTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    CreateGlobalPool();
    InitStringAllocator();
    InitScratchStack();
    ASSERT_TRUE(ResetMailEncoders());
    ASSERT_TRUE(ConfigureMailDecoders());
    ASSERT_TRUE(ResetMailDecoders());
    pop3 = new Socket();
    smtp = new Socket();
    ASSERT_TRUE(pop3->Listen(0, "127.0.0.1", true, 16, 1, -1));
    ASSERT_TRUE(smtp->Listen(0, "127.0.0.1", true, 16, 1, -1));
    StartPeer("u", "p");
    scrambled = Scrambled("p");
    MakeHandler("u", scrambled.c_str());
    handler->SetMailHost("mail.test");
    handler->SetResolver(ResolveMailHost);
    ASSERT_TRUE(Established()) << [] { std::string all; for (auto& r : LogRecorder::Records()) all += r + "\n"; return all; }();
  }

  void TearDown() override {
    if (client >= 0) close(client);
    HandlerTest::TearDown();
    delete pop3;
    delete smtp;
    pop3 = smtp = nullptr;
  }

  // Connects a client to the POP3 (or SMTP) port and runs until the session
  // has opened its stream; returns the stream id.
  uint32_t Connect(bool usePop3) {
    const int opensBefore = peer->CountPackets(2);
    client = ConnectLoopback(LocalPort((usePop3 ? pop3 : smtp)->GetDescriptor()));
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    EXPECT_TRUE(RunUntil([&] { return peer->CountPackets(2) > opensBefore; }));
    uint32_t id = 0;
    for (const PeerPacket& p : peer->GetPackets()) {
      if (p.type == 2) {
        id = p.streamId;
        open = p;
      }
    }
    return id;
  }

  // What the client has received so far.
  std::string& Received() {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) clientEnded = true;
      break;
    }
    return received;
  }

  bool RunUntilReceived(const std::string& text, int passes = 400) {
    return RunUntil([&] { return Received().find(text) != std::string::npos; }, passes);
  }

  bool RunUntilClientEnds(int passes = 400) {
    return RunUntil([&] {
      Received();
      return clientEnded;
    }, passes);
  }

  void Send(const std::string& data) {
    ASSERT_EQ(send(client, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }

  // Packets of the stream from the client, of one type (any for -1).
  std::vector<PeerPacket> StreamPackets(uint32_t id, int type = -1) {
    std::vector<PeerPacket> r;
    for (const PeerPacket& p : peer->GetPackets()) {
      if (p.streamId == id && (type < 0 || p.type == type)) r.push_back(p);
    }
    return r;
  }

  // The stream's data as the far end reads it: plain packets as they are,
  // coded ones decoded by their id; one entry per packet, with "5:", "1:"
  // or "2:" in front.
  std::vector<std::string> Units(uint32_t id) {
    DecompressReadStream decoder1(nullptr, &kMailHeaderCodecConfig);
    DecompressReadStream decoder2(nullptr, &kMailTextCodecConfig);
    std::vector<std::string> units;
    for (const PeerPacket& p : StreamPackets(id)) {
      if (p.type == 5) units.push_back("5:" + p.payload);
      if (p.type != 6 || p.payload.size() < 4) continue;
      const uint32_t cds = ReadTunnelU32(reinterpret_cast<const unsigned char*>(p.payload.data()));
      DecompressReadStream* d = cds == 1 ? &decoder1 : &decoder2;
      units.push_back(std::to_string(cds) + ":" + Decode(d, p.payload.substr(4)));
    }
    return units;
  }

  static std::string Decode(DecompressReadStream* d, const std::string& data) {
    class Source : public ReadStream {
     public:
      explicit Source(const std::string& s) : s_(s) {}
      bool Read(Buffer* dest, int max, int* count) override {
        const int n = std::min<int>(max, static_cast<int>(s_.size() - at_));
        dest->Append(s_.data() + at_, n);
        at_ += static_cast<size_t>(n);
        if (count != nullptr) *count = n;
        return true;
      }
      const std::string& s_;
      size_t at_ = 0;
    } source(data);
    Buffer out(256);
    d->InsertLayer(&source);
    int count = 0;
    d->Read(&out, static_cast<int>(data.size()), &count);
    d->DetachInner();
    char* p = nullptr;
    int n = 0;
    out.GetReadPtr(&p, &n);
    return std::string(p, static_cast<size_t>(n));
  }

  std::string scrambled;
  int client = -1;
  std::string received;
  bool clientEnded = false;
  PeerPacket open;
};

#endif  // QF_TESTS_MAIL_MAIL_SESSION_FIXTURE_H
