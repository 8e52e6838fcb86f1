// Cache database: open time of a full file, placement and store throughput,
// lookup hit and miss time against the number of hosts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/url_mapping.h"

namespace {

// Times opening, storing into and looking up in CacheDatabase files kept under /tmp. Each
// benchmark has one CacheDatabase create its file and a second one open it, then stores objects
// under keys made by hashing URLs; Lookup is given the plain URL instead. The file for the open
// benchmark is built once per process and shared by its runs, while the store and lookup files are
// made afresh for each run and unlinked at the end.
void StartPools() {
  // A function-local static runs its initialiser once, so every benchmark can call this without
  // setting the pools up twice.
  static bool started = [] {
    CreateGlobalPool();
    InitStringAllocator();
    return true;
  }();
  (void)started;
}

std::string TempFile(const char* tag) {
  return std::string("/tmp/qf-cache-bench-") + tag + "-" + std::to_string(getpid());
}

// The pool string is copied by its stored length and then freed, so callers hold an ordinary
// std::string.
std::string Hashed(const std::string& url) {
  char* h = UrlToHashedPath(url.data(), int(url.size()));
  std::string s(h, CacheStringLength(h));
  CacheFreeString(h);
  return s;
}

std::string UrlOf(int host, int i) {
  char buf[96];
  int n = snprintf(buf, sizeof buf, "http://host%d.example/dir%d/page%d.html", host, i % 17, i);
  return std::string(buf, n);
}

// A 4 MiB file filled with small objects, wrapped once.
std::string FullFile() {
  static std::string path = [] {
    StartPools();
    std::string p = TempFile("full");
    unlink(p.c_str());
    CacheDatabase maker;
    maker.Create(p.c_str(), 0, kCacheDefaultCapacity, 0, 0, 0, 0);
    CacheDatabase db;
    db.Open(p.c_str());
    std::string body(200, 'b');
    // This gives 300 hosts with 100 pages each, and 6,000,000 body bytes offered to a 4 MiB file.
    for (int i = 0; i < 30000; i++) {
      std::string h = Hashed(UrlOf(i % 300, i));
      db.Store(h.data(), int(h.size()), body.data(), uint32_t(body.size()), 200, 0);
    }
    db.Flush();
    return p;
  }();
  return path;
}

void BM_OpenFullFile(benchmark::State& state) {
  std::string p = FullFile();
  int records = 0;
  for (auto _ : state) {
    // Constructing and destroying db is timed along with Open.
    CacheDatabase db;
    int r = db.Open(p.c_str());
    records = db.GetIndex()->GetCount();
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = records;
}
BENCHMARK(BM_OpenFullFile)->Unit(benchmark::kMillisecond);

// Stores of one body size under varied URLs through the ring.
void StoreBodies(benchmark::State& state, size_t size) {
  StartPools();
  std::string p = TempFile("store");
  unlink(p.c_str());
  CacheDatabase maker;
  maker.Create(p.c_str(), 0, kCacheDefaultCapacity, 0, 0, 0, 0);
  CacheDatabase db;
  db.Open(p.c_str());
  std::string body(size, 'x');
  std::string paths[512];
  for (int i = 0; i < 512; i++) paths[i] = Hashed(UrlOf(i % 50, i));
  int i = 0;
  for (auto _ : state) {
    // The mask wraps the index because 512 is a power of two; from the 513th store on, keys
    // repeat.
    const std::string& h = paths[i++ & 511];
    db.Store(h.data(), int(h.size()), body.data(), uint32_t(size), uint32_t(size), 0);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  state.SetItemsProcessed(state.iterations());
  unlink(p.c_str());
}
void BM_Store(benchmark::State& state) { StoreBodies(state, size_t(state.range(0))); }
BENCHMARK(BM_Store)->Arg(64)->Arg(4096)->Arg(256 * 1024);

// Lookups in a cache of the given number of hosts (20 objects each).
void Lookups(benchmark::State& state, bool hit) {
  StartPools();
  const int hosts = int(state.range(0));
  std::string p = TempFile("lookup");
  unlink(p.c_str());
  CacheDatabase maker;
  maker.Create(p.c_str(), 0, kCacheDefaultCapacity, 0, 0, 0, 0);
  CacheDatabase db;
  db.Open(p.c_str());
  std::string body(64, 'l');
  for (int h = 0; h < hosts; h++) {
    for (int i = 0; i < 20; i++) {
      std::string hp = Hashed(UrlOf(h, i));
      db.Store(hp.data(), int(hp.size()), body.data(), uint32_t(body.size()), 64, 0);
    }
  }
  int i = 0;
  for (auto _ : state) {
    // Hits stay below hosts: with 10 hosts, i = 3 asks for host 1, page 3. Misses start at host
    // number hosts, which was not stored.
    std::string url = hit ? UrlOf((i * 7) % hosts, i % 20) : UrlOf(hosts + i % 100, i % 20);
    i++;
    char* path = NULL;
    uint32_t orig = 0;
    Buffer* b = db.Lookup(url.data(), int(url.size()), "html", 4, &path, &orig);
    benchmark::DoNotOptimize(b);
    // The buffer and the path string are the caller's to release on each pass.
    delete b;
    CacheFreeString(path);
  }
  unlink(p.c_str());
}
void BM_LookupHit(benchmark::State& state) { Lookups(state, true); }
void BM_LookupMiss(benchmark::State& state) { Lookups(state, false); }
BENCHMARK(BM_LookupHit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_LookupMiss)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
