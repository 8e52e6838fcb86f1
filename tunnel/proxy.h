// Proxy: the base of every client session.
//
// A session carries one accepted client connection to one server side (for
// every session kind of this system a stream of the tunnel). It holds a read
// chain and a write chain per side, one Buffer per direction, per-direction
// windows and read-enable flags, byte counts over a counting period measured
// on gClock, and a throttle flag. The two pumps move bytes from one side's
// read chain through its buffer into the other side's write chain and turn
// each write's status into the kind's hooks:
//   1 accepted        nothing; the pump goes on with the rest of the buffer
//   0 unit complete   OnRequestEnd / OnResponseEnd
//   2 malformed       info record "Px" 532 / 665, then OnRequestMalformed /
//                     OnResponseMalformed
//   other             info record "Px" 538 / 671, then OnRequestFatal /
//                     OnResponseFatal
// The hooks run inside the pump's write loop and may rebuild the write chain;
// the loop writes the rest of the buffer into the new top.
//
// The tunnel handler drives a session only through the virtual operations
// below, declared in their fixed order; the session kinds append their own
// after them.
//
// Ownership: the session owns its four stream chains (each pointer is the top
// of its chain) and its two buffers; it owns each connection only when its
// "owns" flag says so (a tunnel session owns its client connection, never the
// tunnel connection). The destructor deletes the chains first, so a tunnel
// session's writer sends its close packet while the tunnel is still open.
#ifndef QF_TUNNEL_PROXY_H
#define QF_TUNNEL_PROXY_H

#include <cstdint>
#include <ctime>

#include "core/object.h"

class Buffer;
class Connection;
class ReadStream;
class WriteStream;

// Process-wide seconds clock of the byte-count periods: time(0) at start-up,
// then set by the handler's service pass or by SetClock.
extern int32_t gClock;
void SetClock(time_t now);

// Settings handed to Proxy::Init; session kinds append their own fields in a
// struct derived from this one.
struct ProxyConfig {
  int32_t serverToClientWindow;
  int32_t clientToServerWindow;
  uint8_t ownsClient;
  uint8_t ownsServer;
  // NULL asks Init for the default stream over the connection.
  ReadStream* clientInput;
  WriteStream* clientOutput;
  ReadStream* serverInput;
  WriteStream* serverOutput;
  int32_t countPeriod;  // seconds
};

class Proxy : public Object {
 public:
  // Connections, streams and buffers NULL; Init sets the rest.
  Proxy();
  // Deletes the four chains, then the owned connections, then the buffers.
  ~Proxy() override;

  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Reads at most one client-to-server window from the client (only while
  // CanReadFromClient holds) and writes the buffer on; returns the total the
  // reads reported (-1 for an input that ended with nothing).
  virtual int PumpClientToServer();
  // -1 when the client output is closed or empty, else the bytes sent.
  virtual int FlushToClient();
  // The mirror of PumpClientToServer from the server side.
  virtual int PumpServerToClient();
  // -1 when the server output is closed or empty, else the bytes sent.
  virtual int FlushToServer();
  // False once the session has finished; the handler then deletes it.
  virtual bool IsAlive() = 0;
  // Client output open, server output's pending bytes below the
  // client-to-server window, client read enabled, no output close-pending.
  virtual bool CanReadFromClient();
  // Client-to-server buffer not empty, or the client socket holds input.
  virtual bool HasClientInput();
  // Client output open with at least one pending byte.
  virtual bool CanWriteToClient();
  // Both outputs open, client output's pending bytes below the
  // server-to-client window, server read enabled, no output close-pending.
  virtual bool CanReadFromServer();
  // Server-to-client buffer not empty, or the server socket holds input.
  virtual bool HasServerInput();
  // Server output open with at least one pending byte.
  virtual bool CanWriteToServer();
  virtual int GetClientDescriptor();  // -1 without a connection
  virtual int GetServerDescriptor();  // the tunnel's for tunnel sessions
  // Pause (false) and resume (true) of reading from the client.
  virtual void SetClientReadEnabled(bool enabled);
  virtual void SetServerReadEnabled(bool enabled);
  virtual bool IsStreamingRequestBody() = 0;
  // A request waits for its answer (arms the handler's keepalive timer).
  virtual bool IsAwaitingResponse() = 0;
  // Window >> 5 and throttled = 1; the unthrottles multiply by 32 again.
  virtual void ThrottleServerToClient();
  virtual void UnthrottleServerToClient();
  // Count 0, count start = gClock.
  virtual void ResetServerToClientCount();
  // Returns the count; restarts it once gClock - count start >= period.
  virtual int GetServerToClientCount();
  virtual void ThrottleClientToServer();
  virtual void UnthrottleClientToServer();
  virtual void ResetClientToServerCount();
  virtual int GetClientToServerCount();
  virtual bool IsThrottled();
  virtual bool SparePredicate();  // false
  // Reads from the client input into the client-to-server buffer, at most
  // one window in all; *total = sum of the counts reported. Returns the last
  // read's result (false: the input has ended).
  virtual bool ReadFromClient(int* total);
  // Writes the buffered bytes to the server output; readStatus false makes
  // the writes final (exactly one write carries the last flag).
  virtual void WriteToServer(int readStatus);
  virtual void OnRequestEnd() = 0;
  virtual void OnRequestMalformed() = 0;
  virtual void OnRequestFatal() = 0;
  virtual bool ReadFromServer(int* total);
  virtual void WriteToClient(int readStatus);
  virtual void OnResponseEnd() = 0;
  virtual void OnResponseMalformed() = 0;
  virtual void OnResponseFatal() = 0;

  // Stores connections, flags and windows, makes the missing buffers and
  // default streams, and starts both counts at gClock. The kinds' own
  // initialisation calls it once.
  void Init(Connection* client, Connection* server, const ProxyConfig* config);
  // Close the source side's output, read all its input holds and write it on.
  void DrainClientToServer();
  void DrainServerToClient();

  // True when a pump could move buffered bytes now, without waiting for a
  // descriptor: the server-to-client buffer holds bytes and the client side
  // may take them (HasServerInput and CanReadFromServer), or the
  // client-to-server buffer holds bytes and the server side may take them
  // (HasClientInput and CanReadFromClient). The handler then polls instead
  // of sleeping in select. Asks the kinds' own predicates, so a paused or
  // backed-up side answers false and its descriptor decides.
  bool HasWorkReady();

  // Inspection, for the handler's table operations and tests.
  Connection* GetClientConnection() const { return clientConnection; }
  Connection* GetServerConnection() const { return serverConnection; }
  ReadStream* GetClientInput() const { return clientInput; }
  WriteStream* GetClientOutput() const { return clientOutput; }
  ReadStream* GetServerInput() const { return serverInput; }
  WriteStream* GetServerOutput() const { return serverOutput; }
  Buffer* GetClientToServerBuffer() const { return clientToServerBuffer; }
  Buffer* GetServerToClientBuffer() const { return serverToClientBuffer; }
  int32_t GetServerToClientWindow() const { return serverToClientWindow; }
  int32_t GetClientToServerWindow() const { return clientToServerWindow; }
  bool IsClientReadEnabled() const { return clientReadEnabled != 0; }
  bool IsServerReadEnabled() const { return serverReadEnabled != 0; }

 protected:
  // Proxy::ReadFromClient with max bytes in place of the window; with max 0
  // or less nothing is read and the input counts as going on (true, total 0).
  bool ReadFromClientAtMost(int max, int* total);

  Connection* clientConnection;
  Connection* serverConnection;
  uint8_t ownsClient;
  uint8_t ownsServer;
  ReadStream* clientInput;
  WriteStream* clientOutput;
  ReadStream* serverInput;
  WriteStream* serverOutput;
  Buffer* clientToServerBuffer;
  Buffer* serverToClientBuffer;
  int32_t serverToClientWindow;
  int32_t clientToServerWindow;
  uint8_t clientReadEnabled;
  uint8_t serverReadEnabled;
  int32_t serverToClientCount;
  int32_t clientToServerCount;
  uint8_t throttled;
  int32_t countPeriod;
  int32_t countStart;
};

#endif  // QF_TUNNEL_PROXY_H
