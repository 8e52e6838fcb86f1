// A request body whose codec fails part-way: the session closes its tunnel
// stream and the browser's connection instead of waiting for a body that can
// never leave, and the proxy goes on serving other browsers. Sessions are
// built inside a real tunnel handler against the loopback tunnel server; the
// HTTP kind is registered as a subclass whose body codec is put into the
// state a failed model leaves it in once the first part of the body is
// through.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/compress_write_stream.h"
#include "core/log.h"
#include "http/http_tunnel_proxy.h"
#include "tests/http/recording_log.h"
#include "tests/http/tunnel_session_fixture.h"
#include "tunnel/tunnel_packet.h"

namespace {

class FailingBodyProxy : public HttpTunnelProxy {
 public:
  using HttpTunnelProxy::HttpTunnelProxy;

  int PumpClientToServer() override {
    const int n = HttpTunnelProxy::PumpClientToServer();
    if (requestPhase == Body && !broken_) {
      // The first pump of the body went through; the codec fails from now on.
      for (WriteStream* s = serverOutput; s != nullptr;) {
        if (CompressWriteStream* codec = dynamic_cast<CompressWriteStream*>(s)) {
          codec->broken = 1;
          broken_ = true;
          break;
        }
        LayeredWriteStream* layer = dynamic_cast<LayeredWriteStream*>(s);
        s = layer != nullptr ? layer->GetInner() : nullptr;
      }
    }
    return n;
  }

 private:
  bool broken_ = false;
};

Proxy* MakeFailingBodyProxy(const ProxyRequest* request, Connection* client, Connection* tunnel) {
  HttpTunnelProxyConfig config;
  MakeHttpTunnelProxyConfig(request, &config);
  return new FailingBodyProxy(client, tunnel, &config);
}

class BodyCodecFailureTest : public TunnelSessionTest {
 protected:
  BodyCodecFailureTest() : TunnelSessionTest("/tmp/qf-bodyfail-XXXXXX", 5) {}

  void SetUp() override {
    TunnelSessionTest::SetUp();
    previous_ = RegisterProxyKind(kProxyServiceHttp, MakeFailingBodyProxy);
    RecordingLog::Install();
  }
  void TearDown() override {
    RegisterProxyKind(kProxyServiceHttp, previous_);
    TunnelSessionTest::TearDown();
  }

  int PacketsOf(uint32_t stream, int type) {
    int n = 0;
    for (const PeerPacket& p : peer->GetPackets()) n += p.streamId == stream && p.type == type;
    return n;
  }
  static bool Logged(const std::string& line) { return RecordingLog::Has(line); }

 private:
  ProxyMaker previous_ = nullptr;
};

struct Upload {
  const char* name;
  std::string head;  // the request header; the body follows
  std::string body;
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Chunked(const std::string& data, size_t piece) {
  std::string out;
  char size[16];
  for (size_t at = 0; at < data.size(); at += piece) {
    const std::string part = data.substr(at, piece);
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(BodyCodecFailureTest, SessionClosesBothSidesAndOthersAreServed) {
  const std::string data = Bytes(200000);
  const std::vector<Upload> uploads = {
      {"content-length",
       "POST http://h.test/up HTTP/1.1\r\nHost: h.test\r\nContent-Length: 200000\r\n\r\n", data},
      {"chunked", "POST http://h.test/up HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n",
       Chunked(data, 5000)},
  };
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.name);
    RecordingLog::records().clear();
    const int fd = Client();
    const uint32_t stream = handler->GetNextStreamId() - 1;
    const std::string request = u.head + u.body;
    // The browser's connection ends without an answer, the tunnel stream is
    // closed, and the session is gone. The upload goes as the proxy takes it
    // (the handler runs on this thread).
    fcntl(fd, F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    bool ended = false;
    std::string got;
    EXPECT_TRUE(RunUntil([&] {
      if (!ended && sent < request.size()) {
        const ssize_t k = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (k > 0) sent += static_cast<size_t>(k);
      }
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
      return ended && PacketsOf(stream, kTunnelCloseStream) > 0 &&
             handler->GetSessions()->Find(stream) == nullptr;
    }));
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "");
    EXPECT_EQ(PacketsOf(stream, kTunnelCloseStream), 1);
    EXPECT_EQ(handler->GetSessions()->Find(stream), nullptr);
    // The part coded before the failure went out; the rest never did.
    EXPECT_GT(PacketsOf(stream, kTunnelData), 0);
    EXPECT_TRUE(Logged("Px.538: Fatal error writing from client to server"));

    // Another browser is served.
    const int other = Client();
    const uint32_t otherStream = handler->GetNextStreamId() - 1;
    const std::string get = "GET http://h.test/page HTTP/1.1\r\nHost: h.test\r\n\r\n";
    ASSERT_EQ(send(other, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    ASSERT_TRUE(RunUntil([&] { return PacketsOf(otherStream, kTunnelCodedData) == 1; }));
    peer->SendData(otherStream, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
    std::string answer;
    EXPECT_TRUE(RunUntil([&] {
      char buf[4096];
      ssize_t n;
      while ((n = recv(other, buf, sizeof buf, MSG_DONTWAIT)) > 0) answer.append(buf, n);
      return answer.find("\r\n\r\npage") != std::string::npos;
    })) << answer;
  }
}

}  // namespace
