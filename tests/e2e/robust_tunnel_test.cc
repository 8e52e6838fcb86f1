// A broken tunnel server: it drops the tunnel at random moments, sends
// random bytes, valid packets with invalid payloads, packets for streams that
// do not exist, or stops answering. The proxy recovers every time, and after
// many such cycles holds the descriptors and about the memory it started
// with.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <random>

#include "tests/e2e/robust_env.h"

using namespace robust;

namespace {

std::string RandomBytes(std::mt19937* rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>((*rng)() & 0xFF);
  return s;
}

// The stream id of the newest stream the proxy opened; 0 when none.
uint32_t NewestStream(PeerServer* peer) {
  uint32_t id = 0;
  for (const PeerPacket& p : peer->GetPackets()) {
    if (p.type == 2 || p.type == 3) id = p.streamId;
  }
  return id;
}

struct Fault {
  const char* name;
  // Garbage inside a live stream, which the proxy cannot tell from data: a
  // malformed answer is passed through to the browser as it comes (and the
  // browser, not the proxy, gives up), a body may arrive spoiled.
  bool spoilsLiveStream;
  std::function<void(Rig* rig, uint32_t live, std::mt19937* rng)> apply;
};

std::vector<Fault> Faults() {
  return {
      {"drop", false, [](Rig* rig, uint32_t, std::mt19937*) { rig->Peer()->DropTunnel(); }},
      {"server close", false, [](Rig* rig, uint32_t, std::mt19937*) { rig->Peer()->ServerClose(3); }},
      {"random bytes", false,
       [](Rig* rig, uint32_t, std::mt19937* rng) {
         rig->Peer()->SendRaw(RandomBytes(rng, 1 + (*rng)() % 400));
       }},
      {"bad version", false,
       [](Rig* rig, uint32_t live, std::mt19937*) {
         std::string h = PeerServer::Header(5, live, 4);
         h[0] = 2;
         rig->Peer()->SendRaw(h + "data");
       }},
      {"short control packets", false,
       [](Rig* rig, uint32_t live, std::mt19937*) {
         PeerServer* p = rig->Peer();
         p->PostPacket(8, 0, "ab");
         p->PostPacket(9, 0, "x");
         p->PostPacket(12, 0, "");
         p->PostPacket(4, live, "");
         p->PostPacket(6, live, "ab");
       }},
      {"coded random bytes", true,
       [](Rig* rig, uint32_t live, std::mt19937* rng) {
         PeerServer* p = rig->Peer();
         p->PostPacket(6, live, PeerServer::U32(0) + RandomBytes(rng, 1 + (*rng)() % 3000));
         p->PostPacket(6, live, PeerServer::U32(1) + RandomBytes(rng, 100));
         p->PostPacket(6, live, PeerServer::U32(77) + RandomBytes(rng, 100));
         p->PostPacket(5, live, RandomBytes(rng, 500));
       }},
      {"unknown streams", false,
       [](Rig* rig, uint32_t, std::mt19937* rng) {
         PeerServer* p = rig->Peer();
         const uint32_t id = 0x70000000u + (*rng)() % 1000;
         p->PostPacket(5, id, "HTTP/1.1 200 OK\r\n\r\n");
         p->PostPacket(6, id + 1, PeerServer::U32(0) + RandomBytes(rng, 50));
         p->PostPacket(11, id + 2, "");
         p->PostPacket(10, id + 3, "");
         p->PostPacket(4, id + 4, PeerServer::U32(0));
         p->PostPacket(0, 0, "");
         p->PostPacket(1, 9, "reserved");
       }},
      {"opens from the server", false,
       [](Rig* rig, uint32_t, std::mt19937*) {
         rig->Peer()->PostPacket(2, 0x7ffffff0u, std::string("\x06\x01\x00\x50\x7f\x00\x00\x01", 8));
       }},
      {"truncated packet", true,
       [](Rig* rig, uint32_t live, std::mt19937*) {
         rig->Peer()->SendRaw(PeerServer::Header(5, live, 60000) + "HTTP/1.1 200");
         SleepMs(100);
         rig->Peer()->DropTunnel();
       }},
      {"silence", false,
       [](Rig* rig, uint32_t, std::mt19937*) {
         rig->GetRelay()->SetSilent(true);
         SleepMs(1500);
         rig->GetRelay()->CutAll();
         rig->GetRelay()->SetSilent(false);
       }},
  };
}

// Four shards of 25 cycles (100 in all), each against its own proxy, so that
// they run side by side: a reconnection costs about a second of the proxy's
// own loop time.
class RobustTunnel : public ::testing::TestWithParam<int> {};

TEST_P(RobustTunnel, RecoversFromEveryFaultAndLeaksNothing) {
  const int kCycles = Sanitized() ? 12 : 25;
  Rig rig(true);
  ASSERT_TRUE(rig.StartProxy("", "info"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const pid_t pid = rig.ProxyPid();
  const std::vector<Fault> faults = Faults();
  const unsigned seed = static_cast<unsigned>(NowMs()) + static_cast<unsigned>(GetParam());
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  int startFds = -1;
  long warmRss = -1;
  int slowest = 0;
  for (int cycle = 0; cycle < kCycles; cycle++) {
    const Fault& fault = faults[static_cast<size_t>(cycle + GetParam()) % faults.size()];
    SCOPED_TRACE(std::string("cycle ") + std::to_string(cycle) + ": " + fault.name);
    // A request in flight when the fault hits.
    const int fd = Connect(rig.ProxyPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, rig.GetRequest("/bytes/" + std::to_string(200000 + rng() % 200000))));
    SleepMs(static_cast<int>(rng() % 40));
    fault.apply(&rig, NewestStream(rig.Peer()), &rng);
    // The browser gets its answer or the end of its connection, never a hang.
    std::string head, body;
    const ReadResult r = ReadResponse(fd, &head, &body, fault.spoilsLiveStream ? 1000 : 15000);
    if (!fault.spoilsLiveStream) {
      EXPECT_NE(r, kResponseTimedOut) << "the browser was left waiting";
    }
    if (r == kResponseWhole && head.compare(0, 12, "HTTP/1.1 200") == 0 && !fault.spoilsLiveStream) {
      // Whatever arrives as a whole answer is the origin's bytes.
      size_t bad = 0;
      for (size_t i = 0; i < body.size(); i++) bad += body[i] != PatternByte(i);
      EXPECT_EQ(bad, 0u);
    }
    close(fd);

    const int64_t t0 = NowMs();
    ASSERT_TRUE(rig.ServedWithin(10000)) << "not serving again";
    slowest = std::max(slowest, static_cast<int>(NowMs() - t0));
    if (getenv("QF_ROBUST_VERBOSE")) std::cout << fault.name << ": " << NowMs() - t0 << " ms\n";
    ASSERT_FALSE(Ended(pid));
    if (cycle == static_cast<int>(faults.size()) - 1) {
      // Every fault kind has run once: the start of the measured span.
      SleepMs(300);
      startFds = OpenDescriptors(pid);
      warmRss = StatusKiB(pid, "VmRSS");
    }
  }
  std::cout << "slowest recovery " << slowest << " ms, tunnels " << rig.Peer()->GetConnectionCount()
            << "\n";
  int endFds = -1;
  for (int i = 0; i < 30; i++) {
    endFds = OpenDescriptors(pid);
    if (endFds <= startFds) break;
    SleepMs(100);
  }
  const long endRss = StatusKiB(pid, "VmRSS");
  std::cout << "descriptors " << startFds << " -> " << endFds << ", VmRSS " << warmRss << " -> "
            << endRss << " KiB\n";
  EXPECT_LE(endFds, startFds);
  EXPECT_LT(endRss - warmRss, 4 * 1024);
  // The rebuilt tunnels are logged.
  EXPECT_GT(CountOccurrences(rig.LogText(), "Automatic reconnection after tunnel was dropped"), 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, RobustTunnel, ::testing::Values(0, 3, 6, 9));

}  // namespace
