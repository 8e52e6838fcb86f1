// The handler's control-packet side against arbitrary server bytes: a real
// handler connects to an in-process loopback listener, the accepted side
// sends the input and closes, and the handler runs until it has seen the end
// (a bounded number of passes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/connection.h"
#include "core/log.h"
#include "core/socket.h"
#include "tunnel/tunnel_handler.h"

namespace {

int gListenFd = -1;
uint16_t gPort = 0;

void Setup() {
  if (gListenFd >= 0) return;
  GetLogger()->AddWriter(new LogFileWriter(fopen("/dev/null", "w"), 7));
  gListenFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(gListenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(gListenFd, 8);
  socklen_t len = sizeof(a);
  getsockname(gListenFd, reinterpret_cast<sockaddr*>(&a), &len);
  gPort = ntohs(a.sin_port);
}

void NoSleep(unsigned) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  char preferred[16] = {};
  uint8_t cookie[16] = {};
  TunnelConfig config = {};
  config.remoteHost = "127.0.0.1";
  config.preferredAddress = preferred;
  config.remotePort = gPort;
  config.userName = "u";
  config.password = "p";
  config.connectAtOnce = 1;
  config.sessionCookie = cookie;
  Socket listener;  // never opened: no client ever knocks
  TunnelHandler handler(&listener, NULL, NULL, &config);
  handler.SetIdleSleep(NoSleep);
  handler.RunPass();  // connects and queues the login
  if (handler.GetState() != TunnelLoginSent) return 0;
  const int server = accept(gListenFd, NULL, NULL);
  if (server < 0) return 0;
  size_t off = 0;
  while (off < size) {
    const ssize_t n = send(server, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(server, SHUT_WR);
  // Every pass finds the tunnel readable until the handler has read the end,
  // then the tunnel is closed (or the handler stops).
  for (int i = 0; i < 256; i++) {
    if (!handler.RunPass()) break;
    if (handler.GetState() != TunnelLoginSent && handler.GetState() != TunnelEstablished) break;
    if (handler.GetTunnel() == NULL || !handler.GetTunnel()->IsOpen()) break;
  }
  close(server);
  return 0;
}
