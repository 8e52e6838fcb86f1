// Loopback fixture for the HTTP session: a browser descriptor and an origin
// descriptor on 127.0.0.1, with an HttpProxy between them (its server side a
// plain connection to the origin), and a service loop that drives the
// session the way the tunnel handler does.
#ifndef QF_TESTS_HTTP_HTTP_PROXY_FIXTURE_H
#define QF_TESTS_HTTP_HTTP_PROXY_FIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/log.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"
#include "http/http_proxy.h"
#include "http/request_filter.h"
#include "tests/core/loopback.h"
#include "tests/http/recording_log.h"

struct SessionOptions {
  bool pipelining = true;
  bool requestRechunk = false;
  bool responseRechunk = false;
  bool absoluteUri = false;
};

class HttpSession {
 public:
  explicit HttpSession(const SessionOptions& o = SessionOptions()) {
    InitStringAllocator();
    InitScratchStack();
    ok = browserPair.Open() && originPair.Open();
    if (!ok) return;
    browser = browserPair.client;
    origin = originPair.client;
    // The session's connections own their sockets, as the factory's do.
    const bool ownsSocket = true;
    Connection* client = new Connection(browserPair.server, ownsSocket);
    Connection* server = new Connection(originPair.server, ownsSocket);
    browserPair.server = nullptr;
    originPair.server = nullptr;

    HttpRequestConfig* request = new HttpRequestConfig{};
    request->endHeader = true;
    request->rechunk = o.requestRechunk;
    request->absoluteUri = o.absoluteUri;
    request->stripQuality = true;
    request->defaultScheme = "http";
    request->defaultSchemeLength = 4;
    HttpHeaderConfig* response = new HttpHeaderConfig{};
    response->endHeader = true;
    response->rechunk = o.responseRechunk;

    HttpProxyConfig config{};
    config.serverToClientWindow = 32768;
    config.clientToServerWindow = 32768;
    config.ownsClient = 1;
    config.ownsServer = 1;
    config.countPeriod = 300;
    config.requestConfig = request;
    config.responseConfig = response;
    config.pipelining = o.pipelining ? 1 : 0;
    config.retainSentRequests = 0;
    config.ownsConfigs = 1;
    proxy = new HttpProxy;
    proxy->Init(client, server, &config);
  }

  ~HttpSession() { delete proxy; }

  // One pass of the handler's servicing; false once the session has ended
  // (it is then deleted, as the handler deletes it).
  bool ServiceOnce(int waitMs) {
    if (proxy == nullptr) return false;
    if (!proxy->IsAlive()) {
      delete proxy;
      proxy = nullptr;
      return false;
    }
    const int c = proxy->GetClientDescriptor();
    const int s = proxy->GetServerDescriptor();
    pollfd fds[2] = {{c, 0, 0}, {s, 0, 0}};
    if (proxy->CanReadFromClient()) fds[0].events |= POLLIN;
    if (proxy->CanWriteToClient()) fds[0].events |= POLLOUT;
    if (proxy->CanReadFromServer()) fds[1].events |= POLLIN;
    if (proxy->CanWriteToServer()) fds[1].events |= POLLOUT;
    poll(fds, 2, waitMs);
    if (c != -1 && ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || proxy->HasClientInput())) {
      proxy->PumpClientToServer();
    }
    if (proxy->CanWriteToClient() && (fds[0].revents & POLLOUT)) proxy->FlushToClient();
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || proxy->HasServerInput()) {
      proxy->PumpServerToClient();
    }
    if (proxy->CanWriteToServer() && (fds[1].revents & POLLOUT)) proxy->FlushToServer();
    return true;
  }

  // Services until done() holds or the session ends; false on a time-out.
  bool RunUntil(const std::function<bool()>& done, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      if (!ServiceOnce(5)) return done();
    }
    return done();
  }

  // Services until the origin (or browser) has received want bytes in all.
  std::string ReadAt(int fd, size_t want, std::string* keep) {
    RunUntil([&] {
      Collect(fd, keep);
      return keep->size() >= want;
    });
    std::string out = keep->substr(0, want);
    keep->erase(0, want);
    return out;
  }
  std::string FromOrigin(size_t n) { return ReadAt(origin, n, &originIn); }
  std::string FromBrowser(size_t n) { return ReadAt(browser, n, &browserIn); }

  // Everything until the peer closes (or the time-out).
  std::string UntilClosed(int fd, std::string* keep, bool* closed) {
    *closed = false;
    RunUntil([&] { return Collect(fd, keep); });
    *closed = Collect(fd, keep);
    std::string out = *keep;
    keep->clear();
    return out;
  }
  std::string BrowserUntilClosed(bool* closed) { return UntilClosed(browser, &browserIn, closed); }
  std::string OriginUntilClosed(bool* closed) { return UntilClosed(origin, &originIn, closed); }

  static void Send(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += n;
    }
  }
  void Browser(const std::string& s) { Send(browser, s); }
  void Origin(const std::string& s) { Send(origin, s); }

  // Appends what fd holds now; true when the peer has closed.
  static bool Collect(int fd, std::string* into) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        into->append(buf, n);
        continue;
      }
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // The session stays up with nothing to do for a while.
  bool StaysQuiet(int ms = 100) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (!ServiceOnce(5)) return false;
    }
    return true;
  }

  bool ok = false;
  LoopbackPair browserPair;
  LoopbackPair originPair;
  int browser = -1;
  int origin = -1;
  HttpProxy* proxy = nullptr;
  std::string browserIn;
  std::string originIn;
};

// The local pages as the browser must see them: head, detail, tail.
inline const std::string kPageTail = "</P>\r\n</FONT></BODY></HTML>\r\n";
inline const std::string kBadRequestHead =
    "HTTP/1.0 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n"
    "<HTML>\r\n<HEAD><TITLE>400 Bad Request</TITLE></HEAD>\r\n"
    "<BODY><FONT FACE=\"VERDANA\">\r\n<H2>400 Bad Request</H2>\r\n"
    "<P>The HTTP request that was submitted is invalid or malformed.</P>\r\n<P>";
inline const std::string kMethodNotAllowedHead =
    "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD, POST, PUT, BDELETE, BMOVE, BPROPFIND, "
    "BPROPPATCH, COPY, DELETE, LOCK, MKCOL, MOVE, NOTIFY, POLL, PROPFIND, PROPPATCH, SEARCH, "
    "SUBSCRIBE, UNLOCK, UNSUBSCRIBE\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n"
    "<HTML>\r\n<HEAD><TITLE>405 Method Not Allowed</TITLE></HEAD>\r\n"
    "<BODY><FONT FACE=\"VERDANA\">\r\n<H2>405 Method Not Allowed</H2>\r\n"
    "<P>The specified HTTP request method is not supported.</P>\r\n<P>";
inline const std::string kBadGatewayHead =
    "HTTP/1.0 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>502 Bad Gateway</TITLE></HEAD>\r\n"
    "<BODY><FONT FACE=\"VERDANA\">\r\n<H2>502 Bad Gateway</H2>\r\n"
    "<P>An invalid or malformed response was received from the remote web server. Try again "
    "later, or if possible, contact the administrator of the web site you were trying to access "
    "and report the problem.</P>\r\n<P>";

#endif  // QF_TESTS_HTTP_HTTP_PROXY_FIXTURE_H
