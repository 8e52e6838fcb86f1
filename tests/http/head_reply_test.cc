// Replies to HEAD on the tunnel path: a session built by the real factory
// inside a real tunnel handler, against the loopback tunnel server. A HEAD
// reply that carries framing fields has no body, and the reader of the
// session's tunnel stream must know which replies answer a HEAD.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cache/cache_database.h"
#include "core/log.h"
#include "core/socket.h"
#include "http/dechunk_read_stream.h"
#include "tunnel/proxy.h"
#include "tests/peer/peer_server.h"
#include "tunnel/create_proxy.h"
#include "tunnel/startup.h"
#include "tunnel/tunnel_handler.h"

namespace {

class HeadReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartProxyModules(&imageLevel));
    gResetProxyCodecsHook = ResetProxyCodecs;
    char pattern[] = "/tmp/qf-head-XXXXXX";
    dir = mkdtemp(pattern);
    const std::string dbPath = dir + "/db";
    CacheDatabase maker;
    ASSERT_EQ(maker.Create(dbPath.c_str(), 0, kCacheDefaultCapacity, 0, 0, 0, 0), 0);
    ASSERT_EQ(OpenCacheDatabase(dbPath.c_str()), 0);

    PeerConfig c;
    c.user = "joe";
    c.password = "pw";
    peer = std::make_unique<PeerServer>(c);
    ASSERT_TRUE(peer->Listen());
    peer->Start();
    ASSERT_TRUE(listener.Listen(0, "127.0.0.1", true, 16, 1, -1));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener.GetDescriptor(), reinterpret_cast<sockaddr*>(&a), &len);
    listenPort = ntohs(a.sin_port);

    memset(&config, 0, sizeof config);
    config.remoteHost = "127.0.0.1";
    config.preferredAddress = preferred;
    config.remotePort = peer->GetPort();
    config.userName = "joe";
    password = "pw";
    for (char& ch : password) ch = static_cast<char>(ch ^ 0xFF);
    config.password = password.c_str();
    config.connectAtOnce = 1;
    config.sessionCookie = cookie;
    handler = std::make_unique<TunnelHandler>(&listener, nullptr, nullptr, &config);
    handler->SetIdleSleep([](unsigned) { usleep(2000); });
    ASSERT_TRUE(RunUntil([&] { return handler->GetState() == TunnelEstablished; }));
  }

  void TearDown() override {
    if (fd >= 0) close(fd);
    handler.reset();
    peer->Stop();
    peer.reset();
    CloseCacheDatabase();
    gResetProxyCodecsHook = nullptr;
    StopProxyModules();
    GetLogger()->RemoveAllWriters();
    system(("rm -rf '" + dir + "'").c_str());
  }

  bool RunUntil(const std::function<bool()>& pred, int passes = 400) {
    for (int i = 0; i < passes; i++) {
      if (pred()) return true;
      if (!handler->RunPass()) return pred();
      peer->WaitFor(pred, 5);
    }
    return pred();
  }

  void Connect() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listenPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(RunUntil([&] { return handler->GetSessions()->GetCount() > 0; }));
    stream = handler->GetNextStreamId() - 1;
  }

  int CodedPackets() {
    int n = 0;
    for (const PeerPacket& p : peer->GetPackets()) n += p.type == 6 && p.streamId == stream;
    return n;
  }

  // Reads from the browser side until `until` has arrived or the proxy
  // closes; returns everything read.
  std::string ReadUntil(const std::string& until) {
    std::string got;
    char buf[4096];
    RunUntil([&] {
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
      return got.find(until) != std::string::npos || n == 0;
    });
    return got;
  }

  void Send(const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }

  int imageLevel = 5;
  std::string dir;
  std::unique_ptr<PeerServer> peer;
  Socket listener;
  uint16_t listenPort = 0;
  TunnelConfig config;
  char preferred[16] = {};
  uint8_t cookie[16] = {};
  std::string password;
  std::unique_ptr<TunnelHandler> handler;
  int fd = -1;
  uint32_t stream = 0;
};

ChunkedDecodeReadStream* Reader(TunnelHandler* handler, uint32_t stream) {
  Proxy* session = handler->GetSessions()->Find(stream);
  return session != nullptr ? dynamic_cast<ChunkedDecodeReadStream*>(session->GetServerInput())
                            : nullptr;
}

// Every request sent is noted on the session's reader in order, a HEAD as
// such, so that the reply to it is read without a body whatever length
// fields it carries.
TEST_F(HeadReplyTest, SessionNotesEachRequestSentInOrder) {
  Connect();
  Send("GET http://h.test/1 HTTP/1.1\r\nHost: h.test\r\n\r\n"
       "HEAD http://h.test/2 HTTP/1.1\r\nHost: h.test\r\n\r\n"
       "head http://h.test/3 HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return CodedPackets() == 3; }));
  ChunkedDecodeReadStream* reader = Reader(handler.get(), stream);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->GetNoteCount(), 3);
  EXPECT_FALSE(reader->IsHeadNote(0));
  EXPECT_TRUE(reader->IsHeadNote(1));
  EXPECT_TRUE(reader->IsHeadNote(2));
  // The GET's reply takes the first note.
  peer->SendData(stream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string got = ReadUntil("\r\n\r\nok");
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
  EXPECT_EQ(reader->GetNoteCount(), 2);
  EXPECT_TRUE(reader->IsHeadNote(0));
}

}  // namespace
