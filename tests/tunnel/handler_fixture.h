// Shared pieces of the handler tests: a small tunnel session kind, a log
// recorder, loopback client sockets and a fixture that drives a real
// TunnelHandler pass by pass against the loopback tunnel server.
#ifndef QF_TESTS_TUNNEL_HANDLER_FIXTURE_H
#define QF_TESTS_TUNNEL_HANDLER_FIXTURE_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/circular_write_buffer.h"
#include "core/connection.h"
#include "core/log.h"
#include "core/socket.h"
#include "core/stream.h"
#include "tests/peer/peer_server.h"
#include "tests/tunnel/log_recorder.h"
#include "tunnel/create_proxy.h"
#include "tunnel/proxy.h"
#include "tunnel/tunnel_handler.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

// A tunnel session that carries its client's bytes as plain data packets and
// the server's data back; opens its stream by name for the HTTP service.
// Finished when the client has gone, or the server side has closed and
// everything has reached the client.
class TestTunnelProxy : public Proxy {
 public:
  inline static int live = 0;
  inline static bool awaiting = false;  // what IsAwaitingResponse answers

  TestTunnelProxy(const ProxyRequest* request, Connection* client, Connection* tunnel) {
    const TunnelStreamConfig stream = {request->streamId, false};
    ConnectionWriteStreamOptions options = {gTunnelWriteBuffer, 0, false};
    ProxyConfig config;
    CreateProxyBaseConfig(&config);
    config.serverInput = new TunnelReadStream(new ConnectionReadStream(tunnel), &stream);
    TunnelWriteStream* writer =
        new TunnelWriteStream(new ConnectionWriteStream(tunnel, &options), &stream);
    config.serverOutput = writer;
    Init(client, tunnel, &config);
    TunnelConnectByNamePacket open(request->streamId, static_cast<const char*>(NULL), 0,
                                   kTunnelServiceHttp, kTunnelProtocolTcp);
    writer->SendPacket(&open);
    live++;
  }
  ~TestTunnelProxy() override { live--; }

  static Proxy* Make(const ProxyRequest* request, Connection* client, Connection* tunnel) {
    return new TestTunnelProxy(request, client, tunnel);
  }

  bool IsAlive() override {
    if (!clientOutput->IsOpen()) return false;
    return serverOutput->IsOpen() || !clientOutput->IsEmpty();
  }
  bool IsStreamingRequestBody() override { return false; }
  bool IsAwaitingResponse() override { return awaiting; }
  void OnRequestEnd() override {}
  void OnRequestMalformed() override {}
  void OnRequestFatal() override {}
  void OnResponseEnd() override {}
  void OnResponseMalformed() override {}
  void OnResponseFatal() override {}
};

inline int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Whether TCP_NODELAY is on for a descriptor.
inline bool HasNoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof(on);
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// Waits up to about ms milliseconds until n bytes are queued for reading on
// fd; returns how many are queued.
inline int WaitQueued(int fd, int n, int ms) {
  int queued = 0;
  for (int i = 0; i < ms && queued < n; i++) {
    ioctl(fd, FIONREAD, &queued);
    if (queued < n) usleep(1000);
  }
  return queued;
}

inline int CountOpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == NULL) return -1;
  while (readdir(d) != NULL) n++;
  closedir(d);
  return n;
}

inline std::string Scrambled(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(static_cast<unsigned char>(c) ^ 0xFF);
  return r;
}

inline void NoSleep(unsigned) { usleep(2000); }

// A handler over a loopback HTTP listener, against a PeerServer in its own
// thread. The handler runs in the test's thread, one pass at a time.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::Install();
    TestTunnelProxy::live = 0;
    TestTunnelProxy::awaiting = false;
    memset(preferred, 0, sizeof(preferred));
    memset(cookie, 0, sizeof(cookie));
    savedHttpKind = RegisterProxyKind(kProxyServiceHttp, TestTunnelProxy::Make);
    gImageQuality = &imageQuality;
    ASSERT_TRUE(listener.Listen(0, "127.0.0.1", true, 16, 1, -1));
    listenPort = LocalPort(listener.GetDescriptor());
  }

  void TearDown() override {
    handler.reset();
    if (peer) peer->Stop();
    peer.reset();
    RegisterProxyKind(kProxyServiceHttp, savedHttpKind);
    gImageQuality = NULL;
    GetLogger()->RemoveAllWriters();
  }

  void StartPeer(const std::string& user, const std::string& password, bool scrambled = true) {
    PeerConfig c;
    c.user = user;
    c.password = password;
    c.scrambled = scrambled;
    for (int i = 0; i < 16; i++) c.cookie[i] = static_cast<unsigned char>(0xA0 + i);
    peer = std::make_unique<PeerServer>(std::move(c));
    ASSERT_TRUE(peer->Listen());
    peer->Start();
  }

  // Config for the peer with the given credentials as the handler sends them.
  void MakeHandler(const char* user, const char* password, uint16_t port = 0) {
    userText = user != NULL ? user : "";
    passwordText = password != NULL ? password : "";
    config.ownsListeners = 0;
    config.remoteHost = "127.0.0.1";
    config.preferredAddress = preferred;
    config.remotePort = port != 0 ? port : peer->GetPort();
    config.userName = user != NULL ? userText.c_str() : NULL;
    config.password = password != NULL ? passwordText.c_str() : NULL;
    config.connectAttempts = 0;
    config.openLimit = 0;
    config.openPeriod = 0;
    config.loginTimeout = 0;
    config.keepaliveInterval = 0;
    config.connectAtOnce = 1;
    config.sessionCookie = cookie;
    handler = std::make_unique<TunnelHandler>(&listener, pop3, smtp, &config);
    handler->SetIdleSleep(NoSleep);
  }

  // Runs passes until pred holds; false when the handler stopped or the
  // passes ran out first.
  bool RunUntil(const std::function<bool()>& pred, int passes = 400) {
    for (int i = 0; i < passes; i++) {
      if (pred()) return true;
      if (!handler->RunPass()) return pred();
      // Give the server's thread a moment, so that a pass does not wait a
      // whole select second for what the server has already seen.
      if (peer) peer->WaitFor(pred, 10);
    }
    return pred();
  }

  bool Established() {
    return RunUntil([&] { return handler->GetState() == TunnelEstablished; });
  }

  // Runs until Run would have returned; true when it did.
  bool RunToStop(int passes = 400) {
    for (int i = 0; i < passes; i++) {
      if (!handler->RunPass()) return true;
    }
    return false;
  }

  Proxy* SessionFor(uint32_t id) { return handler->GetSessions()->Find(id); }

  std::unique_ptr<PeerServer> peer;
  Socket listener;
  uint16_t listenPort = 0;
  TunnelConfig config;
  char preferred[16];
  uint8_t cookie[16];
  int imageQuality = 5;
  std::string userText;
  std::string passwordText;
  ProxyMaker savedHttpKind = nullptr;
  Socket* pop3 = nullptr;  // mail listeners, when a test opens them
  Socket* smtp = nullptr;
  std::unique_ptr<TunnelHandler> handler;
};

#endif  // QF_TESTS_TUNNEL_HANDLER_FIXTURE_H
