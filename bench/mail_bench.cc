// Mail coding speed and size: every message of the mail corpus (and one
// message with a 1 MB attachment) through the upload filter into tunnel
// packets, and back through the tunnel reader and the download filter;
// tunnel bytes against message bytes, beside zlib (one deflate stream,
// Z_SYNC_FLUSH per message) and bzip2 (each message alone, 900k blocks).
#include <bzlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/circular_write_buffer.h"
#include "core/connection.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/socket.h"
#include "mail/mail_codecs.h"
#include "mail/mail_download_filter.h"
#include "mail/mail_upload_filter.h"
#include "tests/peer/test_sink.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

namespace {

// Sends mail messages through the upload path into tunnel bytes and back through the download
// path, timing each way and setting the sizes beside zlib and bzip2. Upload pumps one message
// through a filter into a tunnel writer and copies the result out of the shared ring; Download
// feeds such bytes to two tunnel readers and on through the download filter into a counting sink.
// Coder and tunnel state is global, so each timed pass resets what it uses and takes the messages
// in the same order.
const uint32_t kStream = 5;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// CR LF line ends, dot-stuffing and the end line, as on the mail ports.
std::string ToWire(const std::string& text) {
  std::string out;
  // For example, "a", LF, ".b" becomes "a", CR LF, "..b", CR LF, ".", CR LF. Doubling a leading
  // dot keeps a text line from being taken for the end line.
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (lineStart && c == '.') out += '.';
    // An LF that already follows a CR is left alone, so text with CR LF ends is not given a second
    // CR.
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out + ".\r\n";
}

std::vector<std::string> Corpus() {
  std::vector<std::string> names;
  const std::string dir = "/work/shared/corpus/mail";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  // Sorted because readdir order is not fixed and the coded size depends on the order of the
  // messages.
  std::sort(names.begin(), names.end());
  std::vector<std::string> msgs;
  for (const auto& n : names) msgs.push_back(ToWire(ReadFile(n)));
  return msgs;
}

std::vector<std::string> Attachment() {
  // The fixed seed gives the same attachment on every run.
  std::mt19937 rng(1);
  std::string raw(1 << 20, '\0');
  for (auto& c : raw) c = static_cast<char>(rng() & 0x3F);  // six bits of entropy per byte
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Three bytes make four characters. 1,048,576 bytes hold 349,525 whole groups, and the one byte
  // left over is dropped, so no padding is needed.
  for (size_t i = 0; i + 2 < raw.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                 (static_cast<unsigned char>(raw[i + 1]) << 8) | static_cast<unsigned char>(raw[i + 2]);
    // Takes the 24 bits six at a time from the top: bytes 0, 0, 1 give "AAAB".
    for (int k = 18; k >= 0; k -= 6) b64 += t[(v >> k) & 63];
    // Nineteen groups of four characters make a 76-character line.
    if ((i / 3) % 19 == 18) b64 += "\r\n";
  }
  // Already in wire form, with CR LF ends and the closing dot line, so it must not go through
  // ToWire as well.
  return {"From: a@b.c\r\nSubject: report\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
          "--b1\r\nContent-Type: text/plain\r\n\r\nThe report is attached.\r\n"
          "--b1\r\nContent-Type: application/octet-stream\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" +
          b64 + "\r\n--b1--\r\n.\r\n"};
}

struct Env {
  Connection* tunnel;
  Env() {
    CreateGlobalPool();
    InitStringAllocator();
    ConfigureMailEncoders();
    ConfigureMailDecoders();
    // The socket is not connected here; the tunnel's output is read from the ring instead.
    tunnel = new Connection(new Socket(), true);
  }
};

Env& GetEnv() {
  static Env env;
  return env;
}

// Copies the ring without consuming it. GetReadPtrAt yields one contiguous stretch at a time, so
// queued bytes that run past the ring's end take more than one step.
std::string RingBytes() {
  std::string s;
  CircularWriteBuffer* ring = TunnelWriteStream::GetSharedBuffer();
  int off = 0;
  for (;;) {
    char* p = nullptr;
    int n = 0;
    ring->GetReadPtrAt(&p, &n, off);
    if (n < 1) break;
    s.append(p, n);
    off += n;
  }
  return s;
}

// Writes msg through filter in windows of 32 KiB, as a session pump does;
// a message that cannot be parsed goes on through plain from there.
void Pump(WriteStream* filter, const std::string& msg, WriteStream* plain) {
  size_t from = 0;
  while (from < msg.size()) {
    int w = 0;
    int n = static_cast<int>(std::min<size_t>(msg.size() - from, 32768));
    int s = filter->Write(msg.data() + from, n, false, &w);
    // The filter may take less than it was offered; the next window starts at the first byte not
    // taken.
    from += w;
    if (s == 2) {
      plain->Write(msg.data() + from, static_cast<int>(msg.size() - from), false, &w);
      break;
    }
    // Stops on any other status, and also when nothing was taken, since the same window would
    // otherwise be offered forever.
    if (s != 1 || w == 0) break;
  }
}

// One message through the upload filter: the tunnel bytes it becomes.
std::string Upload(const std::string& msg) {
  // The ring is shared by all tunnel writers, so it is emptied first to make the copy below hold
  // this message alone.
  TunnelWriteStream::ClearSharedBuffer();
  ConnectionWriteStreamOptions o = {gTunnelWriteBuffer, 0, false};
  TunnelStreamConfig c = {kStream, false};
  TunnelWriteStream* writer =
      new TunnelWriteStream(new ConnectionWriteStream(GetEnv().tunnel, &o), &c);
  MailUploadFilter* f = new MailUploadFilter(writer, nullptr);
  // writer is both the layer under the filter and the plain route for whatever the filter will not
  // parse.
  Pump(f, msg, writer);
  std::string ring = RingBytes();
  // The filter has to let go of writer before it is deleted, because writer is deleted separately.
  f->DetachInner();
  delete f;
  delete writer;
  TunnelWriteStream::ClearSharedBuffer();
  return ring;
}

struct Wire {
  const std::string* bytes;
  // Shared by every source on this wire: bytes read through one are gone for the others.
  size_t pos;
};

class WireSource : public ReadStream {
 public:
  explicit WireSource(Wire* w) : wire(w) {}
  bool Read(Buffer* dest, int max, int* count) override {
    size_t left = wire->bytes->size() - wire->pos;
    // A negative max asks for all that is left.
    int n = max < 0 ? static_cast<int>(left) : std::min<int>(max, static_cast<int>(left));
    if (n > 0) dest->Append(wire->bytes->data() + wire->pos, n);
    wire->pos += n;
    if (count != nullptr) *count = n;
    return true;
  }
  Wire* wire;
};

// Stands in for the mail client: it drops the data and counts what comes through Write, while
// WritePlainAt accepts bytes without adding to the count.
class CountingSink : public TestSink {
 public:
  size_t bytes = 0;
  WriteStatus Write(const char*, int len, bool, int* written) override {
    if (len > 0) bytes += len;
    *written = len > 0 ? len : 0;
    return kWriteAccepted;
  }
  WriteStatus WritePlainAt(const char*, int len, int, bool, int* w) override {
    *w = len;
    return kWriteAccepted;
  }
  int GetPosition() override { return static_cast<int>(bytes); }
};

// The far end: tunnel packets read back and restored for the client.
size_t Download(const std::string& ring) {
  Wire wire = {&ring, 0};
  TunnelStreamConfig mc = {0xFFFFFFFFu, true};
  TunnelStreamConfig sc = {kStream, false};
  // Each reader has a source of its own, but both advance the same wire, so together they consume
  // a single run of packets.
  TunnelReadStream master(new WireSource(&wire), &mc);
  TunnelReadStream session(new WireSource(&wire), &sc);
  Buffer scratch(1024), out(65536);
  CountingSink* client = new CountingSink();
  MailDownloadFilter f(client, nullptr);
  bool plain = false;
  while (wire.pos < ring.size()) {
    int c = 0;
    size_t before = wire.pos;
    // master goes first and moves the read state that both readers share; its own output is not
    // needed and is cleared.
    master.Read(&scratch, 65536, &c);
    scratch.Clear();
    // While that state says stream data is next, session does the reading, so the loop ends when
    // the state moves on.
    while (TunnelReadStream::GetState() == kTunnelReadData ||
           TunnelReadStream::GetState() == kTunnelReadCodedData) {
      session.Read(&out, 65536, &c);
    }
    // The client side takes what has arrived, as its pump would.
    for (;;) {
      char* p = nullptr;
      int n = 0;
      out.GetReadPtr(&p, &n);
      if (n < 1) break;
      int w = 0;
      int s = plain ? client->Write(p, n, false, &w) : f.Write(p, n, false, &w);
      // Only what was taken is consumed; the rest stays at the front of out and is offered again,
      // in this loop or after the next packet.
      out.Consume(w);
      if (s == 2) {
        plain = true;  // the rest passes through unchanged
        continue;
      }
      // A call that takes nothing may still be handing body output down.
      if (s != 1 || (w == 0 && !f.HasBodyBacklog())) break;
    }
    // If neither reader moved the wire, another round would do no better, so an incomplete tail
    // ends the loop.
    if (wire.pos == before) break;
  }
  return client->bytes;
}

size_t Total(const std::vector<std::string>& msgs) {
  size_t n = 0;
  for (const auto& m : msgs) n += m.size();
  return n;
}

// in and out are the sizes for one pass. 250 tunnel bytes for 1000 message bytes give a ratio of
// 0.25, and an empty corpus gives 0 rather than a division by zero.
void Report(benchmark::State& state, size_t in, size_t out) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in);
  state.counters["message_bytes"] = static_cast<double>(in);
  state.counters["tunnel_bytes"] = static_cast<double>(out);
  state.counters["ratio"] = in ? static_cast<double>(out) / in : 0;
}

void UploadBench(benchmark::State& state, const std::vector<std::string>& msgs) {
  size_t out = 0;
  for (auto _ : state) {
    // Without the reset, later passes would code against the history of earlier ones and come out
    // at a different size.
    ResetMailEncoders();
    out = 0;
    for (const auto& m : msgs) out += Upload(m).size();
  }
  Report(state, Total(msgs), out);
}

void DownloadBench(benchmark::State& state, const std::vector<std::string>& msgs) {
  // The rings are coded from fresh encoders, once and outside the timing, to match the fresh
  // decoders that each pass starts with.
  ResetMailEncoders();
  std::vector<std::string> rings;
  size_t out = 0;
  for (const auto& m : msgs) {
    rings.push_back(Upload(m));
    out += rings.back().size();
  }
  size_t restored = 0;
  for (auto _ : state) {
    // Every pass replays the same rings, so decoders and tunnel reader must return to the state
    // that the first ring expects.
    ResetMailDecoders();
    TunnelReadStream::Reset();
    restored = 0;
    for (size_t i = 0; i < rings.size(); i++) {
      size_t got = Download(rings[i]);
      restored += got;
    }
  }
  // restored holds the last pass's total, which is compared with the size of the messages.
  if (restored != Total(msgs)) state.SkipWithError("the messages did not come back whole");
  Report(state, Total(msgs), out);
}

// zlib from the system library, looked up at run time.
struct Zlib {
  // deflateInit2 is a macro in zlib.h; the name the library exports is deflateInit2_, and decltype
  // keeps the pointer type in step with the header.
  decltype(&deflateInit2_) init = nullptr;
  decltype(&deflate) run = nullptr;
  decltype(&deflateEnd) end = nullptr;
  Zlib() {
    // The handle stays open because the looked-up functions are used later. If the library or a
    // symbol is missing, a pointer stays null and ok() is false.
    void* h = dlopen("libz.so.1", RTLD_NOW);
    if (h == nullptr) return;
    init = reinterpret_cast<decltype(init)>(dlsym(h, "deflateInit2_"));
    run = reinterpret_cast<decltype(run)>(dlsym(h, "deflate"));
    end = reinterpret_cast<decltype(end)>(dlsym(h, "deflateEnd"));
  }
  bool ok() const { return init && run && end; }
};

void ZlibBench(benchmark::State& state, const std::vector<std::string>& msgs) {
  static Zlib z;
  if (!z.ok()) {
    state.SkipWithError("libz.so.1 not found");
    return;
  }
  std::vector<unsigned char> buf(1 << 16);
  size_t out = 0;
  for (auto _ : state) {
    z_stream s = {};
    // The version string and structure size are spelled out because the macro that normally adds
    // them is bypassed.
    z.init(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof(z_stream));
    out = 0;
    for (const auto& m : msgs) {
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data()));
      s.avail_in = static_cast<uInt>(m.size());
      // A full output buffer may mean more is pending, so deflate is called again with the same
      // flush: 150,000 coded bytes come out as 65,536, 65,536 and 18,928.
      do {
        s.next_out = buf.data();
        s.avail_out = static_cast<uInt>(buf.size());
        z.run(&s, Z_SYNC_FLUSH);
        out += buf.size() - s.avail_out;
      } while (s.avail_out == 0);
    }
    z.end(&s);
  }
  Report(state, Total(msgs), out);
}

void Bzip2Bench(benchmark::State& state, const std::vector<std::string>& msgs) {
  size_t out = 0;
  std::vector<char> buf;
  for (auto _ : state) {
    out = 0;
    for (const auto& m : msgs) {
      // Leaves room for data that grows when compressed: a 10,000-byte message gets 10,800 bytes.
      buf.resize(m.size() + m.size() / 100 + 700);
      // n carries the capacity in and the compressed size out, so it is set again for each
      // message.
      unsigned n = static_cast<unsigned>(buf.size());
      BZ2_bzBuffToBuffCompress(buf.data(), &n, const_cast<char*>(m.data()),
                               static_cast<unsigned>(m.size()), 9, 0, 0);
      out += n;
    }
  }
  Report(state, Total(msgs), out);
}

// Loaded on the first call and kept, so all the corpus benchmarks work on the same messages.
const std::vector<std::string>& CorpusMessages() {
  static std::vector<std::string> m = Corpus();
  return m;
}

const std::vector<std::string>& AttachmentMessage() {
  static std::vector<std::string> m = Attachment();
  return m;
}

// The messages are loaded while this argument is evaluated, before the timed loop begins.
void BM_MailUpload_Corpus(benchmark::State& s) { UploadBench(s, CorpusMessages()); }
void BM_MailDownload_Corpus(benchmark::State& s) { DownloadBench(s, CorpusMessages()); }
void BM_Zlib_Corpus(benchmark::State& s) { ZlibBench(s, CorpusMessages()); }
void BM_Bzip2_Corpus(benchmark::State& s) { Bzip2Bench(s, CorpusMessages()); }
void BM_MailUpload_Attachment(benchmark::State& s) { UploadBench(s, AttachmentMessage()); }
void BM_MailDownload_Attachment(benchmark::State& s) { DownloadBench(s, AttachmentMessage()); }
void BM_Zlib_Attachment(benchmark::State& s) { ZlibBench(s, AttachmentMessage()); }
void BM_Bzip2_Attachment(benchmark::State& s) { Bzip2Bench(s, AttachmentMessage()); }

}  // namespace

BENCHMARK(BM_MailUpload_Corpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailDownload_Corpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib_Corpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bzip2_Corpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailUpload_Attachment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailDownload_Attachment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib_Attachment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bzip2_Attachment)->Unit(benchmark::kMillisecond);
