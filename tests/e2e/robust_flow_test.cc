// Flow control towards the browser: the tunnel server is paused only when
// the browser really falls a window behind, never once per data packet for
// a browser that keeps reading, and still paused for one that stops.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/e2e/robust_env.h"

using namespace robust;

namespace {

enum { kPausePacket = 11, kResumePacket = 10 };

// Bytes of the body that differ from the origin's pattern.
size_t PatternErrors(const std::string& body) {
  size_t bad = 0;
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] != PatternByte(i)) bad++;
  }
  return bad;
}

TEST(RobustFlow, ReadingBrowserIsNotPausedPerPacket) {
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const uint64_t size = 10ull * 1000 * 1000;
  const int fd = Connect(rig.ProxyPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, rig.GetRequest("/bytes/" + std::to_string(size))));
  std::string head, body;
  ASSERT_EQ(ReadResponse(fd, &head, &body, 60000), kResponseWhole);
  close(fd);
  EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0);
  ASSERT_EQ(body.size(), size);
  EXPECT_EQ(PatternErrors(body), 0u);
  // 10 MB are some 300 packets of 32 KiB, each of which fills the window
  // by itself; a browser that reads as fast as loopback allows may still
  // fall behind now and then, but only a handful of times.
  PeerServer* peer = rig.Peer();
  const int pauses = peer->CountPackets(kPausePacket);
  std::cout << "pauses " << pauses << "\n";
  EXPECT_LE(pauses, 5);
  // Every pause is lifted again once the browser has caught up.
  EXPECT_TRUE(peer->WaitFor(
      [peer] { return peer->CountPackets(kResumePacket) == peer->CountPackets(kPausePacket); },
      5000));
}

TEST(RobustFlow, BrowserThatStopsReadingIsPausedAndResumed) {
  Rig rig;
  ASSERT_TRUE(rig.StartProxy("", "warning"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  const uint64_t size = 50ull * 1000 * 1000;
  const int fd = Connect(rig.ProxyPort(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, rig.GetRequest("/bytes/" + std::to_string(size))));
  // Nothing is read: the proxy must stop the stream at the tunnel server.
  ASSERT_TRUE(rig.Peer()->WaitForPackets(kPausePacket, 1, 10000));
  EXPECT_EQ(rig.Peer()->CountPackets(kResumePacket), 0);
  // Reading again resumes it, and the bytes are whole and in order.
  std::string head, body;
  ASSERT_EQ(ReadResponse(fd, &head, &body, 60000), kResponseWhole);
  close(fd);
  EXPECT_GE(rig.Peer()->CountPackets(kResumePacket), 1);
  ASSERT_EQ(body.size(), size);
  EXPECT_EQ(PatternErrors(body), 0u);
}

}  // namespace
