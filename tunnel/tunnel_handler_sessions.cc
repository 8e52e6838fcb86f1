// The session table: adding under fresh stream ids, the select sets, the fair
// service pass, reaping and closing.
#include <cstddef>
#include <ctime>
#include <vector>

#include "core/buffer.h"
#include "tunnel/proxy.h"
#include "tunnel/tunnel_handler.h"

void TunnelHandler::AddSession(Proxy* session) {
  if (!sessions.Insert(session, nextStreamId)) {
    delete session;
    return;
  }
  // The next id without a session; the master's id is never handed out.
  do {
    nextStreamId++;
  } while (nextStreamId == kMasterStreamId || sessions.Find(nextStreamId) != NULL);
}

int TunnelHandler::CollectSessionDescriptors() {
  // Watch* keeps maxFd and drops closed descriptors and those beyond
  // FD_SETSIZE; the largest one the sessions put in is what is returned.
  const int before = maxFd;
  maxFd = 0;
  sessions.Reset();
  while (Proxy* s = sessions.Next()) {
    const int c = s->GetClientDescriptor();
    const int v = s->GetServerDescriptor();
    if (s->CanReadFromClient()) WatchRead(c);
    if (s->CanWriteToClient()) WatchWrite(c);
    if (s->CanReadFromServer()) WatchRead(v);
    if (s->CanWriteToServer()) WatchWrite(v);
    if (!sessionWorkReady && s->HasWorkReady()) sessionWorkReady = true;
    if (keepaliveState == 0 && s->IsAwaitingResponse()) {
      keepaliveState = 1;
      keepaliveStart = now_();
    }
  }
  sessions.End();
  const int largest = maxFd;
  if (before > maxFd) maxFd = before;
  return largest;
}

void TunnelHandler::ServiceSessions() {
  uint32_t n = 0;
  uint32_t sum = 0;
  sessions.Reset();
  while (Proxy* s = sessions.Next()) {
    n++;
    sum += static_cast<uint32_t>(s->GetClientToServerCount());
  }
  sessions.End();
  uint32_t threshold = 0;
  if (n > 0) {
    const uint32_t mean = sum / n;
    threshold = mean + mean / 2;
  }
  if (threshold == 0) threshold = 0xFFFFFFFFu;

  SetClock(now_());

  // Heavy uploaders are throttled and served after everyone else.
  std::vector<Proxy*> deferred;
  sessions.Reset();
  while (Proxy* s = sessions.Next()) {
    const uint32_t count = static_cast<uint32_t>(s->GetClientToServerCount());
    if (count < threshold) {
      if (s->IsThrottled()) s->UnthrottleClientToServer();
      ServiceSession(s);
    } else {
      if (!s->IsThrottled()) s->ThrottleClientToServer();
      deferred.push_back(s);
    }
  }
  sessions.End();
  for (Proxy* s : deferred) ServiceSession(s);
}

static int BufferedLength(Buffer* b) { return b != NULL ? b->GetLength() : 0; }

void TunnelHandler::ServiceSession(Proxy* s) {
  // Whether the pumps read or moved anything decides if a pass that polled
  // for this work may poll again (PollForSessionWork).
  const int toServer = BufferedLength(s->GetClientToServerBuffer());
  const int toClient = BufferedLength(s->GetServerToClientBuffer());
  bool read = false;
  const int c = s->GetClientDescriptor();
  if (c != -1 && (s->HasClientInput() || IsReadable(c))) read |= s->PumpClientToServer() > 0;
  if (s->HasServerInput()) read |= s->PumpServerToClient() > 0;
  // Output queued in this pass (tunnel data delivered before the sessions
  // are serviced included) goes out in it when its descriptor was not
  // watched, so had nothing queued before; a watched one waits for select.
  if (s->CanWriteToClient() && MayWriteNow(c)) s->FlushToClient();
  // Every tunnel session flushes the one shared ring: once a flush has left
  // bytes behind, the socket is full for the rest of the pass.
  const int v = s->GetServerDescriptor();
  const bool sharedRingFull = v == tunnelFd && tunnelFull;
  if (s->CanWriteToServer() && MayWriteNow(v) && !sharedRingFull) {
    OnEvent(4);
    s->FlushToServer();
    if (v == tunnelFd && s->CanWriteToServer()) tunnelFull = true;
  }
  if (read || toServer != BufferedLength(s->GetClientToServerBuffer()) ||
      toClient != BufferedLength(s->GetServerToClientBuffer())) {
    sessionProgress = true;
  }
}

void TunnelHandler::ReapSessions() {
  sessions.Reset();
  while (Proxy* s = sessions.Next()) {
    if (s->IsAlive()) continue;
    sessions.RemoveCurrent();
    delete s;
  }
  sessions.End();
}

void TunnelHandler::CloseAllSessions() {
  sessions.Reset();
  while (Proxy* s = sessions.Next()) {
    sessions.RemoveCurrent();
    delete s;
  }
  sessions.End();
}
