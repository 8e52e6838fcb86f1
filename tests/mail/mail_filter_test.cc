// Mail message filters end to end: a message written into the upload filter
// becomes tunnel packets in the shared output ring; those packets are read
// back through the tunnel readers with the mail decoders registered, and the
// resulting stream is written into the download filter, which must give the
// client the original message byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/bzip2_compress_write_stream.h"
#include "codec/bzip2_decompress_write_stream.h"
#include "core/circular_write_buffer.h"
#include "core/connection.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/socket.h"
#include "mail/escape_coding.h"
#include "mail/mail_codecs.h"
#include "mail/mail_download_filter.h"
#include "mail/mail_message_filter.h"
#include "mail/mail_upload_filter.h"
#include "mail_test_util.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

namespace {

using mailtest::StringSink;

const uint32_t kStream = 7;

struct Packet {
  int type;
  uint32_t cds;
  std::string payload;
};

uint32_t Be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Independent reading of the ring's packets.
std::vector<Packet> SplitPackets(const std::string& ring) {
  std::vector<Packet> out;
  size_t at = 0;
  while (at + 8 <= ring.size()) {
    int type = static_cast<unsigned char>(ring[at + 1]);
    size_t len = (static_cast<unsigned char>(ring[at + 2]) << 8) | static_cast<unsigned char>(ring[at + 3]);
    EXPECT_EQ(ring[at], 1);
    EXPECT_EQ(Be32(ring, at + 4), kStream);
    Packet p{type, 0, ""};
    size_t body = at + 8;
    if (type == 6) {
      p.cds = Be32(ring, body);
      body += 4;
      len -= 4;
    }
    p.payload = ring.substr(body, len);
    out.push_back(p);
    at = body + len;
  }
  EXPECT_EQ(at, ring.size());
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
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

class MailFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateGlobalPool();
    InitStringAllocator();
    ASSERT_TRUE(ConfigureMailEncoders());
    ASSERT_TRUE(ConfigureMailDecoders());
    // Both ends start from fresh models, as at a tunnel connect.
    ASSERT_TRUE(ResetMailEncoders());
    ASSERT_TRUE(ResetMailDecoders());
    TunnelReadStream::Reset();
    TunnelWriteStream::ClearSharedBuffer();
    tunnel_ = new Connection(new Socket(), true);
  }
  void TearDown() override {
    TunnelWriteStream::ClearSharedBuffer();
    delete tunnel_;
  }

  TunnelWriteStream* NewWriter() {
    ConnectionWriteStreamOptions o = {gTunnelWriteBuffer, 0, false};
    TunnelStreamConfig c = {kStream, false};
    return new TunnelWriteStream(new ConnectionWriteStream(tunnel_, &o), &c);
  }

  static std::string RingBytes() {
    std::string s;
    CircularWriteBuffer* ring = TunnelWriteStream::GetSharedBuffer();
    int off = 0;
    for (;;) {
      char* p = nullptr;
      int n = 0;
      ring->GetReadPtrAt(&p, &n, off);
      if (n < 1) break;
      s.append(p, n);
      off += n;
    }
    return s;
  }

  // Writes msg into filter as a session pump does (pieces arrive, the
  // buffer is written while bytes are taken, and while a download filter
  // still has body output to hand down: the session keeps writing to a
  // client that has pending bytes). On status 2 the rest goes on through
  // passThrough, as the session does once it drops the filter. Returns the
  // last status.
  static int Pump(WriteStream* filter, const std::string& msg, const std::vector<int>& pieces,
                  WriteStream* passThrough, int* calls = nullptr) {
    // pending = msg[from, fed): arrived and not yet taken.
    size_t from = 0, fed = 0;
    int status = 1;
    bool plain = false;
    for (int piece : pieces) {
      fed += piece;
      for (;;) {
        int w = 0;
        // At most what a session buffer holds after one read of a window.
        const int n = static_cast<int>(std::min<size_t>(fed - from, 65536));
        if (plain) {
          if (n == 0) break;
          passThrough->Write(msg.data() + from, n, false, &w);
          from += w;
          break;
        }
        status = filter->Write(msg.data() + from, n, false, &w);
        if (calls != nullptr) ++*calls;
        EXPECT_GE(w, 0);
        EXPECT_LE(w, n);
        from += w;
        if (status == 0) return 0;
        if (status == 2) {
          plain = true;
          continue;
        }
        if (status != 1) return status;
        if (w == 0 && !HasBacklog(filter)) break;
      }
    }
    if (plain && from < fed) passThrough->Write(msg.data() + from, static_cast<int>(fed - from), false, &status);
    EXPECT_EQ(from + (plain ? fed - from : 0), fed);
    return plain ? 2 : status;
  }

  static bool HasBacklog(WriteStream* filter) {
    auto* down = dynamic_cast<MailDownloadFilter*>(filter);
    return down != nullptr && down->HasBodyBacklog();
  }

  // Upload: the packets the filter left in the ring.
  std::vector<Packet> Upload(const std::string& msg, const std::vector<int>& pieces,
                             int* status = nullptr) {
    TunnelWriteStream::ClearSharedBuffer();
    TunnelWriteStream* writer = NewWriter();
    MailUploadFilter* f = new MailUploadFilter(writer, nullptr);
    int s = Pump(f, msg, pieces, writer);
    if (status != nullptr) *status = s;
    EXPECT_FALSE(writer->IsCoded()) << "the tunnel writer is left in plain mode";
    EXPECT_FALSE(writer->IsPacketOpen());
    std::string ring = RingBytes();
    WriteStream* below = f->DetachInner();
    delete f;
    EXPECT_EQ(below, writer);
    TunnelWriteStream::ClearSharedBuffer();
    delete writer;
    return SplitPackets(ring);
  }

  // The stream the far end's session would write towards its client: the
  // ring read back through a master and a session tunnel reader.
  static std::string ReadBack(const std::string& ring) {
    mailtest::Wire wire;
    wire.bytes = ring;
    TunnelStreamConfig mc = {0xFFFFFFFFu, true};
    TunnelStreamConfig sc = {kStream, false};
    TunnelReadStream master(new mailtest::WireSource(&wire), &mc);
    TunnelReadStream session(new mailtest::WireSource(&wire), &sc);
    Buffer scratch(1024), out(65536);
    std::string got;
    while (wire.pos < wire.bytes.size()) {
      int c = 0;
      size_t before = wire.pos;
      master.Read(&scratch, 65536, &c);
      scratch.Clear();
      while (TunnelReadStream::GetState() == kTunnelReadData ||
             TunnelReadStream::GetState() == kTunnelReadCodedData) {
        session.Read(&out, 65536, &c);
      }
      if (wire.pos == before) break;
    }
    char* p = nullptr;
    int n = 0;
    out.GetReadPtr(&p, &n);
    if (n > 0) got.assign(p, n);
    return got;
  }

  static std::string Join(const std::vector<Packet>& packets) {
    std::string s;
    for (const auto& p : packets) {
      s += static_cast<char>(1);
      s += static_cast<char>(p.type);
      size_t len = p.payload.size() + (p.type == 6 ? 4 : 0);
      s += static_cast<char>(len >> 8);
      s += static_cast<char>(len & 0xFF);
      for (int i = 3; i >= 0; i--) s += static_cast<char>((kStream >> (8 * i)) & 0xFF);
      if (p.type == 6)
        for (int i = 3; i >= 0; i--) s += static_cast<char>((p.cds >> (8 * i)) & 0xFF);
      s += p.payload;
    }
    return s;
  }

  static std::string Download(const std::string& wire, const std::vector<int>& pieces,
                              int* status = nullptr) {
    StringSink* client = new StringSink();
    MailDownloadFilter f(client, nullptr);
    int s = Pump(&f, wire, pieces, client);
    if (status != nullptr) *status = s;
    return client->data;
  }

  // The whole road; returns what the client got.
  std::string RoundTrip(const std::string& msg, const std::vector<int>& up,
                        const std::vector<int>& down, std::string* wireOut = nullptr) {
    int us = -1, ds = -1;
    std::string wire = ReadBack(Join(Upload(msg, up, &us)));
    if (wireOut != nullptr) *wireOut = wire;
    // No pieces given: the whole stream at once.
    std::string client =
        Download(wire, down.empty() ? std::vector<int>{static_cast<int>(wire.size())} : down, &ds);
    EXPECT_EQ(us, ds) << "both ends agree on the structure";
    return client;
  }

  static std::vector<int> Whole(const std::string& m) { return {static_cast<int>(m.size())}; }

  Connection* tunnel_ = nullptr;
};

std::string TextMessage() {
  return "From: a@b.c\r\nSubject: hello\r\nContent-Type: text/plain\r\n\r\n"
         "Hello there,\r\nthis is text.\r\n\r\n..dot-stuffed line\r\n.\r\n";
}

std::string BinaryMultipart(const std::string& payload, std::string* body) {
  *body = payload + "\r\n";  // the CR LF before the delimiter belongs to the body
  return "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n"
         "--=_b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
         "--=_b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         payload +
         "\r\n--=_b--\r\n"
         "\r\n.\r\n";
}

std::string Realistic(unsigned seed) {
  std::string text =
      "Dear team,\n\nthe quarterly figures are attached. Caf\xc3\xa9 prices rose by 3% and "
      "the = sign needs quoting.\n\t-- a tabbed line with trailing blanks   \n";
  std::string html = "<html><body><p>Dear team,</p><p>the figures are <b>attached</b>.</p>"
                     "</body></html>\n";
  std::string attachment = mailtest::Base64Lines(mailtest::RandomBytes(2 * 1024 * 1024, seed));
  std::string small = mailtest::Base64Lines(mailtest::RandomBytes(3000, seed + 1));
  return "Return-Path: <x@y.z>\r\nReceived: from relay (relay [10.0.0.1])\r\n\tby mx; Mon, 1 "
         "Jan 2024 10:00:00 +0000\r\nFrom: \"X\" <x@y.z>\r\nTo: team@y.z\r\nSubject: figures\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"outer-1\"\r\n\r\n"
         "This is a multi-part message in MIME format.\r\n"
         "--outer-1\r\nContent-Type: multipart/alternative; boundary=inner-2\r\n\r\n"
         "--inner-2\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
         mailtest::QuotedPrintable(text) +
         "\r\n--inner-2\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         mailtest::Base64Lines(html) +
         "--inner-2--\r\n\r\n"
         "--outer-1\r\nContent-Type: application/pdf; name=figures.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         attachment +
         "--outer-1\r\nContent-Type: message/rfc822\r\n\r\n"
         "Subject: forwarded\r\nContent-Type: multipart/mixed; boundary=fw\r\n\r\n"
         "--fw\r\n\r\nforwarded text\r\n--fw\r\nContent-Type: image/png\r\n\r\n" +
         small +
         "--fw--\r\n"
         "--outer-1--\r\nepilogue\r\n.\r\n";
}

TEST_F(MailFilterTest, EscapeCodingAndItsInverse) {
  StringSink* sink = new StringSink();
  EscapeWriteStream esc(sink, kMailEscapeBytes);
  int w = 0;
  const char in[] = {0x0A, 0x4B, 0x59, 0x41};
  EXPECT_EQ(esc.Write(in, 4, true, &w), 1);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(sink->data, std::string("\x4B\x59\x4B\x59\x59\x41", 6));

  // Every byte value, cut at every position: an escape at the end of one
  // write applies to the first byte of the next.
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  all += all;
  StringSink* coded = new StringSink();
  EscapeWriteStream esc2(coded, kMailEscapeBytes);
  esc2.Write(all.data(), static_cast<int>(all.size()), true, &w);
  EXPECT_EQ(coded->data.find('\n'), std::string::npos);
  for (size_t cut = 0; cut <= coded->data.size(); cut++) {
    StringSink* plain = new StringSink();
    UnescapeWriteStream un(plain, kMailEscapeBytes);
    un.Write(coded->data.data(), static_cast<int>(cut), false, &w);
    EXPECT_EQ(w, static_cast<int>(cut));
    un.Write(coded->data.data() + cut, static_cast<int>(coded->data.size() - cut), true, &w);
    ASSERT_EQ(plain->data, all) << "cut " << cut;
  }
}

TEST_F(MailFilterTest, TextMessageIsThreeCodedPackets) {
  std::string msg = TextMessage();
  auto packets = Upload(msg, Whole(msg));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].type, 6);
  EXPECT_EQ(packets[0].cds, 1u);
  EXPECT_EQ(packets[1].type, 6);
  EXPECT_EQ(packets[1].cds, 2u);
  EXPECT_EQ(packets[2].type, 6);
  EXPECT_EQ(packets[2].cds, 1u);
  std::string wire = ReadBack(Join(packets));
  EXPECT_EQ(wire, msg);
}

TEST_F(MailFilterTest, EndLineDetection) {
  struct {
    const char* name;
    std::vector<std::string> writes;
    std::vector<int> statuses;
    std::vector<int> written;
  } cases[] = {
      {"end line with the data, more after it",
       {"Subject: a\r\n\r\nbody\r\n.\r\nNEXT"},
       {0},
       {23}},
      {"end line in the next write", {"Subject: a\r\n\r\nbody\r\n", ".\r\n"}, {1, 0}, {20, 3}},
      {"dot kept back", {"Subject: a\r\n\r\nbody\r\n.", ".", ".\r\n"}, {1, 1, 0}, {20, 0, 3}},
      {"dot and CR kept back", {"Subject: a\r\n\r\nbody\r\n.\r", ".\r\n"}, {1, 0}, {20, 3}},
      {"a following message's end is not this one's",
       {"Subject: a\r\n\r\nbody\r\n", ".\r\n+OK\r\nSubject: b\r\n\r\nx\r\n.\r\n"},
       {1, 0},
       {20, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink* sink = new StringSink();
    MailMessageFilter f(sink, nullptr);
    std::string out;
    for (size_t i = 0; i < c.writes.size(); i++) {
      int w = -1;
      EXPECT_EQ(f.Write(c.writes[i].data(), static_cast<int>(c.writes[i].size()), false, &w),
                c.statuses[i])
          << i;
      EXPECT_EQ(w, c.written[i]) << i;
    }
    EXPECT_EQ(sink->data, "Subject: a\r\n\r\nbody\r\n.\r\n");
  }
}

TEST_F(MailFilterTest, BinaryBodyIsEscapedBzip2InPlainPackets) {
  std::string body;
  std::string msg = BinaryMultipart(mailtest::Base64Lines(mailtest::RandomBytes(300000, 9)), &body);
  auto packets = Upload(msg, Whole(msg));
  // The part header is coded with id 1; then plain packets up to one "\r\n".
  size_t i = 0;
  while (i < packets.size() && !(packets[i].type == 6 && packets[i].cds == 1 &&
                                 ReadBack(Join({packets[i]})).find("octet-stream") != std::string::npos))
    i++;
  ASSERT_LT(i, packets.size());
  // Decoding one packet alone desynchronises the id-1 model: start again.
  ASSERT_TRUE(ResetMailDecoders());
  std::string escaped;
  size_t j = i + 1;
  for (; j < packets.size() && packets[j].type == 5 && packets[j].payload != "\r\n"; j++) {
    EXPECT_EQ(packets[j].payload.find('\n'), std::string::npos);
    EXPECT_LE(packets[j].payload.size(), 65535u);
    escaped += packets[j].payload;
  }
  ASSERT_LT(j + 1, packets.size());
  EXPECT_EQ(packets[j].type, 5);
  EXPECT_EQ(packets[j].payload, "\r\n");
  EXPECT_EQ(packets[j + 1].type, 6);
  EXPECT_EQ(packets[j + 1].cds, 1u) << "the closing boundary line";
  std::string compressed = Unescape(escaped);
  EXPECT_EQ(compressed.substr(0, 4), "BZh1");
  EXPECT_EQ(mailtest::RunFilter("bzip2 -dc", compressed), body);
}

TEST_F(MailFilterTest, TextTypesAndDigestPartsAreCodedAsStructure) {
  std::string msg =
      "Content-Type: multipart/digest; boundary=D\r\n\r\n"
      "--D\r\n\r\nSubject: inner\r\n\r\nline\r\n"
      "--D\r\nContent-Type: application/x-javascript\r\n\r\nvar x = 1;\r\n"
      "--D\r\nContent-Type: TEXT/HTML\r\n\r\n<p>x</p>\r\n"
      "--D--\r\n.\r\n";
  auto packets = Upload(msg, Whole(msg));
  std::vector<std::pair<int, uint32_t>> kinds;
  for (const auto& p : packets) kinds.push_back({p.type, p.cds});
  using K = std::pair<int, uint32_t>;
  std::vector<K> want = {
      {6, 1},                  // top header
      {6, 1}, {6, 1}, {6, 1},  // boundary, empty part header, embedded header
      {6, 2},                  // its text
      {6, 1}, {6, 1}, {6, 2},  // boundary, part header, javascript as text
      {6, 1}, {6, 1}, {6, 2},  // boundary, part header, html
      {6, 1}, {6, 1},          // closing boundary, end line
  };
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(ReadBack(Join(packets)), msg);
}

TEST_F(MailFilterTest, DownloadRestoresBinaryBodyBeforeTheClosingBoundary) {
  std::string body;
  std::string msg = BinaryMultipart(std::string(5000, 'A') + "\r\n" + std::string(100, 'B'), &body);
  std::string wire;
  std::string client = RoundTrip(msg, Whole(msg), {}, &wire);
  EXPECT_NE(wire, msg);
  EXPECT_NE(wire.find("\r\n--=_b--\r\n"), std::string::npos);
  EXPECT_EQ(client, msg);
}

TEST_F(MailFilterTest, CorpusRoundTripsForAnySplit) {
  // Samples broken by design: a multipart without delimiters, a cut or
  // RFC 2231 boundary parameter, delimiters that do not match the boundary,
  // no empty line after the header, a multipart that only closes.
  const std::vector<std::string> broken = {"msg_17.txt", "msg_25.txt", "msg_31.txt", "msg_33.txt",
                                           "msg_35.txt", "msg_41.txt", "msg_42.txt"};
  std::vector<std::string> malformed;
  for (const auto& f : mailtest::CorpusFiles()) {
    SCOPED_TRACE(f);
    std::string msg = mailtest::ToWire(mailtest::ReadFile(f));
    std::string wholeWire;
    ASSERT_EQ(RoundTrip(msg, Whole(msg), {}, &wholeWire), msg);
    int s = -1;
    Download(wholeWire, Whole(wholeWire), &s);
    if (s == 2) malformed.push_back(f.substr(f.rfind('/') + 1));
    for (unsigned seed = 1; seed <= 3; seed++) {
      std::string wire;
      ASSERT_EQ(RoundTrip(msg, mailtest::RandomPieces(msg.size(), 9 + 60 * seed, seed),
                          mailtest::RandomPieces(wholeWire.size(), 5 + 50 * seed, seed + 7), &wire),
                msg)
          << "seed " << seed;
      ASSERT_EQ(wire, wholeWire) << "the far end sees the same stream";
    }
  }
  EXPECT_EQ(malformed, broken);
}

TEST_F(MailFilterTest, SmallMessagesAtEverySplit) {
  std::string body;
  const std::vector<std::string> msgs = {
      BinaryMultipart("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", &body),
      // A whole message that is binary, and a binary part with no body.
      "Content-Type: application/pdf\r\n\r\nJVBERi0xLjQK\r\nJSVFT0YK\r\n.\r\n",
      "Content-Type: multipart/mixed; boundary=E\r\n\r\n--E\r\nContent-Type: image/gif\r\n\r\n"
      "--E--\r\n.\r\n",
  };
  for (const std::string& msg : msgs) {
    SCOPED_TRACE(msg.substr(0, 40));
    std::string wholeWire;
    ASSERT_EQ(RoundTrip(msg, Whole(msg), {}, &wholeWire), msg);
    ASSERT_NE(wholeWire.find("BZh1"), std::string::npos);
    const int n = static_cast<int>(msg.size());
    for (int at = 1; at < n; at++) {
      std::string wire;
      ASSERT_EQ(RoundTrip(msg, {at, n - at}, {}, &wire), msg) << at;
      ASSERT_EQ(wire, wholeWire) << at;
    }
    const int m = static_cast<int>(wholeWire.size());
    for (int at = 1; at < m; at++) ASSERT_EQ(Download(wholeWire, {at, m - at}), msg) << at;
    ASSERT_EQ(Download(wholeWire, std::vector<int>(m, 1)), msg) << "byte by byte";
  }
}

TEST_F(MailFilterTest, RealisticMessagesRoundTrip) {
  std::string msg = Realistic(5);
  std::string wholeWire;
  ASSERT_TRUE(RoundTrip(msg, Whole(msg), {}, &wholeWire) == msg);
  EXPECT_LT(wholeWire.size(), msg.size()) << "base64 of random bytes still shrinks";
  std::string wire;
  ASSERT_TRUE(RoundTrip(msg, mailtest::RandomPieces(msg.size(), 40000, 3),
                        mailtest::RandomPieces(wholeWire.size(), 30000, 4), &wire) == msg);
  EXPECT_TRUE(wire == wholeWire);
}

TEST_F(MailFilterTest, DownloadPausesWhileTheClientHasAWindow) {
  std::string body;
  // 20 MB of one byte: a few hundred bytes of bzip2, 5 MB per block.
  std::string msg = BinaryMultipart(std::string(20 * 1000 * 1000, 'z'), &body);
  std::string wire = ReadBack(Join(Upload(msg, Whole(msg))));
  StringSink* client = new StringSink();
  client->autoDrain = false;
  MailDownloadFilter f(client, nullptr);
  f.SetClientWindow(32768);
  ASSERT_LT(wire.size(), 10000u);
  size_t from = 0;
  int status = 1, calls = 0, pauses = 0;
  size_t maxBacklog = 0;
  while (status == 1 && calls < 100000) {
    int w = 0;
    const size_t before = client->data.size();
    status = f.Write(wire.data() + from, static_cast<int>(wire.size() - from), false, &w);
    calls++;
    from += w;
    maxBacklog = std::max<size_t>(maxBacklog, client->GetPendingBytes());
    if (client->GetPendingBytes() >= 32768) {
      // Paused: the client takes what is queued, then the pump goes on.
      client->drained = client->data.size();
      pauses++;
    } else if (w == 0) {
      // Below the window, a call that takes nothing moves body output on.
      EXPECT_TRUE(f.HasBodyBacklog() || client->data.size() > before) << calls;
    }
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(client->data == msg);
  EXPECT_GE(pauses, 1);
  // A call adds at most one buffer of output to the client's backlog, and
  // none once the backlog reaches the window, although one slice of input
  // completes two blocks of 5 MB here.
  EXPECT_LE(maxBacklog, 32768u + 32768u);
}

// A client that reads slowly: while the binary body comes down it takes 1
// byte, then nothing, then 4 KiB per write; it keeps only a count and
// whether every byte was the one expected.
class TrickleClient : public StringSink {
 public:
  TrickleClient(std::string head, size_t zeros, std::string tail)
      : head_(std::move(head)), zeros_(zeros), tail_(std::move(tail)) {}

  WriteStatus Write(const char* d, int len, bool, int* written) override {
    int n = len > 0 ? len : 0;
    const size_t bodyEnd = head_.size() + zeros_ + 2;
    if (count >= head_.size() && count < bodyEnd) {
      static const int kQuota[3] = {1, 0, 4096};
      n = std::min(n, kQuota[turn++ % 3]);
      n = static_cast<int>(std::min<size_t>(n, bodyEnd - count));
    }
    for (int i = 0; i < n; i++, count++) {
      if (d[i] != Expected(count)) mismatches++;
    }
    *written = n;
    return kWriteAccepted;
  }

  size_t Size() const { return head_.size() + zeros_ + tail_.size(); }
  size_t count = 0;
  size_t mismatches = 0;

 private:
  char Expected(size_t at) const {
    if (at < head_.size()) return head_[at];
    if (at < head_.size() + zeros_) return '\0';
    at -= head_.size() + zeros_;
    return at < tail_.size() ? tail_[at] : '?';
  }
  const std::string head_;
  const size_t zeros_;
  const std::string tail_;
  int turn = 0;
};

TEST_F(MailFilterTest, ZeroBombReachesASlowClientWithBoundedHolding) {
  // 100 MB of zeros in 900k blocks, as a hostile far end may send them: a
  // few hundred bytes on the wire, about 45 MB of output per block.
  const size_t kZeros = 100u * 1000 * 1000;
  const std::string head = "Subject: zeros\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string escaped;
  {
    StringSink* sink = new StringSink();
    const int nine = 9;
    Bzip2CompressWriteStream bz(new EscapeWriteStream(sink, kMailEscapeBytes), &nine);
    const std::string zeros(1 << 20, '\0');
    int w = 0;
    for (size_t done = 0; done < kZeros; done += zeros.size()) {
      const int n = static_cast<int>(std::min<size_t>(zeros.size(), kZeros - done));
      ASSERT_EQ(bz.Write(zeros.data(), n, false, &w), kWriteAccepted);
    }
    ASSERT_EQ(bz.Write("\r\n", 2, true, &w), kWriteUnitComplete);
    escaped = sink->data;
  }
  ASSERT_LT(escaped.size(), 4096u);
  const std::string wire = head + escaped + "\r\n" + ".\r\n";

  TrickleClient* client = new TrickleClient(head, kZeros, "\r\n.\r\n");
  MailDownloadFilter f(client, nullptr);
  size_t from = 0;
  int status = 1;
  long calls = 0;
  int maxHeld = 0;
  while (status == 1 && calls < 10 * 1000 * 1000) {
    int w = 0;
    const size_t before = client->count;
    status = f.Write(wire.data() + from, static_cast<int>(wire.size() - from), false, &w);
    calls++;
    from += w;
    maxHeld = std::max(maxHeld, f.GetBodyHeldBytes());
    if (w == 0 && client->count == before && !f.HasBodyBacklog()) break;  // stuck
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(from, wire.size());
  EXPECT_EQ(client->count, client->Size());
  EXPECT_EQ(client->mismatches, 0u);
  EXPECT_FALSE(f.HasBodyBacklog());
  // Held: at most one output buffer and the wire bytes of one slice.
  EXPECT_LE(maxHeld, static_cast<int>(kBzip2OutSize) + kDownloadSlice);
  EXPECT_GT(calls, static_cast<long>(kZeros / 4096));
}

TEST_F(MailFilterTest, BodyBacklogDrainsThroughFlushAndKeepsTheClientSideBusy) {
  // All of a body's wire bytes have come and been taken, but not what
  // follows it: the session's flushes of the client side move the output on.
  const std::string head = "Subject: z\r\nContent-Type: image/png\r\n\r\n";
  const std::string body(12 * 1000 * 1000, 'q');
  std::string escaped;
  {
    StringSink* sink = new StringSink();
    const int one = 1;
    Bzip2CompressWriteStream bz(new EscapeWriteStream(sink, kMailEscapeBytes), &one);
    int w = 0;
    const std::string all = body + "\r\n";
    ASSERT_EQ(bz.Write(all.data(), static_cast<int>(all.size()), true, &w), kWriteUnitComplete);
    escaped = sink->data;
  }
  const std::string first = head + escaped;
  const std::string rest = "\r\n.\r\n";

  StringSink* client = new StringSink();
  MailDownloadFilter f(client, nullptr);
  size_t from = 0;
  int calls = 0;
  // The pump, until the body's bytes are taken (a final CR may wait for
  // what follows it).
  while (from + 1 < first.size() && calls < 100000) {
    int w = 0;
    ASSERT_EQ(f.Write(first.data() + from, static_cast<int>(first.size() - from), false, &w), 1);
    from += w;
    calls++;
  }
  ASSERT_GE(from + 1, first.size());
  // The last slice completed a block of 5 MB: most of it is still to come.
  ASSERT_TRUE(f.HasBodyBacklog());
  ASSERT_LT(client->data.size(), head.size() + body.size() - 4 * 1000 * 1000);
  EXPECT_FALSE(f.IsEmpty());
  EXPECT_GE(f.GetPendingBytes(), 1) << "the session keeps the client watched for writing";
  int flushes = 0;
  while (f.HasBodyBacklog() && flushes < 100000) {
    const size_t before = client->data.size();
    f.Flush();
    flushes++;
    EXPECT_LE(client->data.size() - before, static_cast<size_t>(kBzip2OutSize));
  }
  EXPECT_GT(flushes, 4 * 1000 * 1000 / kBzip2OutSize);
  EXPECT_TRUE(f.IsEmpty());
  EXPECT_EQ(f.GetPendingBytes(), 0);
  // The end of the body and the end line come.
  const std::string tail = first.substr(from) + rest;
  int w = 0;
  EXPECT_EQ(f.Write(tail.data(), static_cast<int>(tail.size()), false, &w), 0);
  EXPECT_EQ(w, static_cast<int>(tail.size()));
  EXPECT_TRUE(client->data == head + body + "\r\n.\r\n");
}

TEST_F(MailFilterTest, CorruptBinaryBodyIsDroppedAndReported) {
  std::string body;
  std::string msg = BinaryMultipart(mailtest::Base64Lines(mailtest::RandomBytes(20000, 2)), &body);
  std::string wire = ReadBack(Join(Upload(msg, Whole(msg))));
  size_t at = wire.find("BZh1");
  ASSERT_NE(at, std::string::npos);
  for (size_t k = at + 40; k < at + 60; k++) wire[k] = static_cast<char>(wire[k] ^ 0x21);
  int status = -1;
  int calls = 0;
  StringSink* client = new StringSink();
  MailDownloadFilter f(client, nullptr);
  size_t from = 0;
  for (;;) {
    int w = 0;
    status = f.Write(wire.data() + from, static_cast<int>(wire.size() - from), false, &w);
    calls++;
    from += w;
    if (status != 1 || w == 0) break;
  }
  EXPECT_TRUE(status == 2 || status == 3) << status;
  EXPECT_LT(calls, 1000);
  EXPECT_EQ(client->data.find(body), std::string::npos);

  // A body cut short before its stream end is reported too.
  std::string truncated = wire.substr(0, at + 100) + "\r\n--=_b--\r\n\r\n.\r\n";
  int ts = -1;
  Download(truncated, Whole(truncated), &ts);
  EXPECT_TRUE(ts == 2 || ts == 3) << ts;
}

TEST_F(MailFilterTest, UnfinishedBinaryBodyIsFinishedBeforeTheFilterGoes) {
  const std::string head =
      "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n"
      "Content-Type: image/gif\r\n\r\n";
  const std::string part = "R0lGODlhAQABAIAAAP\r\nR0lGODlhAQAB";
  for (bool explicitEnd : {true, false}) {
    SCOPED_TRACE(explicitEnd ? "ended by the session" : "deleted on its chain");
    TunnelWriteStream::ClearSharedBuffer();
    TunnelWriteStream* writer = NewWriter();
    MailUploadFilter* f = new MailUploadFilter(writer, nullptr);
    std::string msg = head + part;
    int w = 0;
    ASSERT_EQ(f->Write(msg.data(), static_cast<int>(msg.size()), false, &w), 1);
    EXPECT_EQ(w, static_cast<int>(msg.size()));
    if (explicitEnd) {
      EXPECT_EQ(f->FinishBinaryBody(), 1);
      EXPECT_EQ(f->DetachInner(), writer);
    }
    std::string before = RingBytes();
    delete f;  // deletes the writer too when still attached
    if (explicitEnd) {
      EXPECT_FALSE(writer->IsCoded());
      EXPECT_EQ(RingBytes(), before) << "nothing more once finished";
      delete writer;
    }
    std::vector<Packet> packets = SplitPackets(RingBytes());
    ASSERT_GE(packets.size(), 4u);
    EXPECT_EQ(packets.back().type, 5);
    EXPECT_EQ(packets.back().payload, "\r\n");
    std::string escaped;
    for (size_t i = 0; i + 1 < packets.size(); i++)
      if (packets[i].type == 5) escaped += packets[i].payload;
    EXPECT_EQ(mailtest::RunFilter("bzip2 -dc", Unescape(escaped)), part);
    ASSERT_TRUE(ResetMailEncoders());
  }
}

TEST_F(MailFilterTest, OversizedHeaderIsMalformedAndPassedOnPlain) {
  std::string big = "Subject: x\r\n";
  while (big.size() < 40000) big += "X-Filler: " + std::string(70, 'q') + "\r\n";
  big += "\r\nbody\r\n.\r\n";
  int status = -1;
  auto packets = Upload(big, mailtest::RandomPieces(big.size(), 4096, 1), &status);
  EXPECT_EQ(status, 2);
  for (const auto& p : packets) EXPECT_EQ(p.type, 5);
  EXPECT_EQ(ReadBack(Join(packets)), big);
}

}  // namespace
