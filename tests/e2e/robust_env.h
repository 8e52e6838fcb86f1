// Pieces of the robustness tests: qfproxy as a real process, the loopback
// tunnel server and an origin web server in the test process, a relay that
// can slow or silence the tunnel, and raw loopback clients.
//
// Everything here is header-only and inside namespace robust, so that the
// helpers of other end-to-end test programs never clash with it.
//
// Ownership: a Rig owns the proxy process, the tunnel server, the origin and
// the relay; destroying it kills the proxy first, then stops the origin (so
// the tunnel server's origin workers see the end of their connections), then
// the tunnel server.
#ifndef QF_TESTS_E2E_ROBUST_ENV_H
#define QF_TESTS_E2E_ROBUST_ENV_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/http_peer_stream.h"
#include "tests/peer/peer_server.h"

uint16_t PickListenPort();

namespace robust {

inline bool Sanitized() {
  const char* v = getenv("QF_SANITIZED");
  return v != NULL && v[0] == '1';
}

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls pred until it holds or ms pass; whether it held.
template <typename Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
  const int64_t end = NowMs() + ms;
  while (!pred()) {
    if (NowMs() >= end) return false;
    SleepMs(20);
  }
  return true;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// ---- processes -------------------------------------------------------------

// fork + exec; standard output and error go to outFile. descriptorLimit > 0
// sets the child's descriptor limit. -1 on failure.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile,
                   long descriptorLimit = 0) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(NULL);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The proxy never ends on its own: it goes with the test that started it,
  // even when that test dies without cleaning up.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  // The child starts with only the three standard descriptors, so that its
  // descriptor count says what it opened itself.
  for (int fd = 3; fd < 4096; fd++) close(fd);
  if (descriptorLimit > 0) {
    const rlimit r{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
    setrlimit(RLIMIT_NOFILE, &r);
  }
  execv(args[0], args.data());
  _exit(127);
}

inline void KillAndReap(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGKILL);
  waitpid(*pid, NULL, 0);
  *pid = -1;
}

// The process has ended (and is reaped).
inline bool Ended(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// A "Name:   value kB" line of /proc/<pid>/status; -1 when unknown.
inline long StatusKiB(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return strtol(line.c_str() + n + 1, NULL, 10);
    }
  }
  return -1;
}

inline int OpenDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == NULL) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// ---- sockets ---------------------------------------------------------------

// The kernel's send queue (bytes written and not yet acknowledged) of the
// loopback TCP connection whose far end is remotePort, from /proc/net/tcp;
// -1 when there is none. On loopback a send queue is what the receiver has
// not taken yet: the bytes that wait in front of anything written after them.
inline long SendQueueTo(uint16_t remotePort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    unsigned local = 0, localPort = 0, remote = 0, port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &local, &localPort, &remote, &port,
               &state, &tx, &rx) == 7 &&
        port == remotePort && state == 1 /* established */) {
      return static_cast<long>(tx);
    }
  }
  return -1;
}

inline int ListenLoopback(uint16_t* port, int backlog = 4096) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago, outside the ephemeral range
// (tests/e2e/e2e_env_helper.cc).
inline uint16_t FreePort() { return ::PickListenPort(); }

// Blocking connect to 127.0.0.1:port; -1 on failure. rcvbuf > 0 shrinks the
// receive buffer before the connect (a client that holds back little).
inline int Connect(uint16_t port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Closes with a reset instead of a FIN: a client that vanishes.
inline void Abort(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

enum ReadResult { kResponseWhole = 1, kResponseClosed = 0, kResponseTimedOut = -1 };

// Reads one HTTP response (Content-Length body, or to the end of the
// connection without one) within ms.
inline ReadResult ReadResponse(int fd, std::string* head, std::string* body, int ms) {
  std::string in;
  const int64_t end = NowMs() + ms;
  size_t headEnd = std::string::npos;
  long length = -1;
  char buf[65536];
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        *head = in.substr(0, headEnd + 4);
        std::string lower = *head;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) length = strtol(lower.c_str() + cl + 17, NULL, 10);
      }
    }
    if (headEnd != std::string::npos && length >= 0 &&
        in.size() - (headEnd + 4) >= static_cast<size_t>(length)) {
      *body = in.substr(headEnd + 4, static_cast<size_t>(length));
      return kResponseWhole;
    }
    const int64_t left = end - NowMs();
    if (left <= 0) return kResponseTimedOut;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (headEnd != std::string::npos && length < 0) {
        *body = in.substr(headEnd + 4);
        return kResponseWhole;
      }
      return kResponseClosed;
    }
    in.append(buf, static_cast<size_t>(n));
  }
}

// ---- origin ----------------------------------------------------------------

// Byte i of the origin's generated bodies.
inline char PatternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }

inline std::string PatternBytes(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; i++) s[i] = PatternByte(i);
  return s;
}

// An HTTP origin on 127.0.0.1, a thread per connection:
//   GET  /page/<name>   "<html><body>page <name></body></html>"
//   GET  /bytes/<n>     n pattern bytes
//   GET  /hold/<ms>     "held", after ms milliseconds
//   POST /upload        reads the body (Content-Length or chunked) and
//                       answers "received <length>"
// each with Content-Length and "Connection: close".
class Origin {
 public:
  Origin() {
    listenFd_ = ListenLoopback(&port_);
    if (listenFd_ >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~Origin() { Stop(); }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_.load(); }
  long LastUploadLength() const { return lastUpload_.load(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void Stop() {
    if (stop_.exchange(true)) return;
    shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listenFd_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : clients_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept4(listenFd_, NULL, NULL, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_ || (errno != EINTR && errno != ECONNABORTED && errno != EMFILE)) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        close(fd);
        return;
      }
      clients_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads until the header end; false when the connection ended first.
  static bool ReadHead(int fd, std::string* in, size_t* headEnd) {
    char buf[16384];
    while ((*headEnd = in->find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Body bytes after the header: Content-Length or chunked; -1 when broken.
  static long ReadBody(int fd, const std::string& head, std::string rest) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    char buf[65536];
    const size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      long want = strtol(lower.c_str() + cl + 17, NULL, 10);
      long got = static_cast<long>(rest.size());
      while (got < want) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        got += n;
      }
      return want;
    }
    if (lower.find("transfer-encoding: chunked") == std::string::npos) return 0;
    long total = 0;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        rest.append(buf, static_cast<size_t>(n));
      }
      const long size = strtol(rest.c_str(), NULL, 16);
      rest.erase(0, eol + 2);
      if (size == 0) return total;  // trailer not needed: the answer closes
      while (rest.size() < static_cast<size_t>(size) + 2) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        rest.append(buf, static_cast<size_t>(n));
      }
      rest.erase(0, static_cast<size_t>(size) + 2);
      total += size;
    }
  }

  void Serve(int fd) {
    std::string in;
    size_t headEnd;
    if (ReadHead(fd, &in, &headEnd)) {
      requests_++;
      const std::string head = in.substr(0, headEnd + 4);
      const std::string line = head.substr(0, head.find("\r\n"));
      const size_t sp1 = line.find(' ');
      const size_t sp2 = line.find(' ', sp1 + 1);
      const std::string method = line.substr(0, sp1);
      std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
      if (path.compare(0, 7, "http://") == 0) path = path.substr(path.find('/', 7));
      std::string body;
      uint64_t generated = 0;
      if (method == "POST") {
        const long got = ReadBody(fd, head, in.substr(headEnd + 4));
        lastUpload_ = got;
        body = "received " + std::to_string(got);
      } else if (path.compare(0, 7, "/bytes/") == 0) {
        generated = strtoull(path.c_str() + 7, NULL, 10);
      } else if (path.compare(0, 6, "/hold/") == 0) {
        // Answers after the given milliseconds.
        for (long ms = strtol(path.c_str() + 6, NULL, 10); ms > 0 && !stop_; ms -= 10) SleepMs(10);
        body = "held";
      } else if (path.compare(0, 6, "/page/") == 0) {
        body = "<html><body>page " + path.substr(6) + "</body></html>";
      } else {
        body = "none";
      }
      const uint64_t length = generated != 0 ? generated : body.size();
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " +
                                 std::string(generated ? "application/octet-stream" : "text/html") +
                                 "\r\nContent-Length: " + std::to_string(length) +
                                 "\r\nConnection: close\r\n\r\n";
      bool ok = SendAll(fd, answer) && SendAll(fd, body);
      std::string block;
      for (uint64_t at = 0; ok && at < generated && !stop_; at += block.size()) {
        block.resize(std::min<uint64_t>(65536, generated - at));
        for (size_t i = 0; i < block.size(); i++) block[i] = PatternByte(at + i);
        ok = SendAll(fd, block);
      }
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    while (!stop_ && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < clients_.size(); i++) {
      if (clients_[i] == fd) {
        clients_.erase(clients_.begin() + static_cast<long>(i));
        break;
      }
    }
    close(fd);
  }

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<long> lastUpload_{-1};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// ---- relay -----------------------------------------------------------------

// A TCP relay between the proxy and the tunnel server. It can slow the
// proxy-to-server direction to a byte rate, stop forwarding altogether (a
// server that no longer answers) and cut every connection.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    listenFd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (Pair& p : pairs_) {
      close(p.a);
      close(p.b);
    }
    close(listenFd_);
  }
  uint16_t Port() const { return port_; }
  // Bytes per second from the proxy to the server; 0: unlimited.
  void SetUpRate(long bytesPerSecond) { upRate_ = bytesPerSecond; }
  void SetSilent(bool silent) { silent_ = silent; }
  void CutAll() { cut_ = true; }
  int Accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int a;  // proxy side
    int b;  // server side
  };

  void Run() {
    char buf[65536];
    int64_t tick = NowMs();
    long budget = 0;
    while (!stop_) {
      if (cut_.exchange(false)) {
        for (Pair& p : pairs_) {
          Abort(p.a);
          close(p.b);
        }
        pairs_.clear();
      }
      std::vector<pollfd> fds;
      fds.push_back({listenFd_, POLLIN, 0});
      for (Pair& p : pairs_) {
        fds.push_back({p.a, static_cast<short>(silent_ ? 0 : POLLIN), 0});
        fds.push_back({p.b, static_cast<short>(silent_ ? 0 : POLLIN), 0});
      }
      poll(fds.data(), fds.size(), 20);
      const size_t polled = pairs_.size();
      const int64_t now = NowMs();
      if (now - tick >= 20) {
        budget = upRate_ * (now - tick) / 1000;
        tick = now;
      }
      if (fds[0].revents & POLLIN) {
        const int a = accept4(listenFd_, NULL, NULL, SOCK_CLOEXEC);
        if (a >= 0) {
          const int b = Connect(target_);
          if (b < 0) {
            close(a);
          } else {
            pairs_.push_back({a, b});
            accepted_++;
          }
        }
      }
      std::vector<Pair> kept;
      for (size_t i = 0; i < polled; i++) {
        Pair& p = pairs_[i];
        bool dead = false;
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          long max = sizeof buf;
          if (upRate_ > 0) max = std::min<long>(max, budget);
          if (max > 0) {
            const ssize_t n = recv(p.a, buf, static_cast<size_t>(max), 0);
            if (n <= 0 || !SendAll(p.b, buf, static_cast<size_t>(n))) dead = true;
            if (n > 0 && upRate_ > 0) budget -= n;
          }
        }
        if (!dead && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t n = recv(p.b, buf, sizeof buf, 0);
          if (n <= 0 || !SendAll(p.a, buf, static_cast<size_t>(n))) dead = true;
        }
        if (dead) {
          close(p.a);
          close(p.b);
        } else {
          kept.push_back(p);
        }
      }
      // Pairs accepted in this pass were not polled yet.
      for (size_t i = polled; i < pairs_.size(); i++) kept.push_back(pairs_[i]);
      pairs_ = kept;
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> upRate_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> accepted_{0};
  std::vector<Pair> pairs_;
  std::thread thread_;
};

// ---- the whole system ------------------------------------------------------

// The tunnel server (serving HTTP) in this process, the origin, optionally a
// relay in between, and qfproxy as a process in a scratch folder.
class Rig {
 public:
  explicit Rig(bool withRelay = false) {
    char tmpl[] = "/tmp/qfrobust.XXXXXX";
    dir_ = mkdtemp(tmpl);
    InitHttpPeerModules();
    PeerConfig config;
    config.user = "user";
    config.password = "secret";
    peer_ = std::make_unique<PeerServer>(config);
    peer_->Listen();
    ServeHttp(peer_.get());
    peer_->Start();
    if (withRelay) relay_ = std::make_unique<Relay>(peer_->GetPort());
    origin_ = std::make_unique<Origin>();
  }
  ~Rig() {
    KillAndReap(&proxy_);
    origin_->Stop();
    relay_.reset();
    peer_.reset();
    RunShell("rm -rf '" + dir_ + "'");
  }

  static int RunShell(const std::string& command) { return system(command.c_str()); }

  // Starts qfproxy on a free port, its database in the scratch folder unless
  // given; waits until it accepts connections.
  bool StartProxy(const std::string& dbFile = "", const std::string& severity = "info",
                  long descriptorLimit = 0) {
    proxyPort_ = FreePort();
    db_ = dbFile.empty() ? dir_ + "/cache.db" : dbFile;
    const uint16_t tunnelPort = relay_ ? relay_->Port() : peer_->GetPort();
    proxy_ = Spawn({QF_BINARY_DIR "/tunnel/qfproxy", Log(), severity, std::to_string(proxyPort_),
                    "127.0.0.1", std::to_string(tunnelPort), db_, "3", "user", "secret"},
                   dir_ + "/proxy.out", descriptorLimit);
    for (int i = 0; i < 200; i++) {
      if (Ended(proxy_)) {
        proxy_ = -1;
        return false;
      }
      const int fd = Connect(proxyPort_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      SleepMs(25);
    }
    return false;
  }
  void KillProxy() { KillAndReap(&proxy_); }

  // One GET through the proxy on a new connection; the body, or "" with
  // *result set when it did not come whole.
  std::string Get(const std::string& path, int ms = 5000, ReadResult* result = NULL) {
    ReadResult r = kResponseClosed;
    std::string head, body;
    const int fd = Connect(proxyPort_);
    if (fd >= 0 && SendAll(fd, GetRequest(path))) r = ReadResponse(fd, &head, &body, ms);
    if (fd >= 0) close(fd);
    if (result) *result = r;
    return r == kResponseWhole && head.compare(0, 12, "HTTP/1.1 200") == 0 ? body : "";
  }
  std::string GetRequest(const std::string& path) const {
    return "GET " + origin_->Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(origin_->Port()) + "\r\n\r\n";
  }
  // Retries a page until it is served or ms pass; whether it was.
  bool ServedWithin(int ms) {
    const int64_t end = NowMs() + ms;
    int n = 0;
    do {
      const std::string name = "probe" + std::to_string(n++);
      if (Get("/page/" + name, 2000) == "<html><body>page " + name + "</body></html>") return true;
      SleepMs(50);
    } while (NowMs() < end);
    return false;
  }

  PeerServer* Peer() { return peer_.get(); }
  Origin* GetOrigin() { return origin_.get(); }
  Relay* GetRelay() { return relay_.get(); }
  pid_t ProxyPid() const { return proxy_; }
  uint16_t ProxyPort() const { return proxyPort_; }
  const std::string& Dir() const { return dir_; }
  const std::string& DbFile() const { return db_; }
  std::string Log() const { return dir_ + "/proxy.log"; }
  std::string LogText() const { return ReadWholeFile(Log()) + ReadWholeFile(dir_ + "/proxy.out"); }

 private:
  std::string dir_;
  std::string db_;
  std::unique_ptr<PeerServer> peer_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Relay> relay_;
  pid_t proxy_ = -1;
  uint16_t proxyPort_ = 0;
};

}  // namespace robust

#endif  // QF_TESTS_E2E_ROBUST_ENV_H
