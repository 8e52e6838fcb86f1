// Fixture for HTTP tunnel sessions built by the real factory inside a real
// tunnel handler: proxy modules started, a fresh cache file in a temporary
// folder, the loopback tunnel server (user "joe", password "pw"), a browser
// listener on 127.0.0.1 and a handler whose tunnel is established before the
// test body runs. TearDown closes the browsers in `clients`, stops everything
// in reverse and removes the folder.
#ifndef QF_TESTS_HTTP_TUNNEL_SESSION_FIXTURE_H
#define QF_TESTS_HTTP_TUNNEL_SESSION_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_database.h"
#include "core/log.h"
#include "core/socket.h"
#include "tests/peer/peer_server.h"
#include "tunnel/create_proxy.h"
#include "tunnel/startup.h"
#include "tunnel/tunnel_handler.h"

class TunnelSessionTest : public ::testing::Test {
 protected:
  // tempPattern: the mkdtemp pattern of the cache folder; level: the image
  // level the proxy modules start with (tests may change it later).
  explicit TunnelSessionTest(const char* tempPattern, int level = 3)
      : tempPattern_(tempPattern), imageLevel(level) {}

  void SetUp() override {
    ASSERT_TRUE(StartProxyModules(&imageLevel));
    gResetProxyCodecsHook = ResetProxyCodecs;
    std::string pattern = tempPattern_;
    dir = mkdtemp(pattern.data());
    dbPath = dir + "/db";
    CacheDatabase maker;
    ASSERT_EQ(maker.Create(dbPath.c_str(), 0, kCacheDefaultCapacity, 0, 0, 0, 0), 0);
    ASSERT_EQ(OpenCacheDatabase(dbPath.c_str()), 0);

    PeerConfig c;
    c.user = std::string("joe");
    c.password = std::string("pw");
    peer = std::make_unique<PeerServer>(std::move(c));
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
    for (int fd : clients) close(fd);
    handler.reset();
    if (peer != nullptr) peer->Stop();
    peer.reset();
    CloseCacheDatabase();
    gResetProxyCodecsHook = nullptr;
    StopProxyModules();
    GetLogger()->RemoveAllWriters();
    system(("rm -rf '" + dir + "'").c_str());
  }

  // Runs handler passes until pred holds; false when it never did.
  bool RunUntil(const std::function<bool()>& pred, int passes = 400) {
    for (int i = 0; i < passes; i++) {
      if (pred()) return true;
      if (!handler->RunPass()) return pred();
      peer->WaitFor(pred, 5);
    }
    return pred();
  }

  // A browser connection (kept in `clients`) once the handler has made its
  // session; returns the client descriptor.
  int Client() {
    const int before = handler->GetSessions()->GetCount();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listenPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.push_back(fd);
    EXPECT_TRUE(RunUntil([&] { return handler->GetSessions()->GetCount() > before; }));
    return fd;
  }

  // Runs until the browser holds at least n bytes in *got.
  bool Receive(int fd, std::string* got, size_t n) {
    char buf[65536];
    return RunUntil([&] {
      ssize_t r;
      while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got->append(buf, size_t(r));
      return got->size() >= n;
    });
  }

 private:
  const char* tempPattern_;

 protected:
  int imageLevel;
  std::string dir;
  std::string dbPath;
  std::unique_ptr<PeerServer> peer;
  Socket listener;
  uint16_t listenPort = 0;
  TunnelConfig config;
  char preferred[16] = {};
  uint8_t cookie[16] = {};
  std::string password;
  std::unique_ptr<TunnelHandler> handler;
  std::vector<int> clients;
};

#endif  // QF_TESTS_HTTP_TUNNEL_SESSION_FIXTURE_H
