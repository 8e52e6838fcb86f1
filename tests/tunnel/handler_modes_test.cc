// Handler modes beyond the plain start: lazy connect, the open-rate limit,
// the pending mail client, and the standalone qfpeer program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/tunnel/handler_fixture.h"

// Drives the handler through situations beyond a plain start: mail clients whose server name does
// or does not resolve, a tunnel opened only on demand, a limit on session opens per period, and a
// login at a separately started server program. The mail tests add a POP3 listener and a session
// maker that notes each request in gMail, while MailResolver decides which names resolve.
// Time-dependent tests read gFakeNow through FakeTime, so seconds pass by assignment rather than
// by waiting. As elsewhere, the handler advances only when a test runs its passes.
extern char** environ;

namespace {

// A closed connection makes the socket readable and recv then returns 0. Unread data, a reset or a
// second without any event all count as not closed.
bool SeesClose(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

struct MailRequest {
  int service = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  int made = 0;
};
// Filled by MakeMailSession and cleared in SetUp, so made counts the sessions of one test only.
MailRequest gMail;

// Notes the request first, then builds the ordinary test session, so a mail session counts in
// TestTunnelProxy::live as well.
Proxy* MakeMailSession(const ProxyRequest* r, Connection* client, Connection* tunnel) {
  gMail.service = r->service;
  gMail.address = r->mailAddress;
  gMail.port = r->mailPort;
  gMail.made++;
  return new TestTunnelProxy(r, client, tunnel);
}

int MailResolver(const char* host, uint32_t* addresses, int max) {
  if (max < 1) return 0;
  if (strcmp(host, "127.0.0.1") == 0) {
    addresses[0] = inet_addr("127.0.0.1");
    return 1;
  }
  if (strcmp(host, "mail.test") == 0) {
    addresses[0] = inet_addr("127.0.0.5");
    return 1;
  }
  return 0;
}

}  // namespace

class HandlerMailTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    gMail = MailRequest();
    ASSERT_TRUE(pop3Listener.Listen(0, "127.0.0.1", true, 4, 1, -1));
    pop3Port = LocalPort(pop3Listener.GetDescriptor());
    // Must be set before MakeHandler, which hands this pointer to the handler's constructor.
    pop3 = &pop3Listener;
    savedPop3Kind = RegisterProxyKind(kProxyServicePop3, MakeMailSession);
  }
  void TearDown() override {
    // The registration outlives the test object, so the earlier maker is put back. The base
    // TearDown then drops the handler while pop3Listener still exists.
    RegisterProxyKind(kProxyServicePop3, savedPop3Kind);
    HandlerTest::TearDown();
  }
  Socket pop3Listener;
  uint16_t pop3Port = 0;
  ProxyMaker savedPop3Kind = nullptr;
};

TEST_F(HandlerMailTest, MailClientGetsItsSessionOnceTheServerNameResolves) {
  StartPeer("u", "p");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  handler->SetResolver(MailResolver);
  handler->SetMailHost("mail.test");
  ASSERT_TRUE(Established());
  const int client = ConnectLoopback(pop3Port);
  ASSERT_TRUE(RunUntil([&] { return gMail.made == 1; }));
  EXPECT_EQ(gMail.service, kProxyServicePop3);
  EXPECT_EQ(gMail.address, inet_addr("127.0.0.5"));
  // This is the standard POP3 port of the mail server, not the system-chosen port on which the
  // client knocked.
  EXPECT_EQ(gMail.port, 110);
  EXPECT_EQ(handler->GetSessions()->GetCount(), 1);
  // The first session of a handler gets stream id 0.
  Proxy* session = handler->GetSessions()->Find(0);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(HasNoDelay(session->GetClientDescriptor()));
  close(client);
}

TEST_F(HandlerMailTest, UnresolvedMailServerKeepsOneClientWaitingAndRefusesASecond) {
  StartPeer("u", "p");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  handler->SetResolver(MailResolver);
  handler->SetMailHost("nowhere.test");
  ASSERT_TRUE(Established());
  const int first = ConnectLoopback(pop3Port);
  // The record shows that the handler has taken the first client and failed to resolve its server,
  // so the next connection really is the second one.
  ASSERT_TRUE(RunUntil([&] {
    return LogRecorder::Has("CTunHnd.1848: Unable to resolve testing email server 'nowhere.test'");
  }));
  const int second = ConnectLoopback(pop3Port);
  // The record names the refused client by its own source port, so the text is built while that
  // socket is still open.
  const std::string refused = "CTunHnd.1310: Received a second POP3 Socket from 127.0.0.1:" +
                              std::to_string(LocalPort(second)) + " before connecting the first";
  ASSERT_TRUE(RunUntil([&] { return LogRecorder::Has(refused); }));
  EXPECT_TRUE(SeesClose(second));
  EXPECT_EQ(gMail.made, 0);
  // The waiting client goes with the handler.
  handler.reset();
  EXPECT_TRUE(SeesClose(first));
  close(first);
  close(second);
}

namespace {
time_t gFakeNow = 1000;
time_t FakeTime() { return gFakeNow; }
}  // namespace

TEST_F(HandlerMailTest, WaitingMailClientIsDroppedAfterTenSeconds) {
  StartPeer("u", "p");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  gFakeNow = 1000;
  handler->SetClockSource(FakeTime);
  handler->SetResolver(MailResolver);
  handler->SetMailHost("nowhere.test");
  ASSERT_TRUE(Established());
  const int client = ConnectLoopback(pop3Port);
  // The client is now waiting, and its time started while the fake clock stood at 1000.
  ASSERT_TRUE(RunUntil([&] { return LogRecorder::Has("CTunHnd.1848"); }));
  // A packet the handler ignores makes each following pass run at once.
  auto wakePass = [&] {
    peer->SendRaw(PeerServer::Header(kTunnelKeepalive, 0, 0));
    handler->RunPass();
  };
  // The limit is exclusive: 1010 - 1000 = 10 keeps the client, 1011 - 1000 = 11 drops it.
  gFakeNow = 1010;
  wakePass();
  pollfd p = {client, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // still waiting at +10 s
  gFakeNow = 1011;
  wakePass();
  EXPECT_TRUE(SeesClose(client));
  EXPECT_EQ(gMail.made, 0);
  close(client);
}

TEST_F(HandlerTest, LazyHandlerConnectsWhenAClientKnocks) {
  StartPeer("u", "p");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  // The handler was given a pointer to config, so a change made before the first pass still takes
  // effect.
  config.connectAtOnce = 0;
  handler->RunPass();
  EXPECT_EQ(handler->GetState(), TunnelIdle);
  EXPECT_EQ(peer->GetConnectionCount(), 0);
  const int client = ConnectLoopback(listenPort);
  // The knocking client waits in the backlog until the tunnel stands.
  ASSERT_TRUE(RunUntil([&] { return TestTunnelProxy::live == 1; }));
  EXPECT_EQ(peer->CountPackets(kTunnelLogin), 1);
  EXPECT_EQ(handler->GetState(), TunnelEstablished);
  close(client);
}

TEST_F(HandlerTest, OpenRateLimitRefusesTheThirdReadyPassUntilThePeriodEnds) {
  StartPeer("u", "p");
  const std::string pw = Scrambled("p");
  MakeHandler("u", pw.c_str());
  // Two opens are allowed in each period of 60 seconds, counted on the fake clock from 5000.
  config.openLimit = 2;
  config.openPeriod = 60;
  gFakeNow = 5000;
  handler->SetClockSource(FakeTime);
  ASSERT_TRUE(Established());
  std::vector<int> clients;
  // Waiting for each session before the next connect gives every client a ready pass of its own,
  // since it is those passes that the limit counts.
  for (int i = 1; i <= 2; i++) {
    clients.push_back(ConnectLoopback(listenPort));
    ASSERT_TRUE(RunUntil([&] { return TestTunnelProxy::live == i; }));
  }
  // The third one raises the count to 3, above the limit of 2. It is left unaccepted rather than
  // closed, which is why it gets its session later without connecting again.
  clients.push_back(ConnectLoopback(listenPort));
  ASSERT_TRUE(RunUntil([&] {
    return LogRecorder::Has(
        "CTunHnd.1759: Open rate exceeds limit for user: [LimitPeriod=60] [Limit=2] "
        "[CurrentPeriod=0] [Current=3]");
  }));
  EXPECT_EQ(TestTunnelProxy::live, 2);
  // The first pass after the period starts a new one and accepts.
  gFakeNow += 61;
  ASSERT_TRUE(RunUntil([&] { return TestTunnelProxy::live == 3; }));
  for (int fd : clients) close(fd);
}

TEST_F(HandlerTest, StandalonePeerProgramAcceptsTheLogin) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The child's standard output becomes the pipe, on which it announces its address.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = QF_BINARY_DIR "/tests/peer/qfpeer";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("127.0.0.1"),
                  const_cast<char*>("0"), const_cast<char*>("carol"),
                  const_cast<char*>("pass word"), NULL};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, NULL, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Without this the read below could not see end of file if the program died before printing a
  // line.
  close(out[1]);
  std::string line;
  char c;
  pollfd p = {out[0], POLLIN, 0};
  // Reads byte by byte up to the newline, with up to five seconds for each byte, so a silent
  // program cannot hang the test.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1 &&
         read(out[0], &c, 1) == 1) {
    line += c;
  }
  close(out[0]);
  // The program was started with port 0, so the real port is known only from the digits after the
  // last colon of its line.
  const size_t colon = line.rfind(':');
  ASSERT_NE(colon, std::string::npos) << line;
  const uint16_t port = static_cast<uint16_t>(atoi(line.c_str() + colon + 1));

  const std::string pw = Scrambled("pass word");
  // The explicit port matters: there is no peer object here from which MakeHandler could take one.
  MakeHandler("carol", pw.c_str(), port);
  EXPECT_TRUE(RunUntil([&] { return handler->GetState() == TunnelEstablished; }, 20));
  handler.reset();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit is required, so the program has to end itself on SIGTERM instead of being killed
  // by it.
  EXPECT_TRUE(WIFEXITED(status));
}
