// The tunnel handler run in this process, as start-up runs it, through many
// tunnel faults with browser sessions open each time: a handler that stops
// is deleted and built again, exactly as the program's endless loop does.
// Under LeakSanitizer (the sanitized build) every session, stream, buffer and
// handler torn down on the way must be freed by the time the process exits.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <random>

#include "cache/cache_database.h"
#include "core/socket.h"
#include "tests/e2e/robust_env.h"
#include "tunnel/command_line.h"
#include "tunnel/startup.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_handler.h"

using namespace robust;

namespace {

// A browser connection that never blocks this thread (the handler runs in it).
int ConnectNonBlocking(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

TEST(RobustHandlerCycles, SessionsTornDownByTunnelFaultsAreFreed) {
  const int kCycles = Sanitized() ? 4 : 8;
  char tmpl[] = "/tmp/qfrobust-handler.XXXXXX";
  const std::string dir = mkdtemp(tmpl);

  PeerConfig peerConfig;
  peerConfig.user = "user";
  peerConfig.password = "secret";
  PeerServer peer(peerConfig);  // no HTTP serving: opened streams just wait
  ASSERT_TRUE(peer.Listen());
  peer.Start();

  Socket::Startup();
  int imageLevel = 3;
  ASSERT_TRUE(StartProxyModules(&imageLevel));
  gResetProxyCodecsHook = ResetProxyCodecs;
  CreateTrafficStats();
  ASSERT_TRUE(OpenOrCreateCacheDatabase((dir + "/cache.db").c_str(), 4096));

  char password[] = "secret";
  ScramblePassword(password);
  char preferred[64] = "";
  uint8_t cookie[16] = {};
  TunnelConfig config;
  memset(&config, 0, sizeof config);
  config.remoteHost = "127.0.0.1";
  config.preferredAddress = preferred;
  config.remotePort = peer.GetPort();
  config.userName = "user";
  config.password = password;
  config.connectAtOnce = 1;
  config.sessionCookie = cookie;

  Socket* listener = new Socket();
  ASSERT_TRUE(listener->Listen(0, "127.0.0.1", true, 64, 1, -1));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listener->GetDescriptor(), reinterpret_cast<sockaddr*>(&bound), &len);
  const uint16_t port = ntohs(bound.sin_port);

  std::mt19937 rng(17);
  TunnelHandler* handler = NULL;
  int rebuilt = 0;
  // Runs passes until pred holds or ms pass; a handler that stops is
  // deleted and made again.
  auto pump = [&](const std::function<bool()>& pred, int ms) {
    const int64_t end = NowMs() + ms;
    while (NowMs() < end) {
      if (handler == NULL) handler = new TunnelHandler(listener, NULL, NULL, &config);
      if (!handler->RunPass()) {
        delete handler;
        handler = NULL;
        rebuilt++;
      }
      if (pred()) return true;
    }
    return false;
  };

  for (int cycle = 0; cycle < kCycles; cycle++) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const int opened = peer.CountPackets(3);
    std::vector<int> clients;
    for (int i = 0; i < 4; i++) {
      const int fd = ConnectNonBlocking(port);
      const std::string request = "GET http://127.0.0.1:9/page/" + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
      pump([] { return true; }, 0);
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      // The last one stops in the middle of its header.
      send(fd, request.data(), i == 3 ? 20 : request.size(), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    int64_t t0 = NowMs();
    // Every session has opened its stream on the tunnel.
    EXPECT_TRUE(pump([&] { return peer.CountPackets(3) >= opened + 4; }, 5000));
    pump([&] { return peer.CountPackets(6) > 0; }, 200);

    if (getenv("QF_ROBUST_VERBOSE")) std::cout << "opens " << NowMs() - t0 << " ms\n";
    t0 = NowMs();
    const int tunnels = peer.GetConnectionCount();
    switch (cycle % 4) {
      case 0:
        peer.ServerClose(1);
        break;
      case 1:
        peer.DropTunnel();
        break;
      case 2: {
        std::string garbage(64, '\0');
        for (char& c : garbage) c = static_cast<char>(rng());
        garbage[0] = 9;  // never a valid version
        peer.SendRaw(garbage);
        break;
      }
      default:
        for (const PeerPacket& packet : peer.GetPackets()) {
          if (packet.type == 3) {
            peer.PostPacket(6, packet.streamId, PeerServer::U32(0) + "garbage");
          }
        }
        peer.DropTunnel();
        break;
    }
    // The tunnel comes back.
    EXPECT_TRUE(pump([&] { return peer.GetConnectionCount() > tunnels; }, 8000));
    if (getenv("QF_ROBUST_VERBOSE")) std::cout << "back " << NowMs() - t0 << " ms\n";
    for (size_t i = 0; i < clients.size(); i++) {
      if (i % 2 == 0) {
        Abort(clients[i]);
      } else {
        close(clients[i]);
      }
    }
    pump([] { return false; }, 100);
  }
  EXPECT_GT(rebuilt, 0) << "no fault stopped the handler";

  delete handler;
  delete listener;
  CloseCacheDatabaseFile();
  DestroyTrafficStats();
  StopProxyModules();
  gResetProxyCodecsHook = NULL;
  Socket::Cleanup();
  peer.Stop();
  Rig::RunShell("rm -rf '" + dir + "'");
}

}  // namespace
