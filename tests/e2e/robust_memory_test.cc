// The proxy's resident memory stays bounded when one side of a session is
// much slower than the other, and the other sessions keep being served.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "tests/e2e/robust_env.h"

using namespace robust;

namespace {

// The bound stated in the README: peak resident memory of the proxy while a
// 200 MB transfer is held up at one end. Measured at 4 to 9 MiB in the
// optimised build; the sanitizers' shadow memory and quarantine add more.
long PeakBoundKiB() { return Sanitized() ? 160 * 1024 : 32 * 1024; }

const uint64_t kBig = 200ull * 1000 * 1000;

// Sends from a thread as fast as the proxy takes it, until told to stop.
class Uploader {
 public:
  Uploader(int fd, uint64_t total, bool random) : fd_(fd), total_(total), random_(random) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Uploader() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Sent() const { return sent_.load(); }

 private:
  void Run() {
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    std::string block(65536, 'u');
    uint64_t x = 88172645463325252ull;
    size_t fresh = 0;  // bytes of the block not sent yet
    while (!stop_ && sent_ < total_) {
      if (random_ && fresh == 0) {
        for (char& c : block) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>(x);
        }
        fresh = block.size();
      }
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total_ - sent_));
      const ssize_t k = send(fd_, block.data(), n, MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EINTR) return;
      if (k > 0) {
        sent_ += static_cast<uint64_t>(k);
        fresh = fresh > static_cast<size_t>(k) ? fresh - static_cast<size_t>(k) : 0;
      }
    }
  }
  int fd_;
  uint64_t total_;
  bool random_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// While the load runs for ms, small pages keep being served; the peak
// resident memory afterwards.
long ServeAlongside(Rig* rig, int ms, int* served, int* failed) {
  const int64_t end = NowMs() + ms;
  while (NowMs() < end) {
    if (rig->ServedWithin(10000)) {
      (*served)++;
    } else {
      (*failed)++;
    }
    SleepMs(200);
  }
  return StatusKiB(rig->ProxyPid(), "VmHWM");
}

TEST(RobustMemory, DownloadThatIsNeverRead) {
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const int fd = Connect(rig.ProxyPort(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, rig.GetRequest("/bytes/" + std::to_string(kBig))));
  int served = 0, failed = 0;
  const long peak = ServeAlongside(&rig, 4000, &served, &failed);
  RecordProperty("peak_kib", std::to_string(peak));
  std::cout << "download peak " << peak << " KiB\n";
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, PeakBoundKiB());

  // The held-up response is still whole once the browser reads again: read
  // its first 4 MB and check the bytes.
  std::string in;
  char buf[65536];
  const int64_t end = NowMs() + 20000;
  while (in.size() < 4u * 1000 * 1000 && NowMs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t headEnd = in.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(in.compare(0, 12, "HTTP/1.1 200"), 0);
  size_t bad = 0;
  for (size_t i = headEnd + 4; i < in.size(); i++) {
    if (in[i] != PatternByte(i - headEnd - 4)) bad++;
  }
  EXPECT_GE(in.size(), 4u * 1000 * 1000);
  EXPECT_EQ(bad, 0u);
  close(fd);
}

// A body that compresses to almost nothing, and one that does not compress.
class RobustUpload : public ::testing::TestWithParam<bool> {};

TEST_P(RobustUpload, WhileTheTunnelServerReadsSlowly) {
  Rig rig(true);
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  rig.GetRelay()->SetUpRate(2 * 1000 * 1000);
  const int fd = Connect(rig.ProxyPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST " + rig.GetOrigin()->Url("/upload") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(kBig) + "\r\n\r\n"));
  long peak;
  int served = 0, failed = 0;
  {
    Uploader up(fd, kBig, GetParam());
    peak = ServeAlongside(&rig, 5000, &served, &failed);
    // What the proxy has queued for the slow tunnel in the kernel, which
    // every later request of every browser waits behind.
    const long queued = SendQueueTo(rig.GetRelay()->Port());
    RecordProperty("tunnel_send_queue", std::to_string(queued));
    EXPECT_GE(queued, 0);
    EXPECT_LT(queued, 512 * 1024);
    RecordProperty("peak_kib", std::to_string(peak));
    RecordProperty("uploaded", std::to_string(up.Sent()));
    // The proxy took no more than the tunnel could carry and a bounded queue.
    EXPECT_LT(up.Sent(), 60u * 1000 * 1000);
    std::cout << "uploaded " << up.Sent() << " peak " << peak << " KiB, tunnel send queue "
              << queued << "\n";
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, PeakBoundKiB());
  close(fd);
  rig.GetRelay()->SetUpRate(0);
  EXPECT_TRUE(rig.ServedWithin(10000));
}

INSTANTIATE_TEST_SUITE_P(Bodies, RobustUpload, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Random" : "Uniform";
                         });

}  // namespace
