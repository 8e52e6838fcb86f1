// A browser that pipelines more requests than the session keeps waiting for
// answers: a session built by the real factory inside a real tunnel handler,
// against the loopback tunnel server, which answers only when the test says
// so. The session takes no further request header while the bound of
// outstanding requests is reached, holds a bounded number of unsent client
// bytes, and goes on once answers drain; every reply reaches the browser in
// order, and the reply reader's HEAD notes always line up with the requests.
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer.h"
#include "http/dechunk_read_stream.h"
#include "http/http_proxy.h"
#include "tests/http/tunnel_session_fixture.h"

namespace {

const int kBound = HttpProxy::kMaxOutstandingRequests;

class PipelineBoundTest : public TunnelSessionTest {
 protected:
  PipelineBoundTest() : TunnelSessionTest("/tmp/qf-pipeline-XXXXXX", 5) {}

  void Connect() {
    fd = Client();
    stream = handler->GetNextStreamId() - 1;
  }
  HttpProxy* Session() {
    return dynamic_cast<HttpProxy*>(handler->GetSessions()->Find(stream));
  }
  ChunkedDecodeReadStream* Reader() {
    HttpProxy* s = Session();
    return s != nullptr ? dynamic_cast<ChunkedDecodeReadStream*>(s->GetServerInput()) : nullptr;
  }
  // Request headers the session sent: one coded packet each.
  int Forwarded() {
    int n = 0;
    for (const PeerPacket& p : peer->GetPackets()) n += p.type == 6 && p.streamId == stream;
    return n;
  }
  void Send(const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  // Takes what the browser has been sent so far.
  void Drain() {
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) browser.append(buf, n);
    if (n == 0) closed = true;
  }
  // Runs passes until `expected` request headers went out, then gives any
  // further ones a moment to arrive; the count.
  int ForwardedAfter(int expected) {
    // Headers already on their way reach the server first: a pass with
    // nothing to do waits a second.
    peer->WaitFor([&] { return Forwarded() >= expected; }, 20);
    RunUntil([&] { return Forwarded() >= expected; });
    peer->WaitFor([&] { return Forwarded() > expected; }, 20);
    return Forwarded();
  }

  // pad: bytes of an extra header line, so that few requests make many bytes.
  static std::string Get(int i, int pad = 0) {
    return "GET http://h.test/" + std::to_string(i) + " HTTP/1.1\r\nHost: h.test\r\n" +
           (pad > 0 ? "X-Pad: " + std::string(pad, 'p') + "\r\n" : "") + "\r\n";
  }
  static std::string Body(int i) { return "body-" + std::to_string(i) + "."; }
  static std::string Reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // The bodies the browser received, in order.
  std::vector<std::string> BodiesReceived() const {
    std::vector<std::string> bodies;
    for (size_t at = browser.find("\r\n\r\n"); at != std::string::npos;
         at = browser.find("\r\n\r\n", at + 4)) {
      const size_t end = browser.find("HTTP/1.1 ", at + 4);
      bodies.push_back(browser.substr(at + 4, end == std::string::npos ? end : end - at - 4));
    }
    return bodies;
  }

  int fd = -1;  // closed by the fixture, with the other clients
  uint32_t stream = 0;
  std::string browser;
  bool closed = false;
};

// Many more GETs than the bound, sent at once: the session sends exactly the
// bound, keeps the rest unread or buffered below its byte limit, and sends
// the next ones as replies come; the browser gets every reply in order.
TEST_F(PipelineBoundTest, RequestsWaitForAnswersAndNoneIsLostOrReordered) {
  Connect();
  // Well over the unsent-byte limit, so reading must stop too.
  const int total = 2 * HttpProxy::kMaxUnsentClientBytes / static_cast<int>(Get(0, 400).size());
  std::string all;
  for (int i = 0; i < total; i++) all += Get(i, 400);
  Send(all);
  int answered = 0;
  while (answered < total) {
    // Only as many as the bound wait for answers.
    const int forwarded = ForwardedAfter(answered + std::min(kBound, total - answered));
    ASSERT_EQ(forwarded - answered, std::min(kBound, total - answered));
    ASSERT_NE(Session(), nullptr);
    EXPECT_LE(Session()->GetOutstandingCount(), kBound);
    EXPECT_LE(Session()->GetClientToServerBuffer()->GetLength(),
              HttpProxy::kMaxUnsentClientBytes);
    std::string replies;
    for (; answered < forwarded; answered++) replies += Reply(Body(answered));
    peer->SendData(stream, replies);
    Drain();
  }
  RunUntil([&] {
    Drain();
    return static_cast<int>(BodiesReceived().size()) >= total;
  });
  const std::vector<std::string> bodies = BodiesReceived();
  ASSERT_EQ(static_cast<int>(bodies.size()), total);
  for (int i = 0; i < total; i++) ASSERT_EQ(bodies[i], Body(i)) << "reply " << i;
  EXPECT_FALSE(closed);
}

// Requests sent while earlier ones wait: the notes that tell the reply
// reader which reply answers a HEAD stay one per outstanding request, so the
// HEAD's note is the one its reply takes, even with more requests pipelined
// than the reader keeps notes for.
TEST_F(PipelineBoundTest, HeadNoteLinesUpPastTheReaderCapacity) {
  Connect();
  const int gets = ChunkedDecodeReadStream::kMaxNotes + 2;
  std::string first;
  for (int i = 0; i < gets; i++) first += Get(i);
  Send(first);
  ForwardedAfter(kBound);
  // Two answers, then a HEAD behind all of them.
  peer->SendData(stream, Reply(Body(0)) + Reply(Body(1)));
  RunUntil([&] {
    Drain();
    return BodiesReceived().size() >= 2;
  });
  Send("HEAD http://h.test/head HTTP/1.1\r\nHost: h.test\r\n\r\n");
  // Answers in rounds of whatever went out; the HEAD's reply comes last.
  for (int answered = 2; answered <= gets;) {
    ASSERT_TRUE(RunUntil([&] {
      Drain();
      return static_cast<int>(BodiesReceived().size()) >= answered;
    }));
    const int forwarded = ForwardedAfter(std::min(answered + kBound, gets + 1));
    ASSERT_GT(forwarded, answered);
    EXPECT_LE(forwarded - answered, kBound);
    // One note per request waiting for its reply, the oldest first: the
    // next reply takes its own request's note, and the HEAD's is the newest.
    ChunkedDecodeReadStream* reader = Reader();
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->GetNoteCount(), forwarded - answered);
    ASSERT_EQ(reader->IsHeadNote(0), answered == gets) << "reply " << answered;
    ASSERT_EQ(reader->IsHeadNote(forwarded - answered - 1), forwarded == gets + 1);
    if (answered == gets) {
      peer->SendData(stream, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n");
      break;
    }
    std::string replies;
    for (; answered < std::min(forwarded, gets); answered++) replies += Reply(Body(answered));
    peer->SendData(stream, replies);
  }
  // The HEAD's reply has no body and ends the connection (a HEAD closes).
  RunUntil([&] {
    Drain();
    return closed;
  });
  const std::vector<std::string> bodies = BodiesReceived();
  ASSERT_EQ(static_cast<int>(bodies.size()), gets + 1);
  for (int i = 0; i < gets; i++) ASSERT_EQ(bodies[i], Body(i)) << "reply " << i;
  EXPECT_EQ(bodies[gets], "");
  EXPECT_TRUE(closed);
}

}  // namespace
