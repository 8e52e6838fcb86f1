/*
 * Drives a connection and its read and write streams over real loopback sockets, with the test
 * holding the raw descriptor or socket at the other end. Incoming data is written there, awaited
 * until it has arrived, and then read through the connection; outgoing data is queued in a stream,
 * flushed, and read back from the raw end. The reconnect tests replace the connection clock with a
 * settable one, so waits of many seconds pass at once, and put the previous clock back before they
 * end. The retain tests share a fixture whose stream keeps sent bytes queued until their unit is
 * released, so that they can be sent again.
 */
#include "core/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/circular_write_buffer.h"
#include "tests/core/loopback.h"

namespace {

// Looks at the readable bytes without consuming them, so a buffer read into several times shows
// everything received so far. An empty buffer hands out a null pointer, which must not reach the
// string constructor.
std::string Contents(Buffer& b) {
  char* p;
  int n;
  b.GetReadPtr(&p, &n);
  return p ? std::string(p, n) : std::string();
}

// Non-blocking read of whatever has arrived on a raw descriptor.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  while (WaitReadable(fd, 30)) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // At end of stream the descriptor stays readable and recv returns 0, so without this exit the
    // loop would not end.
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// The time FakeClock reports. It stands still until a test assigns it, so a test must set it
// before the calls that depend on it.
time_t gFakeNow = 0;
time_t FakeClock() { return gFakeNow; }

TEST(Connection, BackOffWaitsTwoFourEightSixteenThenThirtyTwo) {
  // A bound port that does not listen refuses every attempt at once.
  Socket bound;
  // Port 0 lets the kernel pick a free port, which BoundPort reads back. The socket stays in scope
  // so that no other program can take the port and start accepting.
  ASSERT_TRUE(bound.Bind(0, "127.0.0.1", false, SOCK_STREAM, -1));
  Socket* s = new Socket();
  Connection c(s, true);
  EXPECT_FALSE(c.IsOpen());
  ASSERT_TRUE(c.SetRemote("127.0.0.1", BoundPort(bound.GetDescriptor())));

  ConnectionClock previous = SetConnectionClock(FakeClock);
  std::vector<time_t> attempts;
  for (gFakeNow = 1000000; gFakeNow <= 1000100; ++gFakeNow) {
    // True means that an attempt was made, not that it succeeded: here each one is refused and the
    // connection stays closed.
    if (c.TryReconnect()) {
      attempts.push_back(gFakeNow - 1000000);
      EXPECT_FALSE(c.IsOpen());
      EXPECT_EQ(s->GetError(), kSocketRefused);
    }
  }
  // An attempt doubles the delay, up to 32, and sets the next one that far ahead: 0+2=2, 2+4=6,
  // 6+8=14, 14+16=30, 30+32=62, 62+32=94. The next would fall at 126, after the loop has ended.
  std::vector<time_t> want = {0, 2, 6, 14, 30, 62, 94};
  EXPECT_EQ(attempts, want);

  // Time stamps past 2038 work the same.
  gFakeNow = (time_t)1 << 33;
  // 1 << 33 does not fit in 32 bits, so a narrowed time stamp would show. The retry due at 126 is
  // long past, and the delay is still at its limit of 32.
  EXPECT_TRUE(c.TryReconnect());
  EXPECT_EQ(c.GetNextRetry(), gFakeNow + 32);
  SetConnectionClock(previous);
}

TEST(Connection, SuccessfulReadResetsTheBackOffAndReconnectOpens) {
  Socket listener;
  ASSERT_TRUE(listener.Listen(0, "127.0.0.1", true, 16, SOCK_STREAM, -1));
  ConnectionClock previous = SetConnectionClock(FakeClock);
  gFakeNow = 5000;
  Socket* s = new Socket();
  Connection c(s, true);
  ASSERT_TRUE(c.SetRemote("127.0.0.1", BoundPort(listener.GetDescriptor())));
  // The kernel completes the handshake from the listen backlog, so the connection can open before
  // Accept is called.
  EXPECT_TRUE(c.TryReconnect());
  EXPECT_TRUE(c.IsOpen());
  // Connecting alone does not reset the back-off: the delay was doubled from 1 to 2 by this
  // successful attempt too. It takes the one-byte read below to bring it back to 1 and clear the
  // retry time, so a peer that accepts and hangs up at once is still backed off from.
  EXPECT_EQ(c.GetRetryDelay(), 2);
  ASSERT_TRUE(WaitReadable(listener.GetDescriptor()));
  Socket* peer = listener.Accept(true);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(write(peer->GetDescriptor(), "x", 1), 1);
  Buffer b(16);
  EXPECT_EQ(c.Read(&b, 16), 1);
  delete peer;
  EXPECT_EQ(c.GetRetryDelay(), 1);
  EXPECT_EQ(c.GetNextRetry(), 0);
  SetConnectionClock(previous);
}

TEST(Connection, ReadWriteAndPeerClose) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Connection c(pair.server, false);
  EXPECT_TRUE(c.IsOpen());
  // The address is in network byte order, while the port is in host order.
  EXPECT_EQ(c.GetRemoteAddress(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(c.GetRemotePort(), ntohs(pair.server->GetPeerAddress()->sin_port));
  EXPECT_EQ(c.GetDescriptor(), pair.server->GetDescriptor());

  ConnectionReadStream in(&c);
  Buffer b(16);
  // Starts at a value no read returns, so the 0 below must have been stored by the call.
  int count = -5;
  EXPECT_TRUE(in.Read(&b, 0, &count));  // a maximum of 0 reads nothing
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(c.IsOpen());

  ASSERT_EQ(write(pair.client, "ping", 4), 4);
  ASSERT_TRUE(WaitReadable(c.GetDescriptor()));
  EXPECT_TRUE(in.Read(&b, 100, &count));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(Contents(b), "ping");

  Buffer out(16);
  out.Append("pong", 4);
  EXPECT_EQ(c.Write(&out, -1, -1), 4);
  EXPECT_EQ(ReadExactly(pair.client, 4), "pong");

  close(pair.client);
  pair.client = -1;
  // A close by the peer also makes the descriptor readable. The read then fails with a count of
  // -1, which sets it apart from a successful read of 0 bytes.
  ASSERT_TRUE(WaitReadable(c.GetDescriptor()));
  EXPECT_FALSE(in.Read(&b, 100, &count));
  EXPECT_EQ(count, -1);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(pair.server->GetError(), kSocketClosedByPeer);
  // Once closed the stream does not touch the socket again.
  EXPECT_FALSE(in.Read(&b, 100, &count));
  EXPECT_EQ(count, -1);
}

// Waits until n bytes wait unread on fd.
bool WaitQueued(int fd, int n) {
  for (int i = 0; i < 2000; i++) {
    int queued = 0;
    // FIONREAD gives the number of unread bytes without taking them. Readability alone is reached
    // with the first byte, but the exact counts in the read-ahead tests need the whole write to
    // have arrived. Polling gives up after about two seconds.
    ioctl(fd, FIONREAD, &queued);
    if (queued >= n) return true;
    usleep(1000);
  }
  return false;
}

TEST(Connection, ReadAheadHandsOutOneReceiveInOrder) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Connection c(pair.server, false);
  c.EnableReadAhead(64);
  std::string sent;
  // The characters run from '!' to 'z' and repeat after 90, so lost or reordered pieces show in
  // the final comparison.
  for (int i = 0; i < 100; i++) sent += static_cast<char>('!' + i % 90);
  ASSERT_EQ(write(pair.client, sent.data(), sent.size()), 100);
  ASSERT_TRUE(WaitQueued(c.GetDescriptor(), 100));

  Buffer b(16);
  // A small read receives a whole read-ahead buffer and hands out 8.
  EXPECT_EQ(c.Read(&b, 8), 8);
  // Of the 100 bytes, 64 were received and 8 handed out, which leaves 56 here and 36 in the
  // socket.
  EXPECT_EQ(c.GetReadAheadLength(), 56);
  EXPECT_FALSE(c.IsInputDrained());
  // Buffered bytes come first, without a receive: 56, not 100.
  EXPECT_EQ(c.Read(&b, 100), 56);
  EXPECT_EQ(c.GetReadAheadLength(), 0);
  // The read-ahead is empty, but the last receive filled all 64 bytes, so more may be waiting in
  // the socket.
  EXPECT_FALSE(c.IsInputDrained());
  // A read of the read-ahead size or more goes straight into dest; it came
  // back short, so the socket is drained.
  EXPECT_EQ(c.Read(&b, 64), 36);
  EXPECT_EQ(c.GetReadAheadLength(), 0);
  EXPECT_TRUE(c.IsInputDrained());
  EXPECT_EQ(Contents(b), sent);

  // A destination that cannot grow takes nothing; the bytes stay buffered.
  ASSERT_EQ(write(pair.client, "xyz", 3), 3);
  ASSERT_TRUE(WaitQueued(c.GetDescriptor(), 3));
  CircularWriteBuffer ring(16);
  // The bytes are received ahead before the ring refuses to extend, so the result is 0 and not a
  // failure, and all three remain for the next destination.
  EXPECT_EQ(c.Read(&ring, 2), 0);
  EXPECT_EQ(c.GetReadAheadLength(), 3);
  // Three bytes out of a possible 64 was a short receive, yet bytes held in the read-ahead still
  // count as input.
  EXPECT_FALSE(c.IsInputDrained());
  Buffer rest(16);
  EXPECT_EQ(c.Read(&rest, 2), 2);
  EXPECT_EQ(c.Read(&rest, 2), 1);
  EXPECT_EQ(Contents(rest), "xyz");

  // Close drops what was received ahead.
  ASSERT_EQ(write(pair.client, "abcd", 4), 4);
  ASSERT_TRUE(WaitQueued(c.GetDescriptor(), 4));
  EXPECT_EQ(c.Read(&rest, 1), 1);
  EXPECT_EQ(c.GetReadAheadLength(), 3);
  c.Close();
  EXPECT_EQ(c.GetReadAheadLength(), 0);
}

TEST(Connection, ReadAheadDeliversEveryByteBeforeThePeersClose) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Connection c(pair.server, false);
  c.EnableReadAhead(64);
  ConnectionReadStream in(&c);
  ASSERT_EQ(write(pair.client, "last words", 10), 10);
  close(pair.client);
  pair.client = -1;
  ASSERT_TRUE(WaitReadable(c.GetDescriptor()));
  Buffer b(16);
  int count = 0;
  std::string got;
  bool ok = true;
  // The ten bytes come out as 3, 3, 3 and 1, and only then is the close reported. The limit of 20
  // keeps a connection that misses the close from looping forever.
  for (int i = 0; i < 20 && ok; i++) {
    ok = in.Read(&b, 3, &count);
    if (ok) {
      EXPECT_LE(count, 3);
    }
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(Contents(b), "last words");
  EXPECT_FALSE(c.IsOpen());
}

TEST(ConnectionWriteStream, OwnRingQueuesAndFlushes) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Connection c(pair.server, false);
  // With a null buffer the stream makes its own ring.
  ConnectionWriteStreamOptions options = {nullptr, 64, false};
  ConnectionWriteStream w(&c, &options);
  ASSERT_NE(dynamic_cast<CircularWriteBuffer*>(w.GetBuffer()), nullptr);

  int written = -1;
  // The ring refuses an empty append, but the stream accepts an empty write and reports 0 bytes
  // written.
  EXPECT_EQ(w.Write("", 0, false, &written), kWriteAccepted);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(w.IsEmpty());

  EXPECT_EQ(w.Write("GET / HTTP/1.1\r\n", 16, false, &written), kWriteAccepted);
  EXPECT_EQ(written, 16);
  EXPECT_EQ(w.GetPosition(), 16);
  // Patch a byte written earlier.
  EXPECT_EQ(w.WritePlainAt("P", 1, 0, false, &written), kWriteAccepted);
  // The patch lies inside the queued bytes, so it overwrites the 'G' and the queue stays at 16.
  EXPECT_EQ(w.GetPendingBytes(), 16);

  // Raw bytes count into the packet and can be taken back.
  w.BeginPacket();
  EXPECT_EQ(w.WriteRaw("XYZ", 3, false, &written), kWriteAccepted);
  EXPECT_EQ(w.GetPacketByteCount(), 3);
  // Takes YZ off the end of the queue as well as off the packet count, leaving 16 + 1 = 17 bytes
  // pending.
  w.Retract(2);
  EXPECT_EQ(w.GetPacketByteCount(), 1);
  EXPECT_EQ(w.GetPendingBytes(), 17);
  // Ends the counting only; the remaining X stays queued and goes out with the flush.
  w.EndPacket();
  EXPECT_EQ(w.GetPacketByteCount(), 0);

  EXPECT_EQ(w.Flush(), 17);
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(ReadExactly(pair.client, 17), "PET / HTTP/1.1\r\nX");
  EXPECT_EQ(w.Flush(), 0);
}

TEST(ConnectionWriteStream, SharedRingIsOneQueue) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Connection c(pair.server, false);
  CircularWriteBuffer* shared = new CircularWriteBuffer(64);
  ConnectionWriteStreamOptions options = {shared, 0, false};
  {
    ConnectionWriteStream a(&c, &options);
    ConnectionWriteStream b(&c, &options);
    int written = 0;
    a.Write("first,", 6, false, &written);
    b.Write("second", 6, false, &written);
    // Pending bytes and position describe the shared ring, not one stream's share: both streams
    // see 6 + 6 = 12.
    EXPECT_EQ(a.GetPendingBytes(), 12);
    EXPECT_EQ(b.GetPendingBytes(), 12);
    EXPECT_EQ(b.GetPosition(), 12);
    EXPECT_EQ(b.Flush(), 12);  // sends what a queued too
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(ReadExactly(pair.client, 12), "first,second");
  }
  // The sharers do not own the ring.
  EXPECT_EQ(shared->GetLength(), 0);
  delete shared;
}

TEST(ConnectionWriteStream, CloseWaitsForTheLastQueuedByte) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Connection c(pair.server, false);
  ConnectionWriteStreamOptions options = {nullptr, 16, false};
  ConnectionWriteStream w(&c, &options);
  int written = 0;
  w.Write("bye", 3, false, &written);
  // With bytes queued this only marks the stream for closing; the flush that empties the queue
  // closes the connection.
  w.Close();
  EXPECT_TRUE(w.IsClosePending());
  EXPECT_TRUE(w.IsOpen());
  EXPECT_EQ(w.Flush(), 3);
  EXPECT_FALSE(w.IsOpen());
  EXPECT_FALSE(w.IsClosePending());
  EXPECT_EQ(ReadExactly(pair.client, 10), "bye");  // then EOF
  EXPECT_EQ(w.Flush(), 0);
}

TEST(ConnectionWriteStream, CloseWithEmptyQueueAndFlushAfterThePeerWent) {
  {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    Connection c(pair.server, false);
    ConnectionWriteStreamOptions options = {nullptr, 16, false};
    ConnectionWriteStream w(&c, &options);
    // Nothing is queued, so the close happens at once and reaches the underlying socket.
    w.Close();
    EXPECT_FALSE(w.IsOpen());
    EXPECT_FALSE(pair.server->IsOpen());
  }
  {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    Connection c(pair.server, false);
    ConnectionWriteStreamOptions options = {nullptr, 16, false};
    ConnectionWriteStream w(&c, &options);
    int written = 0;
    w.Write("queued", 6, false, &written);
    w.Close();
    ASSERT_TRUE(w.IsClosePending());
    // Closing the connection directly also cancels the pending close. The flush then returns 0 and
    // leaves the six bytes in the queue.
    c.Close();  // the connection goes before the flush
    EXPECT_FALSE(w.IsClosePending());
    EXPECT_EQ(w.Flush(), 0);
    EXPECT_EQ(w.GetPendingBytes(), 6);  // kept until the stream goes
    int written2 = 0;
    // Writing to a closed connection still queues; only growth failure fails.
    EXPECT_EQ(w.Write("x", 1, false, &written2), kWriteAccepted);
  }
}

TEST(ConnectionWriteStream, PartialSendsWhenThePeerDoesNotRead) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  // A small send buffer makes the kernel refuse data long before the two megabytes are out, which
  // forces partial sends.
  int small = 4096;
  setsockopt(pair.server->GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Connection c(pair.server, false);
  ConnectionWriteStreamOptions options = {nullptr, 1024, false};
  ConnectionWriteStream w(&c, &options);
  std::string big(2 * 1024 * 1024, 'z');
  // Puts a changing letter at every 97th byte ('a' at 0, 't' at 97, 'm' at 194), so a dropped or
  // swapped stretch of the z's does not go unnoticed.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = char('a' + i % 26);
  int written = 0;
  ASSERT_EQ(w.Write(big.data(), (int)big.size(), false, &written), kWriteAccepted);
  ASSERT_EQ(written, (int)big.size());
  int total = 0;
  for (int i = 0; i < 1000; ++i) {
    int n = w.Flush();
    // 0 means that the socket takes no more for now. It is not a failure, as the connection must
    // still be open below.
    if (n == 0) break;
    total += n;
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(w.GetPendingBytes(), (int)big.size() - total);
  EXPECT_TRUE(w.IsOpen());
  // The peer reads; the rest goes out in order.
  std::string got;
  char buf[65536];
  for (int i = 0; i < 200000 && got.size() < big.size(); ++i) {
    // One thread serves both ends, so neither call may block: each round sends what fits and reads
    // what has arrived, and waits only when neither made progress.
    int sent = w.Flush();
    ssize_t n = recv(pair.client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, n);
    if (sent == 0 && n <= 0) WaitReadable(pair.client, 10);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
}

// A loopback pair with a stream in retain mode, which the third option turns on. Flushing advances
// a sent offset instead of consuming bytes, Rewind takes the offset back to the start, and
// ReleasePacket drops the oldest marked unit.
struct RetainFixture {
  LoopbackPair pair;
  Connection* c = nullptr;
  ConnectionWriteStream* w = nullptr;
  bool Open() {
    if (!pair.Open()) return false;
    c = new Connection(pair.server, false);
    ConnectionWriteStreamOptions options = {nullptr, 64, true};
    w = new ConnectionWriteStream(c, &options);
    return true;
  }
  void Unit(const char* text) {
    int written = 0;
    w->Write(text, (int)strlen(text), false, &written);
    // The mark ends the unit at the current end of the queue, so it has to follow the write.
    w->MarkPacket();
  }
  std::string FlushAll() {
    // Flushes until nothing is unsent or the socket takes no more, so the result holds just the
    // bytes sent since the last drain.
    while (w->Flush() > 0) {
    }
    return Drain(pair.client);
  }
  ~RetainFixture() {
    // The stream works on the connection, so it goes first; the pair is a member and outlives
    // both.
    delete w;
    delete c;
  }
};

TEST(ConnectionWriteStream, RetainRewindSendsRetainedUnitsAgain) {
  RetainFixture f;
  ASSERT_TRUE(f.Open());
  f.Unit("AAAA");
  f.Unit("BB");
  EXPECT_EQ(f.FlushAll(), "AAAABB");
  EXPECT_EQ(f.w->GetBuffer()->GetLength(), 6);  // still queued
  EXPECT_TRUE(f.w->IsEmpty());
  f.w->Rewind();
  EXPECT_EQ(f.w->GetPendingBytes(), 6);
  EXPECT_EQ(f.FlushAll(), "AAAABB");
  f.w->ReleasePacket();  // A answered
  EXPECT_EQ(f.w->GetMarkedLength(), 2);
  // Releasing AAAA removes 4 bytes from the front, so the sent offset moves from 6 to 2 and still
  // points behind BB.
  EXPECT_EQ(f.w->GetSentOffset(), 2);
  f.w->Rewind();
  EXPECT_EQ(f.FlushAll(), "BB");
  f.w->ReleasePacket();
  EXPECT_EQ(f.w->GetBuffer()->GetLength(), 0);
  EXPECT_EQ(f.w->GetRetainedUnitCount(), 0);
}

TEST(ConnectionWriteStream, RetainEarlyReleaseDropsTheUnitAtItsMark) {
  RetainFixture f;
  ASSERT_TRUE(f.Open());
  int written = 0;
  f.w->Write("CCC", 3, false, &written);
  EXPECT_EQ(f.FlushAll(), "CCC");
  f.w->ReleasePacket();  // answered before it was marked
  EXPECT_EQ(f.w->GetRetainedUnitCount(), 0);
  // The earlier release was remembered, so marking the unit drops it at once: 3 queued and 3 sent
  // bytes both become 0.
  f.w->MarkPacket();
  EXPECT_EQ(f.w->GetBuffer()->GetLength(), 0);
  EXPECT_EQ(f.w->GetSentOffset(), 0);
  EXPECT_EQ(f.w->GetRetainedUnitCount(), 0);

  // A partly sent unit released early: the sent offset never passes the queue.
  f.w->Write("DDDD", 4, false, &written);
  // Nothing of DDDD has been flushed, so the sent offset is still 0 when its four bytes are
  // dropped. The later flush gives EE alone, which shows that the unsent bytes left with their
  // unit.
  f.w->ReleasePacket();
  f.w->MarkPacket();
  EXPECT_LE(f.w->GetSentOffset(), f.w->GetBuffer()->GetLength());
  f.Unit("EE");
  EXPECT_EQ(f.FlushAll(), "EE");
  f.w->Rewind();
  EXPECT_EQ(f.FlushAll(), "EE");
}

TEST(ConnectionWriteStream, RetainCallsDoNothingWithoutRetain) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Connection c(pair.server, false);
  ConnectionWriteStreamOptions options = {nullptr, 16, false};
  ConnectionWriteStream w(&c, &options);
  int written = 0;
  w.Write("abc", 3, false, &written);
  w.MarkPacket();
  w.ReleasePacket();
  w.Rewind();
  // -1 marks a stream without retain. Its bytes leave the queue as they are sent, so the second
  // flush finds nothing.
  EXPECT_EQ(w.GetSentOffset(), -1);
  EXPECT_EQ(w.Flush(), 3);
  EXPECT_EQ(w.Flush(), 0);
}

}  // namespace
