// Speed of the body codec (variant 1, as request bodies and cached objects
// are coded) on a 4 MB body arriving in 16 KiB pieces, as a socket delivers
// it: the bytes a write does not take are presented again in front of the
// next piece, and the last piece is final. Bodies: zeros, text (the mail
// corpus over and over) and random bytes (where the codec stops and passes
// the rest raw). Decoding takes the coded bytes in 16 KiB pieces likewise.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/pool.h"
#include "core/stream.h"

namespace {

constexpr size_t kBodySize = 4 << 20;
constexpr int kPiece = 16 << 10;

class Collect : public LayeredWriteStream {
 public:
  Collect() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char* d, int n, bool l, int* w) override { return WriteRaw(d, n, l, w); }
  WriteStatus WriteRaw(const char* d, int n, bool, int* w) override {
    if (keep && n > 0) bytes.append(d, static_cast<size_t>(n));
    total += n > 0 ? n : 0;
    *w = n;
    return kWriteAccepted;
  }
  void BeginPacket() override {}
  void EndPacket() override {}
  bool keep = false;
  std::string bytes;
  long long total = 0;
};

std::string Body(int kind) {
  std::string b;
  if (kind == 0) {
    b.assign(kBodySize, '\0');
  } else if (kind == 1) {
    std::string text;
    std::vector<std::string> names;
    if (DIR* d = opendir("/work/shared/corpus/mail")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(std::string("/work/shared/corpus/mail/") + e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::ifstream f(n, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      text += ss.str();
    }
    if (text.empty()) text = "no corpus ";
    while (b.size() < kBodySize) b += text;
    b.resize(kBodySize);
  } else {
    std::mt19937 rng(7);
    b.resize(kBodySize);
    for (char& c : b) c = static_cast<char>(rng());
  }
  return b;
}

// Writes data into w in pieces, carrying what a write leaves over.
bool WriteInPieces(LayeredWriteStream* w, const std::string& data) {
  std::string carry;
  size_t pos = 0;
  while (pos < data.size() || !carry.empty()) {
    size_t n = std::min<size_t>(kPiece, data.size() - pos);
    carry.append(data, pos, n);
    pos += n;
    bool last = pos == data.size();
    int written = 0;
    WriteStatus s = w->Write(carry.data(), static_cast<int>(carry.size()), last, &written);
    if (s == kWriteFailure || s == kWriteMalformed) return false;
    carry.erase(0, static_cast<size_t>(written));
    if (last && !carry.empty() && written == 0) return false;  // a final write must take everything
    if (last) break;
  }
  return true;
}

void BM_Body_Encode(benchmark::State& state) {
  CreateGlobalPool();
  const std::string body = Body(static_cast<int>(state.range(0)));
  long long coded = 0;
  for (auto _ : state) {
    Collect* sink = new Collect();
    CompressWriteStream enc(sink, &kBodyCodecConfig);
    if (!WriteInPieces(&enc, body)) {
      state.SkipWithError("encode failed");
      return;
    }
    coded = sink->total;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["coded_ratio"] = static_cast<double>(coded) / static_cast<double>(body.size());
}

void BM_Body_Decode(benchmark::State& state) {
  CreateGlobalPool();
  const std::string body = Body(static_cast<int>(state.range(0)));
  Collect* sink = new Collect();
  sink->keep = true;
  {
    CompressWriteStream enc(sink, &kBodyCodecConfig);
    WriteInPieces(&enc, body);
    enc.DetachInner();
  }
  const std::string coded = sink->bytes;
  delete sink;
  for (auto _ : state) {
    Collect* out = new Collect();
    DecompressWriteStream dec(out, kBodyDecompressConfig);
    if (!WriteInPieces(&dec, coded) || out->total != static_cast<long long>(body.size())) {
      state.SkipWithError("decoded bytes differ");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// 0 zeros, 1 text, 2 random.
BENCHMARK(BM_Body_Encode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Body_Decode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
