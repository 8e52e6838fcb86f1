// Loopback fixtures shared by the socket and connection tests: a listener on
// an ephemeral port of 127.0.0.1 and plain-descriptor peers.
#ifndef QF_TESTS_CORE_LOOPBACK_H
#define QF_TESTS_CORE_LOOPBACK_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/socket.h"

// The port a descriptor is bound to (host order).
inline uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A blocking client descriptor connected to 127.0.0.1:port, or -1.
inline int ConnectClient(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool WaitReadable(int fd, int ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Reads exactly n bytes from a blocking descriptor (less at EOF).
inline std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    if (!WaitReadable(fd)) break;
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, got);
  }
  return out;
}

// A listening Socket on 127.0.0.1 with an accepted server side and a raw
// client descriptor.
struct LoopbackPair {
  Socket listener;
  Socket* server = nullptr;
  int client = -1;
  uint16_t port = 0;

  bool Open() {
    if (!listener.Listen(0, "127.0.0.1", true, 16, SOCK_STREAM, -1)) return false;
    port = BoundPort(listener.GetDescriptor());
    client = ConnectClient(port);
    if (client < 0 || !WaitReadable(listener.GetDescriptor())) return false;
    server = listener.Accept(true);
    return server != nullptr;
  }
  ~LoopbackPair() {
    delete server;
    if (client >= 0) close(client);
  }
};

#endif  // QF_TESTS_CORE_LOOPBACK_H
