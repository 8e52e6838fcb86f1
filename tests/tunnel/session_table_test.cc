// Session table operations without a tunnel: stream ids, the fair service
// pass, reaping, and the factory's refusals.
#include <poll.h>

#include "tests/tunnel/handler_fixture.h"

namespace {

// Non-null only while a test collects the service order. When it is NULL, HasServerInput records
// nothing, so a later service pass cannot write into a vector that has gone out of scope.
std::vector<uint32_t>* gServed = NULL;

// A session with no connections whose upload count is set by the test; it
// notes when the handler serves it.
class CountedProxy : public Proxy {
 public:
  CountedProxy(uint32_t id, int count, bool alive = true) : id(id), count(count), alive(alive) {}
  bool IsAlive() override { return alive; }
  bool IsStreamingRequestBody() override { return false; }
  bool IsAwaitingResponse() override { return false; }
  // Reports no input, so the call's only effect is to append the id; the order of these calls is
  // what the throttling test compares.
  bool HasServerInput() override {
    if (gServed != NULL) gServed->push_back(id);
    return false;
  }
  int GetClientToServerCount() override { return count; }
  void OnRequestEnd() override {}
  void OnRequestMalformed() override {}
  void OnRequestFatal() override {}
  void OnResponseEnd() override {}
  void OnResponseMalformed() override {}
  void OnResponseFatal() override {}
  uint32_t id;
  int count;
  bool alive;
};

class SessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::Install();
    memset(&config, 0, sizeof(config));
    // The config holds pointers into the fixture, so these arrays must live as long as the
    // handler. They are declared before it, and TearDown also drops the handler first.
    config.preferredAddress = preferred;
    config.sessionCookie = cookie;
    handler = std::make_unique<TunnelHandler>(nullptr, nullptr, nullptr, &config);
  }
  void TearDown() override {
    // The handler goes before the log writers, so anything logged during its destruction still has
    // somewhere to go.
    handler.reset();
    GetLogger()->RemoveAllWriters();
  }
  void Add(int count, bool alive = true) {
    // On a fresh handler the ids run 0, 1, 2 and so on, which lets the tests look up a session by
    // the order in which it was added.
    handler->AddSession(new CountedProxy(handler->GetNextStreamId(), count, alive));
  }

  TunnelConfig config;
  char preferred[16] = {};
  uint8_t cookie[16] = {};
  std::unique_ptr<TunnelHandler> handler;
};

TEST_F(SessionTableTest, StreamIdsSkipLiveSessionsAndTheMasterId) {
  Add(0);
  EXPECT_EQ(handler->GetNextStreamId(), 1u);
  handler->SetNextStreamId(3);
  Add(0);  // id 3
  handler->SetNextStreamId(2);
  Add(0);  // id 2; 3 is taken
  EXPECT_EQ(handler->GetNextStreamId(), 4u);

  // The search starts at the last id below the master's, so the next one has to pass 0xFFFFFFFF,
  // wrap round and step over the live id 0.
  handler->SetNextStreamId(0xFFFFFFFEu);
  Add(0);
  // 0xFFFFFFFF is the master's; 0 is taken; 1 is free.
  EXPECT_EQ(handler->GetNextStreamId(), 1u);
  EXPECT_EQ(handler->GetSessions()->Find(0xFFFFFFFFu), nullptr);
  EXPECT_NE(handler->GetSessions()->Find(0xFFFFFFFEu), nullptr);
}

// A session is throttled when its count is not below one and a half times the mean. For 400, 100,
// 100 the limit is 300, so session 0 is throttled and served after 1 and 2. When all counts are
// zero, nobody is throttled.
TEST_F(SessionTableTest, HeavyUploadersAreThrottledAndServedLast) {
  struct Case {
    std::vector<int> counts;
    std::vector<uint32_t> order;
    std::vector<bool> throttled;
  };
  const Case cases[] = {
      {{400, 100, 100}, {1, 2, 0}, {true, false, false}},  // mean 200, threshold 300
      {{100, 100, 400}, {0, 1, 2}, {false, false, true}},
      {{1}, {0}, {true}},                                  // 1 is not below 1
      {{0, 0, 0}, {0, 1, 2}, {false, false, false}},       // no limit
  };
  for (const Case& c : cases) {
    // A new handler per case restarts the ids at 0 and keeps earlier sessions out of the mean.
    handler = std::make_unique<TunnelHandler>(nullptr, nullptr, nullptr, &config);
    for (int n : c.counts) Add(n);
    std::vector<uint32_t> served;
    gServed = &served;
    handler->ServiceSessions();
    gServed = NULL;
    EXPECT_EQ(served, c.order);
    for (size_t i = 0; i < c.counts.size(); i++) {
      EXPECT_EQ(handler->GetSessions()->Find(static_cast<uint32_t>(i))->IsThrottled(),
                c.throttled[i])
          << i;
    }
  }
  // A throttled session that falls below the threshold is unthrottled.
  CountedProxy* s = static_cast<CountedProxy*>(handler->GetSessions()->Find(0));
  // The last case left three sessions with a count of 0, so session 0 is throttled by hand and the
  // next pass has to clear it.
  s->ThrottleClientToServer();
  handler->ServiceSessions();
  EXPECT_FALSE(s->IsThrottled());
}

// Sessions 1 and 3 are not alive. Reaping must leave exactly 0 and 2, and closing then empties the
// table although both still report alive.
TEST_F(SessionTableTest, ReapDeletesOnlyFinishedSessionsAndCloseAllDeletesTheRest) {
  Add(0, true);
  Add(0, false);
  Add(0, true);
  Add(0, false);
  handler->ReapSessions();
  EXPECT_EQ(handler->GetSessions()->GetCount(), 2);
  EXPECT_NE(handler->GetSessions()->Find(0), nullptr);
  EXPECT_EQ(handler->GetSessions()->Find(1), nullptr);
  EXPECT_NE(handler->GetSessions()->Find(2), nullptr);
  handler->CloseAllSessions();
  EXPECT_EQ(handler->GetSessions()->GetCount(), 0);
}

// The accepted side of a loopback connection, and the client's descriptor.
struct AcceptedPair {
  Socket listener;
  int client = -1;
  Socket* accepted = nullptr;
  AcceptedPair() {
    // Port 0 lets the system pick a free port, which is read back from the descriptor for the
    // client to connect to.
    EXPECT_TRUE(listener.Listen(0, "127.0.0.1", false, 4, 1, -1));
    client = ConnectLoopback(LocalPort(listener.GetDescriptor()));
    accepted = listener.Accept(true);
  }
  // Closes the client's end only; the accepted socket is handed to CreateProxy, which is expected
  // to close it even when it refuses.
  ~AcceptedPair() {
    if (client >= 0) close(client);
  }
  // The peer saw its connection closed.
  bool ClientSeesClose() {
    // Waits up to a second for the close to arrive. Only an orderly end counts, since recv then
    // returns 0; a pending byte gives 1 and a reset gives -1.
    pollfd p = {client, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return false;
    char c;
    return recv(client, &c, 1, 0) == 0;
  }
};

TEST_F(SessionTableTest, CreateProxyRefusesAndClosesTheAcceptedConnection) {
  int quality = 3;
  int* qualityPointer = &quality;
  int* noQuality = NULL;
  Socket tunnelSocket;
  Connection tunnel(&tunnelSocket, false);
  struct Case {
    const char* name;
    int** quality;
    int service;
    bool withTunnel;
    bool invalidRecord;
  };
  const Case cases[] = {
      {"unknown service", &qualityPointer, 4, true, false},
      {"service out of range", &qualityPointer, 99, true, false},
      {"no tunnel", &qualityPointer, kProxyServiceHttp, false, true},
      {"no image level", &noQuality, kProxyServiceHttp, true, true},
      {"no reference", NULL, kProxyServiceHttp, true, true},
  };
  // With a maker registered for HTTP, the last three cases can only be refused because of their
  // arguments.
  const ProxyMaker saved = RegisterProxyKind(kProxyServiceHttp, TestTunnelProxy::Make);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder::Records().clear();
    AcceptedPair pair;
    ASSERT_NE(pair.accepted, nullptr);
    Proxy* p = CreateProxy(c.quality, c.service, 0, pair.accepted,
                           c.withTunnel ? &tunnel : nullptr, 0, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(pair.ClientSeesClose());
    // An unknown or out-of-range service is refused without this record; a missing tunnel or image
    // level must log it.
    EXPECT_EQ(LogRecorder::Has("cpf.196: Invalid arguments passed to CreateProxy"),
              c.invalidRecord);
  }
  RegisterProxyKind(kProxyServiceHttp, saved);
}

}  // namespace
