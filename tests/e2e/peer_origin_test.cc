// The loopback tunnel server's origin side: a tunnel client speaking the
// packet format on a real socket opens one HTTP stream, sends plain request
// heads on it, and a scripted origin answers with every kind of framing.
// Checked: what reaches the stream, and how many origin connections the
// stream needed (kept while the answers allow it, new when they do not or
// when the origin dropped a kept one).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/peer/http_peer_stream.h"
#include "tests/peer/peer_server.h"

namespace {

bool RecvMore(int fd, std::string* in, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char buf[16384];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in->append(buf, static_cast<size_t>(n));
  return true;
}

// An origin that keeps its connections and answers by the path:
//   /length/<x>   <x> framed by Content-Length
//   /chunked/<x>  <x> in two chunks and a trailer, sent in several writes
//   /closing/<x>  <x> framed by length, with "Connection: close", then closes
//   /eof/<x>      <x> framed by the end of the connection
//   /drop/<x>     <x> framed by length; the next request on the connection
//                 finds it closed without an answer
//   /cut/<x>      a chunked answer that ends after its first chunk
class ScriptedOrigin {
 public:
  ScriptedOrigin() {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listenFd_, 16);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        connections_++;
        threads_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~ScriptedOrigin() {
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  static void Send(int fd, const std::string& s) {
    send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    // Apart, so that the tunnel server reads them apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void Serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    bool dropNext = false;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!RecvMore(fd, &in, 5000)) {
          close(fd);
          return;
        }
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      if (dropNext) break;
      const size_t sp1 = head.find(' ');
      const std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
      const size_t slash = path.find('/', 1);
      const std::string kind = path.substr(1, slash - 1);
      const std::string text = path.substr(slash + 1);
      const std::string length = "Content-Length: " + std::to_string(text.size()) + "\r\n";
      if (kind == "length" || kind == "drop") {
        Send(fd, "HTTP/1.1 200 OK\r\n" + length + "\r\n" + text);
        dropNext = kind == "drop";
      } else if (kind == "chunked" || kind == "cut") {
        const std::string half = text.substr(0, text.size() / 2);
        Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        Send(fd, std::to_string(half.size()) + "\r\n" + half + "\r\n");
        if (kind == "cut") break;
        const std::string rest = text.substr(half.size());
        char size[16];
        snprintf(size, sizeof size, "%zx", rest.size());
        Send(fd, std::string(size) + "\r\n" + rest + "\r\n0");
        Send(fd, "\r\nX-Trailer: t\r\n\r\n");
      } else if (kind == "closing") {
        Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n" + length + "\r\n" + text);
        break;
      } else {
        Send(fd, "HTTP/1.1 200 OK\r\n\r\n" + text);
        break;
      }
    }
    close(fd);
  }

  int listenFd_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // joined after the acceptor
};

// The client side of one HTTP stream over a raw tunnel connection.
class StreamClient {
 public:
  explicit StreamClient(uint16_t peerPort) : fd_(ConnectTo(peerPort, 2000)) {
    // Open stream 1 for the HTTP service.
    SendText(fd_, PeerServer::Header(2, kStream, 4) + std::string("\0\1\0\0", 4));
  }
  ~StreamClient() { close(fd_); }

  void SendHead(const std::string& head) {
    SendText(fd_, PeerServer::Header(5, kStream, head.size()) + head);
  }

  // The next whole response on the stream: its head and its body as the
  // stream framed it (chunked bodies are decoded). False when the stream
  // closed (closed is set) or nothing whole came in time.
  bool NextResponse(std::string* head, std::string* body) {
    for (;;) {
      if (TakeResponse(head, body)) return true;
      if (closed || !ReadPacket()) return false;
    }
  }

  bool closed = false;

 private:
  static constexpr uint32_t kStream = 1;

  bool ReadPacket() {
    while (in_.size() < 8 || in_.size() < 8 + Length()) {
      if (!RecvMore(fd_, &in_, 5000)) return false;
    }
    const int type = static_cast<unsigned char>(in_[1]);
    if (type == 5) stream_ += in_.substr(8, Length());
    if (type == 4) closed = true;
    in_.erase(0, 8 + Length());
    return true;
  }
  size_t Length() const {
    return (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
  }

  bool TakeResponse(std::string* head, std::string* body) {
    const size_t end = stream_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    *head = stream_.substr(0, end + 4);
    body->clear();
    size_t at = end + 4;
    const size_t length = head->find("Content-Length: ");
    if (length != std::string::npos) {
      const size_t n = strtoul(head->c_str() + length + 16, nullptr, 10);
      if (stream_.size() < at + n) return false;
      *body = stream_.substr(at, n);
      stream_.erase(0, at + n);
      return true;
    }
    if (head->find("Transfer-Encoding: chunked") == std::string::npos) return false;
    for (;;) {
      const size_t eol = stream_.find("\r\n", at);
      if (eol == std::string::npos) return false;
      const size_t n = strtoul(stream_.c_str() + at, nullptr, 16);
      if (n == 0) {
        const size_t trailerEnd = stream_.find("\r\n\r\n", eol);
        const size_t last = stream_.compare(eol, 4, "\r\n\r\n") == 0 ? eol + 4
                            : trailerEnd == std::string::npos ? std::string::npos
                                                              : trailerEnd + 4;
        if (last == std::string::npos) return false;
        stream_.erase(0, last);
        return true;
      }
      if (stream_.size() < eol + 2 + n + 2) return false;
      body->append(stream_, eol + 2, n);
      at = eol + 2 + n + 2;
    }
  }

  int fd_;
  std::string in_;      // tunnel bytes not yet taken as packets
  std::string stream_;  // the stream's data so far
};

// Opens the server's listener and serves HTTP on it in its own thread.
bool StartServing(PeerServer* peer) {
  if (!peer->Listen()) return false;
  ServeHttp(peer);
  peer->Start();
  return true;
}

struct OriginCase {
  const char* name;
  std::vector<std::string> paths;  // requested in order on one stream
  bool pipelined;                  // all heads sent before any answer is read
  int connections;                 // origin connections the stream needs
};

TEST(PeerOrigin, KeepsOriginConnectionsWhileTheFramingAllows) {
  const OriginCase cases[] = {
      {"length and chunked reuse one connection", {"/length/a", "/chunked/bcd", "/length/e"}, false, 1},
      {"pipelined requests answered in order", {"/chunked/fg", "/length/h", "/chunked/ij"}, true, 1},
      {"a close-framed answer takes its connection", {"/eof/k", "/length/l"}, false, 2},
      {"an answer that says close takes its connection", {"/closing/m", "/length/n"}, false, 2},
      {"a kept connection dropped under a request is redialled", {"/drop/o", "/length/p", "/length/q"}, false, 2},
      {"a dropped connection under a pipeline", {"/drop/r", "/chunked/st"}, true, 2},
  };
  PeerServer peer{PeerConfig()};
  ASSERT_TRUE(StartServing(&peer));
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOrigin origin;
    {
      StreamClient client(peer.GetPort());
      auto head = [&](const std::string& path) {
        return "GET http://127.0.0.1:" + std::to_string(origin.Port()) + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
      };
      if (c.pipelined) {
        for (const std::string& p : c.paths) client.SendHead(head(p));
      }
      for (const std::string& p : c.paths) {
        if (!c.pipelined) client.SendHead(head(p));
        std::string h, body;
        ASSERT_TRUE(client.NextResponse(&h, &body)) << p;
        EXPECT_EQ(0u, h.find("HTTP/1.1 200 OK\r\n")) << h;
        EXPECT_EQ(p.substr(p.rfind('/') + 1), body) << p;
      }
      EXPECT_FALSE(client.closed);
    }
    EXPECT_EQ(c.connections, origin.Connections());
  }
}

TEST(PeerOrigin, AChunkedAnswerCutShortClosesTheStream) {
  PeerServer peer{PeerConfig()};
  ASSERT_TRUE(StartServing(&peer));
  ScriptedOrigin origin;
  StreamClient client(peer.GetPort());
  client.SendHead("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                  "/cut/abcdef HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head, body;
  EXPECT_FALSE(client.NextResponse(&head, &body));
  EXPECT_TRUE(client.closed);
}

// Requests the server answers itself come back at once, in order, and the
// stream goes on serving.
TEST(PeerOrigin, LocalAnswersComeBackWithoutWaitingForABody) {
  PeerServer peer{PeerConfig()};
  ASSERT_TRUE(StartServing(&peer));
  ScriptedOrigin origin;
  StreamClient client(peer.GetPort());
  const std::string port = std::to_string(origin.Port());
  const struct {
    std::string head;
    const char* status;
  } requests[] = {
      {"GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n", "502"},
      {"GET http://127.0.0.1:" + port + "/length/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200"},
      {"GET http://10.1.2.3/ HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n", "502"},
  };
  for (const auto& r : requests) {
    client.SendHead(r.head);
    std::string head, body;
    ASSERT_TRUE(client.NextResponse(&head, &body)) << r.head;
    EXPECT_EQ(0u, head.find(std::string("HTTP/1.1 ") + r.status)) << head;
  }
  EXPECT_FALSE(client.closed);
}

}  // namespace
