// The session base's pumps, status mapping, flow control, throttling and
// byte-count periods, over scripted streams.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer.h"
#include "core/stream.h"
#include "tests/peer/test_sink.h"
#include "tests/tunnel/log_recorder.h"
#include "tunnel/proxy.h"

namespace {

// A source that hands out scripted chunks, then ends (false, count -1) or
// waits (true, count 0).
class ScriptedRead : public ReadStream {
 public:
  std::deque<std::string> chunks;
  // Looked at only once the chunks have run out, so scripted data is always delivered before the
  // end is reported.
  bool ended = false;
  // Counts every call, including those that deliver nothing, so a test can prove that the pump did
  // not even try to read.
  int calls = 0;
  // Hands over at most one chunk per call. A chunk longer than max is split and its rest stays in
  // front: 16 bytes with max 8 give "01234567" and leave "89abcdef". A negative max means no
  // limit.
  bool Read(Buffer* dest, int max, int* count) override {
    calls++;
    if (chunks.empty()) {
      if (count != NULL) *count = ended ? -1 : 0;
      return !ended;
    }
    std::string c = chunks.front();
    if (max >= 0 && static_cast<int>(c.size()) > max) {
      chunks.front() = c.substr(static_cast<size_t>(max));
      c.resize(static_cast<size_t>(max));
    } else {
      chunks.pop_front();
    }
    dest->Append(c.data(), static_cast<int>(c.size()));
    if (count != NULL) *count = static_cast<int>(c.size());
    return true;
  }
};

struct WriteCall {
  // Holds only the bytes the sink accepted, not all that were offered.
  std::string data;
  bool last;
};

// A sink that records each write; takes at most `limit` bytes per write and
// answers with the scripted statuses (then 1).
class RecordingWrite : public TestSink {
 public:
  std::vector<WriteCall> calls;
  // One status is used up per write. They are plain ints so that a test can script odd values such
  // as 7 or -1.
  std::deque<int> statuses;
  // With 0 the sink takes nothing, yet the call is still recorded.
  int limit = 1 << 30;
  bool open = true;
  // Set by the test alone; writes do not change it.
  int pending = 0;
  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    const int take = len < limit ? len : limit;
    // A std::string cannot be built from a null pointer, so null data becomes "", which requires
    // len to be 0 in that case.
    calls.push_back({std::string(data != NULL ? data : "", static_cast<size_t>(take)), last});
    *written = take;
    int s = 1;
    if (!statuses.empty()) {
      s = statuses.front();
      statuses.pop_front();
    }
    return static_cast<WriteStatus>(s);
  }
  void Close() override { open = false; }
  bool IsOpen() override { return open; }
  bool IsEmpty() override { return pending == 0; }
  int GetPendingBytes() override { return pending; }
};

// A session over the scripted streams that records its hooks. The streams
// belong to the session (its destructor deletes them).
class HookProxy : public Proxy {
 public:
  // The session owns the four streams; these typed pointers only let a test script and inspect
  // them, and are valid no longer than the session. They are initialised before the constructor
  // body runs, so Init gets real streams.
  ScriptedRead* clientIn = new ScriptedRead();
  RecordingWrite* clientOut = new RecordingWrite();
  ScriptedRead* serverIn = new ScriptedRead();
  RecordingWrite* serverOut = new RecordingWrite();
  std::vector<std::string> hooks;
  // When set, OnRequestEnd puts this sink on top in place of the old one.
  RecordingWrite* nextServerOut = NULL;

  explicit HookProxy(int window = 32768) {
    // Both directions get the same window. The closing 300 is the byte-count period that the last
    // test steps over.
    ProxyConfig c = {window, window, 0, 0, clientIn, clientOut, serverIn, serverOut, 300};
    Init(NULL, NULL, &c);
  }
  bool IsAlive() override { return true; }
  bool IsStreamingRequestBody() override { return false; }
  bool IsAwaitingResponse() override { return false; }
  void OnRequestEnd() override {
    hooks.push_back("request end");
    if (nextServerOut != NULL) {
      // The session's destructor can only delete the sink it holds at the end, so the replaced one
      // is deleted here. serverOutput and serverOut must move together, or the test would look at
      // a dead sink. Clearing nextServerOut makes the swap happen once.
      delete serverOutput;
      serverOutput = serverOut = nextServerOut;
      nextServerOut = NULL;
    }
  }
  void OnRequestMalformed() override { hooks.push_back("request malformed"); }
  void OnRequestFatal() override { hooks.push_back("request fatal"); }
  void OnResponseEnd() override { hooks.push_back("response end"); }
  void OnResponseMalformed() override { hooks.push_back("response malformed"); }
  void OnResponseFatal() override { hooks.push_back("response fatal"); }
};

class ProxyTest : public ::testing::Test {
 protected:
  // The record list is static and outlives a test, so each test starts by emptying it.
  void SetUp() override { LogRecorder::Install(); }
  void TearDown() override { GetLogger()->RemoveAllWriters(); }
};

TEST_F(ProxyTest, EndedClientWithNoDataMakesOneEmptyFinalWrite) {
  HookProxy p;
  p.clientIn->ended = true;
  // The -1 is the count reported by the ended source. The pump writes despite its empty buffer,
  // since that is how the sink learns of the end.
  EXPECT_EQ(p.PumpClientToServer(), -1);
  ASSERT_EQ(p.serverOut->calls.size(), 1u);
  EXPECT_EQ(p.serverOut->calls[0].data, "");
  EXPECT_TRUE(p.serverOut->calls[0].last);
}

TEST_F(ProxyTest, FinalWriteThatEmptiesTheBufferIsTheOnlyLastWrite) {
  HookProxy p;
  p.serverIn->chunks = {"abc", "def"};
  p.serverIn->ended = true;
  EXPECT_EQ(p.PumpServerToClient(), 5);  // 3 + 3 - 1: the end's -1 counts
  // Both chunks are read before anything is written, so one write carries them, and it is last
  // because the source has ended and nothing remains.
  ASSERT_EQ(p.clientOut->calls.size(), 1u);
  EXPECT_EQ(p.clientOut->calls[0].data, "abcdef");
  EXPECT_TRUE(p.clientOut->calls[0].last);
}

TEST_F(ProxyTest, PartialWriteKeepsTheRestForTheNextPump) {
  HookProxy p;
  p.clientIn->chunks = {"hello"};
  p.serverOut->limit = 2;
  p.PumpClientToServer();
  // 2 + 2 + 1 bytes, each a separate write, none of them last.
  ASSERT_EQ(p.serverOut->calls.size(), 3u);
  EXPECT_EQ(p.serverOut->calls[2].data, "o");
  // An emptied buffer alone does not make a write last: this source is only waiting, not ended.
  EXPECT_FALSE(p.serverOut->calls[2].last);
  EXPECT_EQ(p.GetClientToServerBuffer()->GetLength(), 0);

  // A write that takes nothing ends the pump's loop and leaves the bytes buffered. The later pump
  // sends them although its source has nothing new.
  p.serverOut->limit = 0;
  p.clientIn->chunks = {"xyz"};
  p.PumpClientToServer();
  EXPECT_EQ(p.GetClientToServerBuffer()->GetLength(), 3);
  p.serverOut->limit = 100;
  p.PumpClientToServer();
  EXPECT_EQ(p.serverOut->calls.back().data, "xyz");
  EXPECT_EQ(p.GetClientToServerBuffer()->GetLength(), 0);
}

TEST_F(ProxyTest, WriteStatusesReachTheHooksWithTheirRecords) {
  struct Case {
    bool towardsServer;
    int status;
    const char* hook;
    const char* record;  // "" = none
  };
  // Status 0 ends a unit, 2 means malformed, and the other values here (3, 7 and -1) are fatal.
  // The number after "Px." is the line passed to the log writer, so the records pin it as well as
  // the text.
  const Case cases[] = {
      {true, 0, "request end", ""},
      {true, 2, "request malformed", "Px.532: Malformed error writing from client to server"},
      {true, 3, "request fatal", "Px.538: Fatal error writing from client to server"},
      {true, 7, "request fatal", "Px.538: Fatal error writing from client to server"},
      {false, 0, "response end", ""},
      {false, 2, "response malformed", "Px.665: Malformed error writing from server to client"},
      {false, 3, "response fatal", "Px.671: Fatal error writing from server to client"},
      {false, -1, "response fatal", "Px.671: Fatal error writing from server to client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hook) + " " + std::to_string(c.status));
    // SetUp runs once for the whole test, not per case, so records of the previous case must go
    // here.
    LogRecorder::Records().clear();
    HookProxy p;
    RecordingWrite* out = c.towardsServer ? p.serverOut : p.clientOut;
    ScriptedRead* in = c.towardsServer ? p.clientIn : p.serverIn;
    in->chunks = {"unit"};
    out->statuses = {c.status};
    if (c.towardsServer) {
      p.PumpClientToServer();
    } else {
      p.PumpServerToClient();
    }
    ASSERT_EQ(p.hooks.size(), 1u);
    EXPECT_EQ(p.hooks[0], c.hook);
    if (c.record[0] == '\0') {
      EXPECT_TRUE(LogRecorder::Records().empty());
    } else {
      ASSERT_EQ(LogRecorder::Records().size(), 1u);
      EXPECT_EQ(LogRecorder::Records()[0], c.record);
    }
  }
}

TEST_F(ProxyTest, HookThatRebuildsTheChainGetsTheRestWrittenIntoTheNewTop) {
  HookProxy p;
  RecordingWrite* next = new RecordingWrite();
  p.nextServerOut = next;
  p.clientIn->chunks = {"GET /a\nGET /b\n"};
  // The old top takes "GET /a\n" and answers 0, so the hook swaps sinks in the middle of the pump.
  // The other 7 bytes must reach the new top in the same call, so the pump cannot hold on to the
  // old pointer across the hook.
  p.serverOut->limit = 7;  // the first unit ends after 7 bytes
  p.serverOut->statuses = {0};
  p.PumpClientToServer();
  ASSERT_EQ(next->calls.size(), 1u);
  EXPECT_EQ(next->calls[0].data, "GET /b\n");
}

TEST_F(ProxyTest, BackedUpServerOutputStopsReadingTheClient) {
  HookProxy p;
  // Reading stops when the pending bytes reach the window, not only beyond it; one byte less,
  // 32767, lets it go on. The chunk is still there then, because the blocked pump never called
  // Read.
  p.serverOut->pending = 32768;  // one window queued in the tunnel ring
  p.clientIn->chunks = {"more"};
  EXPECT_FALSE(p.CanReadFromClient());
  p.PumpClientToServer();
  EXPECT_EQ(p.clientIn->calls, 0);
  EXPECT_TRUE(p.serverOut->calls.empty());

  p.serverOut->pending = 32767;
  p.PumpClientToServer();
  ASSERT_EQ(p.serverOut->calls.size(), 1u);
  EXPECT_EQ(p.serverOut->calls[0].data, "more");
}

TEST_F(ProxyTest, ClientReadIsBoundedByOneWindow) {
  HookProxy p(8);
  p.serverOut->limit = 0;  // nothing leaves, so the buffer shows what was read
  p.clientIn->chunks = {"0123456789abcdef"};
  // One pump reads 8 of the 16 bytes; the rest stays in the source.
  EXPECT_EQ(p.PumpClientToServer(), 8);
  EXPECT_EQ(p.GetClientToServerBuffer()->GetLength(), 8);
}

TEST_F(ProxyTest, PauseDisablesClientReading) {
  HookProxy p;
  // This switch works apart from the pending-bytes limit: either one alone stops reading.
  p.SetClientReadEnabled(false);
  EXPECT_FALSE(p.CanReadFromClient());
  p.SetClientReadEnabled(true);
  EXPECT_TRUE(p.CanReadFromClient());
}

TEST_F(ProxyTest, ThrottleDividesTheWindowBy32AndUnthrottleRestoresIt) {
  HookProxy p;
  p.ThrottleClientToServer();
  EXPECT_TRUE(p.IsThrottled());
  // 32768 / 32 = 1024.
  EXPECT_EQ(p.GetClientToServerWindow(), 1024);
  p.UnthrottleClientToServer();
  EXPECT_FALSE(p.IsThrottled());
  EXPECT_EQ(p.GetClientToServerWindow(), 32768);
  p.ThrottleServerToClient();
  EXPECT_EQ(p.GetServerToClientWindow(), 1024);
  p.UnthrottleServerToClient();
  EXPECT_EQ(p.GetServerToClientWindow(), 32768);
}

TEST_F(ProxyTest, ByteCountsRestartOnceThePeriodHasPassed) {
  // The clock is set before the session is built, so its period runs from 1000 to 1300.
  SetClock(1000);
  HookProxy p;
  p.clientIn->chunks = {"0123456789"};
  p.serverIn->chunks = {"abc"};
  p.PumpClientToServer();
  p.PumpServerToClient();
  SetClock(1299);
  // At 1299 only 299 have passed, so reading the count twice does not reset it.
  EXPECT_EQ(p.GetClientToServerCount(), 10);
  EXPECT_EQ(p.GetClientToServerCount(), 10);
  SetClock(1300);
  EXPECT_EQ(p.GetClientToServerCount(), 10);  // read, then restarted
  EXPECT_EQ(p.GetClientToServerCount(), 0);
  // The other count runs on, but its period now starts at 1300.
  EXPECT_EQ(p.GetServerToClientCount(), 3);
  SetClock(1599);
  EXPECT_EQ(p.GetServerToClientCount(), 3);
}

}  // namespace
