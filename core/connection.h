// Connection: a Socket with a closed flag and a reconnect back-off, and the
// two streams at the bottom of every chain.
//
// Connection
// - Ownership: deletes its socket only when built with ownsSocket.
// - closed is set at construction when the socket is not open, whenever a
//   read or write fails and by Close; only TryReconnect opens it again.
// - Back-off: TryReconnect makes an attempt only once the clock has reached
//   the next retry time; the waits after failures are 2, 4, 8, 16, then 32
//   seconds. A Read that ends without an error code resets it.
// - Read-ahead (off until EnableReadAhead; the tunnel connection turns it
//   on): a Read of fewer bytes than the read-ahead size that finds nothing
//   buffered receives up to that size into the read-ahead buffer (owned) and
//   hands out what was asked; later Reads hand out the buffered bytes first,
//   in order, without a receive. Many small reads (packet headers, then
//   their payloads) so cost one receive. A Read of at least the size with
//   nothing buffered receives straight into dest, as without read-ahead.
//   The bytes are dropped by Close and by a reconnect.
//
// ConnectionReadStream: reads a Connection into a Buffer; owns nothing.
//
// ConnectionWriteStream: the bottom of a write chain. Writes queue into a
// CircularWriteBuffer (its own, or one shared with other streams, such as
// the tunnel's output ring); Flush sends the queue to the connection, one
// send per call. Statuses: only kWriteAccepted or kWriteFailure (the queue
// cannot grow). On a shared queue, position, pending bytes and emptiness are
// those of the whole queue, and a flush through any sharer sends them all.
// Retain mode keeps sent bytes queued in marked units until each is
// released, so that Rewind can send them again after a reconnect.
// Ownership: owns its queue only when it created it; never the connection.
#ifndef QF_CORE_CONNECTION_H
#define QF_CORE_CONNECTION_H

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "core/buffer.h"
#include "core/linked_list.h"
#include "core/socket.h"
#include "core/stream.h"

// Clock of the reconnect back-off (time() by default); replaceable for tests.
typedef time_t (*ConnectionClock)();
// Returns the previous clock; NULL restores time().
ConnectionClock SetConnectionClock(ConnectionClock clock);

class Connection : public Object {
 public:
  Connection(Socket* socket, const bool& ownsSocket);
  ~Connection() override;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Bytes appended to dest (0 when nothing waits; the back-off is reset), or
  // -1 on an error code (the connection is then closed).
  int Read(Buffer* dest, int max);
  // Bytes sent (0 on error, which closes the connection). offset -1 sends
  // from the read position and consumes; any other offset sends from there
  // and consumes nothing.
  int Write(Buffer* src, int max, int offset);
  // On a closed connection: false when the next retry time has not come;
  // else one Socket::Reconnect (closed tells the outcome), the next wait
  // doubles up to 32 s, and true.
  bool TryReconnect();
  void Close();
  // Socket::SetRemote(host, port, stream, default protocol), then the
  // back-off is reset.
  bool SetRemote(const char* host, uint16_t port);

  bool IsOpen() const { return !closed; }
  Socket* GetSocket() const { return socket; }
  int GetDescriptor() const { return socket ? socket->GetDescriptor() : -1; }
  bool HasBufferedInput() const { return socket ? socket->HasBufferedInput() : false; }
  // Turns read-ahead on with a buffer of size bytes (size >= 1); once only.
  void EnableReadAhead(int size);
  // Bytes received ahead and not yet handed out by Read.
  int GetReadAheadLength() const { return readAhead != NULL ? readAhead->GetLength() : 0; }
  // True when nothing is buffered ahead and the last receive got fewer bytes
  // than it asked for (the socket had no more at that moment): a further
  // Read before the descriptor is readable again would find nothing.
  bool IsInputDrained() const { return drained && GetReadAheadLength() == 0; }
  // The peer's IPv4 address (network order) and port (host order).
  uint32_t GetRemoteAddress() const;
  uint16_t GetRemotePort() const;
  time_t GetNextRetry() const { return nextRetry; }
  int GetRetryDelay() const { return retryDelay; }

  Socket* socket;
  bool ownsSocket;
  bool closed;

 private:
  void ResetBackoff() {
    nextRetry = 0;
    retryDelay = 1;
  }

  // One receive of at most max bytes into dest; -1 on an error code.
  int Receive(Buffer* dest, int max);

  time_t nextRetry;
  int retryDelay;
  Buffer* readAhead;  // NULL without read-ahead
  int readAheadSize;
  bool drained;  // the last receive got fewer bytes than it asked for
};

class ConnectionReadStream : public ReadStream {
 public:
  explicit ConnectionReadStream(Connection* connection) : connection(connection) {}
  // *count = -1 on a closed connection, else Connection::Read; false when
  // the count is -1 (the connection has ended).
  bool Read(Buffer* dest, int max, int* count) override;
  // The connection's IsInputDrained.
  bool IsDrained() override;

  Connection* GetConnection() const { return connection; }

 private:
  Connection* connection;
};

struct ConnectionWriteStreamOptions {
  Buffer* buffer;  // NULL: the stream creates and owns a CircularWriteBuffer
  int capacity;    // initial capacity of a created buffer
  bool retain;     // retain mode
};

class ConnectionWriteStream : public WriteStream {
 public:
  ConnectionWriteStream(Connection* connection, const ConnectionWriteStreamOptions* options);
  ~ConnectionWriteStream() override;

  ConnectionWriteStream(const ConnectionWriteStream&) = delete;
  ConnectionWriteStream& operator=(const ConnectionWriteStream&) = delete;

  // Appends (WritePlainAt at GetPosition).
  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  WriteStatus WritePlain(const char* data, int len, bool last, int* written) override;
  // *written = len; len < 1 queues nothing (accepted); a failed
  // Buffer::WriteAt gives *written 0 and kWriteFailure. last is ignored.
  WriteStatus WritePlainAt(const char* data, int len, int offset, bool last,
                           int* written) override;
  int GetPosition() override;
  // One send of the pending bytes; closes the connection when a pending
  // close finds the queue empty. 0 (and no pending close) once closed.
  int Flush() override;
  void Close() override;
  bool IsOpen() override;
  bool IsClosePending() override;
  bool IsEmpty() override;
  int GetPendingBytes() override;
  void BeginPacket() override;
  void EndPacket() override;
  // Write, and the packet byte count grows by the bytes written.
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Rewind() override;
  void MarkPacket() override;
  void ReleasePacket() override;
  // Takes the last n queued bytes back.
  void OnRetract(int n) override;

  Buffer* GetBuffer() const { return buffer; }
  Connection* GetConnection() const { return connection; }
  int GetSentOffset() const { return sentOffset; }
  int GetMarkedLength() const { return markedLength; }
  int GetRetainedUnitCount() const { return retained.GetCount(); }

 private:
  Buffer* buffer;
  Connection* connection;
  bool ownsBuffer;
  bool closePending;
  bool retain;
  int sentOffset;
  int markedLength;
  int earlyReleases;
  LinkedList<long> retained;
};

#endif  // QF_CORE_CONNECTION_H
