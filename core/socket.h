// Socket: the one wrapper around an IPv4 BSD socket descriptor.
//
// It creates, binds, listens, accepts, connects and closes, moves bytes
// between the descriptor and a Buffer, and keeps the outcome of its last
// operation as a SocketError. Every receive and send passes MSG_NOSIGNAL.
// A receive or send that fails with a non-zero code closes the descriptor at
// once; transient conditions (EAGAIN, EINTR, ...) map to 0 and leave it open.
//
// Ownership: whoever made a Socket owns it; Accept hands a new one to the
// caller. A Socket holds no buffer; Read appends to the caller's, Write
// sends from it.
//
// Descriptors: every descriptor this class keeps is below FD_SETSIZE, since
// the owner waits on it in select. An accepted descriptor at or above it is
// closed at once (logged as a warning) and Accept reports no socket; a
// Create that gets one such descriptor closes it and fails with code 9.
// Listen keeps one descriptor in reserve for the process: an accept that
// fails for lack of descriptors uses it to take the oldest pending
// connection off the queue and close it, so that the listener does not stay
// ready for ever.
#ifndef QF_CORE_SOCKET_H
#define QF_CORE_SOCKET_H

#include <netinet/in.h>

#include <cstdint>

#include "core/buffer.h"
#include "core/object.h"

enum SocketError : int {
  kSocketOk = 0,              // no error, or a transient condition
  kSocketRefused = 1,         // ECONNREFUSED
  kSocketTimedOut = 2,        // ETIMEDOUT
  kSocketUnreachable = 3,     // ENETUNREACH
  kSocketNotResolved = 4,     // host name neither dotted nor known
  kSocketClosedLocally = 5,   // Close on an open socket
  kSocketClosedByPeer = 6,    // a receive returned 0 bytes
  kSocketOtherError = 9,      // every other failure
  kSocketNeverOpened = 10,    // value at construction
};

// Host lookup: fills up to max IPv4 addresses (network order) for host and
// returns how many (0: not resolved). Only entries of family AF_INET with a
// 4-byte address length are taken.
typedef int (*SocketResolver)(const char* host, uint32_t* addresses, int max);
// The default resolver (gethostbyname).
int ResolveHostByName(const char* host, uint32_t* addresses, int max);
// Replaces the resolver used by ConnectTo and SetRemote (NULL restores the
// default); returns the previous one. For tests.
SocketResolver SetSocketResolver(SocketResolver resolver);
// A dotted address (inet_aton) or else the first resolved address, in
// network order; false when neither.
bool ResolveHost(const char* host, uint32_t* address);

class Socket : public Object {
 public:
  Socket();
  // Close, then the object goes.
  ~Socket() override;

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens a listening socket on port (host order); address NULL or starting
  // with '*' is any address, else a dotted address (never a name). protocol
  // -1 is the default for the type (6 for 1, 17 for 2, else 0).
  virtual bool Listen(uint16_t port, const char* address, bool nonBlocking, int backlog,
                      int type, int protocol);
  // Listen without SO_REUSEADDR and without listen.
  virtual bool Bind(uint16_t port, const char* address, bool nonBlocking, int type,
                    int protocol);
  // Create, then connect to *to. A non-blocking connect in progress counts
  // as success (code 0); the outcome comes from select and SO_ERROR.
  virtual bool Connect(const sockaddr_in* to, bool nonBlocking, int type, int protocol);
  // Resolves host (code 4 and false when it does not), then Connect.
  virtual bool ConnectTo(const char* host, uint16_t port, bool nonBlocking, int type,
                         int protocol);
  // Connect to the stored remote with the stored settings; false when this
  // socket was never opened successfully nor given a remote.
  virtual bool Reconnect();
  // Resolves and stores the remote for a later Reconnect; opens nothing.
  virtual bool SetRemote(const char* host, uint16_t port, int type, int protocol);
  // On an open socket: code 5, then CloseDescriptor. Else nothing.
  virtual void Close();
  virtual bool IsOpen();
  // A new socket for one pending connection (the caller's), or NULL.
  virtual Socket* Accept(bool nonBlocking);
  // Receives at most max bytes, appended to dest; *got = bytes appended.
  // max <= 0, or a dest that cannot be extended: nothing received, code 0.
  virtual SocketError Read(Buffer* dest, int max, int* got);
  // Sends one contiguous run of src: from its read position when offset is
  // -1 (the bytes sent are consumed), else from offset bytes past it (not
  // consumed). max -1: as much of the run as the kernel takes.
  virtual SocketError Write(Buffer* src, int max, int* sent, int offset);
  // Always false: a Socket buffers nothing.
  virtual bool HasBufferedInput();
  // A fresh descriptor with keep-alive on.
  virtual bool Create(int type, int protocol, bool nonBlocking);
  // close, descriptor -1; the code stays.
  virtual void CloseDescriptor();

  bool SetNonBlocking();
  bool EnableKeepAlive();
  bool EnableDeferAccept();
  // TCP_NODELAY and IP_TOS low delay; false (errno code kept) when either fails.
  bool SetLowDelay();
  // TCP_NODELAY alone: every write leaves at once instead of waiting for the
  // peer's ACK of the one before. False (errno code kept) when it fails.
  bool SetNoDelay();
  // TCP_NOTSENT_LOWAT: the descriptor is writable only while fewer than
  // bytes wait unsent in the kernel, so a bulk sender cannot queue more
  // there than that ahead of what comes after it (bytes in flight are not
  // limited). False when the option cannot be set.
  bool LimitUnsentBytes(int bytes);
  int RecvFrom(sockaddr_in* from, char* data, int len, int flags);
  int SendTo(const sockaddr_in* to, const char* data, int len, int flags);

  static void Startup();
  static void Cleanup();
  static bool IsStarted();

  SocketError GetError() const { return (SocketError)error; }
  int GetDescriptor() const { return descriptor; }
  sockaddr_in* GetLocalAddress() { return &localAddress; }
  sockaddr_in* GetPeerAddress() { return &remoteAddress; }
  int GetType() const { return type; }
  int GetProtocol() const { return protocol; }
  bool IsNonBlocking() const { return nonBlocking; }

  // Maps errno to a SocketError, stores it and returns it.
  SocketError SetErrorFromErrno(int err);
  static SocketError MapErrno(int err);
  static int DefaultProtocol(int type);

 protected:
  // Adopts a descriptor; false (closed, warning logged) when it cannot be
  // used with select.
  bool AdoptDescriptor(int fd);
  bool OpenBound(uint16_t port, const char* address, bool nonBlocking, int backlog, int type,
                 int protocol, bool listening);

  int descriptor;
  sockaddr_in localAddress;
  sockaddr_in remoteAddress;
  int error;
  bool nonBlocking;
  int type;
  int protocol;
};

#endif  // QF_CORE_SOCKET_H
