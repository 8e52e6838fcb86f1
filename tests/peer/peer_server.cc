/*
 * Runs the server end of a multiplexed tunnel as one poll loop: bytes from a client socket are cut
 * into packets with an 8-byte header and go to the login check or to the handler of their stream
 * id, while answers collect in the tunnel's out buffer until the end of the pass. Tunnels and
 * their streams belong to the thread that runs Poll and have no lock. Other threads leave closures
 * on a list under mutex_ and wake the loop through a pipe. Handlers, commands and timer work run
 * with mutex_ released, since they may call back into the server. Listen comes first, then either
 * Start or repeated Poll calls.
 */
#include "tests/peer/peer_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The header is version (1 byte), type (1), payload length (2) and stream id (4). 28 is both where
// the user name starts in a login payload and the size of a login reply before its text.
enum { kHeaderSize = 8, kReplyFixed = 28 };

// Reads big-endian without a bounds check, so callers make sure that four bytes exist at the
// offset. The unsigned view keeps bytes of 0x80 and above from being sign-extended.
uint32_t GetU32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t GetU16(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The first NUL-terminated string at or after at; at moves past its NUL.
// False when no NUL follows.
bool TakeString(const std::string& s, size_t* at, std::string* out) {
  const size_t end = s.find('\0', *at);
  if (end == std::string::npos) return false;
  *out = s.substr(*at, end - *at);
  *at = end + 1;
  return true;
}

}  // namespace

std::string PeerServer::U32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

std::string PeerServer::U16(uint16_t v) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(v >> 8);
  s[1] = static_cast<char>(v);
  return s;
}

// Header(5, 3, 300) gives 01 05 01 2C 00 00 00 03. The length field has two bytes, so a payload
// must not exceed 65535 bytes.
std::string PeerServer::Header(int type, uint32_t streamId, size_t payloadLength) {
  std::string h;
  h += '\x01';
  h += static_cast<char>(type);
  h += U16(static_cast<uint16_t>(payloadLength));
  h += U32(streamId);
  return h;
}

PeerServer::PeerServer(PeerConfig config)
    : config_(std::move(config)), listenFd_(-1), port_(0), connections_(0), running_(false) {
  wakeFds_[0] = wakeFds_[1] = -1;
  if (pipe(wakeFds_) == 0) {
    // Both ends are non-blocking: Poll drains the read end until it is empty, and Notify must not
    // stall its caller when the pipe is full.
    SetNonBlocking(wakeFds_[0]);
    SetNonBlocking(wakeFds_[1]);
  }
}

PeerServer::~PeerServer() {
  // The loop's thread has to end before the tunnels go, as it uses them without a lock. The wake
  // pipe is closed last, so a stream destructor that posts a command still has it.
  Stop();
  for (auto& t : tunnels_) {
    if (t->fd >= 0) close(t->fd);
  }
  tunnels_.clear();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFds_[0] >= 0) close(wakeFds_[0]);
  if (wakeFds_[1] >= 0) close(wakeFds_[1]);
}

bool PeerServer::Listen() {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(config_.port);
  // inet_aton takes numeric addresses only, so a host name makes Listen fail.
  if (inet_aton(config_.address.c_str(), &a.sin_addr) == 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listenFd_, 64) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t len = sizeof(a);
  // With port 0 the system picks the port at bind, so the real one is read back for GetPort.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Accept loops until accept fails; a blocking listener would hang the loop there.
  SetNonBlocking(listenFd_);
  return true;
}

void PeerServer::Start() {
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] {
    while (running_) Poll(50);
  });
}

void PeerServer::Stop() {
  // When the caller drives Poll itself, running_ stays false and there is nothing to stop.
  if (!running_) return;
  running_ = false;
  // Ends a poll already waiting, so the join need not sit out the rest of the 50 ms.
  Notify();
  if (thread_.joinable()) thread_.join();
}

void PeerServer::Notify() {
  if (wakeFds_[1] >= 0) {
    const char c = 0;
    // The result can be ignored: if the pipe is full, the bytes in it already make poll return.
    ssize_t r = write(wakeFds_[1], &c, 1);
    (void)r;
  }
}

void PeerServer::Post(std::function<void()> command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(std::move(command));
  }
  Notify();
}

// Walks back from the latest connection past closed ones: with tunnels 0 and 1 open and 2 closed,
// commands go to 1. Poll loop only, as tunnels_ has no lock.
PeerServer::Tunnel* PeerServer::Newest() {
  for (auto it = tunnels_.rbegin(); it != tunnels_.rend(); ++it) {
    if ((*it)->fd >= 0) return it->get();
  }
  return NULL;
}

void PeerServer::Poll(int ms) {
  std::vector<pollfd> fds;
  fds.push_back({wakeFds_[0], POLLIN, 0});
  const size_t listenAt = fds.size();
  if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
  // Where each tunnel's entry is; tunnels accepted during this step have
  // none and are read at once.
  std::vector<size_t> entry(tunnels_.size(), 0);
  // Slot 0 of fds is the wake pipe, so an entry of 0 can mean "not polled". With a listener in
  // slot 1, the first open tunnel gets slot 2.
  for (size_t i = 0; i < tunnels_.size(); i++) {
    Tunnel* t = tunnels_[i].get();
    if (t->fd < 0) continue;
    short events = POLLIN;
    // POLLOUT is asked for only while bytes wait; an idle socket is nearly always writable and
    // would make poll return at once, pass after pass.
    if (t->outAt < t->out.size()) events |= POLLOUT;
    entry[i] = fds.size();
    fds.push_back({t->fd, events, 0});
  }
  // The streams' own descriptors, with the events they want now.
  const size_t streamsAt = fds.size();
  streamEntries_.clear();
  for (auto& t : tunnels_) {
    if (t->fd < 0) continue;
    for (auto& s : t->streams) {
      const int fd = s.second->GetPollFd();
      const short events = fd >= 0 ? s.second->GetPollEvents() : 0;
      if (events == 0) continue;
      fds.push_back({fd, events, 0});
      // Pushed in step with fds, so streamEntries_[i] belongs to fds[streamsAt + i]. The stream is
      // kept by id, not by pointer, because it may be deleted before its event is handled.
      streamEntries_.push_back({t.get(), s.first});
    }
  }
  const int ready = poll(fds.data(), fds.size(), TimerWait(ms));
  // Only what poll found ready is read: a quiet step costs no system calls.
  if (ready > 0 && fds[0].revents != 0) {
    char drain[64];
    // One drain covers many Notify calls, as the commands are taken as a whole list later in the
    // pass.
    while (read(wakeFds_[0], drain, sizeof(drain)) > 0) {
    }
  }
  if (listenFd_ >= 0 && ready > 0 && fds[listenAt].revents != 0) Accept();
  // Tunnels may be added while handling; walk by index.
  for (size_t i = 0; i < tunnels_.size(); i++) {
    Tunnel* t = tunnels_[i].get();
    if (t->fd < 0) continue;
    const bool polled = i < entry.size() && entry[i] != 0;
    if (!polled || (fds[entry[i]].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadTunnel(t);
  }
  if (ready > 0) HandleStreamEvents(fds, streamsAt);
  // Commands and timers run before the flush, so what they queue leaves in this same pass.
  RunCommands();
  RunTimers();
  for (auto& t : tunnels_) {
    if (t->fd >= 0) FlushTunnel(t.get());
  }
}

void PeerServer::HandleStreamEvents(const std::vector<pollfd>& fds, size_t from) {
  for (size_t i = 0; i < streamEntries_.size(); i++) {
    const pollfd& p = fds[from + i];
    if (p.revents == 0) continue;
    Tunnel* t = streamEntries_[i].tunnel;
    // The Tunnel pointer is still good: closed tunnels stay in tunnels_ with fd -1 until the
    // destructor, and growth of the vector moves only the unique_ptrs.
    if (t->fd < 0) continue;
    // The stream may have gone (or given up that descriptor) since the poll.
    auto it = t->streams.find(streamEntries_[i].streamId);
    if (it == t->streams.end() || it->second->GetPollFd() != p.fd) continue;
    it->second->OnPollReady(p.revents);
  }
}

int PeerServer::TimerWait(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timers_.empty()) return ms;
  auto first = timers_.front().due;
  for (const Timer& timer : timers_) first = std::min(first, timer.due);
  // The cast cuts fractions, so 1 is added to avoid waking early and spinning: a timer due in 2.7
  // ms gives 3. With 30 left and ms 50 the wait is 30; with ms 20 it stays 20. A negative ms means
  // no limit, so the timer's time replaces it.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        first - std::chrono::steady_clock::now())
                        .count() +
                    1;
  if (left <= 0) return 0;
  return left < ms || ms < 0 ? static_cast<int>(left) : ms;
}

void PeerServer::RunTimers() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < timers_.size();) {
      if (timers_[i].due <= now) {
        due.push_back(std::move(timers_[i].work));
        // The next timer slides into slot i, so i does not advance.
        timers_.erase(timers_.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
  }
  // Due work runs in the order it was posted, not by due time. Work that calls RunAfter(0, ...)
  // runs in a later pass, since the due list is already taken.
  for (auto& work : due) work();
}

void PeerServer::RunAfter(int ms, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(work)});
  }
  // A poll already waiting was given its timeout before this timer existed; waking it makes
  // TimerWait count again.
  Notify();
}

void PeerServer::Accept() {
  for (;;) {
    const int fd = accept(listenFd_, NULL, NULL);
    if (fd < 0) return;
    SetNonBlocking(fd);
    // Small packets answer each other: none waits for a delayed ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto t = std::make_unique<Tunnel>();
    t->fd = fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      t->index = connections_++;
    }
    tunnels_.push_back(std::move(t));
    changed_.notify_all();
  }
}

void PeerServer::ReadTunnel(Tunnel* t) {
  char buf[65536];
  bool gone = false;
  for (;;) {
    const ssize_t n = recv(t->fd, buf, sizeof(buf), 0);
    if (n > 0) {
      // New bytes join whatever part of a packet the last read left behind.
      t->in.append(buf, static_cast<size_t>(n));
      // A short read took all there was: the next pass's poll says when
      // more comes (or the client closed), without a recv that finds none.
      if (static_cast<size_t>(n) < sizeof(buf)) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // Closed by the client (or failed): handle what arrived, then close.
    gone = true;
    break;
  }
  // Packets are taken from an offset; the handled bytes are dropped once
  // per read, not once per packet.
  while (t->in.size() - t->inAt >= kHeaderSize) {
    const size_t at = t->inAt;
    const size_t length = GetU16(t->in, at + 2);
    // An incomplete packet stays for a later read: with length 5 the packet takes 13 bytes, so 10
    // bytes are not enough.
    if (t->in.size() - at < kHeaderSize + length) break;
    PeerPacket p;
    p.connection = t->index;
    p.version = static_cast<unsigned char>(t->in[at]);
    p.type = static_cast<unsigned char>(t->in[at + 1]);
    p.streamId = GetU32(t->in, at + 4);
    p.payload = t->in.substr(at + kHeaderSize, length);
    t->inAt += kHeaderSize + length;
    if (config_.recordPackets) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (config_.recordData || (p.type != 5 && p.type != 6)) {
          records_.push_back(p);
        } else {
          // Data packets are still recorded without their payload, so counts by type stay right.
          records_.push_back({p.connection, p.version, p.type, p.streamId, std::string()});
        }
      }
      changed_.notify_all();
    }
    // The record is made first, so a waiting test may wake before the packet has taken effect.
    HandlePacket(t, p);
    if (t->fd < 0) return;
  }
  t->in.erase(0, t->inAt);
  t->inAt = 0;
  if (gone) CloseTunnel(t);
}

void PeerServer::HandlePacket(Tunnel* t, const PeerPacket& p) {
  switch (p.type) {
    case 7:
      AnswerLogin(t, p);
      return;
    case 2:
    case 3: {
      PeerStreamFactory factory;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the factory runs without mutex_ and may call methods that lock it.
        factory = factory_;
      }
      if (factory) {
        PeerStream* s = factory(this, p.streamId, p);
        // Opening an id already in use deletes the former handler without calling its OnClose.
        if (s != NULL) t->streams[p.streamId].reset(s);
      }
      return;
    }
    case 4: {
      auto it = t->streams.find(p.streamId);
      if (it != t->streams.end()) {
        // Taken out of the map first, so during OnClose the id is already free; the handler is
        // deleted when s goes out of scope.
        std::unique_ptr<PeerStream> s = std::move(it->second);
        t->streams.erase(it);
        s->OnClose();
      }
      return;
    }
    case 5:
    case 6: {
      auto it = t->streams.find(p.streamId);
      if (it == t->streams.end()) return;
      if (p.type == 5) {
        it->second->OnData(5, 0, p.payload);
      } else if (p.payload.size() >= 4) {
        // The first four bytes are the coded id. A shorter payload is dropped without an answer.
        it->second->OnData(6, GetU32(p.payload, 0), p.payload.substr(4));
      }
      return;
    }
    case 10:
    case 11: {
      auto it = t->streams.find(p.streamId);
      if (it == t->streams.end()) return;
      if (p.type == 10) {
        it->second->OnResume();
      } else {
        it->second->OnPause();
      }
      return;
    }
    default:
      return;
  }
}

void PeerServer::AnswerLogin(Tunnel* t, const PeerPacket& p) {
  PeerConfig c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c = config_;
  }
  if (!c.answerLogin) return;
  // Stays 4 for a short payload, a missing NUL or a mismatch. For user "ab" and password "c", the
  // user starts at 28, its NUL is at 30, and the password is at 31 with its NUL at 32.
  uint32_t status = 4;
  std::string user;
  std::string password;
  size_t at = kReplyFixed;
  if (p.payload.size() >= kReplyFixed && TakeString(p.payload, &at, &user) &&
      TakeString(p.payload, &at, &password)) {
    if (c.scrambled) {
      for (char& ch : password) ch = static_cast<char>(static_cast<unsigned char>(ch) ^ 0xFF);
    }
    if (user == c.user && password == c.password) status = 0;
  }
  // Applied last, so a forced status wins even over a malformed login.
  if (c.forcedStatus >= 0) status = static_cast<uint32_t>(c.forcedStatus);
  std::string payload = U32(status) + U32(1) + U16(0) + U16(1);
  payload.append(reinterpret_cast<const char*>(c.cookie), 16);
  payload += c.text;
  // Goes to the tunnel the login came in on, whereas SendLoginReply uses the newest one.
  Queue(t, 8, 0, payload);
}

// Only appends; FlushTunnel does the sending. With no open tunnel the packet is dropped. Poll loop
// only, since out has no lock.
void PeerServer::Queue(Tunnel* t, int type, uint32_t streamId, const std::string& payload) {
  if (t == NULL || t->fd < 0) return;
  t->out += Header(type, streamId, payload.size());
  t->out += payload;
  unsent_ += kHeaderSize + payload.size();
}

void PeerServer::SendPacket(int type, uint32_t streamId, const std::string& payload) {
  Queue(Newest(), type, streamId, payload);
}

void PeerServer::PostPacket(int type, uint32_t streamId, const std::string& payload) {
  Post([this, type, streamId, payload] { SendPacket(type, streamId, payload); });
}

void PeerServer::FlushTunnel(Tunnel* t) {
  while (t->outAt < t->out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, which ends in CloseTunnel,
    // instead of a SIGPIPE that could kill the process.
    const ssize_t n = send(t->fd, t->out.data() + t->outAt, t->out.size() - t->outAt,
                           MSG_NOSIGNAL);
    if (n > 0) {
      t->outAt += static_cast<size_t>(n);
      unsent_ -= static_cast<size_t>(n);
      // A short write: the socket is full; POLLOUT says when it drains.
      if (t->outAt < t->out.size()) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    CloseTunnel(t);
    return;
  }
  // Sent bytes are dropped in one move, and all at once when none is left.
  if (t->outAt == t->out.size()) {
    t->out.clear();
    t->outAt = 0;
  } else if (t->outAt >= t->out.size() / 2) {
    // Waiting until about half is sent keeps the copying small: with 100 bytes held and 60 sent,
    // 40 move; with 30 sent, nothing moves and outAt stays at 30.
    t->out.erase(0, t->outAt);
    t->outAt = 0;
  }
}

void PeerServer::CloseTunnel(Tunnel* t) {
  if (t->fd < 0) return;
  close(t->fd);
  // Set before the streams are deleted, so a destructor that sends a packet cannot queue it here.
  // It also makes a second CloseTunnel do nothing.
  t->fd = -1;
  // Bytes that will never be sent leave the count, or GetBacklog would stay high and hold back
  // relaying streams.
  unsent_ -= t->out.size() - t->outAt;
  t->out.clear();
  t->outAt = 0;
  // Handlers are deleted here without OnClose, so their cleanup has to be in their destructors.
  t->streams.clear();
  changed_.notify_all();
}

void PeerServer::RunCommands() {
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the whole list lets commands post further ones; those run in the next pass.
    commands.swap(commands_);
  }
  for (auto& c : commands) c();
}

void PeerServer::SetLoginAnswer(int forcedStatus, const unsigned char cookie[16],
                                const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.forcedStatus = forcedStatus;
  // NULL keeps the cookie set before, whereas SendLoginReply sends zero bytes for NULL.
  if (cookie != NULL) memcpy(config_.cookie, cookie, 16);
  config_.text = text;
}

void PeerServer::SetStreamFactory(PeerStreamFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_ = std::move(factory);
}

PeerStreamFactory PeerServer::GetStreamFactory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return factory_;
}

void PeerServer::SendLoginReply(uint32_t status, const unsigned char cookie[16],
                                const std::string& text) {
  std::string payload = U32(status) + U32(1) + U16(0) + U16(1);
  unsigned char zero[16] = {};
  payload.append(reinterpret_cast<const char*>(cookie != NULL ? cookie : zero), 16);
  payload += text;
  Post([this, payload] { SendPacket(8, 0, payload); });
}

void PeerServer::Redirect(uint32_t address) {
  std::string payload(4, '\0');
  // Copied as raw bytes because U32 would reverse them on a little-endian host.
  memcpy(&payload[0], &address, 4);  // network order as given
  Post([this, payload] { SendPacket(9, 0, payload); });
}

void PeerServer::Pause(uint32_t streamId) {
  Post([this, streamId] { SendPacket(11, streamId, ""); });
}

void PeerServer::Resume(uint32_t streamId) {
  Post([this, streamId] { SendPacket(10, streamId, ""); });
}

void PeerServer::CloseStream(uint32_t streamId) {
  Post([this, streamId] {
    SendPacket(4, streamId, U32(0));
    Tunnel* t = Newest();
    // The handler goes without OnClose, which is kept for a close by the client.
    if (t != NULL) t->streams.erase(streamId);
  });
}

void PeerServer::ServerClose(uint32_t reason) {
  Post([this, reason] { SendPacket(12, 0, U32(reason)); });
}

void PeerServer::RunInLoop(std::function<void()> work) { Post(std::move(work)); }

void PeerServer::SendData(uint32_t streamId, const std::string& data) {
  // Counted before Post, so a caller that checks GetBacklog right away already sees this data.
  posted_ += data.size();
  Post([this, streamId, data] {
    posted_ -= data.size();
    SendPacket(5, streamId, data);
  });
}

void PeerServer::SendRaw(const std::string& bytes) {
  Post([this, bytes] {
    Tunnel* t = Newest();
    if (t == NULL || t->fd < 0) return;
    // No header is added, so tests can send malformed or partial packets.
    t->out += bytes;
    unsent_ += bytes.size();
  });
}

void PeerServer::DropTunnel() {
  Post([this] {
    Tunnel* t = Newest();
    // Bytes still queued are lost, even those of commands run earlier in the same pass, as
    // flushing comes after the commands.
    if (t != NULL) CloseTunnel(t);
  });
}

std::vector<PeerPacket> PeerServer::GetPackets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

int PeerServer::CountPackets(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& p : records_) {
    if (p.type == type) n++;
  }
  return n;
}

int PeerServer::GetConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool PeerServer::WaitFor(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Tested at least once, even with ms 0. The lock is not held, as the getters take it
    // themselves.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The short wait makes pred run again even when what it watches does not signal changed_.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// Counts in place because CountPackets would lock mutex_ a second time. It does not call Poll, so
// the loop has to run in another thread, with recordPackets on.
bool PeerServer::WaitForPackets(int type, int count, int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    int n = 0;
    for (const auto& p : records_) {
      if (p.type == type) n++;
    }
    return n >= count;
  });
}
