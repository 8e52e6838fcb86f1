// The tunnel handler against the loopback tunnel server on 127.0.0.1: login
// bytes, reply statuses, cookie and redirect, control packets, stream data
// routing and the session table.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include "tests/tunnel/handler_fixture.h"

namespace {

// Runs the handler in the test's thread against the loopback server and checks both ends: the
// packets the server recorded, the bytes the clients received, and the handler's state, log
// records and session table. The server is started before the handler, whose configuration takes
// the port from it, and passes then run until a condition holds. HandlerSessionTest adds an
// established tunnel with one client on stream 0, on which the routing tests build. Expected
// logins are put together in wire order, with the redirect count at offset 8, after fields of 4, 2
// and 2 bytes, and a NUL after each credential.
std::string LoginPayload(uint32_t redirects, const uint8_t cookie[16], const std::string& user,
                         const std::string& password) {
  std::string p = PeerServer::U32(3) + PeerServer::U16(0) + PeerServer::U16(74) +
                  PeerServer::U32(redirects);
  p.append(reinterpret_cast<const char*>(cookie), 16);
  p += user;
  p += '\0';
  p += password;
  p += '\0';
  return p;
}

// Keeps the recorded order, so index 0 is the first login even after a reconnect.
std::vector<PeerPacket> PacketsOfType(PeerServer* peer, int type) {
  std::vector<PeerPacket> r;
  for (const auto& p : peer->GetPackets()) {
    if (p.type == type) r.push_back(p);
  }
  return r;
}

// Reads what the client socket holds now (non-blocking).
std::string ReadAvailable(int fd) {
  std::string r;
  char buf[4096];
  // Stops alike when nothing is queued, when the peer has closed and on an error, so an empty
  // result does not tell these apart.
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  return r;
}

const uint8_t kZeroCookie[16] = {};

// Also true when the peer has closed, so a following recv may return 0.
bool WaitReadable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// What arrives at fd within ms, until want bytes are there.
std::string Receive(int fd, size_t want, int ms) {
  std::string r;
  char buf[4096];
  // The time limit applies to each arrival, not to the total. One recv may bring more than was
  // wanted, so comparing the result for equality also catches surplus bytes.
  while (r.size() < want && WaitReadable(fd, ms)) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace

TEST_F(HandlerTest, LoginCarriesVersionsCookieAndCredentialsByteForByte) {
  struct Case {
    const char* name;
    const char* user;          // as the handler gets it (NULL: absent)
    std::string sentPassword;  // as the handler gets it
    bool passwordAbsent;
    bool scrambled;            // what the server expects
    std::string peerUser;
    std::string peerPassword;  // in clear
    std::string wireUser;
    std::string wirePassword;
  };
  // The server is given the password in clear, the handler in the form it should send. In the last
  // case a user name without a password leaves both credentials empty on the wire.
  const Case cases[] = {
      {"scrambled", "alice", Scrambled("s3cret"), false, true, "alice", "s3cret", "alice",
       Scrambled("s3cret")},
      {"plain", "alice", "s3cret", false, false, "alice", "s3cret", "alice", "s3cret"},
      {"no credentials", NULL, "", true, true, "", "", "", ""},
      {"user without password", "bob", "", true, true, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(cookie, 0, sizeof(cookie));  // the first login of the process
    StartPeer(c.peerUser, c.peerPassword, c.scrambled);
    MakeHandler(c.user, c.passwordAbsent ? NULL : c.sentPassword.c_str());
    ASSERT_TRUE(Established());
    const auto logins = PacketsOfType(peer.get(), kTunnelLogin);
    // One login only: the handler must not have needed a second attempt.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].version, 1);
    EXPECT_EQ(logins[0].streamId, 0u);
    EXPECT_EQ(logins[0].payload, LoginPayload(0, kZeroCookie, c.wireUser, c.wirePassword));
    handler.reset();
    peer->Stop();
    peer.reset();
  }
}

TEST_F(HandlerTest, LongUserNameIsCutTo127Bytes) {
  const std::string longName(200, 'u');
  // The server knows just the first 127 of the 200 bytes, so the login succeeds only if the
  // handler cuts the name at that length.
  StartPeer(longName.substr(0, 127), "pw");
  const std::string pw = Scrambled("pw");
  MakeHandler(longName.c_str(), pw.c_str());
  ASSERT_TRUE(Established());
  const auto logins = PacketsOfType(peer.get(), kTunnelLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].payload, LoginPayload(0, kZeroCookie, longName.substr(0, 127), pw));
}

TEST_F(HandlerTest, EachLoginReplyStatusHasItsRecordAndOutcome) {
  struct Case {
    int status;
    const char* record;  // "" = no record of the handler
    bool accepted;
  };
  // Statuses 0 and 1 let the tunnel stand, although 1 leaves a record. The others refuse it: 6
  // without a record from the handler, 9 with the one for unknown codes.
  const Case cases[] = {
      {0, "", true},
      {1, "CTunHnd.1052: Server indicates a minor version mismatch", true},
      {2, "CTunHnd.1071: Server indicates a major version mismatch", false},
      {3, "CTunHnd.1077: Server indicates denial due to IP address ACL", false},
      {4, "CTunHnd.1088: Server indicates invalid authentication", false},
      {5, "CTunHnd.1082: Server indicates that the user exceeded the concurrent session limit",
       false},
      {6, "", false},
      {9, "CTunHnd.1099: Server returned an unrecognized error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The recorder is shared by all rounds, so the count below is right only if it starts empty.
    LogRecorder::Records().clear();
    StartPeer("u", "p");
    const unsigned char replyCookie[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    peer->SetLoginAnswer(c.status, replyCookie, "hello");
    memset(cookie, 0, sizeof(cookie));
    const std::string pw = Scrambled("p");
    MakeHandler("u", pw.c_str());
    if (c.accepted) {
      ASSERT_TRUE(Established());
      EXPECT_EQ(memcmp(cookie, replyCookie, 16), 0);
    } else {
      // A refusal stops the handler instead of making it connect again, and the cookie in that
      // reply is not taken over.
      EXPECT_TRUE(RunToStop());
      EXPECT_EQ(memcmp(cookie, kZeroCookie, 16), 0);
    }
    int handlerRecords = 0;
    for (const auto& r : LogRecorder::Records()) {
      // The prefix covers the records numbered 1000 to 1099, which include those in the table, so
      // an additional one for the same reply would be noticed.
      if (r.rfind("CTunHnd.10", 0) == 0) handlerRecords++;
    }
    if (c.record[0] == '\0') {
      EXPECT_EQ(handlerRecords, 0);
    } else {
      EXPECT_EQ(handlerRecords, 1);
      EXPECT_TRUE(LogRecorder::Has(c.record));
    }
    // The reply's text is kept, NUL-terminated, for this reply only.
    const Buffer* text = handler->GetServerText();
    // Five letters and the terminating NUL.
    ASSERT_EQ(text->GetLength(), 6);
    EXPECT_EQ(memcmp(text->GetData() + text->GetReadOffset(), "hello", 6), 0);
    handler.reset();
    peer->Stop();
    peer.reset();
  }
}

TEST_F(HandlerTest, CookieOfAcceptedReplyGoesIntoTheNextLoginAfterServerClose) {
  StartPeer("u", "p");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  ASSERT_TRUE(Established());
  // This close stops the handler for good, unlike DropTunnel or a protocol error, after which the
  // same handler connects again.
  peer->ServerClose(0);
  EXPECT_TRUE(RunToStop());
  EXPECT_TRUE(handler->IsStopped());

  // Start-up builds a new handler over the same configuration.
  MakeHandler("u", pw.c_str());
  ASSERT_TRUE(Established());
  const auto logins = PacketsOfType(peer.get(), kTunnelLogin);
  ASSERT_EQ(logins.size(), 2u);
  uint8_t expected[16];
  // The same bytes that StartPeer gives the server as its cookie.
  for (int i = 0; i < 16; i++) expected[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(logins[0].payload, LoginPayload(0, kZeroCookie, "u", pw));
  EXPECT_EQ(logins[1].payload, LoginPayload(0, expected, "u", pw));
}

TEST_F(HandlerTest, RedirectReconnectsTheSameHandlerAndCountsInTheLogin) {
  StartPeer("u", "p");
  peer->SetLoginAnswer(-1, NULL, "hello");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  ASSERT_TRUE(Established());
  peer->Redirect(inet_addr("127.0.0.1"));
  // The second login is awaited first, because the state may still be established from the old
  // connection and Established would then return at once.
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelLogin) == 2; }));
  ASSERT_TRUE(Established());
  EXPECT_FALSE(handler->IsStopped());
  // The handler has written the redirect's address, as text, into the buffer that config points
  // to.
  EXPECT_STREQ(preferred, "127.0.0.1");
  EXPECT_EQ(peer->GetConnectionCount(), 2);
  const auto logins = PacketsOfType(peer.get(), kTunnelLogin);
  // Connections are numbered from 0, so this login came in over the second one.
  EXPECT_EQ(logins[1].connection, 1);
  // The 4 bytes at offset 8 hold the redirect count, here 1.
  EXPECT_EQ(logins[1].payload.substr(8, 4), PeerServer::U32(1));
  EXPECT_EQ(handler->GetRedirectCount(), 0u);  // cleared by the reply
  // Two replies with a text each: only the last one's text is kept.
  EXPECT_EQ(handler->GetServerText()->GetLength(), 6);
  EXPECT_FALSE(LogRecorder::Has("Failed to establish tunnel connection"));
}

TEST_F(HandlerTest, ProtocolErrorsFromTheServerCloseTheTunnel) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry breaks one rule: a packet type that only clients send, a version byte of 2 where
  // logins carry 1, or a payload too short for its type. They are sent after the login, so it is
  // an established tunnel that has to react.
  const Case cases[] = {
      {"login packet (client only)", PeerServer::Header(kTunnelLogin, 0, 0)},
      {"open packet (client only)", PeerServer::Header(kTunnelOpenByName, 0, 4) + std::string(4, '\0')},
      {"bad version", std::string("\x02\x0a\x00\x00\x00\x00\x00\x00", 8)},
      {"redirect below 4 bytes", PeerServer::Header(kTunnelRedirect, 0, 2) + std::string(2, '\x7f')},
      {"short login reply", PeerServer::Header(kTunnelLoginReply, 0, 20) + std::string(20, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeer("u", "p");
    const std::string pw = Scrambled("p");
    MakeHandler("u", pw.c_str());
    ASSERT_TRUE(Established());
    peer->SendRaw(c.bytes);
    // The tunnel closes; the same handler connects and logs in again.
    ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelLogin) == 2; }));
    EXPECT_EQ(peer->GetConnectionCount(), 2);
    EXPECT_FALSE(handler->IsStopped());
    EXPECT_STREQ(preferred, "");  // a short redirect must not be read
    handler.reset();
    peer->Stop();
    peer.reset();
  }
}

TEST_F(HandlerTest, RefusedConnectFailsTheHandler) {
  // A port that nothing listens on.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port. Closing the socket again leaves that port with no
  // listener.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const uint16_t port = LocalPort(probe);
  close(probe);

  // The server runs on another port, so its connection count of 0 shows that the handler did not
  // turn to it.
  StartPeer("u", "p");
  MakeHandler("u", "p", port);
  // A refused connect stops the handler within a few passes; there is no endless retry.
  EXPECT_TRUE(RunToStop(10));
  EXPECT_TRUE(LogRecorder::Has("CTunHnd.573: Failed to establish tunnel connection"));
  EXPECT_EQ(peer->GetConnectionCount(), 0);
}

namespace {

// The hook is registered without a context pointer, so it finds its list here. While this is null,
// events are ignored.
std::vector<uint32_t>* gTried = NULL;

// Only events with code 2 are kept, with their first number taken as the address in network byte
// order.
void RecordAttempts(void*, int code, int a, int) {
  if (code == 2 && gTried != NULL) gTried->push_back(static_cast<uint32_t>(a));
}

// Gives the same order for every name and writes no more than max entries.
int ThreeAddresses(const char*, uint32_t* addresses, int max) {
  const char* names[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  int n = 0;
  for (; n < 3 && n < max; n++) addresses[n] = inet_addr(names[n]);
  return n;
}

}  // namespace

TEST_F(HandlerTest, PreferredAddressIsTriedFirstOnlyWhenTheNameHasIt) {
  struct Case {
    const char* preferred;
    std::vector<const char*> tried;
  };
  // The server listens on 127.0.0.1 only: the others are refused.
  const Case cases[] = {
      {"127.0.0.2", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
      {"127.0.0.3", {"127.0.0.3", "127.0.0.2", "127.0.0.1"}},
      {"127.0.0.9", {"127.0.0.1"}},
      {"", {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred);
    std::vector<uint32_t> tried;
    gTried = &tried;
    StartPeer("u", "p");
    const std::string pw = Scrambled("p");
    MakeHandler("u", pw.c_str());
    // Written after MakeHandler and before the first pass: config holds a pointer to this array,
    // so the handler sees the text when it connects.
    strcpy(preferred, c.preferred);
    config.remoteHost = "tunnel.test";
    handler->SetResolver(ThreeAddresses);
    handler->SetEventHook(RecordAttempts, NULL);
    ASSERT_TRUE(Established());
    std::vector<uint32_t> expected;
    for (const char* t : c.tried) expected.push_back(inet_addr(t));
    EXPECT_EQ(tried, expected);
    // The list is local to this round, so the pointer must not outlive it.
    gTried = NULL;
    handler.reset();
    peer->Stop();
    peer.reset();
  }
}

class HandlerSessionTest : public HandlerTest {
 protected:
  // Established, with one client whose session has stream id 0.
  void OpenSession() {
    StartPeer("u", "p");
    pw = Scrambled("p");
    MakeHandler("u", pw.c_str());
    ASSERT_TRUE(Established());
    client = ConnectLoopback(listenPort);
    ASSERT_GE(client, 0);
    // Once the server has the open packet, the session exists and its stream id can be looked up.
    ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelOpenByName) == 1; }));
    session = SessionFor(0);
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override {
    // Stays -1 in a test that fails before connecting, so that no foreign descriptor is closed.
    if (client >= 0) close(client);
    HandlerTest::TearDown();
  }
  // Each check of the condition takes what has arrived and appends it, so data split over several
  // passes adds up in got. Callers compare for equality afterwards, because more than wanted may
  // have come.
  bool ClientReceives(const std::string& want, std::string* got) {
    return RunUntil([&] {
      *got += ReadAvailable(client);
      return got->size() >= want.size();
    });
  }

  std::string pw;
  int client = -1;
  // Owned by the handler's session table; not to be used once the session has ended.
  Proxy* session = nullptr;
};

TEST_F(HandlerSessionTest, OpenPacketAndDataReachTheServerOnTheSessionsStream) {
  OpenSession();
  const auto opens = PacketsOfType(peer.get(), kTunnelOpenByName);
  EXPECT_EQ(opens[0].streamId, 0u);
  // The length is given explicitly because the payload contains zero bytes, at which a plain
  // literal would end.
  EXPECT_EQ(opens[0].payload, std::string("\x06\x01\x00\x00", 4));
  ASSERT_EQ(send(client, "GET", 3, 0), 3);
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelData) == 1; }));
  const auto data = PacketsOfType(peer.get(), kTunnelData);
  EXPECT_EQ(data[0].streamId, 0u);
  EXPECT_EQ(data[0].payload, "GET");
}

TEST_F(HandlerSessionTest, PauseStopsReadingTheClientAndResumeStartsItAgain) {
  OpenSession();
  peer->Pause(0);
  // The pause must have taken effect before the client sends, or the bytes could be read ahead of
  // it.
  ASSERT_TRUE(RunUntil([&] { return !session->IsClientReadEnabled(); }));
  ASSERT_EQ(send(client, "upload", 6, 0), 6);
  // Two passes give the handler the chance to read the client. That it does not shows the bytes
  // are left in the socket.
  for (int i = 0; i < 2; i++) handler->RunPass();
  EXPECT_EQ(peer->CountPackets(kTunnelData), 0);
  EXPECT_FALSE(session->HasClientInput());  // not even read into the buffer

  peer->Resume(0);
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelData) == 1; }));
  EXPECT_TRUE(session->IsClientReadEnabled());
  EXPECT_EQ(PacketsOfType(peer.get(), kTunnelData)[0].payload, "upload");
}

TEST_F(HandlerSessionTest, TwoControlPacketsInOneReadAreHandledInOrder) {
  struct Case {
    int first;
    int second;
    bool enabledAfter;
  };
  // The second packet of each pair decides the result. Handling only the first, or both in
  // reverse, would give the opposite flag in both cases.
  const Case cases[] = {
      {kTunnelPause, kTunnelResume, true},
      {kTunnelResume, kTunnelPause, false},
  };
  OpenSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // A data packet after the two marks the point where both were handled.
    peer->SendRaw(PeerServer::Header(c.first, 0, 0) + PeerServer::Header(c.second, 0, 0) +
                  PeerServer::Header(kTunnelData, 0, 1) + "!");
    std::string got;
    // In the second case the data still arrives although the session is paused: a pause stops
    // reading from the client, not writing to it.
    ASSERT_TRUE(ClientReceives("!", &got));
    EXPECT_EQ(got, "!");
    EXPECT_EQ(session->IsClientReadEnabled(), c.enabledAfter);
  }
}

TEST_F(HandlerSessionTest, DataForAStreamWithoutSessionIsDroppedAndTheNextPacketHandled) {
  OpenSession();
  // The 4 bytes for the unknown stream 77 must be skipped exactly, or the next header would be
  // read from the wrong place.
  peer->SendRaw(PeerServer::Header(kTunnelData, 77, 4) + "junk" +
                PeerServer::Header(kTunnelData, 0, 0) +  // empty: stepped over
                PeerServer::Header(kTunnelData, 0, 5) + "hello");
  std::string got;
  ASSERT_TRUE(ClientReceives("hello", &got));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(handler->GetState(), TunnelEstablished);
}

TEST_F(HandlerSessionTest, ServerStreamCloseEndsTheSessionAfterItsData) {
  OpenSession();
  // Data and close can arrive together. The session has to stay alive until its output to the
  // client is empty, or "bye" would be lost.
  peer->SendData(0, "bye");
  peer->CloseStream(0);
  std::string got;
  ASSERT_TRUE(ClientReceives("bye", &got));
  EXPECT_EQ(got, "bye");
  ASSERT_TRUE(RunUntil([&] { return handler->GetSessions()->GetCount() == 0; }));
  // The session answered with a close packet of its own.
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelCloseStream) == 1; }));
}

TEST_F(HandlerSessionTest, TunnelClosedByTheServerClosesSessionsAndReconnects) {
  OpenSession();
  // The connection ends without an orderly close of the server, so the handler logs in again by
  // itself.
  peer->DropTunnel();
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelLogin) == 2; }));
  EXPECT_EQ(handler->GetSessions()->GetCount(), 0);
  // The counter falls in the destructor, so 0 means that the sessions were destroyed and not
  // merely taken out of the table.
  EXPECT_EQ(TestTunnelProxy::live, 0);
  EXPECT_FALSE(handler->IsStopped());
  // The client's connection was closed with its session.
  pollfd p = {client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  char c;
  EXPECT_EQ(recv(client, &c, 1, 0), 0);
}

TEST_F(HandlerTest, TwoHundredSessionsLeaveNoSessionAndNoDescriptorBehind) {
  StartPeer("u", "p");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  ASSERT_TRUE(Established());
  // Taken once the tunnel stands, so the descriptors of listener, tunnel and server are in both
  // counts. Each client adds two, since both ends live in this process.
  const int before = CountOpenDescriptors();
  std::vector<int> clients;
  for (int i = 0; i < 200; i++) {
    const int fd = ConnectLoopback(listenPort);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    // Waiting for each session keeps the listener's backlog of 16 from filling up.
    ASSERT_TRUE(RunUntil([&] { return TestTunnelProxy::live == i + 1; }));
  }
  // Ids 0 to 199 have been given out, one for each session.
  EXPECT_EQ(handler->GetNextStreamId(), 200u);
  for (int fd : clients) close(fd);
  ASSERT_TRUE(RunUntil([&] { return handler->GetSessions()->GetCount() == 0; }));
  EXPECT_EQ(TestTunnelProxy::live, 0);
  // Sessions ended by their clients must still tell the server, with one close packet per stream.
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelCloseStream) == 200; }));
  EXPECT_EQ(peer->CountPackets(kTunnelOpenByName), 200);
  EXPECT_EQ(CountOpenDescriptors(), before);
}

namespace {

// Answers every data packet of its stream with "echo:" and the data.
class EchoStream : public PeerStream {
 public:
  EchoStream(PeerServer* server, uint32_t id) : server(server), id(id) {}
  // Packets of other types get no answer, so closing a stream does not cause new data on it.
  void OnData(int type, uint32_t, const std::string& data) override {
    if (type == kTunnelData) server->SendPacket(kTunnelData, id, "echo:" + data);
  }
  PeerServer* server;
  uint32_t id;
};

}  // namespace

TEST_F(HandlerSessionTest, PerStreamHandlerOfTheServerAnswersTheSession) {
  StartPeer("u", "p");
  // The factory has to be set before any stream is opened, which is why this test does its own
  // start-up instead of calling OpenSession.
  peer->SetStreamFactory([](PeerServer* server, uint32_t id, const PeerPacket&) {
    return new EchoStream(server, id);
  });
  pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  ASSERT_TRUE(Established());
  client = ConnectLoopback(listenPort);
  ASSERT_TRUE(RunUntil([&] { return TestTunnelProxy::live == 1; }));
  ASSERT_EQ(send(client, "ping", 4, 0), 4);
  std::string got;
  ASSERT_TRUE(ClientReceives("echo:ping", &got));
  EXPECT_EQ(got, "echo:ping");
}

TEST_F(HandlerSessionTest, KeepaliveAfterSilenceAndFailureAfterTwiceAsLong) {
  // Makes the session report that it still waits for a response, so the silence of the tunnel
  // matters.
  TestTunnelProxy::awaiting = true;
  OpenSession();
  // Changed only now, so that the login and the opening of the session run without a keepalive
  // limit.
  config.keepaliveInterval = 1;
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(kTunnelKeepalive) == 1; }, 10));
  // Holds packets of all types. The keepalive has to be the last one, on stream 0 and without
  // payload.
  const auto keepalives = peer->GetPackets();
  EXPECT_EQ(keepalives.back().type, kTunnelKeepalive);
  EXPECT_EQ(keepalives.back().streamId, 0u);
  EXPECT_EQ(keepalives.back().payload, "");
  // No answer: the handler fails.
  EXPECT_TRUE(RunToStop(10));
  EXPECT_EQ(peer->CountPackets(kTunnelKeepalive), 1);
}

TEST_F(HandlerTest, LoginWithoutReplyTimesOut) {
  // StartPeer has no setting for a server that stays silent, so this one is set up by hand.
  PeerConfig c;
  c.answerLogin = false;
  peer = std::make_unique<PeerServer>(std::move(c));
  ASSERT_TRUE(peer->Listen());
  peer->Start();
  MakeHandler("u", "p");
  config.loginTimeout = 1;
  EXPECT_TRUE(RunToStop(10));
  // After the timeout the handler stops rather than logging in again.
  EXPECT_EQ(peer->CountPackets(kTunnelLogin), 1);
}

// What a pass reads from one side leaves towards the other in that same pass,
// so a small exchange waits for no further select.
TEST_F(HandlerSessionTest, TunnelSocketSendsSmallPacketsAtOnce) {
  OpenSession();
  const int tunnelFd = handler->GetTunnel()->GetSocket()->GetDescriptor();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(tunnelFd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

// A response written in several pieces reaches the browser without waiting
// for its delayed ACK between them.
TEST_F(HandlerSessionTest, AcceptedBrowserSocketSendsSmallWritesAtOnce) {
  OpenSession();
  EXPECT_TRUE(HasNoDelay(session->GetClientDescriptor()));
}

TEST_F(HandlerSessionTest, ClientBytesReachTheServerInThePassThatReadsThem) {
  OpenSession();
  ASSERT_EQ(send(client, "GET", 3, 0), 3);
  // Waits until the bytes lie in the handler's end of the connection, so that the single pass
  // below is certain to find them.
  ASSERT_TRUE(WaitReadable(session->GetClientDescriptor(), 2000));
  ASSERT_TRUE(handler->RunPass());
  // No further pass runs: the packet must already be on its way.
  EXPECT_TRUE(peer->WaitFor([&] { return peer->CountPackets(kTunnelData) == 1; }, 2000));
}

TEST_F(HandlerSessionTest, ServerPacketsReachTheClientInThePassThatReadsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;  // sent to stream 0 in one write
  };
  // The three payloads make up "one two three", 13 bytes, which a single pass has to deliver
  // together. The last case tests the same with 32768 bytes.
  const Case cases[] = {
      {"one packet", {"hello"}},
      {"three packets in one segment", {"one ", "two ", "three"}},
      {"a full window", {std::string(32768, 'w')}},
  };
  OpenSession();
  const int tunnelFd = handler->GetTunnel()->GetSocket()->GetDescriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw, want;
    for (const std::string& p : c.payloads) {
      raw += PeerServer::Header(kTunnelData, 0, p.size()) + p;
      want += p;
    }
    peer->SendRaw(raw);
    // Every byte of the write is in the tunnel socket before the pass.
    ASSERT_TRUE(WaitReadable(tunnelFd, 2000));
    // A socket is readable from its first segment on, so readability alone does not show that the
    // whole write has arrived. The pass may start only when all of it is queued.
    ASSERT_EQ(WaitQueued(tunnelFd, static_cast<int>(raw.size()), 200), static_cast<int>(raw.size()));
    ASSERT_TRUE(handler->RunPass());
    // Receive runs no passes, so what it returns was sent by the one pass above.
    EXPECT_EQ(Receive(client, want.size(), 1000), want);
  }
}
