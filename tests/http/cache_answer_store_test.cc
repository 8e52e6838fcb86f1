// What a cache answer leaves in the cache file, with HTTP tunnel sessions
// built by the real factory in a real tunnel handler: the loopback tunnel
// server sends the answers the test writes, split into packets anywhere,
// and the browser is a socket that may leave before the server's last
// chunk.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/crc32.h"
#include "cache/url_mapping.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/buffer.h"
#include "tests/http/stream_fixtures.h"
#include "tests/http/tunnel_session_fixture.h"

namespace {

std::string Chunk(const std::string& data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

std::string Page(int size, const std::string& marker) {
  std::string s;
  for (int i = 0; s.size() < size_t(size); i++) {
    s += "<p>item " + std::to_string(i * 7919 % 1000) + " of the list</p>\n";
  }
  s.resize(size_t(size));
  s.replace(size_t(size) / 2, marker.size(), marker);
  return s;
}

// What a decoder primed with the coded copy gives for the update before
// its final write: the decoder keeps the last few coded bytes back until
// then, which may or may not hold more than the block's end.
std::string DecodeWithoutEnd(const std::string& update, const std::string& copyCoded) {
  QueueSink* sink = new QueueSink();
  DecompressConfig primed = kBodyDecompressConfig;
  primed.prime = 1;
  primed.primeData = copyCoded.data();
  primed.primeLen = int(copyCoded.size());
  DecompressWriteStream dec(sink, primed);
  int w = 0;
  dec.Write(update.data(), int(update.size()), false, &w);
  return sink->queue;
}

std::string CrcName(const std::string& body) {
  return std::to_string(Crc32(body.data(), uint32_t(body.size())));
}

const char kUrl[] = "http://h.test/site/page.html";

class CacheAnswerStoreTest : public TunnelSessionTest {
 protected:
  CacheAnswerStoreTest() : TunnelSessionTest("/tmp/qf-cas-XXXXXX") {}

  // Files coded under kUrl, as an earlier answer to keep would have.
  void StoreCopy(const std::string& plain, const std::string& coded) {
    char* path = UrlToHashedPath(kUrl, int(strlen(kUrl)));
    ASSERT_NE(path, nullptr);
    GetCacheDatabase()->Store(path, int(CacheStringLength(path)), coded.data(), uint32_t(coded.size()),
                              uint32_t(plain.size()), Crc32(plain.data(), uint32_t(plain.size())));
    CacheFreeString(path);
  }

  // The object the cache offers for kUrl: its name (the CRC), data and
  // original length; false when there is none.
  bool Stored(std::string* name, std::string* data, uint32_t* original) {
    char* p = nullptr;
    Buffer* b = GetCacheDatabase()->Lookup(kUrl, int(strlen(kUrl)), "html", 4, &p, original);
    if (p != nullptr) {
      const std::string full(p, CacheStringLength(p));
      *name = full.substr(full.rfind('/') + 1);
      CacheFreeString(p);
    }
    if (b == nullptr) return false;
    data->assign(b->GetData() + b->GetReadOffset(), b->GetLength());
    delete b;
    return true;
  }

  // Sends the browser's request for kUrl on fd (a new browser when fd is
  // -1) and runs until it has reached the server; returns fd, and *stream
  // is the browser's stream.
  int Request(uint32_t* stream, int fd = -1) {
    if (fd < 0) {
      fd = Client();
      *stream = handler->GetNextStreamId() - 1;
    }
    const uint32_t id = *stream;
    auto requests = [&] {
      int n = 0;
      for (const PeerPacket& p : peer->GetPackets()) n += p.type == 6 && p.streamId == id;
      return n;
    };
    const int before = requests();
    const std::string text = std::string("GET ") + kUrl + " HTTP/1.1\r\nHost: h.test\r\n\r\n";
    EXPECT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    EXPECT_TRUE(RunUntil([&] { return requests() > before; }));
    return fd;
  }

  // The browser leaves: its session is reaped by the handler.
  void Leave(int fd, uint32_t stream) {
    close(fd);
    clients.erase(std::remove(clients.begin(), clients.end(), fd), clients.end());
    EXPECT_TRUE(RunUntil([&] { return handler->GetSessions()->Find(stream) == nullptr; }));
  }

  static std::string Head(const std::string& command, size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-VQ-1.0: " + command +
           "\r\nX-Content-Length: " + std::to_string(length) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  }
};

// The chunked coded body of a Keep and of a Save and Process answer, cut
// into two packets near its start, in its middle and near its end, where
// the decoder keeps the last coded bytes back (the last chunk in a packet of
// its own): the browser always gets the page, and the
// cache always ends up holding the new version under the CRC and length of
// the decoded page.
TEST_F(CacheAnswerStoreTest, AnswersSplitAnywhereAreStored) {
  const std::string old = Page(3000, "the old version");
  const std::string fresh = Page(3000, "a new paragraph");
  const std::string oldCoded = EncodeBody(old);
  const std::string update = EncodeBody(fresh, &old);
  const std::string freshCoded = EncodeBody(fresh);
  struct Kind {
    const char* command;
    std::string body;  // chunked
    bool keep;
  } kinds[] = {
      {"Keep", Chunk(update), true},
      {"Save and Process\t1\t3000", Chunk(freshCoded), false},
  };
  for (const Kind& k : kinds) {
    const size_t n = k.body.size();
    // One browser asks again and again on its kept connection.
    int fd = -1;
    uint32_t stream = 0;
    for (size_t cut : {size_t(0), size_t(1), size_t(5), n / 2, n - 5, n - 3, n - 1, n}) {
      SCOPED_TRACE(std::string(k.command) + " cut at " + std::to_string(cut));
      StoreCopy(old, oldCoded);
      fd = Request(&stream, fd);
      peer->SendData(stream, Head(k.command, fresh.size()));
      if (cut > 0) peer->SendData(stream, k.body.substr(0, cut));
      if (cut < n) peer->SendData(stream, k.body.substr(cut));
      peer->SendData(stream, "0\r\n\r\n");
      std::string got;
      std::string name, data;
      uint32_t original = 0;
      ASSERT_TRUE(RunUntil([&] {
        Receive(fd, &got, 0);
        const size_t at = got.find("\r\n\r\n");
        return at != std::string::npos && got.size() >= at + 4 + fresh.size() &&
               Stored(&name, &data, &original) && name == CrcName(fresh);
      })) << name;
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), fresh);
      EXPECT_EQ(original, fresh.size());
      EXPECT_EQ(k.keep ? DecodeBody(data) : data, k.keep ? fresh : freshCoded);
    }
  }
}

// The browser leaves before the server's last chunk has come: a Keep whose
// new version the browser got whole is stored all the same; one the browser
// got only part of (or whose decoded length is not the one announced)
// leaves the old version in place.
TEST_F(CacheAnswerStoreTest, KeepIsStoredWhenTheBrowserLeavesAfterTheWholePage) {
  // A page whose new version reaches the browser whole before the end of
  // the coded body has been decoded.
  std::string old, fresh, oldCoded, update;
  for (int size = 20000; size < 20100; size++) {
    old = Page(size, "the old version");
    fresh = Page(size, "a new paragraph");
    oldCoded = EncodeBody(old);
    update = EncodeBody(fresh, &old);
    if (DecodeWithoutEnd(update, oldCoded) == fresh) break;
  }
  ASSERT_EQ(DecodeWithoutEnd(update, oldCoded), fresh);
  struct Case {
    size_t announced;  // X-Content-Length
    size_t sent;       // coded bytes sent before the browser leaves
    bool stored;
  } cases[] = {
      {fresh.size(), update.size(), true},
      {fresh.size() + 1, update.size(), false},
      {fresh.size(), update.size() / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.sent) + " sent");
    StoreCopy(old, oldCoded);
    uint32_t stream = 0;
    const int fd = Request(&stream);
    peer->SendData(stream, Head("Keep", c.announced));
    peer->SendData(stream, Chunk(update.substr(0, c.sent)));
    std::string got;
    ASSERT_TRUE(RunUntil([&] {
      Receive(fd, &got, 0);
      const size_t at = got.find("\r\n\r\n");
      return at != std::string::npos && handler->GetSessions()->Find(stream) != nullptr &&
             !handler->GetSessions()->Find(stream)->HasServerInput();
    }));
    if (c.sent == update.size()) {
      ASSERT_TRUE(Receive(fd, &got, got.find("\r\n\r\n") + 4 + fresh.size()));
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), fresh);
    } else {
      for (int i = 0; i < 3; i++) handler->RunPass();
    }
    Leave(fd, stream);
    peer->SendData(stream, "0\r\n\r\n");  // for a stream no longer there
    for (int i = 0; i < 3; i++) handler->RunPass();
    std::string name, data;
    uint32_t original = 0;
    ASSERT_TRUE(Stored(&name, &data, &original));
    EXPECT_EQ(name, CrcName(c.stored ? fresh : old));
    EXPECT_EQ(DecodeBody(data), c.stored ? fresh : old);
  }
}

}  // namespace
