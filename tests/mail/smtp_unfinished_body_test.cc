// An SMTP tunnel session that leaves the upload filter in the middle of a
// binary MIME body: the filter goes with the body's bzip2 stream ended and
// the CR LF that closes it, so the far end can restore what was sent.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/smtp_proxy.h"
#include "tests/mail/mail_session_fixture.h"
#include "tests/mail/mail_test_util.h"

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = s[i];
    if (c == 0x59 && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == 0x4B) {
      out += '\n';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class SmtpUnfinishedBodyTest : public MailSessionTest {};

TEST_F(SmtpUnfinishedBodyTest, SwitchInsideABinaryBodyEndsItsStream) {
  const uint32_t id = Connect(false);
  peer->SendData(id, "220 mail.test ESMTP\r\n");
  ASSERT_TRUE(RunUntilReceived("220 mail.test ESMTP\r\n"));
  Send("MAIL FROM:<a@test>\r\nRCPT TO:<b@test>\r\nDATA\r\n");
  ASSERT_TRUE(RunUntil([&] { return StreamPackets(id, 6).size() >= 1; }));
  peer->SendData(id, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
  ASSERT_TRUE(RunUntilReceived("354 go ahead\r\n"));

  const std::string part = mailtest::Base64Lines(mailtest::RandomBytes(3000, 4));
  Send("Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" + part);
  const size_t before = peer->GetPackets().size();
  ASSERT_TRUE(RunUntil([&] { return peer->GetPackets().size() > before; }));
  // The session switches to pass-through with the message still open (the
  // hook the pumps call); the body's end must reach the tunnel first.
  SmtpTunnelProxy* session = dynamic_cast<SmtpTunnelProxy*>(SessionFor(id));
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->GetRequestState(), 1);
  session->OnRequestMalformed();
  EXPECT_EQ(session->GetRequestState(), 2);
  ASSERT_TRUE(RunUntil([&] {
    const std::vector<PeerPacket> p = StreamPackets(id, 5);
    return !p.empty() && p.back().payload == "\r\n";
  }, 50));

  const std::vector<PeerPacket> plain = StreamPackets(id, 5);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back().payload, "\r\n");
  std::string escaped;
  for (size_t i = 0; i + 1 < plain.size(); i++) escaped += plain[i].payload;
  EXPECT_EQ(mailtest::RunFilter("bzip2 -dc", Unescape(escaped)), part);
}

}  // namespace
