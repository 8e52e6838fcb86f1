// HTTP tunnel sessions built by the real factory inside a real tunnel
// handler, against the loopback tunnel server, which records every packet.
// The test decodes what the server received with its own codec instances.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/url_mapping.h"
#include "codec/codec_configs.h"
#include "codec/decompress_read_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/log.h"
#include "core/socket.h"
#include "http/http_tunnel_proxy.h"
#include "tests/http/stream_fixtures.h"
#include "tests/http/tunnel_session_fixture.h"
#include "tests/peer/peer_server.h"
#include "tunnel/create_proxy.h"
#include "tunnel/startup.h"
#include "tunnel/tunnel_handler.h"

namespace {

// Lets a decoder read from a string held by the caller. Only a reference is kept, so the string
// must outlive the source. Each Read() hands over at most max bytes and moves on; once the data is
// used up it still returns true, with a count of 0.
class StringSource : public ReadStream {
 public:
  explicit StringSource(const std::string& s) : data_(s) {}
  bool Read(Buffer* dest, int max, int* count) override {
    const int n = std::min<int>(max, static_cast<int>(data_.size() - at_));
    if (n > 0) dest->Append(data_.data() + at_, n);
    at_ += n;
    if (count != nullptr) *count = n;
    return true;
  }

 private:
  const std::string& data_;
  size_t at_ = 0;
};

// Takes chunked framing off and returns the data of the chunks that are whole so far; complete
// turns true only once the zero-size chunk and its blank line are there. For
// "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n" the position goes 0, 9, 19 and the result is "wikipedia".
// It starts from the beginning on every call, so it can be repeated as more bytes arrive.
std::string Dechunk(const std::string& raw, bool* complete) {
  std::string plain;
  size_t at = 0;
  *complete = false;
  for (;;) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return plain;
    const unsigned long size = strtoul(raw.c_str() + at, nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      *complete = raw.compare(at, 2, "\r\n") == 0;
      return plain;
    }
    if (raw.size() < at + size + 2) return plain;
    plain.append(raw, at, size);
    at += size + 2;
  }
}

// Adds ways to read back what the loopback server recorded. The tests go by the packet type: 3
// opens a stream, 6 carries a coded request header, 5 body data, and 11 and 10 pause and resume a
// stream. Packets of different streams are mixed in the record, so the lookups filter by stream
// number.
class HttpTunnelProxyTest : public TunnelSessionTest {
 protected:
  HttpTunnelProxyTest() : TunnelSessionTest("/tmp/qf-htp-XXXXXX") {}

  void TearDown() override {
    delete decoder;
    decoder = nullptr;
    TunnelSessionTest::TearDown();
  }

  std::vector<PeerPacket> Packets(int type, uint32_t stream) {
    std::vector<PeerPacket> out;
    for (const PeerPacket& p : peer->GetPackets()) {
      if (p.type == type && p.streamId == stream) out.push_back(p);
    }
    return out;
  }

  // The server side's reading of the coded packets so far, in order, each
  // decoded as one block; a fresh decoder for every tunnel connection.
  std::vector<std::string> DecodedHeaders(uint32_t stream) {
    std::vector<std::string> out;
    // Each call starts again from the first recorded packet, so the decoder of an earlier call,
    // whose state is already further on, cannot be reused.
    delete decoder;
    decoder = nullptr;
    int connection = -1;
    for (const PeerPacket& p : peer->GetPackets()) {
      // Packets of other streams are decoded as well and only left out of the result at the end.
      // The coder's state runs on from header to header within a connection, so a skipped packet
      // would spoil the ones after it.
      if (p.type != 6) continue;
      if (p.connection != connection || decoder == nullptr) {
        delete decoder;
        decoder = new DecompressReadStream(nullptr, &kHttpTunnelCodecConfig);
        connection = p.connection;
      }
      const std::string data = p.payload.substr(4);
      StringSource source(data);
      Buffer text(1024);
      decoder->InsertLayer(&source);
      int count = 0;
      decoder->Read(&text, static_cast<int>(data.size()), &count);
      // The source and its string end with this turn of the loop while the decoder goes on to the
      // next packet, so the link between them has to be cut first.
      decoder->DetachInner();
      if (p.streamId == stream) out.emplace_back(text.GetData() + text.GetReadOffset(), text.GetLength());
    }
    return out;
  }

  std::string BodyBytes(uint32_t stream) {
    std::string body;
    for (const PeerPacket& p : Packets(5, stream)) body += p.payload;
    return body;
  }

  // Holds only right after Client(), while the newest stream is the one just opened; opening
  // another session first would give that one's number.
  uint32_t LastStream() { return handler->GetNextStreamId() - 1; }

  // Returns void because ASSERT_EQ needs it. A failed send ends this helper only, and the calling
  // test carries on.
  void Send(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }

  DecompressReadStream* decoder = nullptr;
};

TEST_F(HttpTunnelProxyTest, GetLeavesAsOneCodedHeaderWithTheTunnelLines) {
  // The tail is compared with the end of the header, so a row whose tail stops after the query
  // line also proves that no image line follows. Level 3 with a page gives 30,32, level 0 with a
  // .gif gives 5,4, and level 5 gives no image line for a .jpg.
  struct Case {
    int level;
    const char* url;
    const char* sentUrl;
    const char* tail;
  } cases[] = {
      {3, "http://h.test/a.html", "http://h.test/a.html",
       "X-VQ-1.0: Query New\r\nX-ImageOptimizer: 30,32\r\n\r\n"},
      {0, "http://h.test/b.gif", "http://h.test/b.gif",
       "X-VQ-1.0: Query New\r\nX-ImageOptimizer: 5,4\r\n\r\n"},
      {5, "http://h.test/c.jpg", "http://h.test/c.jpg", "\r\nX-VQ-1.0: Query New\r\n\r\n"},
      // The full-quality parameter is cut from the URL and asks for no
      // image line.
      {3, "http://h.test/d.jpg?QFImageQuality=Full", "http://h.test/d.jpg",
       "\r\nX-VQ-1.0: Query New\r\n\r\n"},
      // A percent-encoded line break in the URL never reaches the line.
      {3, "http://h.test/e%0D%0Af.html", "http://h.test/e%0D%0Af.html",
       "X-VQ-1.0: Query New\r\nX-ImageOptimizer: 30,32\r\n\r\n"},
  };
  for (const Case& c : cases) {
    imageLevel = c.level;
    const int fd = Client();
    const uint32_t stream = LastStream();
    Send(fd, std::string("GET ") + c.url + " HTTP/1.1\r\nHost: h.test\r\nAccept: */*\r\n\r\n");
    ASSERT_TRUE(RunUntil([&] { return Packets(6, stream).size() == 1; })) << c.url;
    // Stream opened by name for HTTP; nothing but the one coded packet.
    std::vector<PeerPacket> opens = Packets(3, stream);
    ASSERT_EQ(opens.size(), 1u);
    // The length is given because the payload holds zero bytes; built from the literal alone, the
    // string would stop after two bytes.
    EXPECT_EQ(opens[0].payload, std::string("\x06\x01\x00\x00", 4));
    EXPECT_TRUE(Packets(5, stream).empty()) << c.url;
    const std::vector<std::string> headers = DecodedHeaders(stream);
    ASSERT_EQ(headers.size(), 1u);
    const std::string& h = headers[0];
    EXPECT_EQ(h.rfind(std::string("GET ") + c.sentUrl + " HTTP/1.1\r\nHost: h.test\r\n", 0), 0u)
        << h;
    ASSERT_GE(h.size(), strlen(c.tail));
    EXPECT_EQ(h.substr(h.size() - strlen(c.tail)), c.tail) << h;
  }
}

TEST_F(HttpTunnelProxyTest, CachedObjectIsOfferedForUpdate) {
  const std::string url = "http://h.test/page.html";
  char* hashed = UrlToHashedPath(url.data(), static_cast<int>(url.size()));
  ASSERT_NE(hashed, nullptr);
  // The 1234 stored here is the number the request must later repeat at the end of its update
  // line. The object is stored under the hashed path of the same URL, which is how the session
  // finds it.
  ASSERT_EQ(GetCacheDatabase()->Store(hashed, static_cast<int>(CacheStringLength(hashed)),
                                      "coded copy", 10, 1234, 0),
            0);
  CacheFreeString(hashed);
  const int fd = Client();
  const uint32_t stream = LastStream();
  Send(fd, "GET " + url + " HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return Packets(6, stream).size() == 1; }));
  const std::string h = DecodedHeaders(stream).at(0);
  const size_t at = h.find("X-VQ-1.0: Query Update\t");
  ASSERT_NE(at, std::string::npos) << h;
  const size_t eol = h.find("\r\n", at);
  const std::string line = h.substr(at, eol - at);
  EXPECT_EQ(line.substr(line.size() - 5), "\t1234") << line;
  EXPECT_NE(line.find("h.test_80/"), std::string::npos) << line;
}

TEST_F(HttpTunnelProxyTest, RequestBodiesTravelCompressedAndChunked) {
  // lengthLine is null where no X-Content-Length may appear: the size of a chunked body is not
  // known when its header goes out, and an empty body has nothing to announce.
  struct Case {
    const char* name;
    std::string request;
    std::string body;        // what the server must decode
    const char* lengthLine;  // expected X-Content-Length line, or NULL
  } cases[] = {
      {"length", "POST http://h.test/up HTTP/1.1\r\nHost: h.test\r\nContent-Length: 11\r\n\r\nhello world",
       "hello world", "X-Content-Length: 11\r\n"},
      // Written as the number the framing reading took.
      {"leading zeros", "POST http://h.test/up HTTP/1.1\r\nHost: h.test\r\nContent-Length: 005\r\n\r\nabcde",
       "abcde", "X-Content-Length: 5\r\n"},
      {"chunked", "POST http://h.test/up HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n",
       "wikipedia", nullptr},
      {"empty", "POST http://h.test/up HTTP/1.1\r\nHost: h.test\r\nContent-Length: 0\r\n\r\n", "", nullptr},
  };
  for (const Case& c : cases) {
    const int fd = Client();
    const uint32_t stream = LastStream();
    Send(fd, c.request);
    // A request after an empty body shows that no body bytes came between.
    if (c.body.empty()) Send(fd, "GET http://h.test/next HTTP/1.1\r\nHost: h.test\r\n\r\n");
    // complete starts out true for the empty body, which has no chunks to wait for. The wait then
    // ends on the second coded header, while the other rows need one header and a body whose last
    // chunk has arrived.
    bool complete = c.body.empty();
    ASSERT_TRUE(RunUntil([&] {
      if (c.body.empty()) return Packets(6, stream).size() == 2;
      if (Packets(6, stream).size() != 1) return false;
      Dechunk(BodyBytes(stream), &complete);
      return complete;
    })) << c.name;
    const std::string h = DecodedHeaders(stream).at(0);
    if (c.lengthLine != nullptr) {
      EXPECT_NE(h.find(c.lengthLine), std::string::npos) << c.name << "\n" << h;
    } else {
      EXPECT_EQ(h.find("X-Content-Length"), std::string::npos) << c.name << "\n" << h;
    }
    if (c.body.empty()) {
      EXPECT_EQ(BodyBytes(stream), "") << c.name;
      continue;
    }
    EXPECT_NE(h.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << h;
    const std::string coded = Dechunk(BodyBytes(stream), &complete);
    EXPECT_NE(coded, c.body) << "the body went out uncompressed";
    QueueSink sink;
    // The chunk framing is off by now, and what remains is one compressed unit. The write has to
    // report the unit's end, so a body cut short would fail here even if the text looked right.
    DecompressWriteStream body(&sink, kBodyDecompressConfig);
    int written = 0;
    EXPECT_EQ(body.Write(coded.data(), static_cast<int>(coded.size()), true, &written),
              kWriteUnitComplete);
    body.DetachInner();
    EXPECT_EQ(sink.queue, c.body) << c.name;
  }
}

TEST_F(HttpTunnelProxyTest, BrowserFallingBehindPausesAndResumesTheStream) {
  // The browser simply does not read; its receive buffer keeps its usual
  // size. (A receive buffer of a few KiB would make the kernel hand on the
  // rest only when its persist timer fires, about once a second, however
  // promptly the proxy writes.)
  const int small = 4096;
  const int fd = Client();
  const uint32_t stream = LastStream();
  // A small send buffer on the proxy's side, so that the kernel does
  // not take the whole answer.
  const int proxySide = handler->GetSessions()->Find(stream)->GetClientDescriptor();
  setsockopt(proxySide, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Send(fd, "GET http://h.test/big HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return Packets(6, stream).size() == 1; }));
  const int total = 600000;
  peer->SendData(stream, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
  for (int sent = 0; sent < total; sent += 20000) peer->SendData(stream, std::string(20000, 'q'));
  ASSERT_TRUE(RunUntil([&] { return Packets(11, stream).size() == 1; }));
  const int large = 1 << 20;
  setsockopt(proxySide, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  // The browser reads everything; pause and resume alternate and the last
  // packet resumes the stream.
  std::string got;
  char buf[65536];
  ASSERT_TRUE(RunUntil([&] {
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got.size() >= static_cast<size_t>(total) + 38;
  }, 4000));
  // The order of pause and resume packets becomes a string such as "PR" or "PRPR". Even positions
  // must be P and odd ones R, so no pause is sent twice in a row, and an R at the end means the
  // stream is not left paused.
  std::string flow;
  for (const PeerPacket& p : peer->GetPackets()) {
    if (p.streamId == stream && (p.type == 10 || p.type == 11)) flow += p.type == 11 ? 'P' : 'R';
  }
  ASSERT_FALSE(flow.empty());
  for (size_t i = 0; i < flow.size(); i++) EXPECT_EQ(flow[i], i % 2 == 0 ? 'P' : 'R') << flow;
  EXPECT_EQ(flow.back(), 'R') << flow;
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpTunnelProxyTest, ResponsesReachTheBrowserWithTheLocationLineLast) {
  // The quality parameter was cut from the request URL, so it is put back on the redirect target;
  // otherwise the browser would lose it by following the redirect. The target "b?x=1" gets it
  // after "&", plain "b" after "?".
  struct Case {
    const char* url;
    const char* location;
    const char* expected;
  } cases[] = {
      {"http://h.test/a", "http://h.test/b?x=1", "Location: http://h.test/b?x=1\r\n\r\n"},
      {"http://h.test/a?QFImageQuality=Full", "http://h.test/b?x=1",
       "Location: http://h.test/b?x=1&QFImageQuality=Full\r\n\r\n"},
      {"http://h.test/a?QFImageQuality=Full", "http://h.test/b",
       "Location: http://h.test/b?QFImageQuality=Full\r\n\r\n"},
      {"http://h.test/a?QFImageQuality=Full", "?y", "Location: ?y?QFImageQuality=Full\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const int fd = Client();
    const uint32_t stream = LastStream();
    Send(fd, std::string("GET ") + c.url + " HTTP/1.1\r\nHost: h.test\r\n\r\n");
    ASSERT_TRUE(RunUntil([&] { return Packets(6, stream).size() == 1; }));
    peer->SendData(stream, std::string("HTTP/1.1 302 Found\r\nLocation: ") + c.location +
                               "\r\nX-CRC: 77\r\nCache-Control: no-cache\r\nContent-Length: 2\r\n\r\nok");
    std::string got;
    char buf[4096];
    ASSERT_TRUE(RunUntil([&] {
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
      return got.find("\r\n\r\nok") != std::string::npos;
    })) << got;
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.substr(head.size() - strlen(c.expected)), c.expected) << head;
    EXPECT_EQ(head.find("X-CRC"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  }
}

TEST_F(HttpTunnelProxyTest, RefusedRequestSendsNothingToTheServer) {
  const int fd = Client();
  const uint32_t stream = LastStream();
  Send(fd, "BREW http://h.test/pot HTTP/1.1\r\nHost: h.test\r\n\r\n");
  std::string got;
  char buf[4096];
  ASSERT_TRUE(RunUntil([&] {
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    // A result of 0 is the orderly close by the proxy; -1 only means that nothing is there yet,
    // and the wait goes on.
    return n == 0;
  })) << got;
  EXPECT_EQ(got.rfind("HTTP/1.0 405 Method Not Allowed", 0), 0u) << got;
  EXPECT_TRUE(Packets(6, stream).empty());
  EXPECT_TRUE(Packets(5, stream).empty());
  // The next session's header still decodes: the refusal coded nothing.
  const int next = Client();
  const uint32_t second = LastStream();
  Send(next, "GET http://h.test/after.html HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return Packets(6, second).size() == 1; }));
  EXPECT_EQ(DecodedHeaders(second).at(0).rfind("GET http://h.test/after.html HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HttpTunnelProxyTest, NewTunnelStartsWithFreshHeaderModels) {
  int fd = Client();
  Send(fd, "GET http://h.test/one.html HTTP/1.1\r\nHost: h.test\r\n\r\n");
  const uint32_t first = LastStream();
  ASSERT_TRUE(RunUntil([&] { return Packets(6, first).size() == 1; }));
  peer->DropTunnel();
  ASSERT_TRUE(RunUntil([&] {
    return peer->GetConnectionCount() == 2 && handler->GetState() == TunnelEstablished;
  }, 2000));
  fd = Client();
  const uint32_t second = LastStream();
  // This is the same request as before the drop: a coder that kept its old models would write
  // bytes that a fresh decoder could not read back.
  Send(fd, "GET http://h.test/one.html HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return Packets(6, second).size() == 1; }));
  // Decoded with a fresh decoder for the second connection.
  const std::vector<std::string> headers = DecodedHeaders(second);
  // Packets are matched by stream number alone, over both connections, so a single header also
  // shows that the number of the first stream was not used again.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].rfind("GET http://h.test/one.html HTTP/1.1\r\n", 0), 0u) << headers[0];
}

// Starting succeeds only while the modules are stopped, and stopping or resetting only while they
// run.
TEST(ProxyModules, StartStopAndResetAnswerByState) {
  int level = 2;
  EXPECT_FALSE(StartProxyModules(nullptr));
  EXPECT_FALSE(StopProxyModules());
  EXPECT_FALSE(ResetProxyCodecs());
  ASSERT_TRUE(StartProxyModules(&level));
  // The modules keep the address, not the value, so the caller's level must live until they are
  // stopped; stopping clears the pointer.
  EXPECT_EQ(gImageQuality, &level);
  EXPECT_FALSE(StartProxyModules(&level));
  EXPECT_TRUE(ResetProxyCodecs());
  EXPECT_TRUE(StopProxyModules());
  EXPECT_EQ(gImageQuality, nullptr);
  // Started again after a stop, the codecs are usable again.
  ASSERT_TRUE(StartProxyModules(&level));
  EXPECT_TRUE(ResetProxyCodecs());
  EXPECT_TRUE(StopProxyModules());
}

}  // namespace
