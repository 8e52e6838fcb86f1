// Replies to HEAD on the tunnel path: a session built by the real factory
// inside a real tunnel handler, against the loopback tunnel server. A HEAD
// reply that carries framing fields has no body, and the reader of the
// session's tunnel stream must know which replies answer a HEAD.
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "http/dechunk_read_stream.h"
#include "tests/http/tunnel_session_fixture.h"
#include "tunnel/proxy.h"

namespace {

class HeadReplyTest : public TunnelSessionTest {
 protected:
  HeadReplyTest() : TunnelSessionTest("/tmp/qf-head-XXXXXX", 5) {}

  void Connect() {
    fd = Client();
    stream = handler->GetNextStreamId() - 1;
  }

  int CodedPackets() {
    int n = 0;
    for (const PeerPacket& p : peer->GetPackets()) n += p.type == 6 && p.streamId == stream;
    return n;
  }

  // Reads from the browser side until `until` has arrived or the proxy
  // closes; returns everything read.
  std::string ReadUntil(const std::string& until) {
    std::string got;
    char buf[4096];
    RunUntil([&] {
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
      return got.find(until) != std::string::npos || n == 0;
    });
    return got;
  }

  void Send(const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }

  int fd = -1;  // closed by the fixture, with the other clients
  uint32_t stream = 0;
};

ChunkedDecodeReadStream* Reader(TunnelHandler* handler, uint32_t stream) {
  Proxy* session = handler->GetSessions()->Find(stream);
  return session != nullptr ? dynamic_cast<ChunkedDecodeReadStream*>(session->GetServerInput())
                            : nullptr;
}

// Every request sent is noted on the session's reader in order, a HEAD as
// such, so that the reply to it is read without a body whatever length
// fields it carries.
TEST_F(HeadReplyTest, SessionNotesEachRequestSentInOrder) {
  Connect();
  Send("GET http://h.test/1 HTTP/1.1\r\nHost: h.test\r\n\r\n"
       "HEAD http://h.test/2 HTTP/1.1\r\nHost: h.test\r\n\r\n"
       "head http://h.test/3 HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return CodedPackets() == 3; }));
  ChunkedDecodeReadStream* reader = Reader(handler.get(), stream);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->GetNoteCount(), 3);
  EXPECT_FALSE(reader->IsHeadNote(0));
  EXPECT_TRUE(reader->IsHeadNote(1));
  EXPECT_TRUE(reader->IsHeadNote(2));
  // The GET's reply takes the first note.
  peer->SendData(stream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string got = ReadUntil("\r\n\r\nok");
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
  EXPECT_EQ(reader->GetNoteCount(), 2);
  EXPECT_TRUE(reader->IsHeadNote(0));
}

}  // namespace
