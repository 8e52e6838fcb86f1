// How long a pass of the handler waits in select: a session that holds bytes
// it can move now makes the pass only poll, so its work is done in the next
// pass instead of after a one-second time-out; a poll that moves nothing is
// not repeated, so a session that cannot move its bytes does not spin.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "core/buffer.h"
#include "tests/tunnel/handler_fixture.h"

namespace {

std::string ReadNow(int fd) {
  std::string r;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// A test session whose client side takes nothing: buffered server bytes
// stay where they are, however often the pump runs.
class StuckTunnelProxy : public TestTunnelProxy {
 public:
  using TestTunnelProxy::TestTunnelProxy;
  static Proxy* Make(const ProxyRequest* request, Connection* client, Connection* tunnel) {
    return new StuckTunnelProxy(request, client, tunnel);
  }
  void WriteToClient(int) override {}
};

class HandlerWaitTest : public HandlerTest {
 protected:
  void OpenSession(ProxyMaker maker = TestTunnelProxy::Make) {
    RegisterProxyKind(kProxyServiceHttp, maker);
    StartPeer("u", "p");
    pw = Scrambled("p");
    MakeHandler("u", pw.c_str());
    ASSERT_TRUE(Established());
    client = ConnectLoopback(listenPort);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelOpenByName) == 1; }));
    session = SessionFor(0);
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override {
    if (client >= 0) close(client);
    HandlerTest::TearDown();
  }

  std::string pw;
  int client = -1;
  Proxy* session = nullptr;
};

TEST_F(HandlerWaitTest, BufferedBytesAreMovedInTheNextPassWithoutWaiting) {
  struct Case {
    const char* name;
    bool towardsClient;  // server-to-client buffer, else client-to-server
  };
  const Case cases[] = {{"server bytes for the browser", true}, {"client bytes for the tunnel", false}};
  for (const Case& c : cases) {
    OpenSession();
    // Bytes a pump left behind: nothing on any descriptor announces them.
    Buffer* buffer =
        c.towardsClient ? session->GetServerToClientBuffer() : session->GetClientToServerBuffer();
    buffer->Append("held-back", 9);
    ASSERT_TRUE(session->HasWorkReady()) << c.name;

    ASSERT_TRUE(handler->RunPass());
    EXPECT_EQ(handler->GetLastWaitSeconds(), 0) << c.name;
    EXPECT_EQ(buffer->GetLength(), 0) << c.name << ": the polling pass moved the bytes";
    EXPECT_FALSE(session->HasWorkReady()) << c.name;

    // The queued bytes leave through the descriptor that is now watched.
    std::string got;
    if (c.towardsClient) {
      ASSERT_TRUE(RunUntil([&] {
        got += ReadNow(client);
        return got.size() >= 9;
      }, 5)) << c.name;
      EXPECT_EQ(got, "held-back");
    } else {
      ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelData) == 1; }, 5)) << c.name;
      EXPECT_EQ(peer->GetPackets().back().payload, "held-back") << c.name;
    }
    close(client);
    client = -1;
    handler.reset();
    peer->Stop();
    peer.reset();
  }
}

TEST_F(HandlerWaitTest, PollThatMovesNothingIsNotRepeated) {
  OpenSession(StuckTunnelProxy::Make);
  session->GetServerToClientBuffer()->Append("stuck", 5);
  ASSERT_TRUE(session->HasWorkReady());

  ASSERT_TRUE(handler->RunPass());
  EXPECT_EQ(handler->GetLastWaitSeconds(), 0);
  EXPECT_EQ(session->GetServerToClientBuffer()->GetLength(), 5);

  // Nothing moved: the next pass waits for a descriptor with the full
  // time-out. The client's byte makes it return at once.
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  ASSERT_TRUE(handler->RunPass());
  EXPECT_EQ(handler->GetLastWaitSeconds(), 1);

  // That pass read the client: progress, so polling is allowed again.
  ASSERT_TRUE(handler->RunPass());
  EXPECT_EQ(handler->GetLastWaitSeconds(), 0);
}

// More packets than one pass reads arrive in one receive: those left in the
// tunnel's read-ahead announce themselves on no descriptor, so the passes
// that follow only poll until they are delivered.
TEST_F(HandlerWaitTest, TunnelBytesReceivedAheadAreReadInTheNextPassWithoutWaiting) {
  OpenSession();
  const int tunnelFd = handler->GetTunnel()->GetSocket()->GetDescriptor();
  std::string raw, want;
  for (int i = 0; i < 20; i++) {
    const std::string p = std::string("p") + std::to_string(i) + ";";
    raw += PeerServer::Header(kTunnelData, 0, p.size()) + p;
    want += p;
  }
  peer->SendRaw(raw);
  ASSERT_EQ(WaitQueued(tunnelFd, static_cast<int>(raw.size()), 2000), static_cast<int>(raw.size()));
  int queued = 0;

  ASSERT_TRUE(handler->RunPass());
  ioctl(tunnelFd, FIONREAD, &queued);
  ASSERT_EQ(queued, 0);  // all of it was received in that pass
  ASSERT_GT(handler->GetTunnel()->GetReadAheadLength(), 0);

  // A few packets per pass: every following pass polls until none is left.
  for (int pass = 0; pass < 5 && handler->GetTunnel()->GetReadAheadLength() > 0; pass++) {
    ASSERT_TRUE(handler->RunPass());
    EXPECT_EQ(handler->GetLastWaitSeconds(), 0) << "pass " << pass;
  }
  EXPECT_EQ(handler->GetTunnel()->GetReadAheadLength(), 0);
  std::string got;
  for (int i = 0; i < 200 && got.size() < want.size(); i++) {
    got += ReadNow(client);
    if (got.size() < want.size()) usleep(10000);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
