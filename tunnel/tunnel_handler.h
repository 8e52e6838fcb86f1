// TunnelHandler: the process's event loop and its one tunnel.
//
// The handler owns the tunnel socket, its Connection, the master tunnel
// reader and writer, the session table and the one mail client waiting for
// its session. Each pass of Run asks the current state which descriptors to
// watch, waits in select for at most one second (or sleeps one second when
// nothing is watched) and lets the state act on what is ready. When a
// session holds bytes that it can move without waiting for a descriptor
// (Proxy::HasWorkReady), select only polls (time-out 0), so buffered work is
// done in the next pass; a poll that moved nothing is not repeated, and the
// next pass waits the full second again:
//
//   idle         connect at once (or, lazily, when a listener is ready)
//   login sent   flush the login; the reply decides established or failed
//   redirected   connect again, trying the redirect address first
//   established  sessions, listeners, control packets, tunnel flush; a
//                closed tunnel closes every session and returns to idle
//   failed       sets stop; the next pass closes all sessions and Run returns
//
// Ownership: the handler owns the tunnel socket (a member), the tunnel
// Connection (built over it without owning it), both master streams, every
// session in `sessions`, and the pending mail client's socket. The listeners
// belong to start-up unless config->ownsListeners is set. The TunnelConfig is
// start-up's; the handler writes only its preferred address and cookie.
#ifndef QF_TUNNEL_TUNNEL_HANDLER_H
#define QF_TUNNEL_TUNNEL_HANDLER_H

#include <sys/select.h>

#include <cstdint>
#include <ctime>

#include "core/buffer.h"
#include "core/hash_table.h"
#include "core/socket.h"
#include "tunnel/proxy.h"

class Connection;
class TunnelReadStream;
class TunnelWriteStream;

struct TunnelConfig {
  uint8_t ownsListeners;       // the destructor deletes the listeners
  const char* remoteHost;      // tunnel server name or dotted address
  char* preferredAddress;      // >= 16 chars, dotted IPv4 tried first; "" = none
  uint16_t remotePort;         // host order
  const char* userName;
  const char* password;        // already scrambled
  uint32_t connectAttempts;    // 0 = one per resolved address
  uint32_t openLimit;          // accept passes per open period; 0 = no limit
  int32_t openPeriod;          // seconds; <= 0 = no limit
  int32_t loginTimeout;        // seconds; <= 0 = wait for ever
  int32_t keepaliveInterval;   // seconds; <= 0 = no keepalive
  uint8_t connectAtOnce;       // 1 = connect when idle; 0 = when a client knocks
  uint8_t* sessionCookie;      // 16 bytes, replaced by every accepted login
};

enum TunnelState {
  TunnelIdle = 0,
  TunnelLoginSent = 1,
  TunnelRedirected = 2,
  TunnelEstablished = 3,
  TunnelFailed = 4,
  TunnelStopped = 5,
};

enum { kMasterStreamId = 0xFFFFFFFFu };

// Resets the codec models of every coded-stream id at each tunnel connect;
// start-up points it at ResetProxyCodecs. NULL: nothing to reset.
extern bool (*gResetProxyCodecsHook)();

// Name resolution of the tunnel server: up to max IPv4 addresses (network
// order) into addresses; returns how many (0: not resolved). The default is
// gethostbyname.
typedef int (*TunnelResolver)(const char* host, uint32_t* addresses, int max);
int ResolveTunnelHost(const char* host, uint32_t* addresses, int max);

// The seconds clock of the handler's timers (login wait, keepalive, open
// rate, pending mail client, the service pass's gClock); default time(NULL).
typedef time_t (*TunnelClock)();

// Observer of the handler's notifications (OnEvent codes), for tools and tests.
typedef void (*TunnelEventHook)(void* context, int code, int a, int b);

class TunnelHandler {
 public:
  // State idle, an empty table of 31 buckets, no pending mail client; the
  // listener descriptors are read here. Mail listeners may be NULL.
  TunnelHandler(Socket* httpListener, Socket* pop3Listener, Socket* smtpListener,
                TunnelConfig* config);
  // Deletes owned listeners, the pending mail socket, the sessions (while the
  // tunnel they write to still exists), then the master reader, the master
  // writer and the tunnel connection.
  ~TunnelHandler();

  TunnelHandler(const TunnelHandler&) = delete;
  TunnelHandler& operator=(const TunnelHandler&) = delete;

  // Passes until the handler stops; every session is closed on return.
  void Run();
  // One pass of Run; false when the handler has stopped (sessions closed).
  bool RunPass();

  TunnelState Prepare();
  TunnelState Dispatch(int n);
  TunnelState PrepareIdle();
  TunnelState PrepareLoginWait();
  TunnelState PrepareReconnect();
  TunnelState PrepareEstablished();
  TunnelState DispatchIdle(int n);
  TunnelState DispatchLoginWait(int n);
  TunnelState DispatchReconnect(int n);
  TunnelState DispatchEstablished(int n);

  void AcceptMailClient(int kind);
  // Only code 15 acts (sets stop); every code reaches the event hook.
  void OnEvent(int code, int a = 0, int b = 0);
  void OnHttpClientAccepted() {}
  void OnMailClientPending() {}
  void OnMailClientDone() {}

  // Connect, login and control packets.
  TunnelState ConnectTunnel();
  TunnelState OnTunnelReadable();
  TunnelState ProcessControlPackets();
  void DeliverStreamData();
  // Each gets the packet at the front of controlBuffer; true = go on.
  bool OnStreamClosed();
  bool OnLoginReply();
  bool OnRedirect();
  bool OnStreamResume();
  bool OnStreamPause();
  bool OnServerClose();

  // Session table.
  int CollectSessionDescriptors();
  void ServiceSessions();
  void ServiceSession(Proxy* session);
  void ReapSessions();
  void CloseAllSessions();
  // Inserts under nextStreamId, then moves nextStreamId to the next id that
  // has no session (never the master id 0xFFFFFFFF).
  void AddSession(Proxy* session);

  // Seams: name resolution, the one-second idle sleep, the event observer,
  // the clock.
  void SetResolver(TunnelResolver r) { resolver = r; }
  void SetIdleSleep(void (*s)(unsigned seconds)) { idleSleep = s; }
  void SetEventHook(TunnelEventHook hook, void* context) {
    eventHook = hook;
    eventContext = context;
  }
  void SetMailHost(const char* host) { mailHost = host; }
  void SetClockSource(TunnelClock c) { now_ = c; }

  // Inspection.
  TunnelState GetState() const { return state; }
  HashTable<Proxy>* GetSessions() { return &sessions; }
  uint32_t GetNextStreamId() const { return nextStreamId; }
  void SetNextStreamId(uint32_t id) { nextStreamId = id; }
  uint32_t GetRedirectCount() const { return redirectCount; }
  const Buffer* GetServerText() const { return &serverText; }
  Connection* GetTunnel() const { return tunnel; }
  TunnelWriteStream* GetMasterWriter() const { return masterWriter; }
  bool IsStopped() const { return stop != 0; }
  // The select time-out of the last pass in seconds: 0 when it only polled
  // for sessions with work ready, 1 otherwise; -1 when the pass slept.
  int GetLastWaitSeconds() const { return lastWaitSeconds; }

 private:
  // Puts fd into a set (never one at or above FD_SETSIZE); updates maxFd.
  void WatchRead(int fd);
  void WatchWrite(int fd);
  bool IsReadable(int fd) const;
  bool IsWritable(int fd) const;
  // Whether fd was in the write set handed to select in this pass. A
  // descriptor that was not had nothing queued when the pass began: what
  // the pass queues for it is written at once instead of a pass later.
  bool WasWatchedForWrite(int fd) const;
  bool MayWriteNow(int fd) const { return IsWritable(fd) || !WasWatchedForWrite(fd); }
  bool MasterWriterOpen() const;
  // Tunnel bytes received ahead that no reader has taken yet: the tunnel
  // counts as readable while there are any.
  bool HasTunnelReadAhead() const;
  void FlushTunnel();
  void ClearPending();
  Proxy* CurrentPacketSession() const;
  // Whether this pass may only poll: some session has work ready, unless the
  // previous pass polled for it and the sessions moved nothing.
  bool PollForSessionWork() const;

  TunnelState state;
  TunnelConfig* config;
  Socket tunnelSocket;
  Socket* httpListener;
  Socket* pop3Listener;
  Socket* smtpListener;
  int httpFd;
  int pop3Fd;
  int smtpFd;
  int tunnelFd;
  int maxListenerFd;
  int maxFd;
  fd_set readSet;
  fd_set writeSet;
  fd_set* readSetInUse;
  fd_set* writeSetInUse;
  // The write set as it went into select (select overwrites writeSet).
  fd_set watchedWriteSet;
  Connection* tunnel;
  TunnelReadStream* masterReader;
  TunnelWriteStream* masterWriter;
  Buffer controlBuffer;
  HashTable<Proxy> sessions;
  uint32_t nextStreamId;
  uint8_t stop;
  uint32_t redirectCount;
  time_t loginWaitStart;
  uint32_t openCount;
  time_t openPeriodStart;
  int keepaliveState;
  time_t keepaliveStart;
  Buffer serverText;
  int pendingKind;
  Socket* pendingSocket;
  time_t pendingSince;
  uint32_t pendingAddress;
  uint16_t pendingPort;
  const char* mailHost;

  // Set by CollectSessionDescriptors: a session has work ready.
  bool sessionWorkReady;
  // Set when a flush of the tunnel left bytes queued in this pass.
  bool tunnelFull;
  // Set by ServiceSession: a pump read or moved bytes in this pass.
  bool sessionProgress;
  bool lastPassPolled;
  int lastWaitSeconds;

  TunnelResolver resolver;
  void (*idleSleep)(unsigned seconds);
  TunnelClock now_;
  TunnelEventHook eventHook;
  void* eventContext;
};

#endif  // QF_TUNNEL_TUNNEL_HANDLER_H
