// More browser connections at once than select can watch: the proxy serves
// the ones it can take, closes the rest, and serves a new client at once
// when the load is gone.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "tests/e2e/robust_env.h"

using namespace robust;

namespace {

// Raises the soft descriptor limit of this process (the clients, the tunnel
// server's origin connections and the origin's own); false when it cannot.
bool RaiseDescriptorLimit(rlim_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max < want) return false;
  r.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

TEST(RobustConnections, MoreClientsThanSelectCanWatch) {
  const int kClients = 1100;
  if (!RaiseDescriptorLimit(4 * kClients)) GTEST_SKIP() << "descriptor limit below " << 4 * kClients;
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));

  // Every client connects first, so that all of them are open at once.
  std::vector<int> fds;
  for (int i = 0; i < kClients; i++) {
    const int fd = Connect(rig.ProxyPort());
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
  }
  // Until the proxy has taken every pending connection off its listener.
  int last = -1;
  for (int i = 0; i < 100; i++) {
    SleepMs(100);
    const int now = OpenDescriptors(rig.ProxyPid());
    if (now == last) break;
    last = now;
  }
  EXPECT_LE(last, FD_SETSIZE) << "the proxy keeps descriptors select cannot watch";

  for (int i = 0; i < kClients; i++) SendAll(fds[static_cast<size_t>(i)], rig.GetRequest("/page/c" + std::to_string(i)));

  int served = 0, closed = 0, hung = 0, wrong = 0;
  const int64_t end = NowMs() + (Sanitized() ? 60000 : 30000);
  for (int i = 0; i < kClients; i++) {
    std::string head, body;
    const int left = static_cast<int>(std::max<int64_t>(1, end - NowMs()));
    const ReadResult r = ReadResponse(fds[static_cast<size_t>(i)], &head, &body, left);
    if (r == kResponseWhole && head.compare(0, 12, "HTTP/1.1 200") == 0) {
      served++;
      if (body != "<html><body>page c" + std::to_string(i) + "</body></html>") wrong++;
    } else if (r == kResponseTimedOut) {
      hung++;
    } else {
      closed++;
    }
    close(fds[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(hung, 0) << "clients neither served nor closed";
  EXPECT_EQ(wrong, 0);
  // Below FD_SETSIZE the proxy itself holds a handful of descriptors.
  EXPECT_GE(served, FD_SETSIZE - 64) << "closed " << closed;
  // The rest were closed; one still in the listen queue when a served client
  // left can take the freed slot and be served, so only the sum is exact.
  EXPECT_EQ(served + closed, kClients) << "served " << served << ", closed " << closed;
  ASSERT_FALSE(Ended(rig.ProxyPid())) << rig.LogText();

  // The load is gone: a new client is served at once, on the same tunnel.
  const int tunnels = rig.Peer()->GetConnectionCount();
  EXPECT_TRUE(rig.ServedWithin(2000));
  EXPECT_EQ(rig.Peer()->GetConnectionCount(), tunnels);
}

// Under a descriptor limit below what select can watch, accept fails for
// lack of descriptors: the clients past the limit are closed instead of
// being left in the listen queue (with the listener ready for ever and a log
// line every pass), and the proxy serves again once the load is gone.
TEST(RobustConnections, MoreClientsThanTheDescriptorLimit) {
  const int kLimit = 256, kClients = 400;
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning", kLimit));
  ASSERT_TRUE(rig.ServedWithin(5000));
  std::vector<int> fds;
  for (int i = 0; i < kClients; i++) {
    const int fd = Connect(rig.ProxyPort());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  SleepMs(1500);
  for (int i = 0; i < kClients; i++) {
    SendAll(fds[static_cast<size_t>(i)], rig.GetRequest("/page/d" + std::to_string(i)));
  }
  int served = 0, closed = 0, hung = 0;
  const int64_t end = NowMs() + 20000;
  for (int i = 0; i < kClients; i++) {
    std::string head, body;
    const int left = static_cast<int>(std::max<int64_t>(1, end - NowMs()));
    const ReadResult r = ReadResponse(fds[static_cast<size_t>(i)], &head, &body, left);
    if (r == kResponseWhole) {
      served++;
    } else if (r == kResponseTimedOut) {
      hung++;
    } else {
      closed++;
    }
  }
  EXPECT_EQ(hung, 0) << "clients left waiting in the listen queue";
  EXPECT_GE(served, kLimit - 32);
  EXPECT_GE(closed, kClients - kLimit);
  for (int fd : fds) close(fd);
  EXPECT_TRUE(rig.ServedWithin(2000));
  // One line per refused client at most, not one per pass.
  EXPECT_LT(CountOccurrences(rig.LogText(), "Insufficient memory to accept new HTTP socket"),
            kClients);
  EXPECT_FALSE(Ended(rig.ProxyPid()));
}

// A burst of clients that connect and vanish at once, before and after
// sending a request, leaves the listener working and no descriptor behind.
TEST(RobustConnections, VanishingClientsLeaveNothingBehind) {
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const int before = OpenDescriptors(rig.ProxyPid());
  for (int round = 0; round < 5; round++) {
    std::vector<int> fds;
    for (int i = 0; i < 200; i++) {
      const int fd = Connect(rig.ProxyPort());
      ASSERT_GE(fd, 0);
      if (i % 2 == 1) SendAll(fd, rig.GetRequest("/bytes/100000"));
      fds.push_back(fd);
    }
    SleepMs(20);
    for (size_t i = 0; i < fds.size(); i++) {
      if (i % 3 == 0) {
        Abort(fds[i]);
      } else {
        close(fds[i]);
      }
    }
  }
  // The answers to the vanished clients may still be draining off the tunnel.
  const int64_t t0 = NowMs();
  EXPECT_TRUE(rig.ServedWithin(10000));
  RecordProperty("served_after_ms", std::to_string(NowMs() - t0));
  int after = -1;
  for (int i = 0; i < 50; i++) {
    after = OpenDescriptors(rig.ProxyPid());
    if (after <= before) break;
    SleepMs(100);
  }
  EXPECT_LE(after, before);
  EXPECT_FALSE(Ended(rig.ProxyPid()));
}

}  // namespace
