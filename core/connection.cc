/*
 * Turns socket errors into a closed flag and spaces reconnect attempts by a doubling wait. Receive
 * is the one place that reads the socket; Read uses it directly or to fill the read-ahead buffer.
 * After a failure, TryReconnect has to be called until the flag clears. ConnectionReadStream
 * checks the flag before reading, since Connection::Read itself does not.
 */
#include "core/connection.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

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
      retryDelay(1),
      readAhead(NULL),
      readAheadSize(0),
      drained(false) {}

Connection::~Connection() {
  if (ownsSocket) delete socket;
  socket = NULL;
  delete readAhead;
}

void Connection::EnableReadAhead(int size) {
  if (readAhead != NULL || size < 1) return;
  readAhead = new Buffer(size);
  readAheadSize = size;
}

int Connection::Receive(Buffer* dest, int max) {
  int got = 0;
  if (socket->Read(dest, max, &got) != kSocketOk) {
    closed = true;
    if (readAhead != NULL) readAhead->Clear();
    return -1;
  }
  ResetBackoff();
  // Asking for 100 bytes and getting 40 sets drained; getting all 100 leaves open whether more are
  // waiting.
  drained = got < max;
  return got;
}

int Connection::Read(Buffer* dest, int max) {
  if (readAhead == NULL || max <= 0) return Receive(dest, max);
  if (readAhead->GetLength() == 0) {
    if (max >= readAheadSize) return Receive(dest, max);
    if (Receive(readAhead, readAheadSize) == -1) return -1;
  }
  char* p = NULL;
  int have = 0;
  readAhead->GetReadPtr(&p, &have);
  // Buffered bytes are not topped up: with 3 left, a Read of 10 gives 3 without a receive.
  const int n = have < max ? have : max;
  if (n <= 0) return 0;
  // A destination that cannot grow takes nothing; the bytes stay buffered.
  char* to = dest->Extend(n);
  if (to == NULL) return 0;
  memcpy(to, p, n);
  readAhead->Consume(n);
  return n;
}

int Connection::Write(Buffer* src, int max, int offset) {
  int sent = 0;
  if (socket->Write(src, max, &sent, offset) != kSocketOk) {
    // The result 0 alone does not show an error; the caller has to look at closed.
    closed = true;
    return 0;
  }
  return sent;
}

bool Connection::TryReconnect() {
  time_t now = gConnectionClock();
  if (now < nextRetry) return false;
  if (readAhead != NULL) readAhead->Clear();
  closed = !socket->Reconnect();
  // The delay doubles before it is used: starting from 1, an attempt at time 100 sets the next to
  // 102, and one at 102 sets it to 106. A successful attempt sets a wait too, which lasts until a
  // receive without error or SetRemote resets it.
  retryDelay = retryDelay < 32 ? 2 * retryDelay : 32;
  nextRetry = now + retryDelay;
  return true;
}

void Connection::Close() {
  closed = true;
  if (readAhead != NULL) readAhead->Clear();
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

bool ConnectionReadStream::IsDrained() { return connection->IsInputDrained(); }
