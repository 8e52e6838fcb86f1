// POP3 tunnel sessions through a real handler and tunnel: the open packet,
// the connecting state, coded commands, the switch to the download filter
// for a retrieved message and back, the failure line, flow control and the
// pass-through cases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bzip2_compress_write_stream.h"
#include "mail/escape_coding.h"
#include "mail/line_filters.h"
#include "mail/pop3_proxy.h"
#include "tests/mail/mail_session_fixture.h"
#include "tests/peer/test_sink.h"

namespace {

class Pop3SessionTest : public MailSessionTest {
 protected:
  Pop3TunnelProxy* Session(uint32_t id) { return dynamic_cast<Pop3TunnelProxy*>(SessionFor(id)); }

  // Connect and get the greeting through.
  uint32_t Greeted() {
    const uint32_t id = Connect(true);
    peer->SendData(id, "+OK ready\r\n");
    EXPECT_TRUE(RunUntilReceived("+OK ready\r\n"));
    return id;
  }

  // One command from the client and its reply from the server.
  void Exchange(uint32_t id, const std::string& command, const std::vector<std::string>& reply) {
    const size_t before = StreamPackets(id, 6).size();
    Send(command);
    ASSERT_TRUE(RunUntil([&] { return StreamPackets(id, 6).size() > before; }));
    for (const std::string& piece : reply) peer->SendData(id, piece);
  }
};

TEST_F(Pop3SessionTest, ClientWaitsForGreetingAndCommandsGoCoded) {
  const uint32_t id = Connect(true);
  // The open-by-address packet: TCP, POP3, port 110, the mail server.
  ASSERT_EQ(open.payload.size(), 8u);
  EXPECT_EQ(open.payload[0], 6);
  EXPECT_EQ(open.payload[1], 2);
  EXPECT_EQ(open.payload.substr(2, 2), std::string("\x00\x6e", 2));
  EXPECT_EQ(open.payload.substr(4), std::string("\x7f\x00\x00\x02", 4));
  ASSERT_NE(Session(id), nullptr);
  EXPECT_EQ(Session(id)->GetState(), 0);

  // Nothing is read from the client until the server has spoken.
  Send("USER alice\r\n");
  RunUntil([] { return false; }, 2);
  EXPECT_TRUE(StreamPackets(id, 6).empty());
  EXPECT_TRUE(StreamPackets(id, 5).empty());

  peer->SendData(id, "+OK ready\r\n");
  ASSERT_TRUE(RunUntil([&] { return StreamPackets(id, 6).size() == 1; }));
  EXPECT_EQ(Session(id)->GetState(), 1);
  peer->SendData(id, "+OK\r\n");
  Exchange(id, "PASS x\r\nSTAT\r\n", {"+OK logged in\r\n"});
  ASSERT_TRUE(RunUntil([&] { return StreamPackets(id, 6).size() == 3; }));
  EXPECT_EQ(Units(id), (std::vector<std::string>{"1:USER alice\r\n", "1:PASS x\r\n", "1:STAT\r\n"}));
}

TEST_F(Pop3SessionTest, RetrievedMessageThenRepliesStayInStep) {
  const uint32_t id = Greeted();
  // The end line split over two reads, right after its dot; dot-stuffed lines.
  const std::string message =
      "Subject: hi\r\nContent-Type: text/plain\r\n\r\nline\r\n..stuffed\r\n.\r\n";
  Exchange(id, "RETR 1\r\n",
           {"+OK 60 octets\r\n", message.substr(0, message.size() - 2), message.substr(message.size() - 2)});
  ASSERT_TRUE(RunUntilReceived("..stuffed\r\n.\r\n"));
  EXPECT_EQ(Session(id)->GetReplyState(), 0);  // the reply filter is back

  // An error to RETR keeps the reply filter; a list after it passes whole.
  Exchange(id, "RETR 9\r\n", {"-ERR no such message\r\n"});
  ASSERT_TRUE(RunUntilReceived("-ERR no such message\r\n"));
  EXPECT_EQ(Session(id)->GetReplyState(), 0);
  Exchange(id, "LIST\r\n", {"+OK 1 message\r\n1 60\r\n", ".\r\n"});
  ASSERT_TRUE(RunUntilReceived("1 60\r\n.\r\n"));
  EXPECT_EQ(Session(id)->GetReplyFilter()->GetQueuedCount(), 0);
  EXPECT_EQ(received, "+OK ready\r\n+OK 60 octets\r\n" + message +
                          "-ERR no such message\r\n+OK 1 message\r\n1 60\r\n.\r\n");
  EXPECT_EQ(Units(id), (std::vector<std::string>{"1:RETR 1\r\n", "1:RETR 9\r\n", "1:LIST\r\n"}));
}

// Keeps what an escape filter writes into its packets.
class RawSink : public TestSink {
 public:
  std::string data;
  WriteStatus Write(const char* d, int n, bool, int* w) override {
    data.append(d, static_cast<size_t>(n));
    *w = n;
    return kWriteAccepted;
  }
};

TEST_F(Pop3SessionTest, BinaryPartArrivesAsEscapedBzip2AndIsRestored) {
  const uint32_t id = Greeted();
  std::string body;
  for (int i = 0; i < 20000; i++) body += static_cast<char>((i * 7) & 0xFF);
  body += "\r\n";  // the line end before the delimiter belongs to the body
  RawSink* sink = new RawSink;  // owned by the escape filter
  std::string escaped;
  {
    const int block = 1;
    Bzip2CompressWriteStream bzip2(new EscapeWriteStream(sink, kMailEscapeBytes), &block);
    int written = 0;
    bzip2.Write(body.data(), static_cast<int>(body.size()), true, &written);
    ASSERT_EQ(written, static_cast<int>(body.size()));
    escaped = sink->data;
  }
  ASSERT_EQ(escaped.find('\n'), std::string::npos);
  const std::string head =
      "Subject: bin\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  // The wire form arrives in pieces, as plain packets.
  Send("RETR 1\r\n");
  ASSERT_TRUE(RunUntil([&] { return StreamPackets(id, 6).size() == 1; }));
  peer->SendData(id, "+OK\r\n" + head);
  for (size_t at = 0; at < escaped.size(); at += 3000) peer->SendData(id, escaped.substr(at, 3000));
  peer->SendData(id, "\r\n");
  peer->SendData(id, "--b--\r\n.\r\n");
  const std::string expected = "+OK ready\r\n+OK\r\n" + head + body + "--b--\r\n.\r\n";
  ASSERT_TRUE(RunUntil([&] { return Received().size() >= expected.size(); }));
  EXPECT_TRUE(received == expected) << received.size() << " bytes, expected " << expected.size();
  EXPECT_EQ(Session(id)->GetReplyState(), 0);
}

TEST_F(Pop3SessionTest, ServerThatNeverAnswersGivesFailureLine) {
  const uint32_t id = Connect(true);
  peer->CloseStream(id);
  ASSERT_TRUE(RunUntilClientEnds());
  EXPECT_EQ(received, "-ERR Failed to connect to POP3 server at 127.0.0.2:110\r\n");
  EXPECT_TRUE(RunUntil([&] { return handler->GetSessions()->GetCount() == 0; }));
}

TEST_F(Pop3SessionTest, BytesBufferedAtFarEndCloseReachTheClient) {
  const uint32_t id = Greeted();
  // A reply line without its end, then the stream closes: the line filter
  // holds the bytes, and they must still reach the client.
  Exchange(id, "NOOP\r\n", {"+OK\r\n-ERR closing without line end"});
  ASSERT_TRUE(RunUntilReceived("+OK\r\n"));
  peer->CloseStream(id);
  ASSERT_TRUE(RunUntilClientEnds());
  EXPECT_EQ(received, "+OK ready\r\n+OK\r\n-ERR closing without line end");
}

TEST_F(Pop3SessionTest, LongCommandWithoutEndPassesThroughPlain) {
  const uint32_t id = Greeted();
  const std::string junk(2100, 'A');
  Send(junk);
  ASSERT_TRUE(RunUntil([&] { return Session(id)->GetRequestState() == 2; }));
  Send("\r\nQUIT\r\n");
  std::string plain;
  ASSERT_TRUE(RunUntil([&] {
    plain.clear();
    for (const PeerPacket& p : StreamPackets(id, 5)) plain += p.payload;
    return plain.size() >= junk.size() + 8;
  }));
  EXPECT_EQ(plain, junk + "\r\nQUIT\r\n");
  EXPECT_TRUE(StreamPackets(id, 6).empty());
  EXPECT_EQ(Session(id)->GetRequestState(), 2);
  EXPECT_EQ(Session(id)->GetReplyState(), 2);
  // Replies pass unfiltered too, a line without its end included.
  peer->SendData(id, "+OK bye");
  EXPECT_TRUE(RunUntilReceived("+OK bye"));
}

TEST_F(Pop3SessionTest, AfterStlsBothDirectionsPassUnchanged) {
  const uint32_t id = Greeted();
  Exchange(id, "STLS\r\n", {"+OK begin TLS\r\n"});
  ASSERT_TRUE(RunUntilReceived("+OK begin TLS\r\n"));
  // A handshake record has no line end; it must not wait for one.
  const std::string hello("\x16\x03\x01\x00\x05hello", 10);
  Send(hello);
  ASSERT_TRUE(RunUntil([&] { return !StreamPackets(id, 5).empty(); }));
  EXPECT_EQ(StreamPackets(id, 5)[0].payload, hello);
  const std::string serverHello("\x16\x03\x03\x00\x02\n\r", 7);
  peer->SendData(id, serverHello);
  EXPECT_TRUE(RunUntilReceived(serverHello));
}

TEST_F(Pop3SessionTest, BackedUpClientPausesAndResumesTheStream) {
  const uint32_t id = Greeted();
  Send("LIST\r\n");
  ASSERT_TRUE(RunUntil([&] { return StreamPackets(id, 6).size() == 1; }));
  // A long list the client does not read.
  std::string list = "+OK\r\n";
  for (int i = 0; list.size() < 1024 * 1024; i++) list += std::to_string(i) + " 123456789\r\n";
  list += ".\r\n";
  for (size_t at = 0; at < list.size(); at += 60000) peer->SendData(id, list.substr(at, 60000));
  ASSERT_TRUE(RunUntil([&] { return peer->CountPackets(11) > 0; }, 2000));
  // Reading it all resumes the stream; pause and resume alternate.
  const std::string expected = "+OK ready\r\n" + list;
  ASSERT_TRUE(RunUntil([&] { return Received().size() >= expected.size(); }, 2000));
  EXPECT_TRUE(received == expected);
  // With the backlog gone the stream is resumed.
  EXPECT_TRUE(RunUntil([&] { return peer->CountPackets(10) == peer->CountPackets(11); }));
  std::string flow;
  for (const PeerPacket& p : StreamPackets(id)) {
    if (p.type == 10) flow += "R";
    if (p.type == 11) flow += "P";
  }
  ASSERT_FALSE(flow.empty());
  for (size_t i = 0; i < flow.size(); i++) EXPECT_EQ(flow[i], i % 2 == 0 ? 'P' : 'R') << flow;
  EXPECT_EQ(flow.back(), 'R');
}

}  // namespace
