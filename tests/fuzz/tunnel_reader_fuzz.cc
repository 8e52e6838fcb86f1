// Random tunnel bytes through the shared tunnel parser, driven the way the
// tunnel handler drives it: the master reads headers and control packets,
// session readers take the payloads of their streams, a decoder runs on
// coded packets of id 1. The bytes arrive in pieces whose sizes come from the
// input too. The parser must neither crash nor stop making progress while
// bytes are waiting, and never read past a broken header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/buffer.h"
#include "core/stream.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"

namespace {

class Source : public ReadStream {
 public:
  Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Read(Buffer* dest, int max, int* count) override {
    size_t n = arrived_ - pos_;
    if (max < 0) max = 0;
    if (static_cast<size_t>(max) < n) n = static_cast<size_t>(max);
    if (n > 0) dest->Append(reinterpret_cast<const char*>(data_ + pos_), static_cast<int>(n));
    pos_ += n;
    if (count) *count = static_cast<int>(n);
    return true;
  }
  void Arrive(size_t n) { arrived_ = arrived_ + n < size_ ? arrived_ + n : size_; }
  size_t pos_ = 0;
  size_t arrived_ = 0;

 private:
  const uint8_t* data_;
  size_t size_;
};

class Borrowed : public ReadStream {
 public:
  explicit Borrowed(ReadStream* s) : s_(s) {}
  bool Read(Buffer* dest, int max, int* count) override { return s_->Read(dest, max, count); }

 private:
  ReadStream* s_;
};

class CopyDecoder : public LayeredReadStream {
 public:
  CopyDecoder() : LayeredReadStream(nullptr) {}
  bool Read(Buffer* dest, int max, int* count) override {
    return GetInner()->Read(dest, max, count);
  }
};

CopyDecoder gDecoder;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Registered here, not by a static initialiser: the registry is itself a
  // static object of another file.
  static bool registered = TunnelReadStream::RegisterCdsStream(&gDecoder, 1);
  (void)registered;
  if (size < 2) return 0;
  // First byte: piece size; second: the sessions' read window.
  size_t piece = 1 + data[0] % 64;
  int window = 1 + data[1];
  data += 2;
  size -= 2;

  TunnelReadStream::Reset();
  Source* source = new Source(data, size);
  TunnelStreamConfig mc = {0xFFFFFFFFu, true};
  TunnelReadStream master(source, &mc);
  TunnelStreamConfig sc[3] = {{1, false}, {2, false}, {0x01010101u, false}};
  TunnelReadStream* sessions[3];
  for (int i = 0; i < 3; ++i) sessions[i] = new TunnelReadStream(new Borrowed(source), &sc[i]);
  Buffer control(1024);
  Buffer payload(1024);
  bool broken = false;
  bool shortControl = false;

  while (!broken && !shortControl) {
    source->Arrive(piece);
    for (;;) {
      size_t before = source->pos_;
      int state = TunnelReadStream::GetState();
      int remaining = TunnelReadStream::GetDataRemaining();
      int count = 0;
      if (state == 0 || state == 1 || state == 3) {
        master.Read(&control, 32768, &count);
        for (;;) {
          char* p = nullptr;
          int n = 0;
          control.GetReadPtr(&p, &n);
          if (n < 8) break;
          const unsigned char* h = reinterpret_cast<unsigned char*>(p);
          if (!IsValidTunnelHeader(h)) {
            broken = true;
            break;
          }
          int type = h[1], length = ReadTunnelU16(h + 2);
          if (type == kTunnelData) {
            control.Consume(8);
            if (length == 0) continue;
            break;
          }
          if (type == kTunnelCodedData) {
            if (n >= 12) control.Consume(12);
            break;
          }
          if (n < 8 + length) break;
          if (length < GetTunnelMinimumPayload(type)) {
            shortControl = true;  // the handler closes the tunnel here
            break;
          }
          control.Consume(8 + length);
        }
      } else if (state == 2 || state == 4) {
        uint32_t id = TunnelReadStream::GetPacketId();
        TunnelReadStream* reader = &master;
        for (TunnelReadStream* s : sessions)
          if (s->GetStreamId() == id) reader = s;
        reader->Read(&payload, reader == &master ? 32768 : window, &count);
        payload.Clear();
      } else {
        abort();  // the parser has no other states
      }
      if (count < 0 || static_cast<size_t>(count) > source->pos_ - before) abort();
      if (broken || shortControl) break;
      if (source->pos_ == before && TunnelReadStream::GetState() == state &&
          TunnelReadStream::GetDataRemaining() == remaining) {
        // No progress is only allowed when every arrived byte was read.
        if (source->pos_ != source->arrived_) abort();
        break;
      }
    }
    if (source->arrived_ >= size && source->pos_ == source->arrived_) break;
  }
  if (broken) {
    // Nothing past the broken header is read, however often we ask.
    size_t at = source->pos_;
    int count = 0;
    master.Read(&control, 32768, &count);
    if (source->pos_ != at || count != 0) abort();
  }
  for (TunnelReadStream* s : sessions) delete s;
  return 0;
}
