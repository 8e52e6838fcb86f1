#include "tests/peer/http_peer_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/codec_configs.h"
#include "codec/decompress_read_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/buffer.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"
#include "core/stream.h"
#include "tests/peer/http_cache_answers.h"
#include "tests/peer/peer_server.h"
#include "tests/peer/test_sink.h"

namespace {

// Hands out one string, then nothing.
class StringSource : public ReadStream {
 public:
  explicit StringSource(const std::string& s) : data_(s) {}
  bool Read(Buffer* dest, int max, int* count) override {
    const size_t n = std::min(static_cast<size_t>(max < 0 ? 0 : max), data_.size() - at_);
    if (n > 0) dest->Append(data_.data() + at_, static_cast<int>(n));
    at_ += n;
    if (count != nullptr) *count = static_cast<int>(n);
    return true;
  }

 private:
  const std::string& data_;
  size_t at_ = 0;
};

// Header lines of a message head (without the first line), as name/value.
struct HeadLine {
  std::string name;
  std::string value;
};

bool SplitHead(const std::string& head, std::string* first, std::vector<HeadLine>* lines) {
  size_t at = head.find("\r\n");
  if (at == std::string::npos) return false;
  *first = head.substr(0, at);
  at += 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    if (end == at) break;
    const std::string line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
      lines->push_back({line.substr(0, colon), line.substr(v)});
    }
    at = end + 2;
  }
  return true;
}

std::string Chunk(const std::string& data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

std::string LocalPage(const char* status, const std::string& text) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Follows a chunked body as it passes unchanged, to find where it ends.
class ChunkedEnd {
 public:
  // Takes bytes of the body; returns how many belong to it: fewer than n
  // only once it has ended. A size line that is none makes it bad (all
  // bytes taken).
  size_t Take(const char* d, size_t n) {
    size_t at = 0;
    while (at < n && state_ != kEnd) {
      if (state_ == kBad) return n;
      if (state_ == kData) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n - at));
        at += k;
        left_ -= k;
        if (left_ == 0) state_ = kDataEnd;
        continue;
      }
      const char c = d[at++];
      if (c != '\n') {
        if (line_.size() >= kLineMax) state_ = kBad;
        line_ += c;
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (state_ == kSize) {
        char* end = nullptr;
        const unsigned long long size = strtoull(line_.c_str(), &end, 16);
        if (line_.empty() || !isxdigit(static_cast<unsigned char>(line_[0])) || size > kMaxChunk) {
          state_ = kBad;
        } else {
          left_ = size;
          state_ = size == 0 ? kTrailer : kData;
        }
      } else if (state_ == kDataEnd) {
        state_ = line_.empty() ? kSize : kBad;
      } else if (state_ == kTrailer && line_.empty()) {
        state_ = kEnd;
      }
      line_.clear();
    }
    return state_ == kBad ? n : at;
  }
  bool Ended() const { return state_ == kEnd; }
  bool Bad() const { return state_ == kBad; }

 private:
  enum State { kSize, kData, kDataEnd, kTrailer, kEnd, kBad };
  static constexpr size_t kLineMax = 4096;
  static constexpr uint64_t kMaxChunk = uint64_t{1} << 40;
  State state_ = kSize;
  std::string line_;
  uint64_t left_ = 0;
};

// One request of a stream, from its head to the end of its body.
struct PeerRequest {
  std::string url;
  std::string negotiation;    // the X-VQ-1.0 value, "" for none
  bool head = false;          // a HEAD: the answer has no body
  std::string localAnswer;    // answered here (400, 502) instead of by an origin
  in_addr address{};
  uint16_t port = 80;
  bool keepOrigin = false;    // the origin is not asked to close after the answer
  bool cacheAnswer = false;   // answered by the cache negotiation rules
  bool chunkedUp = false;     // the body goes to the origin chunked
  bool ended = false;         // its whole body has arrived
  std::string toOrigin;       // bytes not yet given to the origin
  std::string whole;          // every byte for the origin so far, for one resend
  bool resendable = true;     // whole holds them all
};

// Whether a header name is the given one (lower case), ignoring case.
bool NameIs(const std::string& name, const char* lower) {
  return strcasecmp(name.c_str(), lower) == 0;
}

// Whether a header value holds the token, ignoring case.
bool HasToken(const std::string& value, const char* token) {
  return strcasestr(value.c_str(), token) != nullptr;
}

// The request a head asks for (split is SplitHead's result on it), in
// origin form, or the local answer to it; bodyFollows: a chunked body comes
// after the head.
std::unique_ptr<PeerRequest> ParseRequest(bool split, const std::string& first,
                                          const std::vector<HeadLine>& lines, bool bodyFollows) {
  auto r = std::make_unique<PeerRequest>();
  // Answered locally or not, a request without a body is whole already.
  r->ended = !bodyFollows;
  if (!split) {
    r->localAnswer = LocalPage("400 Bad Request", "unreadable request\n");
    return r;
  }
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.rfind(' ');
  const std::string method = first.substr(0, sp1);
  const std::string url =
      sp1 != std::string::npos && sp2 > sp1 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  r->url = url;
  r->head = method == "HEAD";
  std::string host;
  std::string path = "/";
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    const size_t hostStart = scheme + 3;
    size_t pathStart = url.find('/', hostStart);
    if (pathStart == std::string::npos) pathStart = url.size();
    host = url.substr(hostStart, pathStart - hostStart);
    if (pathStart < url.size()) path = url.substr(pathStart);
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      r->port = static_cast<uint16_t>(atoi(host.c_str() + colon + 1));
      host.resize(colon);
    }
  }
  if (host == "localhost") host = "127.0.0.1";
  if (inet_aton(host.c_str(), &r->address) == 0 || (ntohl(r->address.s_addr) >> 24) != 127) {
    r->localAnswer = LocalPage("502 Bad Gateway", "only loopback origins are served\n");
    return r;
  }

  long length = -1;
  bool chunked = false;
  bool closeAsked = false;
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  for (const HeadLine& l : lines) {
    const std::string& name = l.name;
    if (NameIs(name, "x-vq-1.0")) r->negotiation = l.value;
    if (NameIs(name, "connection") && HasToken(l.value, "close")) closeAsked = true;
    if (NameIs(name, "x-content-length")) {
      length = atol(l.value.c_str());
      continue;
    }
    if (NameIs(name, "transfer-encoding")) {
      chunked = true;
      continue;
    }
    if (NameIs(name, "x-vq-1.0") || NameIs(name, "x-imageoptimizer") ||
        NameIs(name, "connection") || NameIs(name, "proxy-connection") ||
        NameIs(name, "keep-alive") || NameIs(name, "expect") || NameIs(name, "content-length")) {
      continue;
    }
    out += l.name + ": " + l.value + "\r\n";
  }
  const bool lengthKnown = chunked && length >= 0;
  if (lengthKnown) out += "Content-Length: " + std::to_string(length) + "\r\n";
  r->chunkedUp = chunked && !lengthKnown;
  if (r->chunkedUp) out += "Transfer-Encoding: chunked\r\n";
  // A cache answer needs the origin's whole response, which then ends with
  // its connection; every other origin connection is kept for the stream's
  // next request unless the client asked to close.
  r->cacheAnswer = UsesCacheAnswer(r->negotiation, r->head);
  r->keepOrigin = !closeAsked && !r->cacheAnswer;
  if (!r->keepOrigin) out += "Connection: close\r\n";
  out += "\r\n";
  // A body announced as chunked that does not follow is an empty one.
  if (r->chunkedUp && !bodyFollows) out += "0\r\n\r\n";
  r->toOrigin = out;
  r->whole = out;
  return r;
}

class HttpPeerStream : public PeerStream {
 public:
  HttpPeerStream(PeerServer* server, uint32_t streamId, DecompressReadStream* headerDecoder)
      : server_(server), streamId_(streamId), headerDecoder_(headerDecoder),
        alive_(std::make_shared<bool>(true)) {}
  ~HttpPeerStream() override {
    *alive_ = false;
    CloseOrigin();
    delete bodyDecoder_;
  }

  void OnData(int type, uint32_t codedId, const std::string& data) override {
    if (type == 6) {
      if (codedId != 0 || headerDecoder_ == nullptr) return;
      StringSource source(data);
      Buffer out(1024);
      headerDecoder_->InsertLayer(&source);
      int count = 0;
      headerDecoder_->Read(&out, static_cast<int>(data.size()), &count);
      headerDecoder_->DetachInner();
      char* p = nullptr;
      int n = 0;
      out.GetReadPtr(&p, &n);
      StartMessage(std::string(p, static_cast<size_t>(n)));
      return;
    }
    if (inBody_) {
      TakeBody(data);
    } else {
      // A header the client could not parse goes out unchanged.
      rawHead_ += data;
      const size_t end = rawHead_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string rest = rawHead_.substr(end + 4);
        const std::string head = rawHead_.substr(0, end + 4);
        rawHead_.clear();
        StartMessage(head);
        if (!rest.empty()) OnData(5, 0, rest);
      }
    }
  }
  void OnPause() override { paused_ = true; }
  void OnResume() override { paused_ = false; }

  int GetPollFd() override { return fd_; }
  short GetPollEvents() override {
    if (fd_ < 0) return 0;
    switch (phase_) {
      case kIdle:
        return POLLIN;  // the origin closing the kept connection
      case kSending:
        return requests_.front()->toOrigin.empty() ? 0 : POLLOUT;
      case kHead:
      case kLength:
      case kChunked:
      case kUntilClose:
      case kCollect:
        // As a server bound by its socket: the origin is not read while the
        // client has paused the stream or the tunnel has plenty queued.
        return paused_ || server_->GetBacklog() > kBacklogLimit ? 0 : POLLIN;
      default:
        return 0;
    }
  }
  void OnPollReady(short revents) override {
    (void)revents;
    if (phase_ == kIdle) {
      // Bytes or the end on an idle connection: it serves no further request.
      char c;
      const ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      CloseOrigin();
    } else if (phase_ == kSending) {
      WriteOrigin();
    } else if (Reading()) {
      ReadOrigin();
    }
  }

 private:
  // What the front request waits for.
  enum Phase {
    kIdle,        // no request
    kLocal,       // the end of its body, to answer it locally
    kSending,     // the origin to take the request
    kHead,        // the response head
    kLength,      // the rest of a body framed by its length
    kChunked,     // the rest of a chunked body
    kUntilClose,  // the origin's close, which ends the body
    kCollect,     // the whole response, for a cache answer
    kLater,       // the time to send the last chunk of a cache answer
    kClosing,     // the stream's close (the answer was cut short)
  };

  bool Reading() const { return phase_ >= kHead && phase_ <= kCollect; }

  // A request head arrived.
  void StartMessage(const std::string& head) {
    std::string first;
    std::vector<HeadLine> lines;
    bool chunked = false;
    const bool split = SplitHead(head, &first, &lines);
    for (const HeadLine& l : lines) {
      if (NameIs(l.name, "transfer-encoding") && HasToken(l.value, "chunked")) chunked = true;
    }
    // Its body arrives chunked; any other request ends with its head.
    requests_.push_back(ParseRequest(split, first, lines, chunked));
    if (phase_ == kIdle) StartNext();
    if (!chunked) return;
    inBody_ = true;
    chunkState_ = kSize;
    line_.clear();
    coded_.clear();
    delete bodyDecoder_;
    sink_ = new CollectingSink();
    bodyDecoder_ = new DecompressWriteStream(sink_, kBodyDecompressConfig);
  }

  // Chunked, coded body bytes.
  void TakeBody(const std::string& data) {
    size_t at = 0;
    while (at < data.size() && inBody_) {
      switch (chunkState_) {
        case kSize:
        case kTrailer:
        case kDataEnd: {
          const char c = data[at++];
          line_ += c;
          if (line_.size() < 2 || line_.compare(line_.size() - 2, 2, "\r\n") != 0) break;
          const std::string line = line_.substr(0, line_.size() - 2);
          line_.clear();
          if (chunkState_ == kDataEnd) {
            chunkState_ = kSize;
          } else if (chunkState_ == kSize) {
            remaining_ = strtoul(line.c_str(), nullptr, 16);
            chunkState_ = remaining_ == 0 ? kTrailer : kData;
          } else if (line.empty()) {
            Decode(true);
            inBody_ = false;
            EndBody();
          }
          break;
        }
        case kData: {
          const size_t n = std::min(remaining_, data.size() - at);
          coded_.append(data, at, n);
          at += n;
          remaining_ -= n;
          if (remaining_ == 0) chunkState_ = kDataEnd;
          Decode(false);
          break;
        }
      }
    }
    if (!inBody_ && at < data.size()) OnData(5, 0, data.substr(at));
  }

  void Decode(bool last) {
    if (bodyDecoder_ == nullptr) return;
    int written = 0;
    bodyDecoder_->Write(coded_.data(), static_cast<int>(coded_.size()), last, &written);
    if (written > 0) coded_.erase(0, static_cast<size_t>(written));
    if (!sink_->bytes.empty()) {
      std::string bytes = std::move(sink_->bytes);
      sink_->bytes.clear();
      if (!requests_.empty() && requests_.back()->localAnswer.empty()) {
        PeerRequest* r = requests_.back().get();
        AddToOrigin(r, r->chunkedUp ? Chunk(bytes) : bytes);
      }
    }
    if (last) {
      delete bodyDecoder_;
      bodyDecoder_ = nullptr;
      sink_ = nullptr;
    }
  }

  void AddToOrigin(PeerRequest* r, const std::string& bytes) {
    r->toOrigin += bytes;
    if (r->resendable && r->whole.size() + bytes.size() <= kResendMax) {
      r->whole += bytes;
    } else {
      r->resendable = false;
      std::string().swap(r->whole);
    }
    if (r == requests_.front().get() && phase_ == kSending) WriteOrigin();
  }

  // The body of the newest request has ended.
  void EndBody() {
    if (requests_.empty()) return;
    PeerRequest* r = requests_.back().get();
    r->ended = true;
    if (r->localAnswer.empty() && r->chunkedUp) AddToOrigin(r, "0\r\n\r\n");
    if (r != requests_.front().get()) return;
    if (phase_ == kLocal) {
      AnswerLocally();
    } else if (phase_ == kSending) {
      WriteOrigin();
    }
  }

  // Starts on the front request when none is being answered.
  void StartNext() {
    if (phase_ != kIdle || requests_.empty()) return;
    PeerRequest* r = requests_.front().get();
    if (r->localAnswer.empty() && !OpenOrigin(r)) {
      r->localAnswer = LocalPage("502 Bad Gateway", "origin not reachable\n");
    }
    if (!r->localAnswer.empty()) {
      phase_ = kLocal;
      if (r->ended) AnswerLocally();
      return;
    }
    phase_ = kSending;
    WriteOrigin();
  }

  void AnswerLocally() {
    Relay(requests_.front()->localAnswer);
    FinishRequest();
  }

  void FinishRequest() {
    requests_.pop_front();
    phase_ = kIdle;
    StartNext();
  }

  // The response is whole: the next request may use the connection.
  void FinishResponse() {
    if (!reusable_) CloseOrigin();
    FinishRequest();
  }

  // Passes a chunked answer's bytes on, after prefix, up to its end; bytes
  // past the end leave the connection unfit for the next request.
  void RelayChunked(std::string prefix, const char* d, size_t n) {
    const size_t k = chunks_.Take(d, n);
    if (k < n) reusable_ = false;
    prefix.append(d, k);
    Relay(prefix);
    if (chunks_.Ended()) {
      FinishResponse();
    } else if (chunks_.Bad()) {
      // Not chunked after all: it goes on as it comes, up to the close.
      reusable_ = false;
      rechunk_ = false;
      phase_ = kUntilClose;
    }
  }

  // The stream's connection to the request's origin: the kept one when it
  // leads there, else a new one (whose connect may still be under way).
  bool OpenOrigin(PeerRequest* r) {
    if (fd_ >= 0 && originAddress_ == r->address.s_addr && originPort_ == r->port) {
      reused_ = true;
      return true;
    }
    CloseOrigin();
    reused_ = false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The head and the body go out in separate sends.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(r->port);
    to.sin_addr = r->address;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      close(fd);
      return false;
    }
    fd_ = fd;
    originAddress_ = r->address.s_addr;
    originPort_ = r->port;
    return true;
  }

  void CloseOrigin() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Gives the origin what the front request has for it; once all of it is
  // out, the response is awaited.
  void WriteOrigin() {
    PeerRequest* r = requests_.front().get();
    while (!r->toOrigin.empty()) {
      const ssize_t n = send(fd_, r->toOrigin.data(), r->toOrigin.size(), MSG_NOSIGNAL);
      if (n > 0) {
        r->toOrigin.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Would block, or the connect is still under way: POLLOUT says when.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      OriginFailed();
      return;
    }
    if (!r->ended) return;
    std::string().swap(r->toOrigin);
    phase_ = r->cacheAnswer ? kCollect : kHead;
    in_.clear();
    gotBytes_ = false;
  }

  // The origin refused, reset or closed before any byte of the answer.
  void OriginFailed() {
    PeerRequest* r = requests_.front().get();
    const bool resend = reused_ && !gotBytes_ && r->resendable;
    const bool sending = phase_ == kSending;
    CloseOrigin();
    // A kept connection the origin closed meanwhile: once more on a new one.
    if (resend && OpenOrigin(r)) {
      r->toOrigin = r->whole;
      phase_ = kSending;
      WriteOrigin();
      return;
    }
    if (sending || resend) {
      r->localAnswer = LocalPage("502 Bad Gateway", "origin not reachable\n");
      phase_ = kLocal;
      if (r->ended) AnswerLocally();
      return;
    }
    // A new connection closed without an answer: none is given.
    FinishRequest();
  }

  void ReadOrigin() {
    char block[kReadSize];
    for (int i = 0; i < kReadsPerPass; i++) {
      const ssize_t n = recv(fd_, block, sizeof block, 0);
      if (n > 0) {
        gotBytes_ = true;
        const Phase before = phase_;
        Feed(block, static_cast<size_t>(n));
        if (phase_ != before || fd_ < 0 || static_cast<size_t>(n) < sizeof block ||
            GetPollEvents() == 0) {
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      OriginEnded();
      return;
    }
  }

  void Feed(const char* d, size_t n) {
    switch (phase_) {
      case kHead:
        in_.append(d, n);
        TakeResponseHead();
        return;
      case kLength: {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n));
        if (k < n) reusable_ = false;  // bytes past the answer
        Relay(std::string(d, k));
        left_ -= k;
        if (left_ == 0) FinishResponse();
        return;
      }
      case kChunked:
        RelayChunked(std::string(), d, n);
        return;
      case kUntilClose:
        Relay(rechunk_ ? Chunk(std::string(d, n)) : std::string(d, n));
        return;
      case kCollect: {
        in_.append(d, n);
        const size_t end = CacheAnswerResponseEnd(in_);
        if (end != std::string::npos && in_.size() >= end) {
          in_.resize(end);
          AnswerFromCache();
        }
        return;
      }
      default:
        return;
    }
  }

  // Relays the response head once it is whole, with the body bytes that
  // came with it, and follows the body's framing.
  void TakeResponseHead() {
    PeerRequest* r = requests_.front().get();
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string head = in_.substr(0, end + 4);
      std::string body = in_.substr(end + 4);
      in_.clear();
      std::string first;
      std::vector<HeadLine> lines;
      SplitHead(head, &first, &lines);
      const int status = first.size() > 12 ? atoi(first.c_str() + 9) : 0;
      if (status / 100 == 1 && status != 101) {
        // An interim answer; the real one follows.
        Relay(head);
        in_ = std::move(body);
        continue;
      }
      long length = -1;
      bool encoded = false;
      bool chunked = false;
      bool closes = false;
      bool keeps = false;
      for (const HeadLine& l : lines) {
        const std::string& name = l.name;
        if (NameIs(name, "content-length")) length = atol(l.value.c_str());
        if (NameIs(name, "transfer-encoding")) {
          encoded = true;
          chunked = HasToken(l.value, "chunked");
        }
        if (NameIs(name, "connection")) {
          closes = closes || HasToken(l.value, "close");
          keeps = keeps || HasToken(l.value, "keep-alive");
        }
      }
      const bool http11 = first.compare(0, 8, "HTTP/1.1") == 0;
      reusable_ = r->keepOrigin && !closes && (http11 || keeps);
      if (r->head || status == 204 || status == 304) {
        if (!body.empty()) reusable_ = false;
        Relay(head);
        FinishResponse();
        return;
      }
      if (chunked) {
        // Chunked answers go on unchanged; the head leaves together with
        // the first body bytes.
        phase_ = kChunked;
        chunks_ = ChunkedEnd();
        RelayChunked(head, body.data(), body.size());
        return;
      }
      if (encoded || status == 101 || length < 0) {
        // Framed by the end of the connection: re-chunked for the stream
        // (an encoding other than chunked, or a switch of protocols, goes
        // on as it comes).
        reusable_ = false;
        phase_ = kUntilClose;
        rechunk_ = !encoded && status != 101;
        if (!rechunk_) {
          Relay(head + body);
          return;
        }
        std::string out = head.substr(0, end + 2) + "Transfer-Encoding: chunked\r\n\r\n";
        if (!body.empty()) out += Chunk(body);
        Relay(out);
        return;
      }
      // Framed by its length: goes on unchanged.
      left_ = static_cast<uint64_t>(length);
      phase_ = kLength;
      if (body.size() > left_) {
        body.resize(static_cast<size_t>(left_));
        reusable_ = false;
      }
      left_ -= body.size();
      Relay(head + body);
      if (left_ == 0) FinishResponse();
      return;
    }
  }

  // The origin closed (or failed) while the front request was answered.
  void OriginEnded() {
    switch (phase_) {
      case kHead:
        if (!gotBytes_) {
          OriginFailed();
          return;
        }
        CloseOrigin();
        if (!in_.empty()) Relay(in_);
        in_.clear();
        FinishRequest();
        return;
      case kLength:
      case kChunked:
        // Cut short by the origin: the stream ends, and with it the
        // browser's connection, rather than leaving it waiting.
        CloseOrigin();
        phase_ = kClosing;
        server_->CloseStream(streamId_);
        return;
      case kUntilClose:
        CloseOrigin();
        if (rechunk_) Relay("0\r\n\r\n");
        FinishRequest();
        return;
      case kCollect:
        CloseOrigin();
        AnswerFromCache();
        return;
      default:
        CloseOrigin();
        return;
    }
  }

  // The collected response goes out as the cache negotiation answers it.
  void AnswerFromCache() {
    CloseOrigin();  // asked to close after this answer
    PeerRequest* r = requests_.front().get();
    std::string now;
    std::string later;
    BuildCacheAnswer(r->negotiation, r->url, in_, &now, &later);
    std::string().swap(in_);
    if (!now.empty()) Relay(now);
    if (later.empty()) {
      FinishRequest();
      return;
    }
    phase_ = kLater;
    std::shared_ptr<bool> alive = alive_;
    server_->RunAfter(kLaterMs, [this, alive, later] {
      if (!*alive) return;
      Relay(later);
      FinishRequest();
    });
  }

  // Sends to the client. The packets stay well below the client's window,
  // so that a browser that keeps up never sees a whole window arrive in
  // one packet.
  void Relay(const std::string& data) {
    for (size_t at = 0; at < data.size(); at += kPacket) {
      server_->SendPacket(5, streamId_, data.substr(at, kPacket));
    }
  }

  enum {
    kReadSize = 32768,
    kPacket = 32768,
    kBacklogLimit = 256 * 1024,
    kReadsPerPass = 4,
    kResendMax = 65536,
    kLaterMs = 20,
  };
  enum ChunkState { kSize, kData, kDataEnd, kTrailer };

  PeerServer* server_;
  uint32_t streamId_;
  DecompressReadStream* headerDecoder_;  // the tunnel connection's; not owned

  // The request side.
  std::string rawHead_;
  bool inBody_ = false;
  ChunkState chunkState_ = kSize;
  std::string line_;
  size_t remaining_ = 0;
  std::string coded_;
  DecompressWriteStream* bodyDecoder_ = nullptr;
  CollectingSink* sink_ = nullptr;  // owned by bodyDecoder_
  std::deque<std::unique_ptr<PeerRequest>> requests_;  // front: being answered
  bool paused_ = false;

  // The origin side.
  int fd_ = -1;  // the stream's origin connection, owned
  in_addr_t originAddress_ = 0;
  uint16_t originPort_ = 0;
  bool reused_ = false;    // the front request went out on a kept connection
  Phase phase_ = kIdle;
  std::string in_;         // the response head so far, or the collected response
  bool gotBytes_ = false;  // the origin answered the front request with a byte
  bool reusable_ = false;  // the connection may serve the next request
  bool rechunk_ = false;   // kUntilClose: the body is re-chunked
  uint64_t left_ = 0;      // kLength: body bytes still to come
  ChunkedEnd chunks_;
  std::shared_ptr<bool> alive_;  // false once deleted (for the timer)
};

// The header decoders, one per tunnel connection (poll loop only).
class HttpPeerService {
 public:
  ~HttpPeerService() {
    for (auto& d : decoders_) delete d.second;
  }
  DecompressReadStream* DecoderFor(int connection) {
    DecompressReadStream*& d = decoders_[connection];
    if (d == nullptr) d = new DecompressReadStream(nullptr, &kHttpTunnelCodecConfig);
    return d;
  }

 private:
  std::map<int, DecompressReadStream*> decoders_;
};

}  // namespace

void InitHttpPeerModules() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitScratchStack();
    CreateGlobalPool();
    InitStringAllocator();
  });
}

void ServeHttp(PeerServer* server) {
  InitHttpPeerModules();
  auto service = std::make_shared<HttpPeerService>();
  server->SetStreamFactory(
      [service](PeerServer* s, uint32_t streamId, const PeerPacket& open) -> PeerStream* {
        if (open.payload.size() < 4 || static_cast<unsigned char>(open.payload[1]) != 1) {
          return nullptr;
        }
        return new HttpPeerStream(s, streamId, service->DecoderFor(open.connection));
      });
}
