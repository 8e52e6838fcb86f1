// Header parse throughput over the recorded request heads: bytes/s (MB/s)
// and heads/s (items/s) of HttpHeaderParser::Parse, with a fresh parser per
// head as the filters use it, and with one parser reused.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/header_parser.h"

namespace {

// Times HttpHeaderParser::Parse over recorded request heads, once with a new parser for each head
// and once with a single parser kept for all. LoadCorpus joins the files into one byte string and
// notes where each head lies, so the timed loops pass pointers into that string without copying
// heads out first. It is built on first use and shared by both benchmarks.
struct Corpus {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> heads;  // offset, length
};

const Corpus& LoadCorpus() {
  static Corpus corpus = [] {
    Corpus c;
    const std::string dir = "/work/shared/corpus/http-request-heads";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
        std::ifstream f(dir + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        c.bytes += ss.str();
      }
      closedir(d);
    }
    size_t pos = 0;
    while (pos < c.bytes.size()) {
      while (pos < c.bytes.size() && (c.bytes[pos] == '\r' || c.bytes[pos] == '\n')) ++pos;
      if (pos >= c.bytes.size()) break;
      // The result is relative to pos, so it is both the head's length and the step to the next
      // head. A negative result ends the scan and drops the rest.
      int end = FindHeaderEnd(c.bytes.data() + pos, static_cast<int>(c.bytes.size() - pos));
      if (end < 0) break;
      c.heads.emplace_back(pos, static_cast<size_t>(end));
      pos += end;
    }
    return c;
  }();
  return corpus;
}

void BM_ParseHeadsFreshParser(benchmark::State& state) {
  const Corpus& c = LoadCorpus();
  if (c.heads.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& h : c.heads) {
      HttpHeaderParser p;
      ParseResult r = p.Parse(c.bytes.data() + h.first, static_cast<int>(h.second));
      benchmark::DoNotOptimize(r);
      bytes += h.second;
    }
  }
  // bytes was summed inside the timed loop and already covers every iteration, unlike the head
  // count below, which is multiplied.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.heads.size()));
}
BENCHMARK(BM_ParseHeadsFreshParser)->Unit(benchmark::kMillisecond);

void BM_ParseHeadsReusedParser(benchmark::State& state) {
  const Corpus& c = LoadCorpus();
  if (c.heads.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  size_t bytes = 0;
  // Built outside the loop, so its construction is not timed and each Parse follows on from the
  // previous head's state.
  HttpHeaderParser p;
  for (auto _ : state) {
    for (const auto& h : c.heads) {
      ParseResult r = p.Parse(c.bytes.data() + h.first, static_cast<int>(h.second));
      benchmark::DoNotOptimize(r);
      bytes += h.second;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.heads.size()));
}
BENCHMARK(BM_ParseHeadsReusedParser)->Unit(benchmark::kMillisecond);

}  // namespace
