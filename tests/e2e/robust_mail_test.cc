// A mail client that retrieves a large message slowly: the proxy's resident
// memory stays bounded and other mail clients keep being served. Two
// messages: 100 MB of text (the mail codec models), and a 100 MB attachment
// of zero bytes, which the tunnel carries as a few KB of bzip2 that expand
// 5 MB per block; that one is also read at full speed, to its end. Each run
// moves the test program into a private network namespace of its own (the
// mail ports 110 and 25 must be free), with a small POP3 server on 127.0.0.2.
#include <sched.h>

#include <gtest/gtest.h>

#include <iostream>

#include "tests/e2e/robust_env.h"
#include "tests/peer/mail_peer_stream.h"

using namespace robust;

namespace {

const uint64_t kMessageBytes = 100ull * 1000 * 1000;

// Line i of the big message's text: varied, as real mail text is.
std::string TextLine(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  std::string line = "line " + std::to_string(i) + ":";
  while (line.size() < 70) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    line += ' ';
    line += std::to_string(x % 100000);
  }
  return line + "\r\n";
}

// POP3 on 127.0.0.2:110, a thread per client; one message of kMessageBytes:
// text lines, or with binary set a multipart whose attachment is that many
// zero bytes.
class Pop3Server {
 public:
  explicit Pop3Server(bool binary) : binary_(binary) {}
  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(110);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) return false;
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = accept4(fd_, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(c);
        threads_.emplace_back([this, c] { Serve(c); });
      }
    });
    return true;
  }
  ~Pop3Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int c : clients_) shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int c : clients_) close(c);
    close(fd_);
  }

 private:
  void Serve(int c) {
    if (!SendAll(c, "+OK ready\r\n")) return;
    std::string in;
    char buf[4096];
    while (!stop_) {
      const size_t eol = in.find("\r\n");
      if (eol == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      std::string command = in.substr(0, eol);
      in.erase(0, eol + 2);
      for (char& ch : command) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      if (command.compare(0, 4, "STAT") == 0) {
        SendAll(c, "+OK 1 " + std::to_string(kMessageBytes) + "\r\n");
      } else if (command.compare(0, 4, "RETR") == 0) {
        if (!(binary_ ? SendBinaryMessage(c) : SendTextMessage(c))) return;
      } else if (command.compare(0, 4, "QUIT") == 0) {
        SendAll(c, "+OK bye\r\n");
        return;
      } else {
        SendAll(c, "+OK\r\n");
      }
    }
  }

  bool SendTextMessage(int c) {
    std::string block = "+OK message follows\r\nFrom: a@example.org\r\nTo: b@example.org\r\n"
                        "Subject: big\r\nContent-Type: text/plain\r\n\r\n";
    uint64_t sent = 0;
    for (uint64_t i = 0; sent < kMessageBytes && !stop_; i++) {
      block += TextLine(i);
      if (block.size() >= 65536) {
        if (!SendAll(c, block)) return false;
        sent += block.size();
        block.clear();
      }
    }
    return SendAll(c, block + ".\r\n");
  }

  bool SendBinaryMessage(int c) {
    if (!SendAll(c, "+OK message follows\r\nFrom: a@example.org\r\nSubject: zeros\r\n"
                    "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n")) {
      return false;
    }
    const std::string zeros(65536, '\0');
    for (uint64_t sent = 0; sent < kMessageBytes && !stop_; sent += zeros.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), kMessageBytes - sent));
      if (!SendAll(c, zeros.data(), n)) return false;
    }
    return SendAll(c, "\r\n--zz--\r\n.\r\n");
  }

  const bool binary_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Reads one reply line within ms; "" when none came.
std::string ReadLine(int fd, int ms) {
  std::string line;
  const int64_t end = NowMs() + ms;
  char ch;
  while (NowMs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (recv(fd, &ch, 1, 0) != 1) return "";
    line += ch;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return line;
  }
  return "";
}

// A short POP3 session through the proxy; whether every reply came.
bool QuickSession() {
  const int fd = Connect(110);
  if (fd < 0) return false;
  bool ok = ReadLine(fd, 5000).compare(0, 3, "+OK") == 0;
  for (const char* command : {"USER alice\r\n", "PASS secret\r\n", "STAT\r\n", "QUIT\r\n"}) {
    ok = ok && SendAll(fd, command) && ReadLine(fd, 5000).compare(0, 3, "+OK") == 0;
  }
  close(fd);
  return ok;
}

// One run: the POP3 server, the loopback tunnel server and the proxy, in a
// private network namespace of its own. Start skips or fails the test when
// the rig cannot be made; the destructor takes it all down.
class MailRun {
 public:
  explicit MailRun(bool binary) : server_(binary), peer_(Config()) {}
  ~MailRun() {
    KillAndReap(&proxy);
    if (peerStarted_) peer_.Stop();
    if (!dir_.empty()) Rig::RunShell("rm -rf '" + dir_ + "'");
  }

  void Start() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up 2>/dev/null") != 0 ||
        system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true") != 0) {
      GTEST_SKIP() << "cannot make a private network namespace";
    }
    ASSERT_TRUE(server_.Start());
    char tmpl[] = "/tmp/qfrobust-mail.XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(peer_.Listen());
    ServeMail(&peer_);
    peer_.Start();
    peerStarted_ = true;
    proxy = Spawn({QF_BINARY_DIR "/tunnel/qfproxy", "-e", "127.0.0.2", dir_ + "/proxy.log",
                   "warning", std::to_string(FreePort()), "127.0.0.1",
                   std::to_string(peer_.GetPort()), dir_ + "/cache.db", "3", "user", "secret"},
                  dir_ + "/proxy.out");
    ASSERT_TRUE(WaitUntil([] {
      const int fd = Connect(110);
      if (fd >= 0) close(fd);
      return fd >= 0;
    }));
    ASSERT_TRUE(QuickSession()) << ReadWholeFile(dir_ + "/proxy.log");
  }

  // A client that has logged in and asked for the message.
  int Retrieve(int rcvbuf) {
    const int fd = Connect(110, rcvbuf);
    if (fd < 0) return -1;
    if (ReadLine(fd, 5000).compare(0, 3, "+OK") != 0 || !SendAll(fd, "USER alice\r\n") ||
        ReadLine(fd, 5000).empty() || !SendAll(fd, "PASS secret\r\n") ||
        ReadLine(fd, 5000).empty() || !SendAll(fd, "RETR 1\r\n")) {
      close(fd);
      return -1;
    }
    return fd;
  }

  pid_t proxy = -1;

 private:
  static PeerConfig Config() {
    PeerConfig config;
    config.user = "user";
    config.password = "secret";
    return config;
  }

  Pop3Server server_;
  PeerServer peer_;
  bool peerStarted_ = false;
  std::string dir_;
};

// Retrieves the server's message at about 200 KB a second for a few
// seconds, while other clients come and go; checks what arrived and sets
// *peak to the proxy's peak resident memory in KiB.
void SlowRetrieval(bool binary, long* peak) {
  *peak = 0;
  MailRun run(binary);
  run.Start();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const int fd = run.Retrieve(4096);
  ASSERT_GE(fd, 0);
  std::string head;
  uint64_t got = 0;
  int served = 0, failed = 0;
  char buf[4096];
  const int64_t end = NowMs() + (getenv("QF_ROBUST_MAIL_MS") ? atoi(getenv("QF_ROBUST_MAIL_MS")) : 5000);
  int64_t nextQuick = NowMs() + 500;
  while (NowMs() < end) {
    for (int i = 0; i < 5; i++) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (head.size() < 4096) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096)));
        got += static_cast<uint64_t>(n);
      }
    }
    SleepMs(100);
    if (getenv("QF_ROBUST_VERBOSE") && NowMs() >= nextQuick) {
      std::cout << "VmRSS " << StatusKiB(run.proxy, "VmRSS") << " KiB after " << got << " bytes\n";
    }
    if (NowMs() >= nextQuick) {
      (QuickSession() ? served : failed)++;
      nextQuick = NowMs() + 500;
    }
  }
  *peak = StatusKiB(run.proxy, "VmHWM");
  std::cout << (binary ? "mail, binary" : "mail, text") << ": read " << got << " bytes, peak "
            << *peak << " KiB\n";
  close(fd);
  EXPECT_EQ(head.compare(0, 3, "+OK"), 0);
  if (binary) {
    // The attachment's first bytes, restored: zeros after the part header.
    const std::string part = "application/octet-stream\r\n\r\n";
    const size_t at = head.find(part);
    ASSERT_NE(at, std::string::npos) << head.substr(0, 300);
    const std::string after = head.substr(at + part.size());
    EXPECT_GT(after.size(), 0u);
    EXPECT_EQ(after, std::string(after.size(), '\0'));
  } else {
    EXPECT_NE(head.find("line 0:"), std::string::npos);
  }
  EXPECT_GT(got, 100000u);
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(*peak, 0);
}

TEST(RobustMail, SlowRetrievalOfALargeMessage) {
  long peak = 0;
  SlowRetrieval(false, &peak);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  // Measured at about 35 MiB, flat over time: the mail codec models rise and
  // fall as their blocks reset them.
  EXPECT_LT(peak, Sanitized() ? 192 * 1024 : 48 * 1024);
}

TEST(RobustMail, SlowRetrievalOfALargeBinaryAttachment) {
  long peak = 0;
  SlowRetrieval(true, &peak);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  // Measured at about 5 MiB, flat: the decompressor hands the client one
  // 32 KiB buffer at a time. Were a wire slice's output (two blocks of 5 MB)
  // queued for the client at once, the peak would be above 13 MiB.
  EXPECT_LT(peak, Sanitized() ? 192 * 1024 : 12 * 1024);
}

// A client that reads as fast as it can gets the whole attachment, byte for
// byte, and the end of the message: the decompressor's output goes down one
// buffer at a time without waiting for more tunnel bytes.
TEST(RobustMail, FastRetrievalOfALargeBinaryAttachmentIsExact) {
  MailRun run(true);
  run.Start();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const int fd = run.Retrieve(0);
  ASSERT_GE(fd, 0);
  const std::string head = "+OK message follows\r\nFrom: a@example.org\r\nSubject: zeros\r\n"
                           "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--zz--\r\n.\r\n";
  const uint64_t total = head.size() + kMessageBytes + tail.size();
  uint64_t got = 0, wrong = 0;
  char buf[65536];
  const int64_t start = NowMs();
  while (got < total && NowMs() - start < 120000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++, got++) {
      char want = '?';
      if (got < head.size()) {
        want = head[got];
      } else if (got < head.size() + kMessageBytes) {
        want = '\0';
      } else if (got < total) {
        want = tail[got - head.size() - kMessageBytes];
      }
      if (buf[i] != want) wrong++;
    }
  }
  const long peak = StatusKiB(run.proxy, "VmHWM");
  std::cout << "mail, binary at full speed: " << got << " bytes in " << NowMs() - start
            << " ms, peak " << peak << " KiB\n";
  close(fd);
  EXPECT_EQ(got, total);
  EXPECT_EQ(wrong, 0u);
  EXPECT_LT(peak, Sanitized() ? 192 * 1024 : 12 * 1024);
}

}  // namespace
