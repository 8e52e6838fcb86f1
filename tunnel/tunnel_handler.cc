// The handler's constructor, destructor, loop and per-state steps. Connect,
// login and control packets are in tunnel_handler_connect.cc, the session
// table in tunnel_handler_sessions.cc.
#include "tunnel/tunnel_handler.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "core/connection.h"
#include "core/log.h"
#include "core/stream.h"
#include "tunnel/create_proxy.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

bool (*gResetProxyCodecsHook)() = NULL;

// Every failure gives 0, so callers need no separate error code: a NULL argument, an unknown host
// and an answer that is not IPv4 look alike. Addresses are copied out as they come, in network
// order, and ConnectTunnel puts them into sockaddr_in without conversion.
int ResolveTunnelHost(const char* host, uint32_t* addresses, int max) {
  if (host == NULL || addresses == NULL || max < 1) return 0;
  hostent* h = gethostbyname(host);
  if (h == NULL || h->h_addrtype != AF_INET || h->h_length != 4) return 0;
  int n = 0;
  for (char** a = h->h_addr_list; *a != NULL && n < max; a++) {
    uint32_t address;
    // The list entries are plain char pointers with no promise of uint32_t alignment, hence the
    // copy instead of a cast.
    memcpy(&address, *a, 4);
    addresses[n++] = address;
  }
  return n;
}

static void SleepSeconds(unsigned seconds) { sleep(seconds); }

static time_t SystemTime() { return time(NULL); }

// Tunnel packets read in one pass at most, before the listeners and the
// sessions get their turn.
enum { kPacketsPerPass = 8 };

// A missing listener becomes -1, which WatchRead and IsReadable both ignore, so the passes need no
// special case for it.
static int DescriptorOf(Socket* s) { return s != NULL ? s->GetDescriptor() : -1; }

// pendingKind uses 2 for POP3, 3 for SMTP and 4 for no waiting client. The time fields start at 0,
// which means "not started" for loginWaitStart, openPeriodStart and pendingSince.
TunnelHandler::TunnelHandler(Socket* http, Socket* pop3, Socket* smtp, TunnelConfig* cfg)
    : state(TunnelIdle),
      config(cfg),
      httpListener(http),
      pop3Listener(pop3),
      smtpListener(smtp),
      httpFd(DescriptorOf(http)),
      pop3Fd(DescriptorOf(pop3)),
      smtpFd(DescriptorOf(smtp)),
      tunnelFd(-1),
      maxListenerFd(0),
      maxFd(0),
      readSetInUse(NULL),
      writeSetInUse(NULL),
      tunnel(NULL),
      masterReader(NULL),
      masterWriter(NULL),
      controlBuffer(1024),
      nextStreamId(0),
      stop(0),
      redirectCount(0),
      loginWaitStart(0),
      openCount(0),
      openPeriodStart(0),
      keepaliveState(0),
      keepaliveStart(0),
      serverText(1024),
      pendingKind(4),
      pendingSocket(NULL),
      pendingSince(0),
      pendingAddress(0),
      pendingPort(0),
      mailHost(NULL),
      sessionWorkReady(false),
      tunnelFull(false),
      sessionProgress(false),
      lastPassPolled(false),
      lastWaitSeconds(1),
      resolver(ResolveTunnelHost),
      idleSleep(SleepSeconds),
      now_(SystemTime),
      eventHook(NULL),
      eventContext(NULL) {
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&watchedWriteSet);
  if (httpFd > maxListenerFd) maxListenerFd = httpFd;
  if (pop3Fd > maxListenerFd) maxListenerFd = pop3Fd;
  if (smtpFd > maxListenerFd) maxListenerFd = smtpFd;
}

TunnelHandler::~TunnelHandler() {
  if (config != NULL && config->ownsListeners) {
    delete httpListener;
    delete pop3Listener;
    delete smtpListener;
  }
  httpListener = pop3Listener = smtpListener = NULL;
  // Only a client still waiting for its session is found here. ClearPending has already dropped
  // the pointer of one that was passed to CreateProxy.
  if (pendingSocket != NULL) {
    pendingSocket->Close();
    delete pendingSocket;
    pendingSocket = NULL;
  }
  // Sessions write into the tunnel connection: they go first.
  CloseAllSessions();
  // Both master streams were built over the tunnel connection, so they go before it.
  delete masterReader;
  delete masterWriter;
  delete tunnel;
  masterReader = NULL;
  masterWriter = NULL;
  tunnel = NULL;
}

// stop is set before the hook runs, so an observer of code 15 already sees IsStopped() return
// true.
void TunnelHandler::OnEvent(int code, int a, int b) {
  if (code == 15) stop = 1;
  if (eventHook != NULL) eventHook(eventContext, code, a, b);
}

// An fd_set has room only for descriptors below FD_SETSIZE, and FD_SET on a larger one would write
// outside it. readSetInUse stays NULL until something is watched; RunPass relies on that to choose
// between select and sleeping.
void TunnelHandler::WatchRead(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, &readSet);
  readSetInUse = &readSet;
  if (fd > maxFd) maxFd = fd;
}

void TunnelHandler::WatchWrite(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, &writeSet);
  writeSetInUse = &writeSet;
  if (fd > maxFd) maxFd = fd;
}

// After select the set holds only the descriptors that are ready. In a pass that slept the pointer
// is NULL and the answer is false.
bool TunnelHandler::IsReadable(int fd) const {
  return fd >= 0 && fd < FD_SETSIZE && readSetInUse != NULL && FD_ISSET(fd, readSetInUse);
}

bool TunnelHandler::IsWritable(int fd) const {
  return fd >= 0 && fd < FD_SETSIZE && writeSetInUse != NULL && FD_ISSET(fd, writeSetInUse);
}

bool TunnelHandler::WasWatchedForWrite(int fd) const {
  return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &watchedWriteSet);
}

// select sees only bytes still in the kernel. Without this test, a packet already moved into the
// read-ahead would lie there until the server sent something more.
bool TunnelHandler::HasTunnelReadAhead() const {
  return tunnel != NULL && tunnel->GetReadAheadLength() > 0;
}

bool TunnelHandler::MasterWriterOpen() const {
  return masterWriter != NULL && masterWriter->IsOpen();
}

// masterWriter must not be NULL; callers test MasterWriterOpen first.
void TunnelHandler::FlushTunnel() {
  const int sent = masterWriter->Flush();
  if (GetTrafficStats() != NULL) GetTrafficStats()->AddTunnelBytesSent(sent);
}

void TunnelHandler::Run() {
  while (RunPass()) {
  }
}

bool TunnelHandler::RunPass() {
  if (stop) {
    CloseAllSessions();
    return false;
  }
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  readSetInUse = NULL;
  writeSetInUse = NULL;
  maxFd = 0;
  sessionWorkReady = false;
  tunnelFull = false;
  // A state change made by Prepare counts for the Dispatch of the same pass. When idle connects at
  // once, for example, the state is login sent but no descriptor is watched yet: the pass sleeps,
  // DispatchLoginWait gets 0, and the tunnel is first watched in the next pass.
  state = Prepare();
  // Tunnel bytes already received wait for no select.
  const bool tunnelUp = state == TunnelEstablished || state == TunnelLoginSent;
  const bool poll = (state == TunnelEstablished && PollForSessionWork()) ||
                    (tunnelUp && HasTunnelReadAhead());
  // PollForSessionWork has just read lastPassPolled and sessionProgress as results of the previous
  // pass. Overwriting either one before that call would break its spin check.
  lastPassPolled = poll;
  sessionProgress = false;
  if (readSetInUse == NULL && writeSetInUse == NULL) {
    lastWaitSeconds = -1;
    idleSleep(1);
    state = Dispatch(0);
    return true;
  }
  timeval timeout;
  timeout.tv_sec = poll ? 0 : 1;
  timeout.tv_usec = 0;
  lastWaitSeconds = static_cast<int>(timeout.tv_sec);
  if (writeSetInUse != NULL) {
    watchedWriteSet = writeSet;
  } else {
    // Otherwise a descriptor watched in an earlier pass would still count as watched, and bytes
    // queued for it now would wait a pass longer.
    FD_ZERO(&watchedWriteSet);
  }
  const int n = select(maxFd + 1, readSetInUse, writeSetInUse, NULL, &timeout);
  // The sets cannot be relied on after an error, so nothing is dispatched. The failed state then
  // leads through Prepare to stop.
  if (n == -1) {
    OnEvent(19);
    state = TunnelFailed;
  } else {
    state = Dispatch(n);
  }
  return true;
}

// With a session that stays ready but cannot move anything, the first pass polls, the second waits
// up to a second, and the third may poll again because the second did not.
bool TunnelHandler::PollForSessionWork() const {
  if (!sessionWorkReady) return false;
  // A poll whose sessions moved nothing would only spin: wait for a
  // descriptor instead.
  return !lastPassPolled || sessionProgress;
}

TunnelState TunnelHandler::Prepare() {
  switch (state) {
    case TunnelIdle:
      return PrepareIdle();
    case TunnelLoginSent:
      return PrepareLoginWait();
    case TunnelRedirected:
      return PrepareReconnect();
    case TunnelEstablished:
      return PrepareEstablished();
    case TunnelFailed:
      // No descriptor is watched after this, so the pass still sleeps its second before the next
      // one sees stop and ends Run.
      OnEvent(15);
      return TunnelStopped;
    case TunnelStopped:
    default:
      return state;
  }
}

TunnelState TunnelHandler::Dispatch(int n) {
  switch (state) {
    case TunnelIdle:
      return DispatchIdle(n);
    case TunnelLoginSent:
      return DispatchLoginWait(n);
    case TunnelRedirected:
      return DispatchReconnect(n);
    case TunnelEstablished:
      return DispatchEstablished(n);
    default:
      return state;
  }
}

TunnelState TunnelHandler::PrepareIdle() {
  if (config->connectAtOnce) {
    // ConnectTunnel does not return until it has connected or given up, waiting up to 5 seconds
    // for each address tried. Nothing else in the loop runs meanwhile.
    const TunnelState next = ConnectTunnel();
    // Each connect closes the socket and opens it again, so the descriptor number may differ from
    // the last one.
    if (next == TunnelLoginSent) tunnelFd = tunnelSocket.GetDescriptor();
    return next;
  }
  WatchRead(httpFd);
  WatchRead(pop3Fd);
  WatchRead(smtpFd);
  maxFd = maxListenerFd;
  return TunnelIdle;
}

TunnelState TunnelHandler::PrepareLoginWait() {
  const time_t now = now_();
  if (loginWaitStart == 0) loginWaitStart = now;
  // The limit itself still passes: with a time-out of 30 and a start at 100, second 130 goes on
  // waiting and 131 fails. ConnectTunnel sets the start back to 0, so each connection gets the
  // full time.
  if (config->loginTimeout > 0 && now - loginWaitStart > config->loginTimeout) {
    OnEvent(22);
    return TunnelFailed;
  }
  // Listeners are left out during login; their clients stay in the listen queue until the tunnel
  // is established.
  WatchRead(tunnelFd);
  if (masterWriter != NULL && masterWriter->GetPendingBytes() > 0) WatchWrite(tunnelFd);
  maxFd = tunnelFd;
  return TunnelLoginSent;
}

TunnelState TunnelHandler::PrepareReconnect() {
  const TunnelState next = ConnectTunnel();
  if (next == TunnelLoginSent) tunnelFd = tunnelSocket.GetDescriptor();
  return next;
}

TunnelState TunnelHandler::PrepareEstablished() {
  const int m = CollectSessionDescriptors();
  WatchRead(httpFd);
  WatchRead(pop3Fd);
  WatchRead(smtpFd);
  WatchRead(tunnelFd);
  if (masterWriter != NULL && masterWriter->GetPendingBytes() >= 1) WatchWrite(tunnelFd);
  int largest = tunnelFd;
  if (maxListenerFd > largest) largest = maxListenerFd;
  if (m > largest) largest = m;
  // If the largest number does not fit an fd_set, maxFd keeps the value built up by WatchRead and
  // WatchWrite, which count only descriptors they accepted.
  if (largest < FD_SETSIZE) maxFd = largest;
  return TunnelEstablished;
}

TunnelState TunnelHandler::DispatchIdle(int n) {
  if (config->connectAtOnce || n < 1) return TunnelIdle;
  // The ready listener only triggers the connect. Its client is not accepted here but in the first
  // established pass that finds the listener ready.
  const TunnelState next = ConnectTunnel();
  if (next == TunnelLoginSent) tunnelFd = tunnelSocket.GetDescriptor();
  return next;
}

TunnelState TunnelHandler::DispatchLoginWait(int n) {
  TunnelState next = TunnelLoginSent;
  if (n > 0 || HasTunnelReadAhead()) {
    if (IsReadable(tunnelFd) || HasTunnelReadAhead()) next = OnTunnelReadable();
    // The writer is tested after the read because a bad packet, a refused login or a redirect
    // closes it.
    if (MasterWriterOpen() && IsWritable(tunnelFd)) FlushTunnel();
  }
  // A redirect closes the writer too, but next is then TunnelRedirected and must not be turned
  // into a failure.
  if (!MasterWriterOpen() && next == TunnelLoginSent) {
    OnEvent(19);
    next = TunnelFailed;
  }
  return next;
}

TunnelState TunnelHandler::DispatchReconnect(int) { return state; }

// Forgets the socket without closing it: the caller has either passed it to CreateProxy or closed
// and deleted it.
void TunnelHandler::ClearPending() {
  pendingKind = 4;
  pendingSocket = NULL;
  pendingSince = 0;
  pendingAddress = 0;
  pendingPort = 0;
}

// The ready count is ignored because read-ahead and session work need service even when select
// reports 0. The later steps run even if the first one has already changed next, so sessions and
// tunnel output still get their turn in that pass.
TunnelState TunnelHandler::DispatchEstablished(int) {
  TunnelState next = TunnelEstablished;

  // 1. Tunnel input and keepalive.
  if (IsReadable(tunnelFd) || HasTunnelReadAhead()) {
    next = OnTunnelReadable();
    keepaliveState = 0;
    // That call finished the payload of a packet whose header an earlier
    // pass read: the packets after it are read on as well.
    if (next == TunnelEstablished && MasterWriterOpen() &&
        TunnelReadStream::GetState() == kTunnelReadHeader && tunnel != NULL &&
        !tunnel->IsInputDrained()) {
      next = OnTunnelReadable();
    }
    // A data packet whose header was just read: its session takes the
    // payload in this pass rather than after another select, and the
    // packets that follow it in the tunnel are read on, a few per pass.
    for (int i = 0; i < kPacketsPerPass && next == TunnelEstablished && MasterWriterOpen(); i++) {
      // The reading state is static, shared by the master reader and the sessions' readers. That
      // is how this loop can tell whether the session took its whole payload: the state is back at
      // the header.
      const int reading = TunnelReadStream::GetState();
      if (reading != kTunnelReadData && reading != kTunnelReadCodedData) break;
      DeliverStreamData();
      // The rest of the payload has not arrived yet.
      if (TunnelReadStream::GetState() != kTunnelReadHeader) break;
      // The last receive emptied the socket: another would find nothing.
      if (tunnel == NULL || tunnel->IsInputDrained()) break;
      next = OnTunnelReadable();
    }
  } else {
    const int32_t k = config->keepaliveInterval;
    if (k > 0 && 2 * static_cast<int64_t>(k) > 0) {
      const time_t now = now_();
      // Both limits count from the same keepaliveStart. With an interval of 60 and a start at
      // 1000, state 1 sends a keepalive from 1060 on and becomes 2, and state 2 fails the tunnel
      // from 1120 on, unless input has set the state back to 0.
      if (keepaliveState == 2 && now >= keepaliveStart + 2 * static_cast<time_t>(k)) {
        OnEvent(23);
        next = TunnelFailed;
      } else if (keepaliveState == 1 && now >= keepaliveStart + k) {
        keepaliveState = 2;
        TunnelPacket keepalive(kTunnelKeepalive, 0, 0);
        if (masterWriter != NULL) masterWriter->SendPacket(&keepalive);
      }
    }
  }

  // 2. Open-rate limit: counted per pass with a ready listener.
  const bool httpReady = httpListener != NULL && IsReadable(httpFd);
  const bool pop3Ready = pop3Listener != NULL && IsReadable(pop3Fd);
  const bool smtpReady = smtpListener != NULL && IsReadable(smtpFd);
  bool refused = false;
  if (httpReady || pop3Ready || smtpReady) {
    const time_t now = now_();
    if (openPeriodStart == 0) openPeriodStart = now;
    if (config->openLimit != 0 && config->openPeriod > 0) {
      openCount++;
      // With a limit of 5 and a period of 60, the sixth pass within 60 seconds is refused. If it
      // comes after 61 seconds, the count restarts at 0 and the pass is let through. The period is
      // checked only once the limit is exceeded, so smaller counts do not expire by themselves.
      if (openCount > config->openLimit) {
        if (now - openPeriodStart > config->openPeriod) {
          openCount = 0;
          openPeriodStart = now;
        } else {
          Log(GetLogger(), kLogError, "CTunHnd", 1759,
              "Open rate exceeds limit for user: [LimitPeriod=%ld] [Limit=%lu] "
              "[CurrentPeriod=%ld] [Current=%lu]",
              static_cast<long>(config->openPeriod), static_cast<unsigned long>(config->openLimit),
              static_cast<long>(now - openPeriodStart), static_cast<unsigned long>(openCount));
          // Nothing is accepted, so the client stays queued, the listener stays ready, and the
          // next pass counts again.
          refused = true;
        }
      }
    }
  }

  // 3. One connection per ready listener.
  if (!refused) {
    if (httpReady) {
      Socket* client = httpListener->Accept(true);
      // A response leaves in several writes as its packets arrive: without
      // this, Nagle holds each next one for the browser's delayed ACK.
      if (client != NULL) client->SetNoDelay();
      OnHttpClientAccepted();
      if (client == NULL) {
        Log(GetLogger(), kLogAlert, "CTunHnd", 1786, "Insufficient memory to accept new HTTP socket");
      } else {
        // The session is built with the id under which AddSession then inserts it. nextStreamId
        // must not change between the two calls, or tunnel data would not find its session.
        Proxy* session = CreateProxy(&gImageQuality, kProxyServiceHttp, nextStreamId, client,
                                     tunnel, 0, 0);
        if (session != NULL) AddSession(session);
      }
    }
    // There is one waiting place for both kinds. When both listeners are ready, the POP3 client
    // takes it and the SMTP client is closed.
    if (pop3Ready) AcceptMailClient(2);
    if (smtpReady) AcceptMailClient(3);
  }

  // 4. Sessions.
  ServiceSessions();
  ReapSessions();

  // 5. The mail client waiting for its server's address.
  if (pendingSince != 0) {
    OnMailClientPending();
    if (mailHost != NULL) {
      uint32_t address = 0;
      // A failed lookup leaves pendingAddress at 0, so it is repeated in each pass until the
      // client's time runs out.
      if (resolver(mailHost, &address, 1) < 1) {
        Log(GetLogger(), kLogError, "CTunHnd", 1848, "Unable to resolve testing email server '%s'",
            mailHost);
      } else {
        pendingAddress = address;
        pendingPort = pendingKind == 2 ? 110 : 25;
      }
    }
    // The clock is read after the lookup, so time spent resolving counts. Creating the session is
    // tested first, though: an address that arrives late still gets its session. Without one, a
    // client accepted at 100 is dropped at 111, not at 110.
    const time_t now = now_();
    if (pendingKind != 4 && pendingSocket != NULL && pendingSince != 0 && pendingAddress != 0 &&
        pendingPort != 0) {
      Proxy* session = CreateProxy(&gImageQuality, pendingKind, nextStreamId, pendingSocket,
                                   tunnel, pendingAddress, pendingPort);
      if (session != NULL) AddSession(session);
      ClearPending();
      OnMailClientDone();
    } else if (now > pendingSince + 10) {
      if (pendingSocket != NULL) {
        pendingSocket->Close();
        delete pendingSocket;
      }
      ClearPending();
      OnMailClientDone();
    }
  }

  // 6. Tunnel output.
  // Bytes queued in this pass leave in it, unless select already found the
  // tunnel unable to take more.
  if (MasterWriterOpen() && !tunnelFull &&
      (IsWritable(tunnelFd) ||
       (!WasWatchedForWrite(tunnelFd) && masterWriter->GetPendingBytes() > 0))) {
    FlushTunnel();
  }

  // 7. A closed tunnel: every session goes, and the next pass connects again.
  if (!MasterWriterOpen() && next == TunnelEstablished) {
    next = TunnelIdle;
    CloseAllSessions();
  }
  return next;
}

void TunnelHandler::AcceptMailClient(int kind) {
  Socket* listener;
  const char* name;
  if (kind == 2) {
    listener = pop3Listener;
    name = "POP3";
  } else if (kind == 3) {
    listener = smtpListener;
    name = "SMTP";
  } else {
    return;
  }
  if (listener == NULL) return;
  Socket* client = listener->Accept(true);
  if (client == NULL) {
    Log(GetLogger(), kLogAlert, "CTunHnd", 1297, "Insufficient memory to accept new %s socket",
        name);
    return;
  }
  client->SetNoDelay();
  // The second client is accepted before it is turned away. Left in the queue, it would keep the
  // listener ready and wake select in every pass.
  if (pendingSocket != NULL) {
    const sockaddr_in* peer = client->GetPeerAddress();
    Log(GetLogger(), kLogError, "CTunHnd", 1310,
        "Received a second %s Socket from %s:%hu before connecting the first", name,
        inet_ntoa(peer->sin_addr), static_cast<unsigned short>(ntohs(peer->sin_port)));
    client->Close();
    delete client;
    return;
  }
  pendingKind = kind;
  pendingSocket = client;
  // A nonzero time marks the place as taken, and step 5 of the same pass already acts on it.
  pendingSince = now_();
}
