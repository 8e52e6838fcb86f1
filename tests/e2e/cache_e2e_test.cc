// curl through the real proxy and the loopback tunnel server answering the
// cache negotiation: one page walks through a new object, its updates
// against the cached copy, and the cache file as qfcache shows it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/crc32.h"
#include "tests/e2e/e2e_env.h"
#include "tests/peer/http_cache_answers.h"
#include "tests/peer/http_peer_stream.h"
#include "tests/peer/peer_server.h"

namespace {

// An origin whose pages the test changes between fetches.
class PageOrigin {
 public:
  // The order matters: shutdown wakes the accept that the thread is blocked in, join waits for the
  // thread, and only then is the descriptor closed, so its number cannot be reused while the
  // thread still holds it.
  ~PageOrigin() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind takes a free one and getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        const int c = accept(fd_, nullptr, nullptr);
        // An accept error ends the thread; this is also how the destructor's shutdown gets it out
        // of the loop.
        if (c < 0) return;
        Serve(c);  // one at a time is enough here
        close(c);
      }
    });
    return true;
  }
  // head: the response's header lines after the status line.
  void Set(const std::string& path, const std::string& status, const std::string& head,
           const std::string& body) {
    // The test thread changes pages here while the acceptor thread looks them up in Serve.
    std::lock_guard<std::mutex> lock(mutex_);
    // The whole answer is stored ready to send. Each line in head must end in \r\n, and head must
    // not carry its own Content-Length, since one is added here from the body.
    pages_[path] = "HTTP/1.1 " + status + "\r\n" + head + "Content-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Reads up to the blank line that ends the header and answers one request. A connection that
  // ends earlier gets no answer.
  void Serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    const size_t sp = in.find(' ');
    // The path is what lies between the first two spaces: "GET /img/old HTTP/1.1" gives
    // "/img/old". A query string stays part of it, so a page is found only under the exact text
    // given to Set.
    const std::string path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
    std::string out;
    {
      // The lock covers only the copy into out, so a slow client cannot hold up Set.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pages_.find(path);
      out = it != pages_.end() ? it->second
                               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    SendText(c, out);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::thread acceptor_;
};

// A page of size bytes of varied prose (the same for the same size), with
// marker written over the start of one paragraph in its middle.
std::string Html(int size, const std::string& marker) {
  static const char* const kWords[] = {
      "tunnel", "server", "browser", "cache", "object", "page",  "update", "quick",
      "the",    "of",     "and",     "a",     "to",     "in",    "is",     "that",
      "river",  "market", "evening", "report", "council", "weather", "league", "garden",
      "morning", "station", "history", "science", "travel", "music", "letters", "review"};
  // The fixed seed makes every call produce the same words, so two pages of one size differ only
  // by their markers.
  uint32_t seed = 12345;
  std::string s = "<html><head><title>News</title></head><body>\n";
  int paragraph = 0;
  // size must be at least 200, as the subtraction is unsigned and would wrap below that.
  while (s.size() < size_t(size) - 200) {
    s += "<p id=\"p" + std::to_string(paragraph++) + "\">";
    for (int w = 0; w < 40; w++) {
      // The words are picked from the upper bits because the low bits of such a generator repeat
      // after short periods.
      seed = seed * 1103515245u + 12345u;
      s += kWords[(seed >> 16) % 32];
      s += (seed >> 8) % 9 == 0 ? ", " : " ";
    }
    s += "</p>\n";
  }
  s += "</body></html>\n";
  // The closing tags take 15 bytes, so the text is cut, or padded with NUL bytes, to size - 15.
  // For 100000 that is 99985 + 15.
  s.resize(size_t(size) - 15);
  s += "</body></html>\n";
  // The marker overwrites the start of one paragraph: the page keeps its
  // size and changes in that paragraph only.
  const size_t at = s.find("<p id=\"p150\">");
  // The opening tag <p id="p150"> is 13 bytes long, so the marker lands on the first word after
  // it. A page too short to have paragraph 150 is returned without its marker.
  if (at != std::string::npos) s.replace(at + 13, marker.size(), marker);
  return s;
}

// Returns what the shell command wrote to standard output. Its exit status is dropped, and a
// failed popen gives an empty string, so callers judge by the text alone.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class CacheE2E : public ::testing::Test {
 protected:
  // The start order follows the ports: the peer must be listening before qfproxy starts, because
  // its port goes on the proxy's command line. The answer mode and the records are global to the
  // process, so they are set and cleared before the peer serves anything; otherwise LastAnswer
  // could return a record of an earlier test.
  void SetUp() override {
    char tmpl[] = "/tmp/qf-cache-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(origin.Start());
    PeerConfig config;
    config.user = "joe";
    config.password = "secret";
    peer = new PeerServer(config);
    ASSERT_TRUE(peer->Listen());
    ServeHttp(peer);
    SetHttpCacheAnswers(kCacheAnswersAuto);
    ClearCacheAnswerRecords();
    peer->Start();
    proxyPort = FreePort();
    db = dir + "/cache.db";
    ASSERT_TRUE(StartProgram({QF_BINARY_DIR "/tunnel/qfproxy", dir + "/proxy.log", "notice",
                              std::to_string(proxyPort), "127.0.0.1",
                              std::to_string(peer->GetPort()), db, "3", "joe", "secret"},
                             dir + "/proxy.out", &proxy));
    // Waits up to 5 s until the proxy accepts connections; without this the first curl could run
    // before the proxy listens. The probe itself is closed unused.
    const int fd = ConnectTo(proxyPort, 5000);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // gtest also runs this after a failed ASSERT in SetUp; then proxy has no pid and peer may be
  // null, and both calls do nothing. The programs go before the folder they write to, and the
  // global answer mode is switched off for later tests.
  void TearDown() override {
    KillProgram(&proxy);
    delete peer;
    SetHttpCacheAnswers(kCacheAnswersOff);
    RunCommand("rm -rf " + dir);
  }
  // curl through the proxy: the body, and the header lines in *head.
  std::string Curl(const std::string& url, std::string* head = nullptr) {
    const std::string out = dir + "/body", hdr = dir + "/head";
    // Without this, a fetch that fails would return the body of the previous one; now it returns
    // an empty string.
    unlink(out.c_str());
    // The single quotes keep the shell from acting on characters such as ? and & in the URL.
    RunCommand("curl -s --max-time 20 -x 127.0.0.1:" + std::to_string(proxyPort) + " -o " + out +
               " -D " + hdr + " '" + url + "'");
    if (head != nullptr) *head = ReadFile(hdr);
    return ReadFile(out);
  }
  // For a stored object the output is its path, a tab, its size and a newline; the tests take
  // output without a tab as no object.
  std::string Lookup(const std::string& url) {
    return Capture(std::string(QF_BINARY_DIR "/tools/qfcache lookup ") + db + " '" + url + "'");
  }
  // The proxy stores a body once its last byte has gone to the browser, so
  // curl may be done a moment before the store: asks again for up to 5 s
  // until the offered object is named crcName.
  std::string LookupNamed(const std::string& url, const std::string& crcName) {
    std::string stored;
    for (int i = 0; i < 100; i++) {
      stored = Lookup(url);
      const size_t tab = stored.find('\t');
      if (tab != std::string::npos) {
        const std::string path = stored.substr(0, tab);
        if (path.substr(path.rfind('/') + 1) == crcName) break;
      }
      // 100 rounds of 50 ms make up the 5 s. When they run out the last output is returned as it
      // is, so the caller has to check the name itself.
      usleep(50 * 1000);
    }
    return stored;
  }
  // With no records this gives an empty one, so a comparison fails with a message instead of
  // reading past the vector.
  CacheAnswerRecord LastAnswer() {
    std::vector<CacheAnswerRecord> r = GetCacheAnswerRecords();
    return r.empty() ? CacheAnswerRecord{} : r.back();
  }

  std::string dir, db;
  // Members are destroyed after TearDown, so the origin outlives the proxy and the peer that fetch
  // from it.
  PageOrigin origin;
  PeerServer* peer = nullptr;
  Program proxy;
  uint16_t proxyPort = 0;
};

// The cache names an object's file by the decimal CRC-32 of its body, so the name alone tells
// which version is stored.
std::string CrcName(const std::string& body) {
  return std::to_string(Crc32(body.data(), uint32_t(body.size())));
}

// Each fetch has to offer the object that the one before it stored, so the test waits for the
// store with LookupNamed before it changes the page again. The path taken from one step is part of
// the negotiation expected in the next.
TEST_F(CacheE2E, OnePageWalksFromNewObjectThroughTwoUpdates) {
  const std::string url = origin.Url("/site/news.html");
  // All three versions are 100000 bytes long, so a stale copy shows up by its content or CRC name
  // and not by its size.
  const std::string v1 = Html(100000, "");
  const std::string v2 = Html(100000, "A paragraph that is new in the second version.");
  const std::string v3 = Html(100000, "The third version says something else here.");
  const std::string type = "Content-Type: text/html\r\n";

  origin.Set("/site/news.html", "200 OK", type, v1);
  std::string head;
  ASSERT_EQ(Curl(url, &head), v1);
  CacheAnswerRecord first = LastAnswer();
  EXPECT_EQ(first.negotiation, "Query New");
  // 17 is the length of "Save and Process" plus the tab; what follows the tab is not compared.
  EXPECT_EQ(first.command.compare(0, 17, "Save and Process\t"), 0) << first.command;
  // These header lines must not reach the browser, and the announced length has to be that of the
  // full page.
  EXPECT_EQ(head.find("X-VQ-1.0"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-CRC"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 100000\r\n"), std::string::npos) << head;
  std::string stored = LookupNamed(url, CrcName(v1));
  const size_t tab = stored.find('\t');
  // An ASSERT, because path1 is cut out at this tab and the second fetch is compared against it.
  ASSERT_NE(tab, std::string::npos) << "qfcache finds no object: " << stored;
  const std::string path1 = stored.substr(0, tab);
  EXPECT_EQ(path1.substr(path1.rfind('/') + 1), CrcName(v1));
  EXPECT_EQ(stored.substr(tab + 1), "100000\n");

  origin.Set("/site/news.html", "200 OK", type, v2);
  ASSERT_EQ(Curl(url), v2);
  CacheAnswerRecord second = LastAnswer();
  // The query names the path and size of the first version, although the origin already serves the
  // second.
  EXPECT_EQ(second.negotiation, "Query Update\t" + path1 + "\t100000");
  EXPECT_EQ(second.command, "Keep");
  stored = LookupNamed(url, CrcName(v2));
  const std::string path2 = stored.substr(0, stored.find('\t'));
  ASSERT_EQ(path2.substr(path2.rfind('/') + 1), CrcName(v2)) << "first Keep not stored: " << stored;
  EXPECT_EQ(stored.substr(stored.find('\t') + 1), std::to_string(v2.size()) + "\n");

  origin.Set("/site/news.html", "200 OK", type, v3);
  ASSERT_EQ(Curl(url), v3);
  CacheAnswerRecord third = LastAnswer();
  EXPECT_EQ(third.negotiation, "Query Update\t" + path2 + "\t" + std::to_string(v2.size()));
  EXPECT_EQ(third.command, "Keep");
  stored = LookupNamed(url, CrcName(v3));
  // The size after the tab holds no slash, so the last slash is the one before the file name,
  // which runs up to the tab.
  ASSERT_EQ(stored.substr(stored.rfind('/') + 1, stored.find('\t') - stored.rfind('/') - 1),
            CrcName(v3))
      << "second Keep not stored: " << stored;
  EXPECT_EQ(RunCommand(std::string(QF_BINARY_DIR "/tools/qfcache verify ") + db + " >/dev/null"), 0);

  printf("first fetch:  origin %zu bytes (body %zu), tunnel %zu bytes (body %zu)\n",
         first.originBytes, first.originBody, first.answerBytes, first.answerBody);
  printf("update (Keep): origin %zu bytes (body %zu), tunnel %zu bytes (body %zu)\n",
         second.originBytes, second.originBody, second.answerBytes, second.answerBody);
  // Puts the byte counts into gtest's report file as well as on standard output.
  RecordProperty("first_origin_bytes", int(first.originBytes));
  RecordProperty("first_tunnel_bytes", int(first.answerBytes));
  RecordProperty("update_origin_bytes", int(second.originBytes));
  RecordProperty("update_tunnel_bytes", int(second.answerBytes));
  // Bodies only, without headers: for an origin body of 100000 bytes the answer has to stay under
  // 5000.
  EXPECT_LT(second.answerBody * 20, second.originBody) << "an update costs far less than the page";
}

// The parameter is carried over to the new address, with & where Location already has a query and
// ? where it has none; a request without it gets Location unchanged. The origin knows only the
// bare paths and would answer 404 otherwise, so the 302 also shows that the parameter was removed
// on the way there.
TEST_F(CacheE2E, RedirectKeepsTheFullQualityRequest) {
  origin.Set("/img/old", "302 Found", "Location: http://127.0.0.1/img/new?size=2\r\n", "");
  origin.Set("/img/plain", "302 Found", "Location: http://127.0.0.1/img/new\r\nX-Other: 1\r\n", "");
  struct Case {
    std::string url;
    std::string location;
  } cases[] = {
      {origin.Url("/img/old?QFImageQuality=Full"),
       "Location: http://127.0.0.1/img/new?size=2&QFImageQuality=Full\r\n"},
      {origin.Url("/img/plain?QFImageQuality=Full"),
       "Location: http://127.0.0.1/img/new?QFImageQuality=Full\r\n"},
      {origin.Url("/img/old"), "Location: http://127.0.0.1/img/new?size=2\r\n"},
  };
  for (const Case& c : cases) {
    std::string head;
    Curl(c.url, &head);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 302") << head;
    // The Location line is the last header line.
    const size_t at = head.find("Location: ");
    ASSERT_NE(at, std::string::npos) << head;
    // Compares everything from Location to the blank line. The origin sends Content-Length,
    // Connection and once X-Other after Location, so the match also fixes that Location is moved
    // to the end.
    EXPECT_EQ(head.substr(at), c.location + "\r\n") << head;
  }
}

// A coded page larger than the 32 KiB window, whose last chunk comes in a
// packet of its own, on a keep-alive connection: the browser gets the body
// once, exactly as long as announced, and the next answer right after it.
TEST_F(CacheE2E, CodedBodiesEndOnceOnAKeptConnection) {
  const std::string text = Html(90000, "plain text, decoded and not kept");
  origin.Set("/doc/a.txt", "200 OK", "Content-Type: text/plain\r\n", text);
  origin.Set("/doc/b.html", "200 OK", "Content-Type: text/html\r\n", Html(40000, "b"));
  // A plain socket instead of curl keeps both requests on one connection under the test's control.
  const int fd = ConnectTo(proxyPort, 2000);
  ASSERT_GE(fd, 0);
  // Ends with the blank line, so it completes a request. The request lines carry the full URL, as
  // a client sends it to a proxy.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n\r\n";
  ASSERT_TRUE(SendText(fd, "GET " + origin.Url("/doc/a.txt") + " HTTP/1.1\r\n" + host));
  std::string h1, b1;
  ASSERT_TRUE(ReadResponse(fd, &h1, &b1));
  // The plain text page gets a different command from the HTML pages, which is why it is absent
  // from the cache below.
  EXPECT_EQ(LastAnswer().command, "Use Default");
  EXPECT_EQ(b1, text);
  ASSERT_TRUE(SendText(fd, "GET " + origin.Url("/doc/b.html") + " HTTP/1.1\r\n" + host));
  std::string h2, b2;
  ASSERT_TRUE(ReadResponse(fd, &h2, &b2));
  // ReadResponse keeps bytes beyond the announced length for the next call, so a body sent twice
  // or too long would appear here in place of the status line.
  EXPECT_EQ(h2.substr(0, 15), "HTTP/1.1 200 OK") << h2;
  EXPECT_EQ(b2, Html(40000, "b"));
  close(fd);
  // Use Default is not kept; Save and Process is.
  EXPECT_EQ(Lookup(origin.Url("/doc/a.txt")).find("\t"), std::string::npos);
  EXPECT_NE(Lookup(origin.Url("/doc/b.html")).find("\t"), std::string::npos);
}

}  // namespace
