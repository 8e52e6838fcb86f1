// curl as a real browser-side client of the HTTP session: refusals come
// back as the local pages and curl finishes at once instead of waiting for
// more; a plain GET goes through to the origin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/http/http_proxy_fixture.h"

// Spawns the curl program against a proxy session running in this process and compares what curl
// prints and what reaches the origin side. A case first listens, since curl needs the port on its
// command line, then starts curl, accepts its connection and builds the proxy over it. Run then
// services both sockets in a poll loop, with the test itself playing the origin, and Wait collects
// curl's exit status. Curl's output pipe is drained all through these steps, so curl does not
// stall on a full pipe.
extern char** environ;

namespace {

// One curl child and the read end of its output pipe. The destructor closes the descriptor alone,
// so a started child is reaped by calling Wait.
struct Curl {
  pid_t pid = -1;
  int out = -1;
  std::string output;
  int status = -1;

  bool Start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they were added. Its standard output becomes
    // the pipe, while its error output is dropped so that it cannot mix into the text that is
    // compared.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which therefore have to outlive the spawn call. The
    // list must end with a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the write end; while it stayed open, the pipe could not
    // report end of file.
    close(fds[1]);
    out = fds[0];
    // Non-blocking, so that Drain returns on an empty pipe instead of holding up the loop that
    // also services the proxy.
    fcntl(out, F_SETFL, O_NONBLOCK);
    return rc == 0;
  }
  // Takes what is there now: both end of file (0) and an empty pipe (-1) end the loop.
  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) output.append(buf, n);
  }
  // Waits for curl's exit (at most ms); kills it when it does not come.
  bool Wait(int ms) {
    // Counts sleeps rather than clock time: 8000 gives up to 800 passes of 10 ms each.
    for (int waited = 0; waited < ms; waited += 10) {
      Drain();
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // Curl may have written between the drain above and its exit, so the pipe is emptied once
        // more.
        Drain();
        return true;
      }
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  ~Curl() {
    if (out >= 0) close(out);
  }
};

// A listener for curl, and the session built over the connection it makes.
struct CurlSession {
  Socket listener;
  uint16_t port = 0;
  // The server end goes to the proxy; the client end stays here and acts as the origin.
  LoopbackPair originPair;
  HttpProxy* proxy = nullptr;

  bool Listen() {
    InitStringAllocator();
    InitScratchStack();
    if (!listener.Listen(0, "127.0.0.1", true, 4, SOCK_STREAM, -1)) return false;
    // The listener was opened on port 0, which lets the system choose a free one, so the real
    // number has to be read back for curl's arguments.
    port = BoundPort(listener.GetDescriptor());
    return originPair.Open();
  }
  bool Accept(Curl* curl) {
    for (int i = 0; i < 500 && proxy == nullptr; i++) {
      curl->Drain();
      if (!WaitReadable(listener.GetDescriptor(), 10)) continue;
      Socket* client = listener.Accept(true);
      if (client == nullptr) continue;
      const bool owns = true;
      // Both header configs are allocated here and handed over with ownsConfigs set; nothing in
      // this struct deletes them.
      HttpRequestConfig* request = new HttpRequestConfig{};
      request->endHeader = true;
      request->stripQuality = true;
      request->defaultScheme = "http";
      request->defaultSchemeLength = 4;
      HttpHeaderConfig* response = new HttpHeaderConfig{};
      response->endHeader = true;
      HttpProxyConfig config{};
      config.serverToClientWindow = config.clientToServerWindow = 32768;
      config.ownsClient = config.ownsServer = 1;
      config.countPeriod = 300;
      config.requestConfig = request;
      config.responseConfig = response;
      config.pipelining = 1;
      config.ownsConfigs = 1;
      proxy = new HttpProxy;
      proxy->Init(new Connection(client, owns), new Connection(originPair.server, owns), &config);
      // The connection built above was given this socket with owns set, so the pair drops its
      // pointer to it.
      originPair.server = nullptr;
    }
    return proxy != nullptr;
  }
  // Services the session until it ends; the origin answers each request
  // header it receives with answer.
  void Run(Curl* curl, const std::string& answer, std::string* atOrigin) {
    for (int i = 0; i < 1000 && proxy != nullptr; i++) {
      curl->Drain();
      if (!proxy->IsAlive()) break;
      // Asked again on each pass, after the IsAlive check, because pumping in the previous pass
      // may have changed the session.
      const int c = proxy->GetClientDescriptor();
      const int s = proxy->GetServerDescriptor();
      pollfd fds[2] = {{c, 0, 0}, {s, 0, 0}};
      // Interest follows what the proxy can take or send right now. A socket with no events
      // requested still reports POLLHUP and POLLERR, which the pumps below also react to.
      if (proxy->CanReadFromClient()) fds[0].events |= POLLIN;
      if (proxy->CanWriteToClient()) fds[0].events |= POLLOUT;
      if (proxy->CanReadFromServer()) fds[1].events |= POLLIN;
      if (proxy->CanWriteToServer()) fds[1].events |= POLLOUT;
      poll(fds, 2, 10);
      // Input the proxy already holds raises no poll event, so it is asked about separately.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || proxy->HasClientInput()) {
        proxy->PumpClientToServer();
      }
      // Asked anew because the pump just above may have changed what is waiting, while revents
      // still describes the time of the poll.
      if (proxy->CanWriteToClient() && (fds[0].revents & POLLOUT)) proxy->FlushToClient();
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || proxy->HasServerInput()) {
        proxy->PumpServerToClient();
      }
      if (proxy->CanWriteToServer() && (fds[1].revents & POLLOUT)) proxy->FlushToServer();
      // The growth check keeps a header that was already answered from being answered again on
      // later, idle passes.
      const size_t had = atOrigin->size();
      HttpSession::Collect(originPair.client, atOrigin);
      if (atOrigin->size() > had && atOrigin->find("\r\n\r\n") != std::string::npos) {
        HttpSession::Send(originPair.client, answer);
      }
    }
    // The session is torn down before the caller waits for curl; CurlSession has no destructor
    // that would do it.
    delete proxy;
    proxy = nullptr;
  }
};

std::vector<std::string> CurlArgs(uint16_t port, std::vector<std::string> extra) {
  // -i puts the response header into the output, so whole pages can be compared. The 5 second
  // limit is shorter than the 8000 ms given to Wait, so a stuck curl exits with its own code
  // before it would be killed.
  std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "5", "--proxy",
                                   "http://127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(CurlTest, RefusalsReachCurlWhichExitsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"PATCH", {"-X", "PATCH", "http://origin.test/x"},
       kMethodNotAllowedHead + "Unsupported HTTP request method: PATCH" + kPageTail},
      {"Host naming another host", {"-H", "Host: other.test", "http://origin.test/x"},
       kBadRequestHead + "The hostname in the URI does not match the \"Host\" header" + kPageTail},
      {"Host with a blank", {"-H", "Host: origin test", "http://origin.test/x"},
       kBadRequestHead + "The \"Host\" header in the request is invalid." + kPageTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlSession session;
    ASSERT_TRUE(session.Listen());
    Curl curl;
    ASSERT_TRUE(curl.Start(CurlArgs(session.port, c.extra)));
    ASSERT_TRUE(session.Accept(&curl));
    std::string atOrigin;
    // The origin's answer is empty because a refused request must not get that far; atOrigin is
    // checked to be empty below.
    session.Run(&curl, "", &atOrigin);
    ASSERT_TRUE(curl.Wait(8000));
    // Exit 0, not 28 (--max-time): curl saw the page end with the connection.
    ASSERT_TRUE(WIFEXITED(curl.status));
    EXPECT_EQ(0, WEXITSTATUS(curl.status));
    EXPECT_EQ(c.page, curl.output);
    EXPECT_EQ("", atOrigin);
  }
}

TEST(CurlTest, GetGoesThroughToTheOrigin) {
  CurlSession session;
  ASSERT_TRUE(session.Listen());
  Curl curl;
  ASSERT_TRUE(curl.Start(CurlArgs(session.port, {"http://origin.test/hello"})));
  ASSERT_TRUE(session.Accept(&curl));
  std::string atOrigin;
  session.Run(&curl, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Served: yes\r\n\r\nhello", &atOrigin);
  ASSERT_TRUE(curl.Wait(8000));
  ASSERT_TRUE(WIFEXITED(curl.status));
  EXPECT_EQ(0, WEXITSTATUS(curl.status));
  // The proxy rewrites the header: Content-Length moves behind the other fields and a Connection
  // field is added before it.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Served: yes\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello",
            curl.output);
  // Position 0 means the request starts with this text. The absolute URL curl sends to a proxy has
  // become a plain path, and the fields after Host are left open.
  EXPECT_EQ(0u, atOrigin.find("GET /hello HTTP/1.1\r\nHost: origin.test\r\n")) << atOrigin;
}

}  // namespace
