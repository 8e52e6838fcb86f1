// Pieces of the end-to-end tests: real programs started on loopback, an
// origin web server in the test process, and loopback HTTP clients.
#ifndef QF_TESTS_E2E_E2E_ENV_H
#define QF_TESTS_E2E_E2E_ENV_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A started program; its standard output and error go to one file.
struct Program {
  pid_t pid = -1;
  std::string output;  // the file
};

// fork + exec of argv[0] with args; false when it cannot start.
bool StartProgram(const std::vector<std::string>& argv, const std::string& outputFile,
                  Program* program);
// SIGKILL and reap; nothing when not running.
void KillProgram(Program* program);
// The program has ended (reaped); *status gets the exit status, -1 for a
// signal.
bool ProgramEnded(Program* program, int* status, int waitMs);
std::string ReadFile(const std::string& path);
// Polls until the file holds text or ms pass.
bool WaitForText(const std::string& path, const std::string& text, int ms);
// Peak resident memory (VmHWM) of a process in KiB; -1 when unknown.
long PeakMemoryKiB(pid_t pid);
// A port that was free a moment ago, outside the ephemeral range.
uint16_t PickListenPort();
uint16_t FreePort();
// Connects to 127.0.0.1:port; -1 on failure. Retries for up to ms.
int ConnectTo(uint16_t port, int ms = 0);
bool SendText(int fd, const std::string& text);
// Reads one HTTP response with a Content-Length body (or up to the end of
// the connection without one); false when the connection ended first.
bool ReadResponse(int fd, std::string* head, std::string* body);
// Byte i of the origin's generated bodies.
inline char PatternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }

// An HTTP origin on 127.0.0.1 with a thread per connection. Answers
//   GET  /page/<name>   "<html><body>page <name></body></html>"
//   GET  /bytes/<n>     n pattern bytes (PatternByte), Content-Length
//   POST /upload        "received <length>"; the body is kept
// each with Content-Length and "Connection: close".
class OriginServer {
 public:
  OriginServer();
  ~OriginServer();
  bool Start();
  void Stop();
  uint16_t GetPort() const { return port_; }
  std::string LastUpload();
  int Requests() const { return requests_.load(); }

 private:
  void Accept();
  void Serve(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string lastUpload_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The proxy and the tunnel server as programs, with a scratch folder.
class ProxySystem {
 public:
  ProxySystem();
  ~ProxySystem();
  // Starts qfpeer (port 0 the first time, then the same port again).
  bool StartPeer();
  void KillPeer() { KillProgram(&peer_); }
  // Starts qfproxy with the given database file and log severity.
  bool StartProxy(const std::string& dbFile, const std::string& severity = "notice",
                  int imageLevel = 3);
  void KillProxy() { KillProgram(&proxy_); }
  const std::string& Dir() const { return dir_; }
  std::string ProxyLog() const { return ReadFile(logFile_); }
  const std::string& ProxyLogFile() const { return logFile_; }
  uint16_t ProxyPort() const { return proxyPort_; }
  uint16_t PeerPort() const { return peerPort_; }
  Program* Proxy() { return &proxy_; }

 private:
  std::string dir_;
  std::string logFile_;
  uint16_t proxyPort_ = 0;
  uint16_t peerPort_ = 0;
  Program peer_;
  Program proxy_;
  int peerRuns_ = 0;
};

// Runs a shell command; its exit status.
int RunCommand(const std::string& command);

#endif  // QF_TESTS_E2E_E2E_ENV_H
