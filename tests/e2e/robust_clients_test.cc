// Slow and broken browsers: none of them holds up the others, grows the
// proxy's memory without bound or leaves a descriptor behind.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/e2e/robust_env.h"

using namespace robust;

namespace {

// Waits until the proxy holds no more descriptors than before; the count.
int SettledDescriptors(pid_t pid, int before) {
  int now = -1;
  for (int i = 0; i < 60; i++) {
    now = OpenDescriptors(pid);
    if (now <= before) break;
    SleepMs(100);
  }
  return now;
}

TEST(RobustClients, OneHeaderByteASecondDoesNotStallOthers) {
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const std::string request = rig.GetRequest("/page/slow");
  const int slow = Connect(rig.ProxyPort());
  ASSERT_GE(slow, 0);
  // A few seconds of dribble; meanwhile every other request is answered.
  const size_t dribble = Sanitized() ? 3 : 4;
  int served = 0;
  for (size_t i = 0; i < dribble; i++) {
    ASSERT_TRUE(SendAll(slow, request.substr(i, 1)));
    const int64_t until = NowMs() + 1000;
    while (NowMs() < until) {
      const std::string name = "fast" + std::to_string(served);
      ASSERT_EQ(rig.Get("/page/" + name, 3000), "<html><body>page " + name + "</body></html>");
      served++;
    }
  }
  EXPECT_GT(served, 10);
  // The slow one is served too, once its request is whole.
  ASSERT_TRUE(SendAll(slow, request.substr(dribble)));
  std::string head, body;
  EXPECT_EQ(ReadResponse(slow, &head, &body, 5000), kResponseWhole);
  EXPECT_EQ(body, "<html><body>page slow</body></html>");
  close(slow);
}

// Where the client goes away: after how many bytes of its request, whether
// it reads part of the answer first, and whether it resets.
struct Vanish {
  const char* name;
  const char* path;
  size_t requestBytes;  // npos: the whole request
  size_t bodyBytes;     // request body bytes sent (Content-Length 1 MB)
  size_t readBytes;     // answer bytes read before going
  bool reset;
};

void PrintTo(const Vanish& v, std::ostream* os) { *os << v.name; }

class RobustVanish : public ::testing::TestWithParam<Vanish> {};

TEST_P(RobustVanish, ProxyCarriesOn) {
  const Vanish& v = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const int before = OpenDescriptors(rig.ProxyPid());
  for (int round = 0; round < 12; round++) {
    const int fd = Connect(rig.ProxyPort(), v.readBytes > 0 ? 0 : 4096);
    ASSERT_GE(fd, 0);
    std::string request;
    if (v.bodyBytes > 0) {
      request = "POST " + rig.GetOrigin()->Url(v.path) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n" +
                std::string(v.bodyBytes, 'b');
    } else {
      request = rig.GetRequest(v.path);
    }
    SendAll(fd, request.substr(0, std::min(v.requestBytes, request.size())));
    size_t got = 0;
    char buf[16384];
    const int64_t end = NowMs() + 5000;
    while (got < v.readBytes && NowMs() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = recv(fd, buf, std::min(sizeof buf, v.readBytes - got), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (v.readBytes > 0) {
      ASSERT_EQ(got, v.readBytes);
    }
    if (round % 4 == 0) SleepMs(50);  // now and then the answer is on its way
    if (v.reset) {
      Abort(fd);
    } else {
      close(fd);
    }
  }
  EXPECT_TRUE(rig.ServedWithin(3000));
  EXPECT_LE(SettledDescriptors(rig.ProxyPid(), before), before);
  EXPECT_FALSE(Ended(rig.ProxyPid()));
}

const size_t kAll = std::string::npos;

INSTANTIATE_TEST_SUITE_P(
    Moments, RobustVanish,
    ::testing::Values(Vanish{"InRequestLine", "/page/a", 9, 0, 0, false},
                      Vanish{"InHeader", "/page/a", 40, 0, 0, true},
                      Vanish{"BeforeTheAnswer", "/bytes/2000000", kAll, 0, 0, false},
                      Vanish{"BeforeTheAnswerWithReset", "/bytes/2000000", kAll, 0, 0, true},
                      Vanish{"InRequestBody", "/upload", kAll, 300000, 0, true},
                      Vanish{"InTheAnswer", "/bytes/3000000", kAll, 0, 100000, false},
                      Vanish{"InTheAnswerWithReset", "/bytes/3000000", kAll, 0, 100000, true}),
    [](const ::testing::TestParamInfo<Vanish>& info) { return std::string(info.param.name); });

// A megabyte of header, as one long line and as many short ones: the client
// gets an answer or the end of its connection, memory stays bounded, and the
// others are served meanwhile.
TEST(RobustClients, MegabyteOfHeader) {
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const long startKiB = StatusKiB(rig.ProxyPid(), "VmHWM");
  std::string shortLines;
  for (int i = 0; shortLines.size() < 1000000; i++) shortLines += "X-Line-" + std::to_string(i) + ": v\r\n";
  const std::string heads[] = {
      "GET " + rig.GetOrigin()->Url("/page/h") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
          std::string(1000000, 'a') + "\r\n\r\n",
      "GET " + rig.GetOrigin()->Url("/page/h") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + shortLines +
          "\r\n",
      "GET " + rig.GetOrigin()->Url("/") + std::string(1000000, 'p') +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  for (const std::string& head : heads) {
    for (int round = 0; round < 3; round++) {
      const int fd = Connect(rig.ProxyPort());
      ASSERT_GE(fd, 0);
      fcntl(fd, F_SETFL, O_NONBLOCK);
      // Sends what the proxy takes within a few seconds; it may stop reading.
      size_t sent = 0;
      const int64_t end = NowMs() + 3000;
      bool ended = false;
      while (sent < head.size() && NowMs() < end && !ended) {
        pollfd p{fd, POLLOUT | POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ended = true;
        const ssize_t k = send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
        if (k > 0) sent += static_cast<size_t>(k);
        if (k < 0 && errno != EAGAIN) ended = true;
      }
      fcntl(fd, F_SETFL, 0);
      std::string answerHead, body;
      const ReadResult r = ReadResponse(fd, &answerHead, &body, 5000);
      EXPECT_NE(r, kResponseTimedOut) << "the proxy neither answered nor closed";
      if (r == kResponseWhole) {
        EXPECT_NE(answerHead.compare(0, 12, "HTTP/1.1 200"), 0);
      }
      close(fd);
      ASSERT_TRUE(rig.ServedWithin(3000));
    }
  }
  const long peakKiB = StatusKiB(rig.ProxyPid(), "VmHWM");
  EXPECT_LT(peakKiB - startKiB, 16 * 1024) << "peak " << peakKiB << " KiB";
  EXPECT_FALSE(Ended(rig.ProxyPid()));
}

// A browser that pipelines requests for ever and reads no answer: the
// proxy stops taking its requests once the answers back up, so memory stays
// bounded, and the others are served.
TEST(RobustClients, EndlessPipelineWithoutReading) {
  // The proxy answers thousands of these requests a second, and the address
  // sanitizer's quarantine (256 MB by default) would keep every freed filter
  // of them: the proxy started here keeps at most 16 MB, so that the peak
  // below is the proxy's own memory. Restored for the proxies started later.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string savedAsan = asan != NULL ? asan : "";
  if (Sanitized()) {
    const std::string bounded =
        savedAsan + (savedAsan.empty() ? "" : ":") + "quarantine_size_mb=16";
    setenv("ASAN_OPTIONS", bounded.c_str(), 1);
  }
  Rig rig;
  const bool started = rig.StartProxy("", getenv("QF_ROBUST_VERBOSE") ? "info" : "warning");
  if (Sanitized()) {
    if (asan != NULL) {
      setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(rig.ServedWithin(5000));
  const long startKiB = StatusKiB(rig.ProxyPid(), "VmHWM");
  const int fd = Connect(rig.ProxyPort(), 4096);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string batch;
  for (int i = 0; i < 100; i++) batch += rig.GetRequest("/page/p" + std::to_string(i));
  uint64_t sent = 0;
  const int64_t end = NowMs() + 4000;
  int64_t nextCheck = NowMs() + 1000;
  int served = 0;
  while (NowMs() < end) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 50) > 0) {
      const ssize_t k = send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
      if (k > 0) sent += static_cast<uint64_t>(k);
      if (k < 0 && errno != EAGAIN) break;
    }
    if (NowMs() >= nextCheck) {
      ASSERT_TRUE(rig.ServedWithin(5000));
      served++;
      nextCheck = NowMs() + 1000;
    }
  }
  const long peakKiB = StatusKiB(rig.ProxyPid(), "VmHWM");
  std::cout << "pipelined " << sent << " bytes (" << sent / batch.size() * 100 << " requests), "
            << rig.GetOrigin()->Requests() << " reached the origin, peak " << peakKiB << " KiB\n";
  if (getenv("QF_ROBUST_VERBOSE")) std::cout << rig.LogText().substr(0, 3000);
  EXPECT_GT(served, 0);
  // The sanitizers' quarantine keeps freed filters for a while: a few
  // thousand requests' worth, where the unbounded proxy grew by hundreds of MB.
  EXPECT_LT(peakKiB - startKiB, (Sanitized() ? 64 : 16) * 1024);
  close(fd);
}

}  // namespace
