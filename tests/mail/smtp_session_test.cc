// SMTP tunnel sessions through a real handler and tunnel: coded runs of
// command lines, the switch to the upload filter at a final 354 and back at
// the end of the message, a 354 that comes while a message is still being
// sent, the failure line and STARTTLS.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/line_filters.h"
#include "mail/smtp_proxy.h"
#include "tests/mail/mail_session_fixture.h"

namespace {

class SmtpSessionTest : public MailSessionTest {
 protected:
  // Null when the session is not an SMTP one; the tests call through it unchecked, so it is for
  // use while the session is alive.
  SmtpTunnelProxy* Session(uint32_t id) { return dynamic_cast<SmtpTunnelProxy*>(SessionFor(id)); }

  uint32_t Greeted() {
    const uint32_t id = Connect(false);
    peer->SendData(id, "220 mail.test ESMTP\r\n");
    EXPECT_TRUE(RunUntilReceived("220 mail.test ESMTP\r\n"));
    return id;
  }

  // Counts plain (5) and coded (6) packets together over the whole stream, so the numbers the
  // tests wait for are totals that keep growing.
  bool RunUntilPackets(uint32_t id, size_t count) {
    return RunUntil([&] { return StreamPackets(id, 5).size() + StreamPackets(id, 6).size() >= count; });
  }
};

TEST_F(SmtpSessionTest, MessageGoesThroughUploadFilterThenCommandsAgain) {
  const uint32_t id = Greeted();
  // The protocol byte is 3 where a POP3 session has 2, and the port has its high byte first:
  // 0x0019 is 25.
  EXPECT_EQ(open.payload[1], 3);
  EXPECT_EQ(open.payload.substr(2, 2), std::string("\x00\x19", 2));

  Send("EHLO client\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 1));
  peer->SendData(id, "250-mail.test\r\n250 8BITMIME\r\n");
  ASSERT_TRUE(RunUntilReceived("250 8BITMIME\r\n"));
  // Pipelined commands travel as one unit.
  Send("MAIL FROM:<a@test>\r\nRCPT TO:<b@test>\r\nDATA\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 2));
  // Three replies arrive at once for the pipelined lines; the 354 among them moves the request
  // side to the upload filter, state 1.
  peer->SendData(id, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
  ASSERT_TRUE(RunUntilReceived("354 go ahead\r\n"));
  EXPECT_EQ(Session(id)->GetRequestState(), 1);

  const std::string header = "Subject: t\r\nContent-Type: text/plain\r\n\r\n";
  const std::string body = "first line\r\n..stuffed\r\n";
  // QUIT shares a write with the end line, so the bytes behind that line must go to the command
  // filter. The six packets are the two sent before, then header, body, end line and QUIT.
  Send(header + body + ".\r\nQUIT\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 6));
  EXPECT_EQ(Session(id)->GetRequestState(), 0);
  EXPECT_EQ(Units(id), (std::vector<std::string>{
                           "1:EHLO client\r\n", "1:MAIL FROM:<a@test>\r\nRCPT TO:<b@test>\r\nDATA\r\n",
                           "1:" + header, "2:" + body, "1:.\r\n", "1:QUIT\r\n"}));
}

TEST_F(SmtpSessionTest, EarlyFinal354StartsTheNextMessage) {
  // A record left by an earlier test would satisfy the Has below.
  LogRecorder::Records().clear();
  const uint32_t id = Greeted();
  Send("DATA\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 1));
  peer->SendData(id, "354 go\r\n");
  ASSERT_TRUE(RunUntilReceived("354 go\r\n"));
  // Half of the first message, then a second 354 arrives.
  Send("Subject: one\r\n\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 2));
  peer->SendData(id, "354 again\r\n");
  ASSERT_TRUE(RunUntilReceived("354 again\r\n"));
  EXPECT_TRUE(LogRecorder::Has(
      "p3p.186: A 354 SMTP response was received while an email was still being sent"));
  EXPECT_EQ(Session(id)->GetPending354(), 1);
  // The end of the first message uses up the pending 354, so "Subject: two" is taken as a header
  // and not as a command. The seven packets are DATA, then header, body and end line twice.
  Send("text\r\n.\r\nSubject: two\r\n\r\nmore\r\n.\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 7));
  EXPECT_EQ(Units(id), (std::vector<std::string>{"1:DATA\r\n", "1:Subject: one\r\n\r\n", "2:text\r\n",
                                                 "1:.\r\n", "1:Subject: two\r\n\r\n", "2:more\r\n",
                                                 "1:.\r\n"}));
  EXPECT_EQ(Session(id)->GetRequestState(), 0);
  EXPECT_EQ(Session(id)->GetPending354(), 0);
}

TEST_F(SmtpSessionTest, ServerThatNeverAnswersGivesFailureLine) {
  const uint32_t id = Connect(false);
  peer->CloseStream(id);
  ASSERT_TRUE(RunUntilClientEnds());
  EXPECT_EQ(received, "554 Failed to connect to SMTP server at 127.0.0.2:25\r\n");
  EXPECT_TRUE(RunUntil([&] { return handler->GetSessions()->GetCount() == 0; }));
}

TEST_F(SmtpSessionTest, AfterStartTlsBothDirectionsPassUnchanged) {
  const uint32_t id = Greeted();
  Send("STARTTLS\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 1));
  peer->SendData(id, "220 ready for TLS\r\n");
  ASSERT_TRUE(RunUntilReceived("220 ready for TLS\r\n"));
  // The length is given because the bytes contain a zero, at which a plain literal would end.
  const std::string hello("\x16\x03\x01\x00\x05hello", 10);
  Send(hello);
  ASSERT_TRUE(RunUntil([&] { return !StreamPackets(id, 5).empty(); }));
  EXPECT_EQ(StreamPackets(id, 5)[0].payload, hello);
  // The LF comes before the CR, so a filter waiting for CR LF would hold these bytes back.
  const std::string serverHello("\x16\x03\x03\x00\x02\n\r", 7);
  peer->SendData(id, serverHello);
  EXPECT_TRUE(RunUntilReceived(serverHello));
}

TEST_F(SmtpSessionTest, RefusedStartTlsKeepsFiltering) {
  const uint32_t id = Greeted();
  Send("STARTTLS\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 1));
  peer->SendData(id, "454 TLS not available\r\n");
  ASSERT_TRUE(RunUntilReceived("454 TLS not available\r\n"));
  // Only an accepted STARTTLS ends the filtering: after the 454, QUIT still goes out as a coded
  // unit.
  Send("QUIT\r\n");
  ASSERT_TRUE(RunUntilPackets(id, 2));
  EXPECT_EQ(Units(id), (std::vector<std::string>{"1:STARTTLS\r\n", "1:QUIT\r\n"}));
}

}  // namespace
