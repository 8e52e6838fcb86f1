// The session table: adding under fresh stream ids, the select sets, the fair
// service pass, reaping and closing.
#include <cstddef>
#include <ctime>
#include <vector>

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

void TunnelHandler::ServiceSession(Proxy* s) {
  const int c = s->GetClientDescriptor();
  if (c != -1 && (s->HasClientInput() || IsReadable(c))) s->PumpClientToServer();
  if (s->CanWriteToClient() && IsWritable(c)) s->FlushToClient();
  if (s->HasServerInput()) s->PumpServerToClient();
  if (s->CanWriteToServer() && IsWritable(s->GetServerDescriptor())) {
    OnEvent(4);
    s->FlushToServer();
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
