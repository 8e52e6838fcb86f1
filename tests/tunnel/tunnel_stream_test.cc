// Tunnel readers and writers: the shared packet parser driven the way the
// tunnel handler drives it, and the packet framing as it reaches a real
// loopback peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/circular_write_buffer.h"
#include "core/connection.h"
#include "core/log.h"
#include "core/socket.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

namespace {

// ---------------------------------------------------------------------------
// Reading

// Tunnel bytes that arrive as the test releases them.
class ArrivingSource : public ReadStream {
 public:
  explicit ArrivingSource(const std::string* bytes) : bytes_(bytes) {}
  bool Read(Buffer* dest, int max, int* count) override {
    // A socket asked for 0 bytes reads 0, which is how a peer's close looks.
    if (max <= 0) ++zeroAsks;
    int n = static_cast<int>(arrived_ - pos_);
    if (max < n) n = max;
    if (n > 0) {
      dest->Append(bytes_->data() + pos_, n);
      pos_ += n;
    }
    if (count) *count = n > 0 ? n : 0;
    return true;
  }
  void Arrive(size_t n) { arrived_ = std::min(bytes_->size(), arrived_ + n); }
  size_t Position() const { return pos_; }
  int zeroAsks = 0;

 private:
  const std::string* bytes_;
  size_t arrived_ = 0;
  size_t pos_ = 0;
};

// Stand-in decoder: every codec byte decodes to itself twice, so decoded
// output and codec bytes taken differ in length.
class DoublingDecoder : public LayeredReadStream {
 public:
  DoublingDecoder() : LayeredReadStream(nullptr) {}
  bool Read(Buffer* dest, int max, int* count) override {
    Buffer codec(1024);
    int n = 0;
    bool ok = GetInner()->Read(&codec, max, &n);
    char* p = nullptr;
    int avail = 0;
    codec.GetReadPtr(&p, &avail);
    for (int i = 0; i < avail; ++i) {
      dest->Append(p + i, 1);
      dest->Append(p + i, 1);
    }
    ++reads;
    if (count) *count = n;
    return ok;
  }
  int reads = 0;
};

// Captures the records of one tag.
class CaptureWriter : public LogWriter {
 public:
  explicit CaptureWriter(std::vector<std::string>* out) : LogWriter(0), out_(out) {}
  void Write(int severity, const char* format, va_list args, const char* tag, int line) override {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    out_->push_back(std::string(tag) + " " + std::to_string(severity) + " " +
                    std::to_string(line) + " " + text);
  }

 private:
  std::vector<std::string>* out_;
};

std::string Hdr(int type, int length, uint32_t id, int version = 1) {
  std::string h(8, '\0');
  WriteTunnelU16(reinterpret_cast<unsigned char*>(&h[2]), static_cast<uint16_t>(length));
  WriteTunnelU32(reinterpret_cast<unsigned char*>(&h[4]), id);
  h[0] = static_cast<char>(version);
  h[1] = static_cast<char>(type);
  return h;
}

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  WriteTunnelU32(reinterpret_cast<unsigned char*>(&s[0]), v);
  return s;
}

std::string Packet(int type, uint32_t id, const std::string& payload) {
  return Hdr(type, static_cast<int>(payload.size()), id) + payload;
}

std::string Coded(uint32_t stream, uint32_t cds, const std::string& codec) {
  return Packet(6, stream, U32(cds) + codec);
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Drain(Buffer* b) {
  char* p = nullptr;
  int n = 0;
  b->GetReadPtr(&p, &n);
  std::string s = n > 0 ? std::string(p, n) : std::string();
  if (n > 0) b->Consume(n);
  return s;
}

// What the handler and the sessions saw.
struct Transcript {
  std::vector<std::string> control;  // whole control packets, in order
  std::map<uint32_t, std::string> data;
  bool broken = false;
  bool operator==(const Transcript& o) const {
    return control == o.control && data == o.data && broken == o.broken;
  }
};

// The tunnel handler's side, reduced: the master parses headers and control
// packets from its buffer; a data or coded packet is read by the session
// reader of its stream, or by the master and dropped when there is none.
class Tunnel {
 public:
  explicit Tunnel(const std::string* bytes, std::vector<uint32_t> sessions = {3})
      : source_(new ArrivingSource(bytes)), control_(1024) {
    TunnelReadStream::Reset();
    TunnelStreamConfig mc = {0xFFFFFFFFu, true};
    master_ = new TunnelReadStream(source_, &mc);
    for (uint32_t id : sessions) {
      // Session readers share the same source object in the real system
      // only through the connection; here they read it without owning it.
      TunnelStreamConfig sc = {id, false};
      readers_[id] = new TunnelReadStream(new Borrowed(source_), &sc);
      buffers_[id] = new Buffer(1024);
    }
  }
  ~Tunnel() {
    for (auto& r : readers_) delete r.second;
    for (auto& b : buffers_) delete b.second;
    delete master_;
  }

  // Parses what the master's buffer holds; false at a broken header.
  bool ParseControl() {
    for (;;) {
      char* p = nullptr;
      int n = 0;
      control_.GetReadPtr(&p, &n);
      if (n < 8) return true;
      const unsigned char* h = reinterpret_cast<unsigned char*>(p);
      if (!IsValidTunnelHeader(h)) return false;
      int type = h[1], length = ReadTunnelU16(h + 2);
      if (type == 5) {
        control_.Consume(8);
        if (length == 0) continue;  // an empty data packet is complete
        return true;
      }
      if (type == 6) {
        if (n < 12) return true;
        control_.Consume(12);
        return true;
      }
      if (n < 8 + length) return true;
      transcript.control.push_back(Hex(std::string(p, 8 + length)));
      control_.Consume(8 + length);
    }
  }

  // Releases n more bytes and services the tunnel until nothing moves.
  void Arrive(size_t n, int sessionMax = 7) {
    source_->Arrive(n);
    for (int guard = 0; guard < 100000 && !transcript.broken; ++guard) {
      int state = TunnelReadStream::GetState();
      size_t before = source_->Position();
      int remaining = TunnelReadStream::GetDataRemaining();
      int count = 0;
      if (state == 0 || state == 1 || state == 3) {
        master_->Read(&control_, 32768, &count);
        if (!ParseControl()) transcript.broken = true;
      } else {
        uint32_t id = TunnelReadStream::GetPacketId();
        auto it = readers_.find(id);
        if (it != readers_.end()) {
          it->second->Read(buffers_[id], sessionMax, &count);
          std::string got = Drain(buffers_[id]);
          if (!got.empty()) transcript.data[id] += got;
        } else {
          Buffer dropped(1024);
          master_->Read(&dropped, 32768, &count);
        }
      }
      if (source_->Position() == before && TunnelReadStream::GetState() == state &&
          TunnelReadStream::GetDataRemaining() == remaining)
        break;
    }
  }

  Transcript transcript;
  TunnelReadStream* master_;
  std::map<uint32_t, TunnelReadStream*> readers_;
  std::map<uint32_t, Buffer*> buffers_;
  ArrivingSource* source_;
  Buffer control_;

 private:
  // A read stream that forwards to a source it does not own.
  class Borrowed : public ReadStream {
   public:
    explicit Borrowed(ReadStream* s) : s_(s) {}
    bool Read(Buffer* dest, int max, int* count) override { return s_->Read(dest, max, count); }

   private:
    ReadStream* s_;
  };
};

class TunnelReadStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TunnelReadStream::RegisterCdsStream(&decoder_, 1));
    GetLogger()->AddWriter(new CaptureWriter(&log_));
  }
  void TearDown() override {
    EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(1), &decoder_);
    GetLogger()->RemoveAllWriters();
  }
  DoublingDecoder decoder_;
  std::vector<std::string> log_;
};

// A sequence with every kind of packet the reader meets.
std::string Sequence() {
  std::string s;
  s += Packet(8, 0, std::string(28, '\x01') + "hello");  // login reply with text
  s += Packet(11, 3, "");                                // pause, empty
  s += Packet(5, 3, "abcdefghijklmnop");                 // data for the session
  s += Packet(5, 3, "");                                 // empty data packet
  s += Packet(5, 4, "for nobody");                       // data without a session
  s += Coded(3, 1, "xyz");                               // decoded for the session
  s += Coded(4, 1, "q");                                 // decoded and dropped
  s += Coded(3, 1, "");                                  // no codec data
  s += Coded(3, 7, std::string(500, 'z'));               // unregistered: dropped
  s += Packet(0, 0, "");                                 // keepalive
  s += Packet(5, 3, "tail");
  s += Packet(12, 0, U32(0));                            // server close
  return s;
}

Transcript Expected() {
  Transcript t;
  t.control = {Hex(Packet(8, 0, std::string(28, '\x01') + "hello")), Hex(Packet(11, 3, "")),
               Hex(Packet(0, 0, "")), Hex(Packet(12, 0, U32(0)))};
  t.data[3] = "abcdefghijklmnop" "xxyyzz" "tail";
  return t;
}

TEST_F(TunnelReadStreamTest, SamePacketsWholeSplitAndInPieces) {
  const std::string bytes = Sequence();
  const Transcript want = Expected();
  {
    Tunnel t(&bytes);
    t.Arrive(bytes.size(), 32768);
    EXPECT_EQ(t.transcript, want);
    EXPECT_EQ(t.source_->Position(), bytes.size());
    EXPECT_EQ(TunnelReadStream::GetState(), 0);
  }
  for (size_t k = 1; k < bytes.size(); ++k) {
    Tunnel t(&bytes);
    t.Arrive(k);
    t.Arrive(bytes.size());
    ASSERT_EQ(t.transcript, want) << "split at " << k;
    ASSERT_EQ(t.source_->zeroAsks, 0) << "split at " << k;
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    Tunnel t(&bytes);
    std::uniform_int_distribution<int> piece(1, 40);
    for (size_t done = 0; done < bytes.size();) {
      size_t n = piece(rng);
      t.Arrive(n, 1 + round % 9);
      done += n;
    }
    ASSERT_EQ(t.transcript, want) << "round " << round;
  }
  // The whole pass drops the 500 bytes of the unregistered id in one read;
  // the others in several, each with its own record naming id 7.
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0], "TunRS 1 318 Received CDS packet with an invalid ID=7, swallowing 500 bytes");
  for (const std::string& r : log_) EXPECT_EQ(r.rfind("TunRS 1 318 Received CDS packet with an invalid ID=7, swallowing ", 0), 0u) << r;
}

TEST_F(TunnelReadStreamTest, MasterStopsAfterDataHeaderAndSessionTakesOnlyPayload) {
  const std::string bytes = Packet(10, 3, "") + Packet(4, 3, U32(0)) + Packet(5, 3, "payload") +
                            Packet(11, 3, "");
  Tunnel t(&bytes);
  t.source_->Arrive(bytes.size());
  int count = 0;
  EXPECT_TRUE(t.master_->Read(&t.control_, 32768, &count));
  EXPECT_EQ(count, 8 + 12 + 8);
  EXPECT_EQ(TunnelReadStream::GetState(), 2);
  EXPECT_EQ(TunnelReadStream::GetPacketId(), 3u);
  EXPECT_EQ(Drain(&t.control_), Packet(10, 3, "") + Packet(4, 3, U32(0)) + Hdr(5, 7, 3));

  // The reader of another stream, and a header in progress: nothing read.
  TunnelStreamConfig other = {9, false};
  ArrivingSource* spare = new ArrivingSource(&bytes);
  spare->Arrive(bytes.size());
  TunnelReadStream stranger(spare, &other);
  Buffer b(16);
  count = -5;
  EXPECT_TRUE(stranger.Read(&b, 100, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(b.GetLength(), 0);
  EXPECT_EQ(spare->Position(), 0u);

  // The session's reader gets the payload in runs and never the next header.
  EXPECT_TRUE(t.readers_[3]->Read(t.buffers_[3], 4, &count));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(TunnelReadStream::GetState(), 2);
  EXPECT_TRUE(t.readers_[3]->Read(t.buffers_[3], 100, &count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Drain(t.buffers_[3]), "payload");
  EXPECT_EQ(TunnelReadStream::GetState(), 0);
  EXPECT_TRUE(t.readers_[3]->Read(t.buffers_[3], 100, &count));
  EXPECT_EQ(count, 0);  // header state: the session reader waits for the master

  // max -1 (the end-of-stream convention) reads nothing and reports true.
  EXPECT_TRUE(t.master_->Read(&t.control_, -1, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(TunnelReadStreamTest, CodedPacketDecodedWholeWhateverTheMax) {
  const std::string codec(1000, 'c');
  const std::string bytes = Coded(3, 1, codec);
  Tunnel t(&bytes);
  t.source_->Arrive(bytes.size());
  int count = 0;
  t.master_->Read(&t.control_, 32768, &count);
  EXPECT_EQ(count, 12);  // header and coded-stream id only
  EXPECT_EQ(TunnelReadStream::GetState(), 4);
  EXPECT_EQ(TunnelReadStream::GetCodedStreamId(), 1u);
  EXPECT_TRUE(t.readers_[3]->Read(t.buffers_[3], 10, &count));
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(t.buffers_[3]->GetLength(), 2000);
  EXPECT_EQ(TunnelReadStream::GetState(), 0);
  EXPECT_EQ(decoder_.reads, 1);
  EXPECT_EQ(decoder_.GetInner(), nullptr);  // taken off again after the read
}

TEST_F(TunnelReadStreamTest, UnregisteredIdDropsBytesAndLeavesBufferAlone) {
  const std::string bytes = Coded(3, 7, std::string(500, 'z'));
  Tunnel t(&bytes);
  t.source_->Arrive(bytes.size());
  int count = 0;
  t.master_->Read(&t.control_, 32768, &count);
  t.buffers_[3]->Append("kept", 4);
  EXPECT_TRUE(t.readers_[3]->Read(t.buffers_[3], 32768, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Drain(t.buffers_[3]), "kept");
  EXPECT_EQ(t.source_->Position(), bytes.size());
  EXPECT_EQ(TunnelReadStream::GetState(), 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "TunRS 1 318 Received CDS packet with an invalid ID=7, swallowing 500 bytes");
}

TEST_F(TunnelReadStreamTest, BrokenHeadersStopTheMaster) {
  struct Case {
    const char* what;
    std::string header;
  } cases[] = {
      {"version 2", Hdr(5, 3, 3, 2)},
      {"type 13", Hdr(13, 0, 0)},
      {"coded packet without room for its id", Hdr(6, 3, 3)},
  };
  for (const Case& c : cases) {
    const std::string good = Packet(10, 3, "");
    const std::string bytes = good + c.header + "abcdefgh" + Packet(11, 3, "");
    Tunnel t(&bytes);
    t.Arrive(bytes.size());
    EXPECT_TRUE(t.transcript.broken) << c.what;
    EXPECT_EQ(t.transcript.control, std::vector<std::string>{Hex(good)}) << c.what;
    // Nothing was read past the broken header, now or later.
    EXPECT_EQ(t.source_->Position(), good.size() + 8) << c.what;
    int count = 0;
    t.master_->Read(&t.control_, 32768, &count);
    EXPECT_EQ(count, 0) << c.what;
    EXPECT_EQ(t.source_->Position(), good.size() + 8) << c.what;
    EXPECT_EQ(TunnelReadStream::GetState(), 0) << c.what;
  }
}

TEST(TunnelRegistryTest, RegisterAndUnregister) {
  DoublingDecoder a, b;
  EXPECT_FALSE(TunnelReadStream::RegisterCdsStream(nullptr, 40));
  EXPECT_TRUE(TunnelReadStream::RegisterCdsStream(&a, 40));
  EXPECT_FALSE(TunnelReadStream::RegisterCdsStream(&b, 40));
  EXPECT_TRUE(TunnelReadStream::RegisterCdsStream(&b, 41));
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(40), &a);
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(40), nullptr);
  EXPECT_TRUE(TunnelReadStream::RegisterCdsStream(&b, 40));
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(40), &b);
  // Id 41 stays registered: the registry must let go of it at exit without
  // deleting the stack object (AddressSanitizer would report that).
  static DoublingDecoder kept;
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(41), &b);
  EXPECT_TRUE(TunnelReadStream::RegisterCdsStream(&kept, 41));
}

// ---------------------------------------------------------------------------
// Writing, over a real loopback connection

class TunnelWriteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TunnelWriteStream::ClearSharedBuffer();
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    socket_ = new Socket();
    ASSERT_TRUE(socket_->Connect(&a, false, 1, -1));
    peer_ = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(peer_, 0);
    tunnel_ = new Connection(socket_, true);
  }
  void TearDown() override {
    delete tunnel_;
    if (peer_ >= 0) close(peer_);
    TunnelWriteStream::ClearSharedBuffer();
  }

  TunnelWriteStream* NewWriter(uint32_t id, bool master = false) {
    ConnectionWriteStreamOptions o = {gTunnelWriteBuffer, 0, false};
    TunnelStreamConfig c = {id, master};
    return new TunnelWriteStream(new ConnectionWriteStream(tunnel_, &o), &c);
  }

  // Flushes the ring to the peer and returns what the peer received.
  std::string Received(TunnelWriteStream* w) {
    while (!w->IsEmpty() && tunnel_->IsOpen()) w->Flush();
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, got.empty() ? 200 : 50) <= 0) break;
      ssize_t n = recv(peer_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }

  Socket* socket_ = nullptr;
  Connection* tunnel_ = nullptr;
  int peer_ = -1;
};

TEST_F(TunnelWriteStreamTest, ControlPacketsArriveByteForByte) {
  TunnelWriteStream* w = NewWriter(0xFFFFFFFFu, true);
  TunnelConnectByNamePacket none(0x11223344u, nullptr, 0, 1, 6);
  std::string longName(300, 'n');
  TunnelConnectByNamePacket named(5, longName.c_str(), 80, 1, 6);
  TunnelConnectPacket pop(6, "127.0.0.1", 110, 2, 6);
  std::string user(200, 'u');
  unsigned char cookie[16] = {};
  TunnelLoginPacket login(0, cookie, user.c_str(), "pw");
  for (const TunnelPacket* p : {static_cast<const TunnelPacket*>(&none), static_cast<const TunnelPacket*>(&named), static_cast<const TunnelPacket*>(&pop), static_cast<const TunnelPacket*>(&login)})
    EXPECT_EQ(w->SendPacket(p), 1);
  std::string got = Received(w);
  std::string want = std::string("\x01\x03\x00\x04\x11\x22\x33\x44\x06\x01\x00\x00", 12);
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(Hex(got.substr(0, 12)), Hex(want));
  size_t at = 12;
  EXPECT_EQ(Hex(got.substr(at, 8)), Hex(Hdr(3, 260, 5)));
  EXPECT_EQ(got.substr(at + 12, 256), std::string(255, 'n') + '\0');
  at += 268;
  EXPECT_EQ(Hex(got.substr(at, 16)), Hex(Hdr(2, 8, 6) + std::string("\x06\x02\x00\x6e\x7f\x00\x00\x01", 8)));
  at += 16;
  EXPECT_EQ(Hex(got.substr(at, 8)), Hex(Hdr(7, 28 + 128 + 3, 0)));
  EXPECT_EQ(got.substr(at + 36), std::string(127, 'u') + '\0' + "pw" + '\0');
  delete w;
}

TEST_F(TunnelWriteStreamTest, PlainWritesFrameAndSplitAt65535) {
  TunnelWriteStream* w = NewWriter(9);
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  int written = -1;
  EXPECT_EQ(w->Write(data.data(), 0, false, &written), 1);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(w->IsEmpty());  // a zero-byte write makes no packet
  EXPECT_EQ(w->Write(data.data(), 70000, false, &written), 1);
  EXPECT_EQ(written, 70000);
  EXPECT_EQ(w->GetPendingBytes(), 70000 + 16);
  std::string got = Received(w);
  std::string want = Hdr(5, 65535, 9) + data.substr(0, 65535) + Hdr(5, 4465, 9) + data.substr(65535);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  delete w;
}

TEST_F(TunnelWriteStreamTest, CodedPacketsAndPlainInterleaved) {
  TunnelWriteStream* w = NewWriter(9);
  w->SetPacketType(6, 2);
  int written = 0;
  EXPECT_EQ(w->Write("abc", 3, true, &written), 1);
  // A filter's own packet with a plain write in the middle of it.
  w->BeginPacket();
  w->WriteRaw("de", 2, false, &written);
  w->WritePlain("PLAIN", 5, false, &written);
  EXPECT_EQ(written, 5);
  w->WriteRaw("fgh", 3, false, &written);
  w->Retract(1);
  w->EndPacket();
  EXPECT_TRUE(w->IsCoded());
  w->SetPacketType(5, 3);
  w->Write("z", 1, false, &written);
  std::string want = Hdr(6, 7, 9) + U32(2) + "abc" + Hdr(6, 6, 9) + U32(2) + "de" +
                     Hdr(5, 5, 9) + "PLAIN" + Hdr(6, 6, 9) + U32(2) + "fg" + Hdr(5, 1, 9) + "z";
  EXPECT_EQ(Hex(Received(w)), Hex(want));
  delete w;
}

TEST_F(TunnelWriteStreamTest, CodedUnitBeyondOnePacketIsRefused) {
  TunnelWriteStream* w = NewWriter(9);
  w->SetPacketType(6, 0);
  std::string big(kTunnelMaxCodedData + 1, 'b');
  int written = -1;
  EXPECT_EQ(w->Write(big.data(), static_cast<int>(big.size()), true, &written), 3);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(w->IsEmpty());
  // The same through a filter's packet: earlier bytes of the unit go too.
  w->BeginPacket();
  EXPECT_EQ(w->WriteRaw(big.data(), 100, false, &written), 1);
  EXPECT_EQ(w->WriteRaw(big.data(), kTunnelMaxCodedData - 99, false, &written), 3);
  EXPECT_EQ(w->WriteRaw("x", 1, false, &written), 3);
  w->EndPacket();
  EXPECT_TRUE(w->IsEmpty());
  // The largest unit fits exactly.
  EXPECT_EQ(w->Write(big.data(), kTunnelMaxCodedData, true, &written), 1);
  std::string got = Received(w);
  ASSERT_EQ(got.size(), 12u + kTunnelMaxCodedData);
  EXPECT_EQ(Hex(got.substr(0, 12)), Hex(Hdr(6, 65535, 9) + U32(0)));
  delete w;
}

TEST_F(TunnelWriteStreamTest, SessionCloseSendsOneClosePacket) {
  TunnelWriteStream* w = NewWriter(0x0A0B0C0Du);
  EXPECT_TRUE(w->IsOpen());
  w->Close();
  w->Close();
  EXPECT_FALSE(w->IsOpen());
  EXPECT_TRUE(tunnel_->IsOpen());  // the tunnel itself stays open
  EXPECT_EQ(Hex(Received(w)), Hex(Hdr(4, 4, 0x0A0B0C0Du) + U32(0)));
  delete w;
  // Destroying an open session writer closes its stream the same way.
  w = NewWriter(12);
  delete w;
  TunnelWriteStream* master = NewWriter(0xFFFFFFFFu, true);
  EXPECT_EQ(Hex(Received(master)), Hex(Hdr(4, 4, 12) + U32(0)));
  delete master;
}

TEST_F(TunnelWriteStreamTest, MasterCloseEndsTheTunnelAfterQueuedBytes) {
  TunnelWriteStream* master = NewWriter(0xFFFFFFFFu, true);
  TunnelPacket keepalive(0, 0, 0);
  master->SendPacket(&keepalive);
  master->Close();
  EXPECT_TRUE(master->IsClosePending());
  std::string got = Received(master);
  EXPECT_EQ(Hex(got), Hex(Hdr(0, 0, 0)));
  EXPECT_FALSE(master->IsOpen());
  EXPECT_FALSE(tunnel_->IsOpen());
  char c;
  EXPECT_EQ(recv(peer_, &c, 1, 0), 0);  // the peer sees the end
  delete master;
}

}  // namespace
