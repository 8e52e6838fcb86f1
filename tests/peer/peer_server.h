// PeerServer: a loopback tunnel server for tests and demos.
//
// It accepts tunnel connections, reads the login, checks the user and the
// password (unscrambled with XOR 0xFF unless told the client sends it plain),
// answers with a login reply of a chosen status, cookie and text, and can be
// told to redirect, pause, resume or close a stream, close the tunnel with a
// server close packet, drop the TCP connection, or send any raw bytes. Every
// packet it receives is recorded.
//
// The server speaks its side of the protocol from its own byte layout, not
// the client's code, so a fault in the client's packets shows as a mismatch.
//
// Per-stream hook: when a stream is opened (packet 2 or 3) the stream factory
// may return a PeerStream; it then gets that stream's data, pause, resume and
// close, and answers through PeerServer::SendPacket. The server owns it and
// deletes it when the stream or the tunnel closes.
//
// Threads: Start runs the poll loop in a thread of its own; Poll runs one step
// in the caller's thread. Every public operation may be called from any
// thread; the commands run in the poll loop, in the order given, on the most
// recent tunnel connection. PeerStream callbacks run in the poll loop.
// A pass of the loop reads each ready tunnel once (again only while reads
// fill the buffer), handles the streams' descriptors, the commands and the
// due timers, then writes each tunnel once.
#ifndef QF_TESTS_PEER_PEER_SERVER_H
#define QF_TESTS_PEER_PEER_SERVER_H

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PeerPacket {
  int connection;  // index of the tunnel connection, from 0
  int version;
  int type;
  uint32_t streamId;
  std::string payload;
};

class PeerServer;

class PeerStream {
 public:
  virtual ~PeerStream() {}
  // Data (type 5) or coded data (type 6, payload after the 4-byte id).
  virtual void OnData(int type, uint32_t codedId, const std::string& data) {
    (void)type;
    (void)codedId;
    (void)data;
  }
  virtual void OnPause() {}
  virtual void OnResume() {}
  // The client closed the stream; the stream is deleted right after.
  virtual void OnClose() {}
  // A descriptor of the stream's own (an origin connection) that the poll
  // loop watches: asked at every pass, -1 for none; the events wanted now
  // (POLLIN, POLLOUT), 0 for none. OnPollReady gets what poll reported and
  // must bear a spurious call (a read or write that would block).
  virtual int GetPollFd() { return -1; }
  virtual short GetPollEvents() { return 0; }
  virtual void OnPollReady(short revents) { (void)revents; }
};

// Makes the handler of a stream just opened by open (type 2 or 3); NULL for
// none.
typedef std::function<PeerStream*(PeerServer* server, uint32_t streamId,
                                  const PeerPacket& open)>
    PeerStreamFactory;

struct PeerConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see GetPort)
  std::string user;
  std::string password;     // in clear
  bool scrambled = true;    // the client sends the password XOR 0xFF
  // Answer every login at once: status 0 when the credentials match, else 4,
  // unless a status is forced.
  bool answerLogin = true;
  int forcedStatus = -1;    // >= 0: always answer with this status
  unsigned char cookie[16] = {};
  std::string text;         // login reply text
  // Keep the payloads of data packets (types 5 and 6) in the records; the
  // program turns it off so that a long upload is not held in memory.
  bool recordData = true;
  // Keep records at all; the program turns it off, as nobody reads them
  // there and a long run would otherwise grow without bound.
  bool recordPackets = true;
};

class PeerServer {
 public:
  explicit PeerServer(PeerConfig config);
  ~PeerServer();  // stops the thread, closes everything

  // Opens the listener; false when it cannot.
  bool Listen();
  uint16_t GetPort() const { return port_; }
  void Start();  // poll loop in a thread of its own
  void Stop();
  // One step: waits at most ms for input, then handles it and the commands.
  void Poll(int ms);

  // Changes of the answer to the next logins.
  void SetLoginAnswer(int forcedStatus, const unsigned char cookie[16], const std::string& text);
  void SetStreamFactory(PeerStreamFactory factory);
  PeerStreamFactory GetStreamFactory();

  // Commands (run in the poll loop, on the newest connection).
  void SendLoginReply(uint32_t status, const unsigned char cookie[16], const std::string& text);
  void Redirect(uint32_t addressNetworkOrder);
  void Pause(uint32_t streamId);
  void Resume(uint32_t streamId);
  void CloseStream(uint32_t streamId);
  void ServerClose(uint32_t reason);
  void SendData(uint32_t streamId, const std::string& data);
  void SendRaw(const std::string& bytes);
  void DropTunnel();  // closes the TCP connection without a packet

  // Runs work in the poll loop, after the commands posted before it (for
  // work that must share the loop's thread, such as the codec and its pool).
  void RunInLoop(std::function<void()> work);
  // Runs work in the poll loop once ms have passed (from any thread).
  void RunAfter(int ms, std::function<void()> work);

  // Bytes queued towards the client and not yet taken by its socket, those
  // of SendData calls still waiting for the poll loop included. Relaying
  // streams hold back while it is high, as a server bound by its socket.
  size_t GetBacklog() const { return posted_ + unsent_; }

  // Sends from the poll loop (PeerStream callbacks): type, stream, payload.
  void SendPacket(int type, uint32_t streamId, const std::string& payload);
  // SendPacket from another thread: run in the poll loop.
  void PostPacket(int type, uint32_t streamId, const std::string& payload);

  // Records.
  std::vector<PeerPacket> GetPackets();
  int CountPackets(int type);
  int GetConnectionCount();
  // Waits until pred() holds or ms pass (pred runs outside the lock and may
  // call the record getters); returns whether it held.
  bool WaitFor(const std::function<bool()>& pred, int ms);
  bool WaitForPackets(int type, int count, int ms);

  // Packet building, for tests that compare bytes.
  static std::string Header(int type, uint32_t streamId, size_t payloadLength);
  static std::string U32(uint32_t v);
  static std::string U16(uint16_t v);

 private:
  struct Tunnel {
    int fd = -1;
    int index = 0;
    std::string in;
    size_t inAt = 0;  // bytes of in already handled
    std::string out;
    size_t outAt = 0;  // bytes of out already sent
    std::map<uint32_t, std::unique_ptr<PeerStream>> streams;
  };

  void Accept();
  void ReadTunnel(Tunnel* t);
  void HandlePacket(Tunnel* t, const PeerPacket& p);
  void AnswerLogin(Tunnel* t, const PeerPacket& p);
  void FlushTunnel(Tunnel* t);
  void CloseTunnel(Tunnel* t);
  void RunCommands();
  void RunTimers();
  int TimerWait(int ms);  // ms, or less when a timer falls due sooner
  void HandleStreamEvents(const std::vector<pollfd>& fds, size_t from);
  void Post(std::function<void()> command);
  Tunnel* Newest();
  void Queue(Tunnel* t, int type, uint32_t streamId, const std::string& payload);
  void Notify();

  PeerConfig config_;
  int listenFd_;
  int wakeFds_[2];
  uint16_t port_;
  std::vector<std::unique_ptr<Tunnel>> tunnels_;
  int connections_;
  PeerStreamFactory factory_;

  std::mutex mutex_;  // guards records_, commands_, timers_, config_ answer fields, factory_
  std::condition_variable changed_;
  std::vector<PeerPacket> records_;
  std::vector<std::function<void()>> commands_;
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::function<void()> work;
  };
  std::vector<Timer> timers_;  // guarded by mutex_; in the order posted
  // Per poll entry from `from` on: the tunnel and the stream whose
  // descriptor it is (poll loop only).
  struct StreamEntry {
    Tunnel* tunnel;
    uint32_t streamId;
  };
  std::vector<StreamEntry> streamEntries_;

  std::atomic<size_t> posted_{0};  // SendData payloads not yet queued
  std::atomic<size_t> unsent_{0};  // queued on the tunnels, not yet sent

  std::thread thread_;
  bool running_;
};

#endif  // QF_TESTS_PEER_PEER_SERVER_H
