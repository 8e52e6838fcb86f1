/*
 * Opens, connects and accepts IPv4 sockets and moves bytes between them and the caller's memory,
 * turning errno values into a small set of codes. Connect goes through Create, while Listen and
 * Bind share OpenBound; these paths and Accept pass a new descriptor through AdoptDescriptor
 * before keeping it. Conditions worth retrying map to kSocketOk, and the receive and send methods
 * close the descriptor on other codes, so a caller looks at both the code and the byte count. The
 * resolver, the reserve descriptor and the started flag are shared by the whole process.
 */
#include "core/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"

namespace {

bool gSocketsStarted = false;
SocketResolver gResolver = ResolveHostByName;

// A descriptor kept in reserve for refusing connections when the process
// has none left: a pending connection that cannot be accepted stays in the
// listen queue and keeps the listener ready, so the loop would spin on it.
int gSpareDescriptor = -1;

// Does nothing while a reserve is held, so every Listen may call it. A failed open leaves -1, and
// the next call tries again.
void OpenSpareDescriptor() {
  if (gSpareDescriptor == -1) gSpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Out of descriptors: closes the oldest pending connection through the
// reserve, so its client sees the end of the connection at once.
void RefusePendingConnection(int listener) {
  if (gSpareDescriptor == -1) return;
  // Closing the reserve frees the one slot accept needs. The refused connection is closed before
  // the reserve is reopened, so that the slot is free again.
  close(gSpareDescriptor);
  gSpareDescriptor = -1;
  const int fd = accept(listener, NULL, NULL);
  if (fd != -1) close(fd);
  OpenSpareDescriptor();
}

}  // namespace

int ResolveHostByName(const char* host, uint32_t* addresses, int max) {
  if (!host || max < 1) return 0;
  hostent* h = gethostbyname(host);
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list) return 0;
  int n = 0;
  // The list ends with a null pointer. The addresses are copied out because gethostbyname returns
  // static storage that a later lookup may overwrite.
  for (char** a = h->h_addr_list; *a && n < max; ++a) std::memcpy(&addresses[n++], *a, 4);
  return n;
}

SocketResolver SetSocketResolver(SocketResolver resolver) {
  SocketResolver previous = gResolver;
  gResolver = resolver ? resolver : ResolveHostByName;
  return previous;
}

bool ResolveHost(const char* host, uint32_t* address) {
  if (!host) return false;
  in_addr a;
  // Dotted text is settled here and never reaches the resolver.
  if (inet_aton(host, &a)) {
    *address = a.s_addr;
    return true;
  }
  uint32_t found[1];
  if (gResolver(host, found, 1) < 1) return false;
  *address = found[0];
  return true;
}

Socket::Socket()
    : descriptor(-1), error(kSocketNeverOpened), nonBlocking(false), type(-1), protocol(-1) {
  std::memset(&localAddress, 0, sizeof localAddress);
  std::memset(&remoteAddress, 0, sizeof remoteAddress);
}

// Inside a destructor the virtual call runs this class's Close, even when a derived class
// overrides it.
Socket::~Socket() { Close(); }

int Socket::DefaultProtocol(int type) {
  if (type == SOCK_STREAM) return IPPROTO_TCP;
  if (type == SOCK_DGRAM) return IPPROTO_UDP;
  return 0;
}

// A code of kSocketOk keeps the descriptor open in the callers, so adding an errno to the first
// group means "try again later", and moving one out of it makes Read and Write close on it.
SocketError Socket::MapErrno(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label would be a duplicate and would not
    // compile.
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case EISCONN:
    case EALREADY:
    case EINPROGRESS:
      return kSocketOk;
    case ECONNREFUSED:
      return kSocketRefused;
    case ETIMEDOUT:
      return kSocketTimedOut;
    case ENETUNREACH:
      return kSocketUnreachable;
    default:
      return kSocketOtherError;
  }
}

SocketError Socket::SetErrorFromErrno(int err) {
  error = MapErrno(err);
  return (SocketError)error;
}

bool Socket::AdoptDescriptor(int fd) {
  // An fd_set has room for descriptors 0 to FD_SETSIZE - 1. With a limit of 1024, 1023 is kept and
  // 1024 is closed. The caller must not close a rejected descriptor again.
  if (fd >= FD_SETSIZE) {
    Log(GetLogger(), kLogWarning, "sock", __LINE__,
        "Closing socket: descriptor %d is not below FD_SETSIZE (%d)", fd, FD_SETSIZE);
    close(fd);
    return false;
  }
  descriptor = fd;
  return true;
}

bool Socket::SetNonBlocking() {
  nonBlocking = true;
  if (fcntl(descriptor, F_SETFL, O_NONBLOCK) == -1) {
    SetErrorFromErrno(errno);
    // Put back so that the field, which is also the return value, matches the real mode of the
    // descriptor.
    nonBlocking = false;
  }
  return nonBlocking;
}

bool Socket::EnableKeepAlive() {
  int on = 1;
  if (setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

// For a listening socket: the kernel holds a connection back until its first data arrives, for
// about 30 seconds here. A failure is logged and leaves the error code alone, unlike in the other
// option setters.
bool Socket::EnableDeferAccept() {
  int seconds = 30;
  if (setsockopt(descriptor, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == -1) {
    Log(GetLogger(), kLogError, "sock", __LINE__,
        "Failed to enable TCP_DEFER_ACCEPT option on socket: %s", strerror(errno));
    return false;
  }
  return true;
}

bool Socket::LimitUnsentBytes(int bytes) {
  if (setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == -1) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Socket::SetNoDelay() {
  int on = 1;
  if (setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Socket::SetLowDelay() {
  if (!SetNoDelay()) return false;
  // If this second option fails the result is false, but TCP_NODELAY stays on.
  int tos = 0x10;
  if (setsockopt(descriptor, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == -1) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Socket::Create(int type, int protocol, bool nonBlocking) {
  if (protocol == -1) protocol = DefaultProtocol(type);
  int fd = socket(AF_INET, type, protocol);
  if (fd == -1) {
    SetErrorFromErrno(errno);
    return false;
  }
  if (!AdoptDescriptor(fd)) {
    error = kSocketOtherError;
    return false;
  }
  // The parameter is a copy, so Reconnect can pass the field itself and the requested mode
  // survives this reset.
  this->nonBlocking = false;
  if (nonBlocking && !SetNonBlocking()) return false;
  if (!EnableKeepAlive()) return false;
  // Stored only after every step has worked, because Reconnect takes -1 in either field to mean
  // there is nothing to repeat.
  this->type = type;
  this->protocol = protocol;
  return true;
}

bool Socket::OpenBound(uint16_t port, const char* address, bool nonBlocking, int backlog,
                       int type, int protocol, bool listening) {
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (address == NULL || address[0] == '*') {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (!inet_aton(address, &local.sin_addr)) {
    // The address is parsed before a descriptor exists, so there is nothing to close on this path.
    return false;
  }
  localAddress = local;
  if (protocol == -1) protocol = DefaultProtocol(type);
  int fd = socket(AF_INET, type, protocol);
  if (fd == -1) return false;
  if (!AdoptDescriptor(fd)) {
    error = kSocketOtherError;
    return false;
  }
  if (listening) {
    int on = 1;
    // Has to come before bind to have an effect. It lets a restarted server take its port again
    // while old connections are still in TIME_WAIT.
    if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) {
      SetErrorFromErrno(errno);
      CloseDescriptor();
      return false;
    }
  }
  // A plain Bind stops after bind, since listen is tried only when listening is true. Failures of
  // either call, such as a port in use, end as kSocketOtherError.
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&localAddress), sizeof localAddress) == -1 ||
      (listening && listen(descriptor, backlog) == -1)) {
    error = kSocketOtherError;
    CloseDescriptor();
    return false;
  }
  this->nonBlocking = false;
  if (nonBlocking && !SetNonBlocking()) return false;
  this->type = type;
  this->protocol = protocol;
  return true;
}

bool Socket::Listen(uint16_t port, const char* address, bool nonBlocking, int backlog,
                    int type, int protocol) {
  if (!OpenBound(port, address, nonBlocking, backlog, type, protocol, true)) return false;
  // Taken now, while descriptors are still to be had, since Accept needs it once they have run
  // out.
  OpenSpareDescriptor();
  return true;
}

bool Socket::Bind(uint16_t port, const char* address, bool nonBlocking, int type,
                  int protocol) {
  return OpenBound(port, address, nonBlocking, 0, type, protocol, false);
}

bool Socket::Connect(const sockaddr_in* to, bool nonBlocking, int type, int protocol) {
  if (!Create(type, protocol, nonBlocking)) return false;
  // Reconnect passes the address of this very field; the copy then leaves it unchanged.
  remoteAddress = *to;
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&remoteAddress),
              sizeof remoteAddress) == -1) {
    // EINPROGRESS maps to kSocketOk, so a pending connect keeps its descriptor and goes on below.
    if (SetErrorFromErrno(errno) != kSocketOk) {
      CloseDescriptor();
      return false;
    }
  }
  socklen_t len = sizeof localAddress;
  // The kernel chose the local address and port during connect, so they are read back here.
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&localAddress), &len);
  return true;
}

bool Socket::ConnectTo(const char* host, uint16_t port, bool nonBlocking, int type,
                       int protocol) {
  uint32_t address;
  if (!ResolveHost(host, &address)) {
    error = kSocketNotResolved;
    return false;
  }
  sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  // Port 8080 is 0x1F90 and must lie in memory as 1F 90. The address needs no such step, as
  // ResolveHost already gives network order.
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  return Connect(&to, nonBlocking, type, protocol);
}

bool Socket::Reconnect() {
  if (type == -1 || protocol == -1) return false;
  return Connect(&remoteAddress, nonBlocking, type, protocol);
}

bool Socket::SetRemote(const char* host, uint16_t port, int type, int protocol) {
  uint32_t address;
  if (!ResolveHost(host, &address)) {
    error = kSocketNotResolved;
    return false;
  }
  std::memset(&remoteAddress, 0, sizeof remoteAddress);
  remoteAddress.sin_family = AF_INET;
  remoteAddress.sin_port = htons(port);
  remoteAddress.sin_addr.s_addr = address;
  this->type = type;
  this->protocol = protocol == -1 ? DefaultProtocol(type) : protocol;
  return true;
}

void Socket::Close() {
  if (descriptor == -1) return;
  // Set here because CloseDescriptor leaves the code alone; that lets Read and Write close the
  // descriptor and still report the cause.
  error = kSocketClosedLocally;
  CloseDescriptor();
}

bool Socket::IsOpen() { return descriptor != -1; }

// The new socket keeps type and protocol at -1, so its Reconnect returns false unless SetRemote
// fills them in.
Socket* Socket::Accept(bool nonBlocking) {
  Socket* s = new Socket();
  socklen_t len = sizeof s->remoteAddress;
  int fd = accept(descriptor, reinterpret_cast<sockaddr*>(&s->remoteAddress), &len);
  // EMFILE and ENFILE leave the connection in the queue, so it is dropped through the reserve.
  // With EAGAIN there is none to drop.
  if (fd == -1 && (errno == EMFILE || errno == ENFILE)) RefusePendingConnection(descriptor);
  if (fd == -1 || !s->AdoptDescriptor(fd)) {
    // A rejected descriptor was closed by AdoptDescriptor and never stored, so this delete does
    // not close it twice.
    delete s;
    return NULL;
  }
  len = sizeof s->localAddress;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s->localAddress), &len);
  if ((nonBlocking && !s->SetNonBlocking()) || !s->EnableKeepAlive()) {
    // By now s owns fd, and deleting it closes the connection.
    delete s;
    return NULL;
  }
  return s;
}

SocketError Socket::Read(Buffer* dest, int max, int* got) {
  int count = 0;
  if (max <= 0) {
    // Nothing asked for: no receive, and the socket stays as it is.
    error = kSocketOk;
    if (got) *got = 0;
    return kSocketOk;
  }
  // Space for max bytes is added first and recv writes straight into it. Each path below gives
  // back what was not filled: with max 4096 and 100 bytes received, 3996 are taken off again.
  char* p = dest->Extend(max);
  if (!p) {
    error = kSocketOk;
    if (got) *got = 0;
    return kSocketOk;
  }
  ssize_t n = recv(descriptor, p, (size_t)max, MSG_NOSIGNAL);
  if (n >= 1) {
    error = kSocketOk;
    if (n < max) dest->Unappend(max - (int)n);
    count = (int)n;
  } else if (n == 0) {
    // Since max is above 0 here, a 0 on a stream means the peer has ended its side, not that
    // nothing was asked for.
    error = kSocketClosedByPeer;
    dest->Unappend(max);
  } else {
    SetErrorFromErrno(errno);
    dest->Unappend(max);
  }
  if (error != kSocketOk) CloseDescriptor();
  if (got) *got = count;
  return (SocketError)error;
}

SocketError Socket::Write(Buffer* src, int max, int* sent, int offset) {
  char* p = NULL;
  int n = 0;
  if (offset == -1)
    src->GetReadPtr(&p, &n);
  else
    src->GetReadPtrAt(&p, &n, offset);
  // For a run of 300 bytes, max 100 gives 100, while max 500 or -1 gives 300.
  int count = (max == -1 || max > n) ? n : max;
  int done = 0;
  if (count < 1 || !p) {
    error = kSocketOk;
  } else {
    // With MSG_NOSIGNAL a send on a broken connection fails with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t s = send(descriptor, p, (size_t)count, MSG_NOSIGNAL);
    if (s < 0) {
      SetErrorFromErrno(errno);
    } else {
      error = kSocketOk;
      done = (int)s;
    }
    if (error != kSocketOk) CloseDescriptor();
    // A send may take only part: if 120 of 300 bytes go out, 180 stay in src for the next call.
    // With an explicit offset the caller keeps track itself.
    if (done >= 1 && offset == -1) src->Consume(done);
  }
  if (sent) *sent = done;
  return (SocketError)error;
}

bool Socket::HasBufferedInput() { return false; }

void Socket::CloseDescriptor() {
  if (descriptor != -1) close(descriptor);
  descriptor = -1;
}

int Socket::RecvFrom(sockaddr_in* from, char* data, int len, int flags) {
  socklen_t flen = sizeof *from;
  // A negative len becomes 0, as the cast to size_t would turn it into a huge length.
  ssize_t n = recvfrom(descriptor, data, (size_t)(len < 0 ? 0 : len), flags | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(from), &flen);
  if (n >= 1) {
    error = kSocketOk;
    return (int)n;
  }
  if (n == 0)
    error = kSocketClosedByPeer;
  else
    SetErrorFromErrno(errno);
  if (error != kSocketOk) CloseDescriptor();
  // A transient condition and a closed socket both return 0; GetError tells them apart.
  return 0;
}

int Socket::SendTo(const sockaddr_in* to, const char* data, int len, int flags) {
  ssize_t s = sendto(descriptor, data, (size_t)(len < 0 ? 0 : len), flags | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(to), sizeof *to);
  if (s < 0) {
    SetErrorFromErrno(errno);
    if (error != kSocketOk) CloseDescriptor();
    return 0;
  }
  error = kSocketOk;
  return (int)s;
}

// Only the flag changes; the socket methods here do not test it.
void Socket::Startup() { gSocketsStarted = true; }
void Socket::Cleanup() { gSocketsStarted = false; }
bool Socket::IsStarted() { return gSocketsStarted; }
