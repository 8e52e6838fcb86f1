#include "tests/peer/http_peer_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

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

bool SendAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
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

// What the poll loop hands a stream's worker.
struct PeerEvent {
  enum Kind { kHead, kBody, kEnd } kind;
  std::string data;
};

class HttpPeerService;

class HttpPeerStream : public PeerStream {
 public:
  HttpPeerStream(PeerServer* server, uint32_t streamId, DecompressReadStream* headerDecoder)
      : server_(server), streamId_(streamId), headerDecoder_(headerDecoder) {
    worker_ = std::thread([this] { Work(); });
  }
  ~HttpPeerStream() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      if (originFd_ >= 0) shutdown(originFd_, SHUT_RDWR);
    }
    changed_.notify_all();
    worker_.join();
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
  void OnPause() override {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }
  void OnResume() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = false;
    }
    changed_.notify_all();
  }

 private:
  void Push(PeerEvent::Kind kind, std::string data) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({kind, std::move(data)});
    }
    changed_.notify_all();
  }

  // Poll loop: a request head arrived.
  void StartMessage(const std::string& head) {
    std::string first;
    std::vector<HeadLine> lines;
    bool chunked = false;
    if (SplitHead(head, &first, &lines)) {
      for (const HeadLine& l : lines) {
        if (Lower(l.name) == "transfer-encoding" && Lower(l.value).find("chunked") != std::string::npos) {
          chunked = true;
        }
      }
    }
    Push(PeerEvent::kHead, head);
    if (!chunked) {
      Push(PeerEvent::kEnd, std::string());
      return;
    }
    inBody_ = true;
    chunkState_ = kSize;
    line_.clear();
    coded_.clear();
    delete bodyDecoder_;
    sink_ = new CollectingSink();
    bodyDecoder_ = new DecompressWriteStream(sink_, kBodyDecompressConfig);
  }

  // Poll loop: chunked, coded body bytes.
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
            Push(PeerEvent::kEnd, std::string());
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
      Push(PeerEvent::kBody, std::move(sink_->bytes));
      sink_->bytes.clear();
    }
    if (last) {
      delete bodyDecoder_;
      bodyDecoder_ = nullptr;
      sink_ = nullptr;
    }
  }

  // Worker: one request after the other.
  bool Next(PeerEvent* e) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || !events_.empty(); });
    if (stop_) return false;
    *e = std::move(events_.front());
    events_.pop_front();
    return true;
  }

  void Work() {
    PeerEvent e;
    while (Next(&e)) {
      if (e.kind == PeerEvent::kHead) Serve(e.data);
    }
  }

  // Sends to the client, waiting while it has paused the stream. Paced so
  // that the tunnel, not this thread, sets the speed of a long answer. The
  // packets stay well below the client's window, so that a browser that
  // keeps up never sees a whole window arrive in one packet.
  bool Relay(const std::string& data) {
    for (size_t at = 0; at < data.size(); at += kPacket) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !paused_; });
        if (stop_) return false;
      }
      // As a server bound by its socket: hold back while the tunnel
      // already has plenty queued, so that a pause is not outrun.
      while (server_->GetBacklog() > kBacklogLimit) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stop_) return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      server_->SendData(streamId_, data.substr(at, kPacket));
    }
    return true;
  }

  // Skips the events of the current request up to its end.
  void SkipBody() {
    PeerEvent e;
    while (Next(&e) && e.kind != PeerEvent::kEnd) {
    }
  }

  void Serve(const std::string& head) {
    std::string first;
    std::vector<HeadLine> lines;
    if (!SplitHead(head, &first, &lines)) {
      SkipBody();
      Relay(LocalPage("400 Bad Request", "unreadable request\n"));
      return;
    }
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.rfind(' ');
    std::string method = first.substr(0, sp1);
    std::string url = sp1 != std::string::npos && sp2 > sp1 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    std::string host;
    uint16_t port = 80;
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
        port = static_cast<uint16_t>(atoi(host.c_str() + colon + 1));
        host.resize(colon);
      }
    }
    if (host == "localhost") host = "127.0.0.1";
    in_addr address{};
    if (inet_aton(host.c_str(), &address) == 0 || (ntohl(address.s_addr) >> 24) != 127) {
      SkipBody();
      Relay(LocalPage("502 Bad Gateway", "only loopback origins are served\n"));
      return;
    }

    long length = -1;
    bool chunked = false;
    std::string negotiation;
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    for (const HeadLine& l : lines) {
      const std::string name = Lower(l.name);
      if (name == "x-vq-1.0") negotiation = l.value;
      if (name == "x-content-length") {
        length = atol(l.value.c_str());
        continue;
      }
      if (name == "transfer-encoding") {
        chunked = true;
        continue;
      }
      if (name == "x-vq-1.0" || name == "x-imageoptimizer" || name == "connection" ||
          name == "proxy-connection" || name == "keep-alive" || name == "expect" ||
          name == "content-length") {
        continue;
      }
      out += l.name + ": " + l.value + "\r\n";
    }
    const bool lengthKnown = chunked && length >= 0;
    if (lengthKnown) out += "Content-Length: " + std::to_string(length) + "\r\n";
    if (chunked && !lengthKnown) out += "Transfer-Encoding: chunked\r\n";
    out += "Connection: close\r\n\r\n";

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = address;
    if (fd >= 0) {
      // The head and the body go out in separate sends.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) close(fd);
      SkipBody();
      Relay(LocalPage("502 Bad Gateway", "origin not reachable\n"));
      return;
    }
    {
      // A stream closed while this connect was under way found no socket to
      // shut down: the worker must not go on to wait for an answer.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        close(fd);
        return;
      }
      originFd_ = fd;
    }
    bool ok = SendAll(fd, out);
    PeerEvent e;
    bool ended = false;
    while (Next(&e)) {
      if (e.kind == PeerEvent::kEnd) {
        ended = true;
        break;
      }
      if (e.kind == PeerEvent::kBody && ok) ok = SendAll(fd, lengthKnown ? e.data : Chunk(e.data));
    }
    // Closed before its body ended: the origin may wait for the rest for
    // ever, so no answer is awaited.
    if (!ended) ok = false;
    if (ok && chunked && !lengthKnown) ok = SendAll(fd, "0\r\n\r\n");
    if (ok && !RelayCacheAnswer(
                  server_, negotiation, url, method == "HEAD", fd,
                  [this](const std::string& d) { return Relay(d); },
                  [this] {
                    std::lock_guard<std::mutex> lock(mutex_);
                    return stop_;
                  })) {
      RelayResponse(fd, method == "HEAD");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      originFd_ = -1;
    }
    close(fd);
  }

  void RelayResponse(int fd, bool head) {
    std::string in;
    char piece[kPiece];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      const ssize_t n = recv(fd, piece, sizeof piece, 0);
      if (n <= 0) {
        if (!in.empty()) Relay(in);
        return;
      }
      in.append(piece, static_cast<size_t>(n));
      end = in.find("\r\n\r\n");
    }
    std::string first;
    std::vector<HeadLine> lines;
    SplitHead(in.substr(0, end + 4), &first, &lines);
    const int status = first.size() > 12 ? atoi(first.c_str() + 9) : 0;
    bool framed = head || status / 100 == 1 || status == 204 || status == 304;
    long length = -1;
    for (const HeadLine& l : lines) {
      const std::string name = Lower(l.name);
      if (name == "content-length") length = atol(l.value.c_str());
      if (name == "transfer-encoding") framed = true;
    }
    if (length >= 0) framed = true;
    std::string body = in.substr(end + 4);
    if (framed) {
      // Length-framed and chunked answers go on unchanged; the head leaves
      // together with the first body bytes.
      std::string out = in.substr(0, end + 4);
      long left = length >= 0 ? length : -1;
      if (head || status == 204 || status == 304) left = 0;
      for (;;) {
        if (left >= 0 && static_cast<long>(body.size()) > left) body.resize(static_cast<size_t>(left));
        out += body;
        if (!out.empty() && !Relay(out)) return;
        out.clear();
        if (left >= 0) left -= static_cast<long>(body.size());
        if (left == 0) return;
        const ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0) {
          // Cut short by the origin: the stream ends, and with it the
          // browser's connection, rather than leaving it waiting.
          if (left > 0) server_->CloseStream(streamId_);
          return;
        }
        body.assign(piece, static_cast<size_t>(n));
      }
    }
    // Framed by the end of the connection: re-chunked for the stream.
    std::string out = in.substr(0, end + 2) + "Transfer-Encoding: chunked\r\n\r\n";
    for (;;) {
      if (!body.empty()) out += Chunk(body);
      if (!out.empty() && !Relay(out)) return;
      out.clear();
      const ssize_t n = recv(fd, piece, sizeof piece, 0);
      if (n <= 0) break;
      body.assign(piece, static_cast<size_t>(n));
    }
    Relay("0\r\n\r\n");
  }

  enum { kPiece = 32768, kPacket = 32768, kBacklogLimit = 256 * 1024 };
  enum ChunkState { kSize, kData, kDataEnd, kTrailer };

  PeerServer* server_;
  uint32_t streamId_;
  DecompressReadStream* headerDecoder_;  // the tunnel connection's; not owned

  // Poll loop only.
  std::string rawHead_;
  bool inBody_ = false;
  ChunkState chunkState_ = kSize;
  std::string line_;
  size_t remaining_ = 0;
  std::string coded_;
  DecompressWriteStream* bodyDecoder_ = nullptr;
  CollectingSink* sink_ = nullptr;  // owned by bodyDecoder_

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PeerEvent> events_;
  bool paused_ = false;
  bool stop_ = false;
  int originFd_ = -1;
  std::thread worker_;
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
