/*
 * Starts and stops real programs for the end-to-end tests and supplies the web origin and the HTTP
 * client around them. ProxySystem builds on the process functions: the peer has to start first,
 * because its port is read from its log and passed to the proxy. OriginServer runs one accepting
 * thread plus one thread per connection, which share the client list and the last upload under a
 * mutex, and Stop ends them in a fixed order. On the client side, ReadResponse keeps surplus bytes
 * by descriptor, so several responses can be read from one connection.
 */
#include "tests/e2e/e2e_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The steady clock keeps a change of the system time from cutting short or stretching the waits
// below.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Appends, so callers can search again over all they have. False stands for both the end of the
// connection and an error.
bool RecvSome(int fd, std::string* into) {
  char buf[65536];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into->append(buf, static_cast<size_t>(n));
  return true;
}

long HeaderLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The leading \r\n ties the name to the start of a line, so "X-Content-Length:" does not match.
  // The pattern is 17 bytes long, and atol skips the space and stops at the \r. The result -1
  // means no such line, which callers keep apart from a length of 0.
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  return atol(lower.c_str() + at + 17);
}

}  // namespace

// True means that fork worked. When exec fails, the child ends with status 127, which ProgramEnded
// reports later. There is no PATH search, so argv[0] must be a path.
bool StartProgram(const std::vector<std::string>& argv, const std::string& outputFile,
                  Program* program) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // O_APPEND keeps what an earlier run wrote to the same file.
    const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // test process.
    _exit(127);
  }
  program->pid = pid;
  program->output = outputFile;
  return true;
}

void KillProgram(Program* program) {
  // This check matters: kill with pid -1 would signal every process the user may signal, and with
  // 0 the whole process group.
  if (program->pid <= 0) return;
  kill(program->pid, SIGKILL);
  int status = 0;
  waitpid(program->pid, &status, 0);
  program->pid = -1;
}

bool ProgramEnded(Program* program, int* status, int waitMs) {
  // A program that was already reaped counts as ended, and *status is left untouched.
  if (program->pid <= 0) return true;
  const long long end = NowMs() + waitMs;
  // The state is checked before the time, so waitMs 0 still looks once.
  for (;;) {
    int s = 0;
    if (waitpid(program->pid, &s, WNOHANG) == program->pid) {
      if (status != nullptr) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
      program->pid = -1;
      return true;
    }
    if (NowMs() >= end) return false;
    usleep(10000);
  }
}

// A file that does not exist reads as an empty string, which lets WaitForText poll for one that is
// yet to be created.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitForText(const std::string& path, const std::string& text, int ms) {
  const long long end = NowMs() + ms;
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (NowMs() >= end) return false;
    usleep(20000);
  }
}

long PeakMemoryKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  // Skips the 6 bytes of "VmHWM:"; atol passes over the blanks and stops before the unit.
  return atol(status.c_str() + at + 6);
}

// Ports come from below the kernel's ephemeral range, so no outgoing
// connection (curl's, the proxy's, the origin's) can take one between this
// check and the server's bind; and each process starts at its own place in
// the range, so test programs running side by side do not pick the same one.
uint16_t PickListenPort() {
  const unsigned kFirst = 20000, kCount = 12000;
  // Neighbouring pids start 7919 places apart: pid 1000 starts at offset 11000, port 31000, and
  // pid 1001 at 6919, port 26919. Being static, next moves on with each call, so one process does
  // not get the same port twice in a row.
  static unsigned next = (static_cast<unsigned>(getpid()) * 7919u) % kCount;
  for (unsigned tries = 0; tries < kCount; tries++) {
    const uint16_t port = static_cast<uint16_t>(kFirst + next++ % kCount);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Closing the socket frees the port again, so the result is a port to bind soon and not a
    // reservation.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

uint16_t FreePort() { return PickListenPort(); }

int ConnectTo(uint16_t port, int ms) {
  const long long end = NowMs() + ms;
  for (;;) {
    // Each attempt takes a new socket, since the state of one is unspecified after a failed
    // connect. With ms 0 there is a single attempt.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    if (NowMs() >= end) return -1;
    usleep(20000);
  }
}

bool SendText(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test.
    const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Bytes read past one response stay in a per-descriptor carry-over.
static std::mutex gCarryMutex;
static std::vector<std::pair<int, std::string>> gCarry;

// Starts with what the previous call on this descriptor read too much. With a Content-Length it
// returns exactly that many body bytes; when the connection ends early, the body holds what came
// and the result is false.
bool ReadResponse(int fd, std::string* head, std::string* body) {
  std::string in;
  {
    std::lock_guard<std::mutex> lock(gCarryMutex);
    for (auto it = gCarry.begin(); it != gCarry.end(); ++it) {
      if (it->first == fd) {
        in = std::move(it->second);
        // erase invalidates the iterator, so the loop has to be left at once.
        gCarry.erase(it);
        break;
      }
    }
  }
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!RecvSome(fd, &in)) return false;
  }
  *head = in.substr(0, end + 4);
  const long length = HeaderLength(*head);
  std::string rest = in.substr(end + 4);
  // Without a length only the end of the connection marks the end of the body, so that counts as
  // success here.
  if (length < 0) {
    while (RecvSome(fd, &rest)) {
    }
    *body = rest;
    return true;
  }
  while (static_cast<long>(rest.size()) < length) {
    if (!RecvSome(fd, &rest)) {
      *body = rest;
      return false;
    }
  }
  *body = rest.substr(0, static_cast<size_t>(length));
  // With a length of 5 and 12 bytes read, the last 7 wait for the next call on this descriptor.
  if (static_cast<long>(rest.size()) > length) {
    std::lock_guard<std::mutex> lock(gCarryMutex);
    gCarry.emplace_back(fd, rest.substr(static_cast<size_t>(length)));
  }
  return true;
}

int RunCommand(const std::string& command) {
  const int s = system(command.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// ---- OriginServer

OriginServer::OriginServer() {}

OriginServer::~OriginServer() { Stop(); }

bool OriginServer::Start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 128) != 0) {
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The thread starts last, when the socket listens and port_ is set.
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

// The acceptor is joined first, so no client or thread can be added afterwards. Shutting down the
// client sockets then wakes threads blocked in recv or send. The threads are joined outside the
// lock because Serve takes the same mutex to store an upload, and holding it here could block both
// sides.
void OriginServer::Stop() {
  if (listenFd_ < 0) return;
  stop_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  listenFd_ = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

std::string OriginServer::LastUpload() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastUpload_;
}

void OriginServer::Accept() {
  while (!stop_) {
    const int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void OriginServer::Serve(int fd) {
  std::string in;
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!RecvSome(fd, &in)) return;
  }
  // Counts a request once its header is complete; connections that end before that are not
  // counted.
  requests_++;
  const std::string head = in.substr(0, end + 4);
  std::string body = in.substr(end + 4);
  const long length = HeaderLength(head);
  std::string lowerHead = head;
  for (char& c : lowerHead) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (length >= 0) {
    while (static_cast<long>(body.size()) < length && RecvSome(fd, &body)) {
    }
  } else if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
    // De-chunk.
    std::string raw = body, plain;
    size_t at = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1 and data starts at 3; five bytes are
    // copied and at moves to 10, where size 0 ends the loop. strtoul stops at the first character
    // that is not a hex digit, so a chunk extension is ignored.
    for (;;) {
      size_t eol;
      while ((eol = raw.find("\r\n", at)) == std::string::npos) {
        if (!RecvSome(fd, &raw)) return;
      }
      const unsigned long size = strtoul(raw.c_str() + at, nullptr, 16);
      at = eol + 2;
      if (size == 0) break;
      // The 2 is for the \r\n after the data, which must have arrived before at can step over it.
      while (raw.size() < at + size + 2) {
        if (!RecvSome(fd, &raw)) return;
      }
      plain.append(raw, at, size);
      at += size + 2;
    }
    body = plain;
  }
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1);
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string type = "text/html";
  std::string answer;
  uint64_t generated = 0;
  if (method == "POST" && path == "/upload") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastUpload_ = body;
    }
    answer = "received " + std::to_string(body.size());
    type = "text/plain";
  } else if (path.rfind("/page/", 0) == 0) {
    answer = "<html><body>page " + path.substr(6) + "</body></html>";
  } else if (path.rfind("/bytes/", 0) == 0) {
    generated = strtoull(path.c_str() + 7, nullptr, 10);
    type = "application/octet-stream";
  } else {
    const std::string text = "no such page\n";
    SendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + text);
    shutdown(fd, SHUT_WR);
    return;
  }
  // 0 means nothing to generate, so /bytes/0 falls back to the empty answer and announces length
  // 0.
  const uint64_t size = generated > 0 ? generated : answer.size();
  SendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(size) +
                   "\r\nConnection: close\r\n\r\n");
  if (generated == 0) {
    SendText(fd, answer);
  } else {
    std::string piece;
    // Pieces of 64 KiB keep memory small for large bodies, and stop_ is checked before each one so
    // that Stop need not wait for the rest.
    for (uint64_t at = 0; at < generated && !stop_;) {
      const uint64_t n = std::min<uint64_t>(65536, generated - at);
      piece.resize(n);
      // The pattern depends on the offset in the whole body, not in the piece, so a client can
      // check it however the data was split.
      for (uint64_t i = 0; i < n; i++) piece[i] = PatternByte(at + i);
      if (!SendText(fd, piece)) break;
      at += n;
    }
  }
  shutdown(fd, SHUT_WR);
}

// ---- ProxySystem

ProxySystem::ProxySystem() {
  // mkdtemp writes the final name into this array, so it cannot be a literal.
  char pattern[] = "/tmp/qf-e2e-XXXXXX";
  dir_ = mkdtemp(pattern);
  logFile_ = dir_ + "/proxy.log";
}

ProxySystem::~ProxySystem() {
  // Both programs are killed before the folder with their logs is removed.
  KillProgram(&proxy_);
  KillProgram(&peer_);
  RunCommand("rm -rf '" + dir_ + "'");
}

bool ProxySystem::StartPeer() {
  // Each run gets its own log; in a shared one the wait below would find the "listening on" line
  // of the run before.
  const std::string out = dir_ + "/peer" + std::to_string(peerRuns_++) + ".log";
  if (!StartProgram({QF_BINARY_DIR "/tests/peer/qfpeer", "127.0.0.1",
                     std::to_string(peerPort_), "joe", "secret"},
                    out, &peer_)) {
    return false;
  }
  if (!WaitForText(out, "listening on", 5000)) return false;
  const std::string text = ReadFile(out);
  // The port is the number after the last colon in the log. It is kept in peerPort_, so a
  // restarted peer comes back on the port that a running proxy was given.
  const size_t colon = text.rfind(':');
  peerPort_ = static_cast<uint16_t>(atoi(text.c_str() + colon + 1));
  return peerPort_ != 0;
}

bool ProxySystem::StartProxy(const std::string& dbFile, const std::string& severity,
                             int imageLevel) {
  // Every start takes a new port, so callers have to ask ProxyPort again after a restart.
  proxyPort_ = FreePort();
  if (!StartProgram({QF_BINARY_DIR "/tunnel/qfproxy", logFile_, severity,
                     std::to_string(proxyPort_), "127.0.0.1", std::to_string(peerPort_), dbFile,
                     std::to_string(imageLevel), "joe", "secret"},
                    dir_ + "/proxy.out", &proxy_)) {
    return false;
  }
  // Returns only when the proxy accepts connections, so a test can send its first request right
  // away.
  const int fd = ConnectTo(proxyPort_, 5000);
  if (fd < 0) return false;
  close(fd);
  return true;
}
