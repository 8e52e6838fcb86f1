// The whole program on loopback: qfproxy, the tunnel server qfpeer and
// an origin web server, with curl and raw socket clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_env.h"

namespace {

// Only the presence of the variable counts: QF_SANITIZED=0 also reads as a sanitizer build.
bool Sanitized() { return getenv("QF_SANITIZED") != nullptr; }

class HttpE2E : public ::testing::Test {
 protected:
  // The origin and the tunnel server start before the proxy that depends on them. A failed ASSERT
  // here is fatal, so gtest does not run the test body against half a setup.
  void SetUp() override {
    ASSERT_TRUE(origin.Start());
    ASSERT_TRUE(system.StartPeer());
    ASSERT_TRUE(system.StartProxy(system.Dir() + "/qf.db"));
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin.GetPort()) + path;
  }
  // Builds a proxy request, so the request line holds the whole URL and not just the path. With
  // keepAlive false it adds "Connection: close", which suits the last request on a connection.
  std::string Get(const std::string& path, bool keepAlive = true) const {
    return "GET " + Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(origin.GetPort()) + "\r\n" +
           (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  }
  // The arguments go through a shell, so callers put single quotes round URLs and file names. A
  // failure comes back as text starting "curl failed: ", which matches no expected body, so the
  // caller's comparison fails and prints curl's own message.
  std::string Curl(const std::string& args) {
    const std::string out = system.Dir() + "/curl.out";
    const std::string command = "curl -sS --max-time 60 -x 127.0.0.1:" +
                                std::to_string(system.ProxyPort()) + " " + args + " -o '" + out +
                                "' 2>'" + system.Dir() + "/curl.err'";
    if (RunCommand(command) != 0) return "curl failed: " + ReadFile(system.Dir() + "/curl.err");
    return ReadFile(out);
  }

  // Members are destroyed in reverse order, so system goes before the origin it talks to. Each
  // test gets a fresh pair, since gtest builds a new fixture object per test.
  OriginServer origin;
  ProxySystem system;
};

TEST_F(HttpE2E, CurlGetAndTenMegabyteUpload) {
  EXPECT_EQ(Curl("'" + Url("/page/one") + "'"), "<html><body>page one</body></html>");

  std::string upload(10 * 1024 * 1024, '\0');
  // The index is scaled and shifted so that the upload follows a different sequence from the
  // /bytes/ downloads, which use PatternByte(i) directly.
  for (size_t i = 0; i < upload.size(); i++) upload[i] = PatternByte(i * 13 + 5);
  const std::string file = system.Dir() + "/upload.bin";
  std::ofstream(file, std::ios::binary).write(upload.data(), upload.size());
  // The empty Expect header stops curl from sending "Expect: 100-continue" and waiting for an
  // interim answer. --data-binary sends the file unaltered, while plain --data would strip line
  // breaks.
  EXPECT_EQ(Curl("-H 'Expect:' --data-binary '@" + file + "' '" + Url("/upload") + "'"),
            "received 10485760");
  const std::string got = origin.LastUpload();
  ASSERT_EQ(got.size(), upload.size());
  // Compared through EXPECT_TRUE because EXPECT_EQ would print both 10 MB strings on a mismatch.
  EXPECT_TRUE(got == upload) << "the upload reached the origin changed";
}

TEST_F(HttpE2E, KeepAliveAndPipelinedRequestsOnOneConnection) {
  const int fd = ConnectTo(system.ProxyPort(), 2000);
  ASSERT_GE(fd, 0);
  std::string head, body;
  // One after the other on the same connection.
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(SendText(fd, Get(std::string("/page/") + name)));
    ASSERT_TRUE(ReadResponse(fd, &head, &body)) << name;
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(body, std::string("<html><body>page ") + name + "</body></html>");
  }
  // Three at once; the answers come back in order.
  ASSERT_TRUE(SendText(fd, Get("/page/p1") + Get("/bytes/70000") + Get("/page/p3", false)));
  ASSERT_TRUE(ReadResponse(fd, &head, &body));
  EXPECT_EQ(body, "<html><body>page p1</body></html>");
  ASSERT_TRUE(ReadResponse(fd, &head, &body));
  // The size must be fatal when wrong, because the next line indexes the last byte, 69999.
  ASSERT_EQ(body.size(), 70000u);
  EXPECT_EQ(body[69999], PatternByte(69999));
  ASSERT_TRUE(ReadResponse(fd, &head, &body));
  EXPECT_EQ(body, "<html><body>page p3</body></html>");
  close(fd);
}

TEST_F(HttpE2E, FiftyConcurrentClients) {
  std::vector<std::thread> clients;
  // Sized before any thread starts, so the vector never reallocates and each thread writes only
  // its own element without a lock.
  std::vector<std::string> bodies(50);
  for (int i = 0; i < 50; i++) {
    // i is captured by value because the loop goes on changing it while the threads run; the rest
    // is by reference and outlives them, as they are joined below.
    clients.emplace_back([&, i] {
      const int fd = ConnectTo(system.ProxyPort(), 2000);
      // A client that cannot connect leaves its body empty, and the checks after the join report
      // it.
      if (fd < 0) return;
      std::string head;
      // Every fifth client (0, 5, ... 45) takes a large body, so 10 long downloads run among 40
      // short pages.
      const std::string path = i % 5 == 0 ? "/bytes/200000" : "/page/c" + std::to_string(i);
      if (SendText(fd, Get(path, false))) ReadResponse(fd, &head, &bodies[i]);
      close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < 50; i++) {
    if (i % 5 == 0) {
      EXPECT_EQ(bodies[i].size(), 200000u) << i;
    } else {
      EXPECT_EQ(bodies[i], "<html><body>page c" + std::to_string(i) + "</body></html>") << i;
    }
  }
}

// Reads a /bytes/ answer of size bytes slowly, checking every byte; stops
// after stopAfter bytes when that is not 0. Returns the body bytes read.
// start > 0 goes on with a body of which start bytes were read.
uint64_t ReadSlowly(int fd, uint64_t size, uint64_t stopAfter, bool* intact,
                    uint64_t start = 0) {
  std::string head;
  char buf[65536];
  uint64_t got = start;
  *intact = true;
  // The head is read one byte at a time so that no body byte is swallowed with it; the pattern
  // check below depends on starting exactly at body offset 0.
  while (start == 0 && head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, 1, 0);
    if (n <= 0) return 0;
    head.append(buf, 1);
  }
  // The limit is tested between reads, so the result can pass stopAfter by up to one buffer less a
  // byte.
  while (got < size && (stopAfter == 0 || got < stopAfter)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      // got + i is the offset in the whole body, so a lost, repeated or reordered block shows up
      // as well as a changed byte.
      if (buf[i] != PatternByte(got + i)) *intact = false;
    }
    got += static_cast<uint64_t>(n);
    usleep(1500);  // the proxy must hold the server back
  }
  // Only the bytes of this call count. If 2 MiB were read before and 1 MiB now, the result is 1
  // MiB, and the caller adds the two.
  return got - start;
}

TEST_F(HttpE2E, HundredMegabytesToASlowReaderInBoundedMemory) {
  if (Sanitized()) GTEST_SKIP() << "100 MB transfer skipped in the sanitizer build (QF_SANITIZED)";
  const int fd = ConnectTo(system.ProxyPort(), 2000);
  ASSERT_GE(fd, 0);
  const int small = 65536;
  // Set before the request goes out, so that the kernel on the reading side cannot soak up much of
  // the body and hide the slow reader from the proxy.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const uint64_t size = 100ull * 1024 * 1024;
  ASSERT_TRUE(SendText(fd, Get("/bytes/" + std::to_string(size), false)));
  bool intact = false;
  EXPECT_EQ(ReadSlowly(fd, size, 0, &intact), size);
  EXPECT_TRUE(intact);
  close(fd);
  const long peak = PeakMemoryKiB(system.Proxy()->pid);
  printf("qfproxy peak resident memory after 100 MB: %ld KiB\n", peak);
  // Guards the next check: a reading of zero or less would otherwise pass as being under the
  // limit.
  EXPECT_GT(peak, 0);
  // 48 MiB is less than half of the 100 MiB body, so a proxy that buffered the whole answer would
  // go over it.
  EXPECT_LT(peak, 48 * 1024) << "the proxy held the download in memory";
}

TEST_F(HttpE2E, TunnelServerKilledAndRestartedMidTransfer) {
  const int fd = ConnectTo(system.ProxyPort(), 2000);
  ASSERT_GE(fd, 0);
  // Far more than the 2 MiB read before the kill, so the transfer is still under way when the
  // tunnel server dies.
  const uint64_t size = 200ull * 1024 * 1024;
  ASSERT_TRUE(SendText(fd, Get("/bytes/" + std::to_string(size), false)));
  bool intact = false;
  const uint64_t before = ReadSlowly(fd, size, 2 * 1024 * 1024, &intact);
  ASSERT_GE(before, 2u * 1024 * 1024);
  system.KillPeer();
  // The browser connection ends without the rest of the answer.
  const uint64_t rest = ReadSlowly(fd, size, 0, &intact, before);
  EXPECT_LT(before + rest, size);
  close(fd);
  // The proxy has to notice the loss while the server is still down, so this wait comes before
  // StartPeer.
  EXPECT_TRUE(WaitForText(system.ProxyLogFile(), "Automatic reconnection after tunnel was dropped",
                          10000))
      << system.ProxyLog();
  ASSERT_TRUE(system.StartPeer());
  // The next request works once the tunnel is back.
  std::string head, body;
  bool served = false;
  // The proxy reconnects in its own time, so failed attempts are expected. With 100 ms between
  // them, 100 attempts allow at least 10 seconds.
  for (int attempt = 0; attempt < 100 && !served; attempt++) {
    const int again = ConnectTo(system.ProxyPort(), 2000);
    ASSERT_GE(again, 0);
    served = SendText(again, Get("/page/back", false)) && ReadResponse(again, &head, &body) &&
             body == "<html><body>page back</body></html>";
    close(again);
    if (!served) usleep(100000);
  }
  EXPECT_TRUE(served) << system.ProxyLog();
}

// The cache database file at start-up: missing, corrupt, healthy.
TEST(HttpE2EStartup, DatabaseFileIsCreatedReplacedOrKept) {
  ProxySystem system;
  ASSERT_TRUE(system.StartPeer());
  // All three cases share this path, and their order matters: the healthy case starts from the
  // file that the corrupt case left behind.
  const std::string db = system.Dir() + "/cache.db";
  struct Case {
    const char* state;
    std::string prepare;  // file contents before start; "-" for none
    const char* record;   // expected log text, or "" for no database record
  };
  const Case cases[] = {
      {"missing", "-", "Creating new database file \""},
      {"corrupt", std::string(5000, 'x'), "Existing database file \""},
      {"healthy", "", ""},  // the file the last run wrote
  };
  for (const Case& c : cases) {
    if (c.prepare == "-") {
      unlink(db.c_str());
    } else if (!c.prepare.empty()) {
      std::ofstream(db, std::ios::binary | std::ios::trunc) << c.prepare;
    }
    // Removes the previous run's log, so that the searches below see records of this start alone.
    unlink(system.ProxyLogFile().c_str());
    ASSERT_TRUE(system.StartProxy(db, "notice")) << c.state;
    // The proxy is up once its listener answers; the database came first.
    const std::string log = system.ProxyLog();
    system.KillProxy();
    if (*c.record != '\0') {
      EXPECT_NE(log.find(c.record + db + "\""), std::string::npos) << c.state << ": " << log;
    } else {
      EXPECT_EQ(log.find("database file"), std::string::npos) << c.state << ": " << log;
    }
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0) << c.state;
    // The same size is required in every case, so the 5000 bytes of the corrupt case must have
    // been replaced and not merely reported.
    EXPECT_EQ(st.st_size, 4194441) << c.state;
  }
}

TEST(HttpE2EStartup, UncreatableDatabaseAndTakenPortExitWithOne) {
  ProxySystem system;
  // A database in a folder that does not exist cannot be created.
  int status = 0;
  Program p;
  // No tunnel server runs in this test; each start has to fail on its own before one matters. Here
  // the folder "no" is missing, while the log file and port are usable.
  ASSERT_TRUE(StartProgram({QF_BINARY_DIR "/tunnel/qfproxy", system.ProxyLogFile(), "notice",
                            std::to_string(FreePort()), "127.0.0.1", "9", system.Dir() + "/no/db",
                            "3"},
                           system.Dir() + "/a.out", &p));
  ASSERT_TRUE(ProgramEnded(&p, &status, 5000));
  EXPECT_EQ(status, 1);
  EXPECT_NE(system.ProxyLog().find("Failed to create the database file"), std::string::npos);

  // The HTTP port is taken.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  const uint16_t port = FreePort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7f000001);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  // The log goes to stderr this time, which lands in b.out. The database path is usable, so the
  // port is the one obstacle.
  ASSERT_TRUE(StartProgram({QF_BINARY_DIR "/tunnel/qfproxy", "stderr", "error",
                            std::to_string(port), "127.0.0.1", "9", system.Dir() + "/db", "3"},
                           system.Dir() + "/b.out", &p));
  ASSERT_TRUE(ProgramEnded(&p, &status, 5000));
  EXPECT_EQ(status, 1);
  // The whole output is compared, so at level "error" this must be the single line written.
  EXPECT_EQ(ReadFile(system.Dir() + "/b.out"),
            "Failed to create HTTP listening socket on port " + std::to_string(port) + "\n");
  close(taken);

  // A log file that cannot be opened: 255.
  ASSERT_TRUE(StartProgram({QF_BINARY_DIR "/tunnel/qfproxy", system.Dir() + "/no/log", "error",
                            std::to_string(FreePort()), "127.0.0.1", "9", system.Dir() + "/db", "3"},
                           system.Dir() + "/c.out", &p));
  ASSERT_TRUE(ProgramEnded(&p, &status, 5000));
  // A different status from the 1 of the two failures above, so a caller can tell a log failure
  // apart.
  EXPECT_EQ(status, 255);
}

}  // namespace
