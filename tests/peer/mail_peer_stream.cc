/*
 * Relays mail between tunnel streams and mail servers, and turns message bodies into or out of
 * coded form on the way. Client packets enter through OnData, are decoded and go to the server
 * socket; server bytes are read by a worker thread, which tracks the replies and passes them back
 * as packets. The two directions share command and message state, so both work on it under one
 * mutex. Commands have to be recorded before their replies are handled, because a reply's meaning
 * depends on the command it answers. The codecs belong to a tunnel connection and outlive the
 * single streams.
 */
#include "tests/peer/mail_peer_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "codec/bzip2_compress_write_stream.h"
#include "codec/bzip2_decompress_write_stream.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_read_stream.h"
#include "core/buffer.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"
#include "core/stream.h"
#include "mail/escape_coding.h"
#include "mail/line_filters.h"
#include "mail/mime_parser.h"
#include "tests/peer/test_sink.h"

namespace {

// Every codec, bzip2 and pool use of this module runs under this lock.
std::mutex gMailPeerMutex;

// Reads from a string it doesn't own, so the string must outlive the source. At the end it still
// returns true, with a count of 0.
class StringSource : public ReadStream {
 public:
  explicit StringSource(const std::string& s) : s_(s) {}
  bool Read(Buffer* dest, int max, int* count) override {
    const int n = std::min<int>(max, static_cast<int>(s_.size() - at_));
    if (n > 0) dest->Append(s_.data() + at_, n);
    at_ += static_cast<size_t>(n > 0 ? n : 0);
    if (count != nullptr) *count = n > 0 ? n : 0;
    return true;
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

// Bottom stream that collects everything written to it.
class StringSink : public TestSink {
 public:
  std::string data;
  // Takes all the bytes at once and ignores the end flag. The count pointer is written
  // unconditionally, so callers must pass one.
  WriteStatus Write(const char* d, int n, bool, int* w) override {
    if (n > 0) data.append(d, static_cast<size_t>(n));
    *w = n;
    return kWriteAccepted;
  }
  int GetPosition() override { return static_cast<int>(data.size()); }
};

// The coded streams of one tunnel connection, in both directions.
struct MailCodecs {
  // These start with no inner stream; Decode and Encode attach one for the length of a call.
  // Coding state stays in the objects between calls, so blocks must be decoded in the order in
  // which they were encoded.
  DecompressReadStream decoder1{nullptr, &kMailHeaderCodecConfig};
  DecompressReadStream decoder2{nullptr, &kMailTextCodecConfig};
  CompressWriteStream encoder1{nullptr, &kMailHeaderCodecConfig};
  CompressWriteStream encoder2{nullptr, &kMailTextCodecConfig};
};

// Runs one coded block through a decoder that lives on after the call. The result is what the read
// left in the buffer; the count isn't used.
std::string Decode(DecompressReadStream* d, const std::string& data) {
  StringSource source(data);
  Buffer out(256);
  d->InsertLayer(&source);
  int count = 0;
  d->Read(&out, static_cast<int>(data.size()), &count);
  // The decoder outlives source, which dies on return, so the layer has to come off first.
  d->DetachInner();
  char* p = nullptr;
  int n = 0;
  out.GetReadPtr(&p, &n);
  return std::string(p, static_cast<size_t>(n));
}

// Writes the piece with the end flag set, so its block is complete in the sink and can travel as
// one packet.
std::string Encode(CompressWriteStream* e, const std::string& piece) {
  StringSink sink;
  e->InsertLayer(&sink);
  int written = 0;
  e->Write(piece.data(), static_cast<int>(piece.size()), true, &written);
  e->DetachInner();
  return sink.data;
}

// Splits the data into packets of at most 65535 bytes: 70000 bytes go as 65535 and 4465. Empty
// data sends no packet.
void SendPlain(PeerServer* server, uint32_t id, const std::string& data) {
  for (size_t at = 0; at < data.size(); at += 65535) {
    const std::string chunk = data.substr(at, 65535);
    server->SendRaw(PeerServer::Header(5, id, chunk.size()) + chunk);
  }
}

// The length in the header includes the four bytes of the coded-stream id, so a block of 100 bytes
// is announced as 104.
void SendCoded(PeerServer* server, uint32_t id, uint32_t cds, const std::string& block) {
  server->SendRaw(PeerServer::Header(6, id, block.size() + 4) + PeerServer::U32(cds) + block);
}

// A missing type counts as text. The comparison ignores case and looks at the prefix: "TEXT/html"
// is text, "image/png" is binary.
bool IsBinaryType(const char* type) {
  return type != nullptr && strncasecmp(type, "text/", 5) != 0 &&
         strncasecmp(type, "application/x-javascript", 24) != 0;
}

// Codes one retrieved message into the wire form of the download side.
class DownloadCoder {
 public:
  // Both pointers are borrowed. The encoders carry state from one message to the next, so they
  // come from the connection, not from this object.
  DownloadCoder(PeerServer* server, uint32_t id, MailCodecs* codecs)
      : server_(server), id_(id), codecs_(codecs) {}
  ~DownloadCoder() { delete bzip2_; }

  // Takes more message bytes; true once the end line has gone, with the
  // bytes after it in *rest.
  bool Feed(const std::string& data, std::string* rest) {
    // Input may be cut anywhere, so bytes the parser hasn't consumed yet wait here for the next
    // call.
    pending_ += data;
    // The end line: ".\r\n" at the front when what went before ended a
    // line, else after the next CR LF.
    size_t end = std::string::npos;
    if (lineStart_ && pending_.compare(0, 3, ".\r\n") == 0) {
      end = 0;
    } else {
      // With "Hi\r\n.\r\nNEXT" the match is at 2, so end is 4, the offset of the dot. The end line
      // takes 3 bytes, and the rest starts at 7 with "NEXT".
      const size_t e = pending_.find("\r\n.\r\n");
      if (e != std::string::npos) end = e + 2;
    }
    if (lineStart_ && end == std::string::npos && pending_.size() < 3 &&
        std::string(".\r\n").compare(0, pending_.size(), pending_) == 0) {
      return false;  // may still be the end line
    }
    // Once parsing has failed, the bytes are held until the end line is there, then sent plain
    // together with it.
    if (broken_) {
      if (end == std::string::npos) return false;
      SendPlain(server_, id_, pending_.substr(0, end + 3));
      *rest = pending_.substr(end + 3);
      return true;
    }
    const bool final = end != std::string::npos;
    // The parser never sees the end line; it learns of the message's end through the final flag.
    size_t parseLen = final ? end : pending_.size();
    // For "abc\r\n.\r" 5 of the 7 bytes are parsed and ".\r" waits. A complete "\r\n" needn't
    // wait, since lineStart_ remembers that a line has ended.
    if (!final) {
      // A tail that may begin the end line is kept back.
      if (EndsWith("\r\n.\r")) parseLen -= 2;
      else if (EndsWith("\r\n.")) parseLen -= 1;
      else if (EndsWith("\r")) parseLen -= 1;
    }
    size_t pos = 0;
    for (;;) {
      const MimeParser::Result r =
          parser_.Process(pending_.data() + pos, static_cast<int>(parseLen - pos), final);
      const int consumed = parser_.GetConsumed();
      const std::string piece = pending_.substr(pos, static_cast<size_t>(consumed > 0 ? consumed : 0));
      if (r == MimeParser::kSection || r == MimeParser::kBodyData) {
        const MimeParser::SectionKind k = parser_.GetState();
        // The end of a header settles how the body after it is sent, so the type is taken here,
        // before any body piece arrives.
        if (r == MimeParser::kSection &&
            (k == MimeParser::kMessageHeader || k == MimeParser::kPartHeader)) {
          binary_ = IsBinaryType(parser_.GetContentType());
        }
        Emit(k, piece, r == MimeParser::kSection);
        pos += piece.size();
        continue;
      }
      if (r == MimeParser::kComplete) {
        // The end line goes through the same encoder as the headers, after the last piece, to keep
        // the block order the decoder relies on.
        SendCoded(server_, id_, 1, Encode(&codecs_->encoder1, ".\r\n"));
        *rest = pending_.substr(end + 3);
        return true;
      }
      if (r == MimeParser::kNeedMore) break;
      // Not parsable: the rest of the message goes as it is.
      FinishBinary();
      broken_ = true;
      break;
    }
    if (pos > 0) {
      // Must be read before the erase, which removes the byte it looks at.
      lineStart_ = pending_[pos - 1] == '\n';
      pending_.erase(0, pos);
    }
    // The end line may already be in pending_, so the held bytes are tried at once. broken_ is set
    // by now, so the nested call takes the plain branch and goes no deeper.
    if (broken_) return Feed(std::string(), rest);
    return false;
  }

 private:
  bool EndsWith(const char* s) const {
    const size_t n = strlen(s);
    return pending_.size() >= n && pending_.compare(pending_.size() - n, n, s) == 0;
  }

  // Sends one parsed piece in the form its section calls for. sectionEnd matters for binary
  // bodies, where it finishes the compressed stream.
  void Emit(MimeParser::SectionKind k, const std::string& piece, bool sectionEnd) {
    const bool body = k == MimeParser::kMessageBody || k == MimeParser::kPartBody;
    if (body && binary_) {
      // The chain is built at the first piece of a body and lives until its last, so one body
      // becomes one bzip2 stream over many packets.
      if (bzip2_ == nullptr) {
        static const int kBlock100k = 1;
        sink_ = new StringSink;
        bzip2_ = new Bzip2CompressWriteStream(new EscapeWriteStream(sink_, kMailEscapeBytes),
                                              &kBlock100k);
      }
      int written = 0;
      bzip2_->Write(piece.data(), static_cast<int>(piece.size()), sectionEnd, &written);
      SendPlain(server_, id_, sink_->data);
      sink_->data.clear();
      if (sectionEnd) {
        delete bzip2_;
        bzip2_ = nullptr;
        // The mark goes in a packet of its own; joined to the compressed data it couldn't be told
        // apart as the end of the body.
        SendPlain(server_, id_, "\r\n");
      }
      return;
    }
    // Checked after the binary case because an empty piece can still end a binary body.
    if (piece.empty()) return;
    if (body || k == MimeParser::kPreamble || k == MimeParser::kEpilogue) {
      SendCoded(server_, id_, 2, Encode(&codecs_->encoder2, piece));
    } else {
      SendCoded(server_, id_, 1, Encode(&codecs_->encoder1, piece));
    }
  }

  // Closes a compressed body left open when parsing fails. Without the end mark, the plain bytes
  // that follow would be taken for more of that body.
  void FinishBinary() {
    if (bzip2_ == nullptr) return;
    int written = 0;
    bzip2_->Write("", 0, true, &written);
    SendPlain(server_, id_, sink_->data);
    delete bzip2_;
    bzip2_ = nullptr;
    SendPlain(server_, id_, "\r\n");
  }

  PeerServer* server_;
  uint32_t id_;
  MailCodecs* codecs_;
  MimeParser parser_;
  std::string pending_;
  bool lineStart_ = true;  // the bytes before pending_ ended a line
  bool broken_ = false;
  bool binary_ = false;
  Bzip2CompressWriteStream* bzip2_ = nullptr;
  // Valid only while bzip2_ is set.
  StringSink* sink_ = nullptr;  // owned by the chain below bzip2_
};

class MailPeerStream : public PeerStream {
 public:
  MailPeerStream(PeerServer* server, uint32_t id, int service, uint32_t address, uint16_t port,
                 MailCodecs* codecs, const MailPeerOptions& options)
      : server_(server), id_(id), pop3_(service == 2), address_(address), port_(port),
        codecs_(codecs), options_(options) {
    // Started in the constructor's body, when the members declared after worker_ have their
    // initial values too; the thread uses them right away.
    worker_ = std::thread([this] { Work(); });
  }

  ~MailPeerStream() override {
    stop_ = true;
    {
      std::lock_guard<std::mutex> lock(gMailPeerMutex);
      // Wakes a worker waiting on the socket, so that it sees stop_.
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    // Joined with the mutex free, because the worker may need it to finish.
    worker_.join();
    std::lock_guard<std::mutex> lock(gMailPeerMutex);
    // Closed after the join: the worker uses its own copy of the descriptor, and the number could
    // otherwise be reused under it.
    if (fd_ >= 0) close(fd_);
    coder_.reset();
    delete unbzip2_;
  }

  // Turns a client packet into bytes for the mail server. Coded packets are decoded even in raw
  // mode, which keeps the decoders in step; ids other than 1 and 2 are dropped.
  void OnData(int type, uint32_t codedId, const std::string& data) override {
    std::lock_guard<std::mutex> lock(gMailPeerMutex);
    std::string bytes;
    if (type == 6) {
      if (codedId == 1) {
        bytes = Decode(&codecs_->decoder1, data);
      } else if (codedId == 2) {
        bytes = Decode(&codecs_->decoder2, data);
      } else {
        return;
      }
    } else if (raw_) {
      bytes = data;
    } else if (!pop3_ && inMessage_) {
      bytes = RestoreBinary(data);
    } else {
      bytes = data;
      // Plain commands: the client passes its data through from now on.
      if (pop3_) raw_ = true;
    }
    // The mutex is held over both calls, so the worker can't handle a reply before its command has
    // been noted.
    if (!raw_ && type == 6 && codedId == 1) NoteUnit(bytes);
    ToServer(bytes);
  }

  void OnPause() override { paused_ = true; }
  void OnResume() override { paused_ = false; }
  void OnClose() override { stop_ = true; }

 private:
  // A decoded unit of id 1: commands, or a structure piece of a message.
  void NoteUnit(const std::string& unit) {
    if (!pop3_ && inMessage_) {
      // The end line is recognised only as a unit of its own. After it, units are commands again.
      if (unit == ".\r\n") inMessage_ = false;
      return;
    }
    size_t at = 0;
    while (at < unit.size()) {
      size_t end = unit.find("\r\n", at);
      if (end == std::string::npos) break;
      const std::string line = unit.substr(at, end + 2 - at);
      if (pop3_) {
        kinds_.push_back(Pop3LineFilter::ClassifyCommand(line.data(), static_cast<int>(line.size())));
      } else {
        // Set anew for each line, so the last command of a unit decides.
        tlsAsked_ = strncasecmp(line.c_str(), "STARTTLS", 8) == 0;
      }
      at = end + 2;
    }
  }

  // Escaped bzip2 of a binary body; "\r\n" ends the body.
  std::string RestoreBinary(const std::string& data) {
    if (data == "\r\n") {
      // With no binary body open, "\r\n" is ordinary data and passes through.
      if (unbzip2_ == nullptr) return data;
      int written = 0;
      unbzip2_->Write("", 0, true, &written);
      DrainBzip2(true);
      // Copied before the delete, which destroys the sink along with the chain.
      std::string out = unSink_->data;
      delete unbzip2_;
      unbzip2_ = nullptr;
      unbz_ = nullptr;
      return out;
    }
    if (unbzip2_ == nullptr) {
      unSink_ = new StringSink;
      unbz_ = new Bzip2DecompressWriteStream(unSink_);
      unbzip2_ = new UnescapeWriteStream(unbz_, kMailEscapeBytes);
    }
    int written = 0;
    unbzip2_->Write(data.data(), static_cast<int>(data.size()), false, &written);
    DrainBzip2(false);
    std::string out = unSink_->data;
    unSink_->data.clear();
    return out;
  }

  // The decompressor hands down one buffer per write: write again until
  // it holds nothing back (and, at the body's end, until it has finished).
  void DrainBzip2(bool last) {
    for (;;) {
      int written = 0;
      // Escaped bytes still held at the top go first, so empty writes enter there. When none are
      // left, they go straight to the decompressor until its output is out. At the body's end they
      // carry the end flag until the chain accepts no more.
      if (last || unbzip2_->GetHeldBytes() > 0) {
        if (last && unbzip2_->GetNextStatus() != kWriteAccepted) return;
        unbzip2_->Write("", 0, last, &written);
      } else if (unbz_->HasPendingOutput()) {
        unbz_->Write("", 0, false, &written);
      } else {
        return;
      }
    }
  }

  // Under the module lock.
  void ToServer(const std::string& bytes) {
    if (bytes.empty()) return;
    // Before the connection is up, client bytes queue here; Work sends them once it has a socket.
    if (fd_ < 0) {
      toServer_ += bytes;
      return;
    }
    size_t at = 0;
    while (at < bytes.size()) {
      // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of a signal that would end the process.
      const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      at += static_cast<size_t>(n);
    }
  }

  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    // Already in network byte order, as copied from the open packet; the port was put together as
    // a number and needs htons.
    a.sin_addr.s_addr = address_;
    // Non-blocking for the connect alone, so that poll can limit the wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd p = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connection makes the socket ready as well, so SO_ERROR decides whether the connect
    // worked.
    if (poll(&p, 1, options_.connectTimeoutMs) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      close(fd);
      return -1;
    }
    // Back to blocking: ToServer gives up on any send error but EINTR, so a full send buffer would
    // otherwise lose data.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }

  void Work() {
    const int fd = Connect();
    if (fd < 0) {
      if (!stop_) server_->CloseStream(id_);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(gMailPeerMutex);
      // Set before ToServer, which would otherwise queue the bytes again. One lock covers both, so
      // new client data can't overtake the queued bytes.
      fd_ = fd;
      const std::string pending = toServer_;
      toServer_.clear();
      ToServer(pending);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.greetingTimeoutMs);
    bool any = false;
    char buf[16384];
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p = {fd, POLLIN, 0};
      // The short wait lets the loop notice stop_ and paused_ within about 50 ms on a silent
      // connection.
      const int ready = poll(&p, 1, 50);
      if (ready == 0) {
        // The time-out covers the greeting only; after the first byte the server may stay silent
        // for as long as it likes.
        if (!any && std::chrono::steady_clock::now() > deadline) break;
        continue;
      }
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      any = true;
      std::lock_guard<std::mutex> lock(gMailPeerMutex);
      FromServer(std::string(buf, static_cast<size_t>(n)));
    }
    if (!stop_) {
      std::lock_guard<std::mutex> lock(gMailPeerMutex);
      FlushReplies();
      server_->CloseStream(id_);
    }
  }

  // Under the module lock: bytes from the mail server.
  void FromServer(const std::string& data) {
    if (raw_) {
      SendPlain(server_, id_, data);
      return;
    }
    if (!pop3_) {
      SmtpReplies(data);
      return;
    }
    in_ += data;
    Pop3Replies();
  }

  // Passes the reply on unchanged, then reads its lines just to follow the session's state. An
  // incomplete line stays in line_.
  void SmtpReplies(const std::string& data) {
    SendPlain(server_, id_, data);
    line_ += data;
    size_t at = 0;
    for (;;) {
      const size_t end = line_.find("\r\n", at);
      if (end == std::string::npos) break;
      const std::string line = line_.substr(at, end - at);
      at = end + 2;
      // "250-SIZE" has a dash at index 3 and announces more lines; "250 OK" ends the reply. Lines
      // under four characters count as final.
      const bool final = line.size() < 4 || line[3] != '-';
      if (tlsAsked_ && final) {
        // Cleared whatever the answer, so a refusal leaves the session in command mode.
        tlsAsked_ = false;
        if (line.compare(0, 3, "220") == 0) raw_ = true;
      } else if (final && line.compare(0, 3, "354") == 0) {
        inMessage_ = true;
      }
    }
    line_.erase(0, at);
  }

  // Works through in_ as a state machine: an active message coder takes the bytes first, then raw
  // mode, then single reply lines matched to the oldest open command. It loops because one read
  // can hold several replies.
  void Pop3Replies() {
    for (;;) {
      if (coder_) {
        std::string rest;
        if (!coder_->Feed(in_, &rest)) {
          // The coder has kept what it couldn't finish, so nothing may stay here to be fed twice.
          in_.clear();
          return;
        }
        coder_.reset();
        // Bytes after the message belong to the next reply and go through the loop again.
        in_ = rest;
        continue;
      }
      if (raw_) {
        plain_ += in_;
        in_.clear();
        break;
      }
      const size_t end = in_.find("\r\n");
      if (end == std::string::npos) break;
      const std::string line = in_.substr(0, end + 2);
      in_.erase(0, end + 2);
      plain_ += line;
      // The command stays at the front of kinds_ until the list ends: "+OK\r\n1 120\r\n.\r\n" adds
      // three lines to plain_ and pops at the third.
      if (inList_) {
        if (line == ".\r\n") {
          inList_ = false;
          kinds_.pop_front();
        }
        continue;
      }
      if (kinds_.empty()) continue;  // greeting, or not asked for
      const Pop3LineFilter::ResponseType kind = kinds_.front();
      const bool positive = line[0] == '+';
      if (kind == Pop3LineFilter::kMultiLine) {
        if (positive) {
          inList_ = true;
        } else {
          // A refusal is a single line even for a multi-line command, so the command is done.
          kinds_.pop_front();
        }
        continue;
      }
      kinds_.pop_front();
      if (kind == Pop3LineFilter::kMessage && positive) {
        // The coder sends packets directly, so the reply lines gathered so far must leave before
        // it starts, or they'd arrive after the message.
        FlushReplies();
        coder_ = std::make_unique<DownloadCoder>(server_, id_, codecs_);
      } else if (kind == Pop3LineFilter::kStartTls && positive) {
        raw_ = true;
      }
    }
    FlushReplies();
  }

  void FlushReplies() {
    if (!plain_.empty()) SendPlain(server_, id_, plain_);
    plain_.clear();
  }

  PeerServer* server_;
  uint32_t id_;
  bool pop3_;
  uint32_t address_;
  uint16_t port_;
  MailCodecs* codecs_;
  MailPeerOptions options_;
  std::thread worker_;
  // Set by the stream's callbacks without the mutex and polled by the worker, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  // Under the module lock:
  int fd_ = -1;
  std::string toServer_;
  bool raw_ = false;
  // Commands not yet fully answered, oldest first; POP3 answers in order, so the front one owns
  // the next reply.
  std::deque<Pop3LineFilter::ResponseType> kinds_;
  bool inList_ = false;
  std::string in_;
  std::string plain_;
  std::unique_ptr<DownloadCoder> coder_;
  std::string line_;
  bool inMessage_ = false;
  bool tlsAsked_ = false;
  UnescapeWriteStream* unbzip2_ = nullptr;
  Bzip2DecompressWriteStream* unbz_ = nullptr;  // below unbzip2_, owned by it
  StringSink* unSink_ = nullptr;  // owned by the chain below unbzip2_
};

class MailPeerService {
 public:
  ~MailPeerService() {
    std::lock_guard<std::mutex> lock(gMailPeerMutex);
    for (auto& c : codecs_) delete c.second;
  }
  // Makes the pair of codecs at a connection's first mail stream and returns the same one to its
  // later streams. Streams keep the bare pointer, so the service must outlive them.
  MailCodecs* CodecsFor(int connection) {
    std::lock_guard<std::mutex> lock(gMailPeerMutex);
    MailCodecs*& c = codecs_[connection];
    if (c == nullptr) c = new MailCodecs;
    return c;
  }

 private:
  std::map<int, MailCodecs*> codecs_;
};

}  // namespace

void ServeMail(PeerServer* server, const MailPeerOptions& options, PeerStreamFactory fallback) {
  static std::once_flag once;
  // The pool and its helpers are process-wide, so a second ServeMail call must not set them up
  // again.
  std::call_once(once, [] {
    InitScratchStack();
    CreateGlobalPool();
    InitStringAllocator();
  });
  // Shared with the factory below, whose copy keeps the codecs alive after this function returns.
  auto service = std::make_shared<MailPeerService>();
  server->SetStreamFactory([service, options, fallback](PeerServer* s, uint32_t streamId,
                                                         const PeerPacket& open) -> PeerStream* {
    // A payload under 8 bytes yields service 0 and so goes to the fallback, which makes the fixed
    // offsets below valid.
    const int service_ = open.payload.size() >= 8 ? static_cast<unsigned char>(open.payload[1]) : 0;
    if (open.type != 2 || (service_ != 2 && service_ != 3)) {
      return fallback ? fallback(s, streamId, open) : nullptr;
    }
    // High byte first: the bytes 0 and 110 give port 110.
    const uint16_t port = static_cast<uint16_t>((static_cast<unsigned char>(open.payload[2]) << 8) |
                                                static_cast<unsigned char>(open.payload[3]));
    uint32_t address = 0;
    memcpy(&address, open.payload.data() + 4, 4);
    return new MailPeerStream(s, streamId, service_, address, port,
                              service->CodecsFor(open.connection), options);
  });
}
