// Codec ratio and speed on recorded request heads (one codec stream per
// session, one block per head, as the tunnel codes them) and on mail
// messages (headers on the id-1 stream, bodies on the id-2 stream), beside
// zlib (one deflate stream, Z_SYNC_FLUSH per unit) and zstd (one streaming
// context, flushed per unit).
#include <dirent.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_read_stream.h"
#include "core/buffer.h"
#include "core/pool.h"
#include "core/stream.h"

namespace {

// Measures how small and how fast three coders make the same two corpora, and how fast they decode
// them again. Heads and Mail load their files once into streams of units; each encoder walks a
// stream with one context, flushes at every unit and can save the coded blocks. The decode
// benchmarks make those blocks before timing starts, then decode them in the same order with a new
// context per stream and check each unit's length. Report turns the totals into throughput and
// per-unit counters.
const char* kCorpus = "/work/shared/corpus/";

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// readdir gives names in no set order, so they are sorted: coded sizes depend on which unit
// follows which within a stream. A directory that cannot be opened gives an empty list, and the
// dot test also drops "." and "..".
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A corpus: streams of units, each stream coded with its own context.
struct Corpus {
  std::vector<std::vector<std::string>> streams;
  // configs[s] belongs to streams[s], so both must grow together; only the phrase codec reads it.
  std::vector<const CodecConfig*> configs;  // per stream
  // The divisor for the per-unit counters: heads in one corpus, whole messages in the other.
  size_t units = 0;
  size_t bytes = 0;
};

// Each file becomes one stream, so coding history carries from head to head within a file but not
// across files.
const Corpus& Heads() {
  static Corpus c = [] {
    Corpus c;
    for (const std::string& path : ListDir(std::string(kCorpus) + "http-request-heads")) {
      std::string all = ReadFile(path);
      std::vector<std::string> heads;
      size_t pos = 0, end;
      // A head includes its blank line: a match at 40 with pos at 0 gives a head of 44 bytes, and
      // the next search starts at 44. Bytes after the last blank line are left out of both the
      // units and the byte count.
      while ((end = all.find("\r\n\r\n", pos)) != std::string::npos) {
        heads.push_back(all.substr(pos, end + 4 - pos));
        c.bytes += end + 4 - pos;
        pos = end + 4;
      }
      // The size has to be read before heads is moved from on the next line.
      c.units += heads.size();
      c.streams.push_back(std::move(heads));
      c.configs.push_back(&kHttpTunnelCodecConfig);
    }
    return c;
  }();
  return c;
}

// Mail: every message's header on one stream (id 1), its body on another
// (id 2), in message order.
const Corpus& Mail() {
  static Corpus c = [] {
    Corpus c;
    c.streams.resize(2);
    c.configs = {&kMailHeaderCodecConfig, &kMailTextCodecConfig};
    for (const std::string& path : ListDir(std::string(kCorpus) + "mail")) {
      std::string m = ReadFile(path);
      size_t end = m.find("\n\n");
      // The blank line stays with the header: a match at 300 cuts at 302. A message without one
      // goes to the header stream whole.
      size_t cut = end == std::string::npos ? m.size() : end + 2;
      c.streams[0].push_back(m.substr(0, cut));
      // A message with no body adds nothing here, so the two streams can differ in length and an
      // index in one need not match the same message in the other.
      if (cut < m.size()) c.streams[1].push_back(m.substr(cut));
      c.bytes += m.size();
      // A message counts as one unit even though it may be coded as two blocks, so
      // bytes_per_message covers header and body together.
      ++c.units;
    }
    return c;
  }();
  return c;
}

// The end of the write chain, with no layer below it. It accepts everything offered, and Write and
// WriteRaw share one path, so bytes arriving by either are counted alike.
class CountingSink : public LayeredWriteStream {
 public:
  CountingSink() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char* d, int n, bool l, int* w) override { return WriteRaw(d, n, l, w); }
  WriteStatus WriteRaw(const char* d, int n, bool, int* w) override {
    if (keep != nullptr && n > 0) keep->append(d, n);
    total += n > 0 ? n : 0;
    *w = n;
    return kWriteAccepted;
  }
  void BeginPacket() override {}
  void EndPacket() override {}
  // Where to copy the coded bytes, or null to count only; the target must outlive the writes made
  // while it is set.
  std::string* keep = nullptr;
  long long total = 0;
};

// Hands out the current unit from its start on every Read and keeps no position, so a unit has to
// be taken in a single read; a second read would deliver the same bytes again.
class UnitSource : public ReadStream {
 public:
  bool Read(Buffer* dest, int max, int* count) override {
    int n = std::min<int>(max, static_cast<int>(unit->size()));
    *count = dest->Append(unit->data(), n) ? n : 0;
    return true;
  }
  const std::string* unit = nullptr;
};

// coded is the size from one pass over the corpus, not a sum over iterations.
void Report(benchmark::State& state, const Corpus& c, long long coded, const char* per) {
  // Throughput is in uncoded bytes for encoding and decoding alike, which keeps the two
  // comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters[std::string("bytes_per_") + per] =
      static_cast<double>(coded) / static_cast<double>(c.units);
  // The rate flag multiplies by the iterations and divides by the time, and kInvert turns the
  // result over: 100 units in 10 iterations taking 2 s is 500 per second, reported as 0.002 s per
  // unit.
  state.counters[std::string("s_per_") + per] = benchmark::Counter(
      static_cast<double>(c.units), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}

// --- the phrase codec ---

long long QfEncode(const Corpus& c, std::vector<std::vector<std::string>>* blocks) {
  long long total = 0;
  for (size_t s = 0; s < c.streams.size(); ++s) {
    CountingSink* sink = new CountingSink();
    CompressWriteStream enc(sink, c.configs[s]);
    for (const std::string& u : c.streams[s]) {
      std::string block;
      // Each unit gets a block of its own, so the sink is pointed at the new one before the write.
      if (blocks != nullptr) sink->keep = &block;
      int w = 0;
      enc.Write(u.data(), static_cast<int>(u.size()), true, &w);
      if (blocks != nullptr) (*blocks)[s].push_back(std::move(block));
    }
    // Read while enc is still in scope, because the sink was handed to it.
    total += sink->total;
  }
  return total;
}

void QfEncodeBench(benchmark::State& state, const Corpus& c, const char* per) {
  CreateGlobalPool();
  long long coded = 0;
  // Each pass overwrites coded, so it ends as the size of one pass.
  for (auto _ : state) coded = QfEncode(c, nullptr);
  Report(state, c, coded, per);
}

void QfDecodeBench(benchmark::State& state, const Corpus& c, const char* per) {
  CreateGlobalPool();
  // Sized up front because the encoder indexes blocks by stream number.
  std::vector<std::vector<std::string>> blocks(c.streams.size());
  long long coded = QfEncode(c, &blocks);
  Buffer out(65536);
  UnitSource src;
  for (auto _ : state) {
    for (size_t s = 0; s < c.streams.size(); ++s) {
      // The decoder must start as empty as the encoder did and then see the blocks in the same
      // order, since later blocks build on earlier ones.
      DecompressReadStream dec(nullptr, c.configs[s]);
      for (size_t i = 0; i < blocks[s].size(); ++i) {
        src.unit = &blocks[s][i];
        dec.InsertLayer(&src);
        int count = 0;
        // The limit passed is the coded size of the block, while out receives the decoded unit.
        bool ok = dec.Read(&out, static_cast<int>(blocks[s][i].size()), &count);
        // src is a stack object reused for every block, so dec has to let go of it before the next
        // insert and before dec is destroyed.
        dec.DetachInner();
        if (!ok || out.GetLength() != static_cast<int>(c.streams[s][i].size())) {
          state.SkipWithError("decoded bytes differ");
          return;
        }
        // Emptied after each unit so that the length check above sees one unit at a time.
        out.Clear();
      }
    }
  }
  Report(state, c, coded, per);
}

// --- zlib ---

long long ZlibEncode(const Corpus& c, std::vector<std::vector<std::string>>* blocks) {
  long long total = 0;
  // Each unit is coded by a single deflate call, so its whole output has to fit in this 1 MiB.
  std::vector<unsigned char> out(1 << 20);
  for (size_t s = 0; s < c.streams.size(); ++s) {
    // Zeroed fields make zlib use its default allocators.
    z_stream z{};
    deflateInit(&z, 6);
    for (const std::string& u : c.streams[s]) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(u.data()));
      z.avail_in = static_cast<uInt>(u.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      // A sync flush brings out everything for this unit on a byte boundary but keeps the window,
      // so a block can be decoded on arrival and later units can still refer back to it.
      deflate(&z, Z_SYNC_FLUSH);
      size_t n = out.size() - z.avail_out;
      total += static_cast<long long>(n);
      if (blocks != nullptr) (*blocks)[s].emplace_back(reinterpret_cast<char*>(out.data()), n);
    }
    deflateEnd(&z);
  }
  return total;
}

void ZlibEncodeBench(benchmark::State& state, const Corpus& c, const char* per) {
  long long coded = 0;
  for (auto _ : state) coded = ZlibEncode(c, nullptr);
  Report(state, c, coded, per);
}

void ZlibDecodeBench(benchmark::State& state, const Corpus& c, const char* per) {
  std::vector<std::vector<std::string>> blocks(c.streams.size());
  long long coded = ZlibEncode(c, &blocks);
  std::vector<unsigned char> out(1 << 20);
  for (auto _ : state) {
    for (size_t s = 0; s < c.streams.size(); ++s) {
      z_stream z{};
      inflateInit(&z);
      for (size_t i = 0; i < blocks[s].size(); ++i) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blocks[s][i].data()));
        z.avail_in = static_cast<uInt>(blocks[s][i].size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_SYNC_FLUSH);
        // The space used in out is the decoded size of this unit, as next_out was reset just
        // before.
        if (out.size() - z.avail_out != c.streams[s][i].size()) {
          state.SkipWithError("zlib decoded bytes differ");
          return;
        }
      }
      inflateEnd(&z);
    }
  }
  Report(state, c, coded, per);
}

// --- zstd ---

long long ZstdEncode(const Corpus& c, std::vector<std::vector<std::string>>* blocks, int level) {
  long long total = 0;
  // Room for the worst case of a 1 MiB unit; the flush loop does not empty the buffer between
  // calls, so a unit's output must fit whole.
  std::vector<char> out(ZSTD_compressBound(1 << 20));
  for (size_t s = 0; s < c.streams.size(); ++s) {
    ZSTD_CCtx* cc = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cc, ZSTD_c_compressionLevel, level);
    for (const std::string& u : c.streams[s]) {
      ZSTD_inBuffer in{u.data(), u.size(), 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      // The return value is the amount still held inside the context, so zero means the unit is
      // fully flushed.
      while (ZSTD_compressStream2(cc, &o, &in, ZSTD_e_flush) != 0) {
      }
      total += static_cast<long long>(o.pos);
      if (blocks != nullptr) (*blocks)[s].emplace_back(out.data(), o.pos);
    }
    ZSTD_freeCCtx(cc);
  }
  return total;
}

void ZstdEncodeBench(benchmark::State& state, const Corpus& c, const char* per) {
  long long coded = 0;
  int level = static_cast<int>(state.range(0));
  for (auto _ : state) coded = ZstdEncode(c, nullptr, level);
  Report(state, c, coded, per);
}

void ZstdDecodeBench(benchmark::State& state, const Corpus& c, const char* per) {
  std::vector<std::vector<std::string>> blocks(c.streams.size());
  long long coded = ZstdEncode(c, &blocks, static_cast<int>(state.range(0)));
  std::vector<char> out(1 << 20);
  for (auto _ : state) {
    for (size_t s = 0; s < c.streams.size(); ++s) {
      // One context serves the whole stream, because each flushed block continues the same zstd
      // frame.
      ZSTD_DCtx* dc = ZSTD_createDCtx();
      for (size_t i = 0; i < blocks[s].size(); ++i) {
        ZSTD_inBuffer in{blocks[s][i].data(), blocks[s][i].size(), 0};
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        while (in.pos < in.size) ZSTD_decompressStream(dc, &o, &in);
        if (o.pos != c.streams[s][i].size()) {
          state.SkipWithError("zstd decoded bytes differ");
          return;
        }
      }
      ZSTD_freeDCtx(dc);
    }
  }
  Report(state, c, coded, per);
}

// The last argument completes the counter names, here bytes_per_request and s_per_request.
void BM_Heads_Qf_Encode(benchmark::State& s) { QfEncodeBench(s, Heads(), "request"); }
void BM_Heads_Qf_Decode(benchmark::State& s) { QfDecodeBench(s, Heads(), "request"); }
void BM_Heads_Zlib_Encode(benchmark::State& s) { ZlibEncodeBench(s, Heads(), "request"); }
void BM_Heads_Zlib_Decode(benchmark::State& s) { ZlibDecodeBench(s, Heads(), "request"); }
void BM_Heads_Zstd_Encode(benchmark::State& s) { ZstdEncodeBench(s, Heads(), "request"); }
void BM_Heads_Zstd_Decode(benchmark::State& s) { ZstdDecodeBench(s, Heads(), "request"); }
void BM_Mail_Qf_Encode(benchmark::State& s) { QfEncodeBench(s, Mail(), "message"); }
void BM_Mail_Qf_Decode(benchmark::State& s) { QfDecodeBench(s, Mail(), "message"); }
void BM_Mail_Zlib_Encode(benchmark::State& s) { ZlibEncodeBench(s, Mail(), "message"); }
void BM_Mail_Zlib_Decode(benchmark::State& s) { ZlibDecodeBench(s, Mail(), "message"); }
void BM_Mail_Zstd_Encode(benchmark::State& s) { ZstdEncodeBench(s, Mail(), "message"); }
void BM_Mail_Zstd_Decode(benchmark::State& s) { ZstdDecodeBench(s, Mail(), "message"); }

BENCHMARK(BM_Heads_Qf_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Heads_Qf_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Heads_Zlib_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Heads_Zlib_Decode)->Unit(benchmark::kMillisecond);
// Arg is the zstd compression level, read back through state.range(0).
BENCHMARK(BM_Heads_Zstd_Encode)->Arg(3)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Heads_Zstd_Decode)->Arg(3)->Arg(19)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mail_Qf_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mail_Qf_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mail_Zlib_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mail_Zlib_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mail_Zstd_Encode)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mail_Zstd_Decode)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
