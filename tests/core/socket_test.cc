/*
 * Drives Socket over real loopback TCP and checks return values together with the open state and
 * the stored error code. Listening and bound sockets ask for port 0, so the kernel picks a free
 * one, and BoundPort reads it back where a client needs it. The read and write tests use a
 * LoopbackPair, with a Socket at the server end and a raw descriptor at the client end, so the
 * peer's behaviour is controlled without Socket. WaitReadable comes before steps that depend on
 * data, a close or a connection having arrived, because the descriptors under test do not block.
 */
#include "core/socket.h"

#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer.h"
#include "core/circular_write_buffer.h"
#include "tests/core/loopback.h"

namespace {

// Looks at the readable bytes without consuming them, so a test can check a buffer and still write
// from it. A null read pointer gives an empty string.
std::string Contents(Buffer& b) {
  char* p;
  int n;
  b.GetReadPtr(&p, &n);
  return p ? std::string(p, n) : std::string();
}

TEST(Socket, ConstructedClosedAndCloseCodes) {
  Socket s;
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.GetError(), kSocketNeverOpened);
  EXPECT_EQ(s.GetType(), -1);
  s.Close();  // closed: the code stays
  EXPECT_EQ(s.GetError(), kSocketNeverOpened);
  // Neither Create nor SetRemote has run on this object, so it holds no settings to reconnect
  // with.
  EXPECT_FALSE(s.Reconnect());
  ASSERT_TRUE(s.Listen(0, "127.0.0.1", true, 4, SOCK_STREAM, -1));
  // Listen was given protocol -1; for SOCK_STREAM the socket reports the protocol actually chosen.
  EXPECT_EQ(s.GetProtocol(), IPPROTO_TCP);
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.GetError(), kSocketClosedLocally);
}

TEST(Socket, ListenAddresses) {
  // A null address or one starting with an asterisk binds all interfaces. Other text must be a
  // dotted address: Listen does not look up "localhost", and 300 does not fit in one octet.
  struct Case {
    const char* address;
    bool ok;
    uint32_t bound;  // host order
  } cases[] = {{nullptr, true, INADDR_ANY},
               {"*", true, INADDR_ANY},
               {"*anything", true, INADDR_ANY},
               {"127.0.0.1", true, INADDR_LOOPBACK},
               {"localhost", false, 0},
               {"300.1.1.1", false, 0}};
  for (const Case& c : cases) {
    Socket s;
    // The kernel cuts an oversized backlog down to its own maximum, so this large value must still
    // succeed.
    EXPECT_EQ(s.Listen(0, c.address, true, 0x7ffffff, SOCK_STREAM, -1), c.ok)
        << (c.address ? c.address : "NULL");
    if (!c.ok) {
      EXPECT_FALSE(s.IsOpen());
      // A rejected address leaves the code of an unused socket, not that of one opened and then
      // closed.
      EXPECT_EQ(s.GetError(), kSocketNeverOpened);
      continue;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s.GetDescriptor(), reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.bound);
    EXPECT_EQ(fcntl(s.GetDescriptor(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  }
}

TEST(Socket, NonBlockingConnectInProgressThenComplete) {
  Socket listener;
  ASSERT_TRUE(listener.Listen(0, "127.0.0.1", true, 16, SOCK_STREAM, -1));
  sockaddr_in to = Loopback(BoundPort(listener.GetDescriptor()));
  Socket client;
  // True here means only that the attempt was started or finished. A handshake still under way is
  // EINPROGRESS, which MapErrno counts as kSocketOk.
  ASSERT_TRUE(client.Connect(&to, true, SOCK_STREAM, -1));
  EXPECT_EQ(client.GetError(), kSocketOk);
  EXPECT_TRUE(client.IsOpen());
  EXPECT_TRUE(client.IsNonBlocking());

  // Completion shows as writability with SO_ERROR 0.
  fd_set w;
  FD_ZERO(&w);
  FD_SET(client.GetDescriptor(), &w);
  // The two-second limit turns a connection that does not complete into a failed check instead of
  // a hang.
  timeval tv{2, 0};
  ASSERT_EQ(select(client.GetDescriptor() + 1, nullptr, &w, nullptr, &tv), 1);
  // Starting at -1 keeps a failed getsockopt from passing for the expected 0.
  int soError = -1;
  socklen_t len = sizeof soError;
  getsockopt(client.GetDescriptor(), SOL_SOCKET, SO_ERROR, &soError, &len);
  EXPECT_EQ(soError, 0);
  EXPECT_EQ(ntohl(client.GetLocalAddress()->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(client.GetPeerAddress()->sin_port, to.sin_port);

  // The handshake can finish at the client before the listener reports it, and a non-blocking
  // Accept would then return null.
  ASSERT_TRUE(WaitReadable(listener.GetDescriptor()));
  Socket* accepted = listener.Accept(true);
  ASSERT_NE(accepted, nullptr);
  // An accepted socket is connected yet keeps the code of a fresh object, so GetError alone does
  // not tell whether a socket is open.
  EXPECT_EQ(accepted->GetError(), kSocketNeverOpened);
  EXPECT_EQ(accepted->GetLocalAddress()->sin_port, to.sin_port);
  EXPECT_EQ(accepted->GetPeerAddress()->sin_port, client.GetLocalAddress()->sin_port);
  int keepAlive = 0;
  len = sizeof keepAlive;
  getsockopt(accepted->GetDescriptor(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
  EXPECT_EQ(keepAlive, 1);
  EXPECT_FALSE(accepted->Reconnect());  // never opened by Create
  // Accept hands the new socket to the caller, who must delete it.
  delete accepted;

  // Nothing more pending: a non-blocking accept reports no socket.
  EXPECT_EQ(listener.Accept(true), nullptr);
}

TEST(Socket, RefusedConnectAndReconnect) {
  // A bound port that does not listen answers with a reset.
  Socket bound;
  // Holding the port bound throughout the test stops another process from listening on it.
  ASSERT_TRUE(bound.Bind(0, "127.0.0.1", false, SOCK_STREAM, -1));
  sockaddr_in to = Loopback(BoundPort(bound.GetDescriptor()));
  Socket s;
  EXPECT_FALSE(s.Connect(&to, false, SOCK_STREAM, -1));
  EXPECT_EQ(s.GetError(), kSocketRefused);
  EXPECT_FALSE(s.IsOpen());
  // Create succeeded once, so the stored settings allow a reconnect.
  EXPECT_FALSE(s.Reconnect());
  EXPECT_EQ(s.GetError(), kSocketRefused);
}

// Makes each connect give up after one SYN retransmission.
class ImpatientSocket : public Socket {
 public:
  // Connect reaches this override before it sends the first SYN, which is when the retry count has
  // to be set. One retransmission limits the wait to a few seconds; the usual Linux default takes
  // around two minutes.
  bool Create(int type, int protocol, bool nonBlocking) override {
    if (!Socket::Create(type, protocol, nonBlocking)) return false;
    int syns = 1;
    return setsockopt(GetDescriptor(), IPPROTO_TCP, TCP_SYNCNT, &syns, sizeof syns) == 0;
  }
};

TEST(Socket, TimedOutConnect) {
  // A listener whose accept queue is full drops further SYNs.
  Socket listener;
  ASSERT_TRUE(listener.Listen(0, "127.0.0.1", false, 0, SOCK_STREAM, -1));
  uint16_t port = BoundPort(listener.GetDescriptor());
  std::vector<int> fillers;
  // With backlog 0 Linux still queues one completed connection. The first filler takes that place
  // and the second leaves a margin. They are non-blocking because a filler whose SYN is dropped
  // would otherwise hold up the test.
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the handshake time to fill the queue before the connect under test sends its SYN.
  usleep(100000);
  ImpatientSocket s;
  sockaddr_in to = Loopback(port);
  EXPECT_FALSE(s.Connect(&to, false, SOCK_STREAM, -1));
  EXPECT_EQ(s.GetError(), kSocketTimedOut);
  EXPECT_FALSE(s.IsOpen());
  for (int fd : fillers) close(fd);
}

// Conditions that are temporary or still in progress map to kSocketOk, so that code does not
// promise any bytes moved. Refusal, timeout and an unreachable network have codes of their own,
// while EPIPE, ECONNRESET and EBADF share one.
TEST(Socket, ErrnoMapping) {
  struct Case {
    int err;
    SocketError code;
  } cases[] = {{EINTR, kSocketOk},          {EAGAIN, kSocketOk},
               {ENOBUFS, kSocketOk},        {EISCONN, kSocketOk},
               {EALREADY, kSocketOk},       {EINPROGRESS, kSocketOk},
               {ECONNREFUSED, kSocketRefused}, {ETIMEDOUT, kSocketTimedOut},
               {ENETUNREACH, kSocketUnreachable}, {EPIPE, kSocketOtherError},
               {ECONNRESET, kSocketOtherError}, {EBADF, kSocketOtherError}};
  for (const Case& c : cases) EXPECT_EQ(Socket::MapErrno(c.err), c.code) << strerror(c.err);
}

int FakeResolver(const char* host, uint32_t* addresses, int max) {
  if (strcmp(host, "tunnel.test") != 0 || max < 1) return 0;
  addresses[0] = htonl(INADDR_LOOPBACK);
  if (max > 1) addresses[1] = htonl(0x7f000002);
  return max > 1 ? 2 : 1;
}

TEST(Socket, ConnectToAndSetRemoteResolveThroughTheSeam) {
  // The resolver is process-wide, so the previous one is kept and put back at the end.
  SocketResolver previous = SetSocketResolver(FakeResolver);
  Socket listener;
  ASSERT_TRUE(listener.Listen(0, "127.0.0.1", true, 16, SOCK_STREAM, -1));
  uint16_t port = BoundPort(listener.GetDescriptor());

  Socket s;
  EXPECT_FALSE(s.ConnectTo("nowhere.test", port, false, SOCK_STREAM, -1));
  EXPECT_EQ(s.GetError(), kSocketNotResolved);
  EXPECT_FALSE(s.IsOpen());
  ASSERT_TRUE(s.ConnectTo("tunnel.test", port, false, SOCK_STREAM, -1));
  // The resolver offers two addresses when there is room; the connection goes to the first, where
  // the listener is.
  EXPECT_EQ(ntohl(s.GetPeerAddress()->sin_addr.s_addr), INADDR_LOOPBACK);
  s.Close();

  Socket r;
  EXPECT_FALSE(r.SetRemote("nowhere.test", port, SOCK_STREAM, -1));
  EXPECT_EQ(r.GetError(), kSocketNotResolved);
  // FakeResolver answers 0 for this text, so success shows that a dotted address does not need the
  // resolver. SetRemote only stores the target; Reconnect below opens the socket.
  ASSERT_TRUE(r.SetRemote("127.0.0.1", port, SOCK_STREAM, -1));
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.GetProtocol(), IPPROTO_TCP);
  EXPECT_TRUE(r.Reconnect());
  EXPECT_TRUE(r.IsOpen());
  SetSocketResolver(previous);
}

TEST(Socket, ReadCases) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Socket* s = pair.server;

  // Nothing waiting: code 0, no bytes, still open.
  Buffer dest(64);
  int got = -1;
  EXPECT_EQ(s->Read(&dest, 100, &got), kSocketOk);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(dest.GetLength(), 0);
  EXPECT_TRUE(s->IsOpen());

  // These five bytes stay in the kernel through the next three reads, which must take nothing, and
  // arrive in the read after them.
  ASSERT_EQ(write(pair.client, "hello", 5), 5);
  ASSERT_TRUE(WaitReadable(s->GetDescriptor()));

  // A maximum of 0 or less and a ring (no contiguous room) receive nothing.
  for (int max : {0, -1}) {
    got = -1;
    EXPECT_EQ(s->Read(&dest, max, &got), kSocketOk);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(s->IsOpen());
  }
  CircularWriteBuffer ring(64);
  EXPECT_EQ(s->Read(&ring, 100, &got), kSocketOk);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ring.GetLength(), 0);

  // A short read leaves dest longer by exactly what arrived.
  dest.Append("ab", 2);
  EXPECT_EQ(s->Read(&dest, 1000, &got), kSocketOk);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(Contents(dest), "abhello");

  // The peer's close: code 6, nothing read, the socket closed.
  close(pair.client);
  pair.client = -1;
  // An end of stream also counts as readable, so this wait returns although no data is coming.
  ASSERT_TRUE(WaitReadable(s->GetDescriptor()));
  EXPECT_EQ(s->Read(&dest, 100, &got), kSocketClosedByPeer);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(dest.GetLength(), 7);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_EQ(s->GetError(), kSocketClosedByPeer);
}

TEST(Socket, WriteConsumesOnlyFromTheReadPosition) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  Buffer src(64);
  src.Append("0123456789", 10);
  int sent = -1;
  // Explicit offset: bytes from there, nothing consumed.
  EXPECT_EQ(pair.server->Write(&src, 3, &sent, 4), kSocketOk);
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(src.GetLength(), 10);
  // Offset -1 with a maximum: consumes exactly what was sent.
  EXPECT_EQ(pair.server->Write(&src, 4, &sent, -1), kSocketOk);
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(Contents(src), "456789");
  EXPECT_EQ(pair.server->Write(&src, -1, &sent, -1), kSocketOk);
  EXPECT_EQ(sent, 6);
  EXPECT_EQ(src.GetLength(), 0);
  // Order on the wire: "456" from offset 4, then "0123" from the read position, then the remaining
  // "456789", 3 + 4 + 6 = 13 bytes.
  EXPECT_EQ(ReadExactly(pair.client, 13), "4560123456789");
}

TEST(Socket, WriteSendsOneRunOfAWrappedRing) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  CircularWriteBuffer ring(16);
  ASSERT_TRUE(ring.Append("abcdefghijkl", 12));
  // Leaves "kl" at positions 10 and 11. The next six bytes fill 12 to 15 and wrap into 0 and 1, so
  // the first run is 6 bytes long and the second 2.
  ring.Consume(10);
  ASSERT_TRUE(ring.Append("mnopqr", 6));  // "klmnop" runs to the end, "qr" wraps
  ASSERT_EQ(ring.GetWrappedLength(), 2);
  int sent = 0;
  // One Write sends one contiguous run, so a caller must call again for the wrapped part even when
  // the kernel had room for both.
  EXPECT_EQ(pair.server->Write(&ring, -1, &sent, -1), kSocketOk);
  EXPECT_EQ(sent, 6);
  EXPECT_EQ(pair.server->Write(&ring, -1, &sent, -1), kSocketOk);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(ReadExactly(pair.client, 8), "klmnopqr");
}

TEST(Socket, ShortSendsWhenThePeerDoesNotRead) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  // Small kernel buffers at both ends fill long before the 1048576 bytes of the chunk are sent.
  int small = 4096;
  setsockopt(pair.server->GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string chunk(1 << 20, 'x');
  Buffer src(64);
  src.Append(chunk.data(), (int)chunk.size());
  int total = 0, sent = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(pair.server->Write(&src, -1, &sent, -1), kSocketOk);
    // kSocketOk with 0 bytes sent means the kernel takes no more for now; the socket stays open
    // and the unsent bytes stay in src.
    if (sent == 0) break;
    total += sent;
  }
  EXPECT_GT(total, 0);
  EXPECT_LT(total, (int)chunk.size());
  EXPECT_EQ(src.GetLength(), (int)chunk.size() - total);
  EXPECT_TRUE(pair.server->IsOpen());
}

TEST(Socket, SendToAGonePeerFailsWithoutASignal) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  close(pair.client);
  pair.client = -1;
  Buffer src(64);
  SocketError code = kSocketOk;
  // The first send after the peer closes can succeed, because the kernel merely queues it; the
  // peer's reset makes a later one fail. The pauses give that reset time to arrive, for about half
  // a second at most. By default SIGPIPE would end the whole test process here.
  for (int i = 0; i < 50 && code == kSocketOk; ++i) {
    src.Append("data", 4);
    int sent = 0;
    code = pair.server->Write(&src, -1, &sent, -1);
    usleep(10000);
  }
  EXPECT_EQ(code, kSocketOtherError);
  EXPECT_FALSE(pair.server->IsOpen());
}

// An fd_set has room for descriptors below FD_SETSIZE, so a higher one cannot be used with select.
// Accept must close such a connection and keep the listener working.
TEST(Socket, AcceptedDescriptorsStayBelowFdSetSize) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = FD_SETSIZE + 64;
  if (lim.rlim_cur < want) {
    rlimit raised = lim;
    // An unprivileged process may raise its soft limit no further than the hard limit, so the
    // result is read back and the test skipped if it is too low.
    raised.rlim_cur = lim.rlim_max < want ? lim.rlim_max : want;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_cur < want) GTEST_SKIP() << "cannot raise the descriptor limit";

  Socket listener;
  ASSERT_TRUE(listener.Listen(0, "127.0.0.1", true, 16, SOCK_STREAM, -1));
  uint16_t port = BoundPort(listener.GetDescriptor());
  // Both clients get their descriptors now, while low numbers are free; each connects later, once
  // the table is in the state it needs.
  int early = socket(AF_INET, SOCK_STREAM, 0);
  int late = socket(AF_INET, SOCK_STREAM, 0);

  // Fill every descriptor below FD_SETSIZE.
  std::vector<int> fillers;
  // open returns the lowest free descriptor, so the first result at or above FD_SETSIZE proves
  // that all lower ones are taken.
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    if (fd >= FD_SETSIZE) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  sockaddr_in a = Loopback(port);
  // The kernel completes this connection from the backlog, so a blocking connect returns before
  // Accept is called.
  ASSERT_EQ(connect(early, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(WaitReadable(listener.GetDescriptor()));
  EXPECT_EQ(listener.Accept(true), nullptr);
  // The client sees its connection closed.
  char c;
  ASSERT_TRUE(WaitReadable(early));
  // Either 0 for an orderly close or -1 for a reset is acceptable.
  EXPECT_LE(read(early, &c, 1), 0);
  // Nothing leaked above the limit: the next descriptor is FD_SETSIZE again.
  int probe = open("/dev/null", O_RDONLY);
  EXPECT_EQ(probe, FD_SETSIZE);
  close(probe);

  // The listener goes on once a low descriptor is free.
  close(fillers.back());
  fillers.pop_back();
  ASSERT_EQ(connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(WaitReadable(listener.GetDescriptor()));
  Socket* accepted = listener.Accept(true);
  ASSERT_NE(accepted, nullptr);
  EXPECT_LT(accepted->GetDescriptor(), FD_SETSIZE);
  delete accepted;
  EXPECT_TRUE(listener.IsOpen());
  for (int fd : fillers) close(fd);
  close(early);
  close(late);
}

TEST(Socket, StartupCleanupAndOptions) {
  Socket::Startup();
  EXPECT_TRUE(Socket::IsStarted());
  Socket::Cleanup();
  EXPECT_FALSE(Socket::IsStarted());
  // The pair opens after Cleanup, so sockets here do not depend on the started flag.
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  EXPECT_TRUE(pair.server->SetLowDelay());
  EXPECT_FALSE(pair.server->HasBufferedInput());
  Socket listener;
  ASSERT_TRUE(listener.Listen(0, "127.0.0.1", true, 4, SOCK_STREAM, -1));
  EXPECT_TRUE(listener.EnableDeferAccept());
}

}  // namespace
