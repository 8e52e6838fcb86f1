// The response side of HTTP tunnel sessions built by the real factory in a
// real tunnel handler: the loopback tunnel server (no HTTP serving of its
// own) sends the answers the test writes, and the browser is a socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/crc32.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "core/log.h"
#include "core/socket.h"
#include "http/http_tunnel_proxy.h"
#include "tests/http/stream_fixtures.h"
#include "tests/http/tunnel_session_fixture.h"
#include "tests/peer/peer_server.h"
#include "tunnel/create_proxy.h"
#include "tunnel/startup.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_handler.h"

namespace {

std::string Encode(const std::string& text) {
  QueueSink* sink = new QueueSink();
  CompressWriteStream enc(sink, &kBodyCodecConfig);
  int w = 0;
  enc.Write(text.data(), int(text.size()), true, &w);
  return sink->queue;
}

std::string Chunk(const std::string& data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

int64_t Count(int counter) { return GetTrafficStats()->GetCounter(counter).Value(); }

class TunnelResponseTest : public TunnelSessionTest {
 protected:
  TunnelResponseTest() : TunnelSessionTest("/tmp/qf-htr-XXXXXX") {}

  void SetUp() override {
    if (GetTrafficStats() == nullptr) CreateTrafficStats();
    TunnelSessionTest::SetUp();
  }

  // A browser with its session whose request has reached the server.
  int Request(const std::string& url, uint32_t* stream) {
    const int fd = Client();
    *stream = handler->GetNextStreamId() - 1;
    const std::string text = "GET " + url + " HTTP/1.1\r\nHost: h.test\r\n\r\n";
    EXPECT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    const uint32_t id = *stream;
    EXPECT_TRUE(RunUntil([&] {
      for (const PeerPacket& p : peer->GetPackets()) {
        if (p.type == 6 && p.streamId == id) return true;
      }
      return false;
    }));
    return fd;
  }

  HttpTunnelProxy* Session(uint32_t stream) {
    return static_cast<HttpTunnelProxy*>(handler->GetSessions()->Find(stream));
  }
};

// Header and body arrive in separate packets, as a server sends a large
// answer; the body is then counted by the class its header gave it.
TEST_F(TunnelResponseTest, ImageResponsesCountTheirOriginalSizeWhenTheyEnd) {
  struct Case {
    const char* type;
    const char* originalLine;
    bool image;
    int64_t original;
  } cases[] = {
      {"IMAGE/jpeg", "X-OriginalLength: 5000\r\n", true, 5000},
      {"application/x-shockwave-flash", "", true, 1000},  // no original size: the bytes sent
      {"image", "X-OriginalLength: 5000\r\n", false, 0},
      {"text/html", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    uint32_t stream = 0;
    const int fd = Request("http://h.test/pic", &stream);
    GetTrafficStats()->Reset();
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type + "\r\n" +
                             c.originalLine + "Content-Length: 1000\r\n\r\n";
    peer->SendData(stream, head);
    std::string got;
    ASSERT_TRUE(Receive(fd, &got, 10));
    ASSERT_TRUE(RunUntil([&] { return got.find("\r\n\r\n") != std::string::npos ||
                                      !Receive(fd, &got, got.size() + 1); }));
    EXPECT_EQ(Session(stream)->GetResponseKind(), c.image ? 1 : 2);
    EXPECT_EQ(got.find("X-OriginalLength"), std::string::npos) << got;
    peer->SendData(stream, std::string(1000, 'i'));
    const size_t headBytes = got.find("\r\n\r\n") + 4;
    ASSERT_TRUE(Receive(fd, &got, headBytes + 1000));
    EXPECT_EQ(Session(stream)->GetResponseKind(), 2);
    EXPECT_EQ(Count(TrafficStats::kImageTunnelBytes), c.image ? 1000 : 0);
    EXPECT_EQ(Count(TrafficStats::kImageOriginalBytes), c.original);
    const int64_t saved = c.image && c.original > 1000 ? c.original - 1000 : 0;
    EXPECT_EQ(Count(TrafficStats::kClientBytesWritten), int64_t(got.size()) + saved);
    EXPECT_EQ(Count(TrafficStats::kHttpTunnelBytes), 0);
  }
}

// A coded answer to keep: the extension lines stay inside the tunnel, the
// cache lines reach the browser, the last chunk comes in a later packet,
// and the counters see the coded bytes against the decoded ones.
TEST_F(TunnelResponseTest, SaveAndProcessAnswerReachesTheBrowserDecodedAndIsKept) {
  std::string page;
  for (int i = 0; page.size() < 70000; i++) page += "<li>entry " + std::to_string(i * 7919 % 1000) + "</li>\n";
  const std::string coded = Encode(page);
  uint32_t stream = 0;
  const int fd = Request("http://h.test/list.html", &stream);
  GetTrafficStats()->Reset();
  peer->SendData(stream,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: max-age=60\r\n"
                 "X-CRC: 12345\r\nX-UseCached: 1\r\nExpires: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
                 "X-VQ-1.0: Save and Process\t12345\t" + std::to_string(page.size()) + "\r\n"
                 "X-Content-Length: " + std::to_string(page.size()) + "\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n");
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    Receive(fd, &got, got.size() + 1);
    return got.find("\r\n\r\n") != std::string::npos;
  }));
  const size_t headBytes = got.find("\r\n\r\n") + 4;
  const std::string head = got.substr(0, headBytes);
  EXPECT_EQ(Session(stream)->GetResponseKind(), 0);
  for (const char* kept : {"Cache-Control: max-age=60\r\n", "Expires: Thu, 01 Jan 2026", "Content-Type: text/html\r\n",
                           "Content-Length: "}) {
    EXPECT_NE(head.find(kept), std::string::npos) << kept << "\n" << head;
  }
  for (const char* dropped : {"X-CRC", "X-UseCached", "X-VQ-1.0", "X-Content-Length", "Transfer-Encoding"}) {
    EXPECT_EQ(head.find(dropped), std::string::npos) << dropped << "\n" << head;
  }
  EXPECT_NE(head.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
  for (size_t at = 0; at < coded.size(); at += 20000) peer->SendData(stream, Chunk(coded.substr(at, 20000)));
  // All of the data has reached the browser before the last chunk is sent.
  ASSERT_TRUE(Receive(fd, &got, headBytes + page.size() - 4096));
  peer->SendData(stream, "0\r\n\r\n");
  ASSERT_TRUE(Receive(fd, &got, headBytes + page.size()));
  for (int i = 0; i < 2; i++) handler->RunPass();
  Receive(fd, &got, 0);
  EXPECT_EQ(got.substr(headBytes), page);  // once, and nothing after it
  EXPECT_EQ(Session(stream)->GetResponseKind(), 2);
  EXPECT_EQ(Count(TrafficStats::kHttpTunnelBytes), int64_t(coded.size()));
  EXPECT_EQ(Count(TrafficStats::kHttpClientBytes), int64_t(page.size()));

  char* path = nullptr;
  uint32_t original = 0;
  Buffer* b = GetCacheDatabase()->Lookup("http://h.test/list.html", 23, "html", 4, &path, &original);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->GetData() + b->GetReadOffset(), b->GetLength()), coded);
  EXPECT_EQ(original, page.size());
  const std::string name = std::to_string(Crc32(page.data(), uint32_t(page.size())));
  EXPECT_EQ(std::string(path).substr(std::string(path).rfind('/') + 1), name);
  CacheFreeString(path);
  delete b;
}

}  // namespace
