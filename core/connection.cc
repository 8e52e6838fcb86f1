#include "core/connection.h"

#include <arpa/inet.h>

#include <cstddef>

namespace {

time_t SystemClock() { return time(NULL); }

ConnectionClock gConnectionClock = SystemClock;

}  // namespace

ConnectionClock SetConnectionClock(ConnectionClock clock) {
  ConnectionClock previous = gConnectionClock;
  gConnectionClock = clock ? clock : SystemClock;
  return previous;
}

Connection::Connection(Socket* socket, const bool& ownsSocket)
    : socket(socket),
      ownsSocket(ownsSocket),
      closed(socket == NULL || !socket->IsOpen()),
      nextRetry(0),
      retryDelay(1) {}

Connection::~Connection() {
  if (ownsSocket) delete socket;
  socket = NULL;
}

int Connection::Read(Buffer* dest, int max) {
  int got = 0;
  if (socket->Read(dest, max, &got) != kSocketOk) {
    closed = true;
    return -1;
  }
  ResetBackoff();
  return got;
}

int Connection::Write(Buffer* src, int max, int offset) {
  int sent = 0;
  if (socket->Write(src, max, &sent, offset) != kSocketOk) {
    closed = true;
    return 0;
  }
  return sent;
}

bool Connection::TryReconnect() {
  time_t now = gConnectionClock();
  if (now < nextRetry) return false;
  closed = !socket->Reconnect();
  retryDelay = retryDelay < 32 ? 2 * retryDelay : 32;
  nextRetry = now + retryDelay;
  return true;
}

void Connection::Close() {
  closed = true;
  socket->Close();
}

bool Connection::SetRemote(const char* host, uint16_t port) {
  bool ok = socket->SetRemote(host, port, SOCK_STREAM, -1);
  ResetBackoff();
  return ok;
}

uint32_t Connection::GetRemoteAddress() const {
  return socket ? socket->GetPeerAddress()->sin_addr.s_addr : 0;
}

uint16_t Connection::GetRemotePort() const {
  return socket ? ntohs(socket->GetPeerAddress()->sin_port) : 0;
}

bool ConnectionReadStream::Read(Buffer* dest, int max, int* count) {
  int n = connection->closed ? -1 : connection->Read(dest, max);
  if (count) *count = n;
  return n != -1;
}
