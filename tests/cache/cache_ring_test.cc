// The ring under load: random stores through many wraps, checked against an
// independent reading of the file, and stops at random points of placement.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "tests/cache/cache_test_util.h"

namespace {

// A random hashed path of 1 to 4 segments under a handful of hosts.
std::string RandomPath(std::mt19937& rng) {
  char buf[96];
  unsigned host = rng() % 12;
  int n = snprintf(buf, sizeof buf, "h%u_80/%s", host, rng() % 2 ? "html" : "gif");
  int depth = 1 + int(rng() % 4);
  for (int i = 0; i < depth; i++) n += snprintf(buf + n, sizeof buf - n, "/%u", unsigned(rng() % 6));
  return std::string(buf, n);
}

void StoreRandom(CacheDatabase* db, std::mt19937& rng, std::string& body) {
  std::string p = RandomPath(rng);
  uint32_t len = rng() % 7 == 0 ? 1 + rng() % 6000 : 1 + rng() % 300;
  body.assign(len, char('a' + rng() % 26));
  db->Store(p.data(), int(p.size()), body.data(), len, len, 0);
}

std::string MakeFile(const TempDir& dir, const char* name, uint32_t capacity) {
  std::string p = dir.Path(name);
  CacheDatabase maker;
  EXPECT_EQ(maker.Create(p.c_str(), 0, capacity, 0, 0, 0, 0), 0);
  return p;
}

// The index agrees with the file: the same records at the same offsets with
// the same flags and sizes.
std::string IndexMatchesFile(CacheDatabase* db, const FileImage& img) {
  if (db->GetIndex()->GetCount() != int(img.records.size())) return "record counts differ";
  for (const auto& [off, r] : img.records) {
    CacheNode* n = db->FindNode(off);
    if (n == nullptr) return "no node at " + std::to_string(off);
    if ((n->GetFlags() & 0xF0) != r.flags || n->GetRecordSize() != r.size) {
      return "node differs at " + std::to_string(off);
    }
    if (r.flags == 0xF0 && (n->GetParent() != r.parent || n->GetNext() != r.next ||
                            n->GetPrev() != r.prev || n->GetFirstChild() != r.child)) {
      return "links differ at " + std::to_string(off);
    }
  }
  return "";
}

TEST(CacheRing, RandomPlacementKeepsTheFileTiledAndLinked) {
  TempDir dir;
  const uint32_t capacity = 64 * 1024;
  std::string p = MakeFile(dir, "db", capacity);
  CacheDatabase* db = new CacheDatabase();
  ASSERT_EQ(db->Open(p.c_str()), 0);
  std::mt19937 rng(99);
  std::string body;
  const int steps = getenv("QF_SANITIZED") != nullptr ? 10000 : 30000;
  uint32_t lastCursor = db->GetCursor();
  int wraps = 0;
  for (int i = 1; i <= steps; i++) {
    StoreRandom(db, rng, body);
    ASSERT_FALSE(db->IsDisabled()) << i;
    if (db->GetCursor() < lastCursor) wraps++;
    lastCursor = db->GetCursor();
    if (i % 97 == 0) {
      db->Flush();
      FileImage img;
      ASSERT_EQ(CheckFileLayout(ReadAll(p), &img), "") << "step " << i;
      ASSERT_EQ(IndexMatchesFile(db, img), "") << "step " << i;
    }
  }
  EXPECT_GT(wraps, 20);
  delete db;
  db = new CacheDatabase();
  EXPECT_EQ(db->Open(p.c_str()), 0);
  delete db;
}

// A child stores without end and is killed at a random moment; whatever it
// left opens as a sound file (0) or is refused (2), never a crash or hang.
TEST(CacheRing, KilledWritersLeaveSoundOrRefusedFiles) {
  TempDir dir;
  const uint32_t capacity = 16 * 1024;
  std::string base = MakeFile(dir, "base", capacity);
  {
    CacheDatabase db;
    ASSERT_EQ(db.Open(base.c_str()), 0);
    std::mt19937 rng(5);
    std::string body;
    for (int i = 0; i < 300; i++) StoreRandom(&db, rng, body);
    db.Flush();
  }
  const std::vector<unsigned char> start = ReadAll(base);
  ASSERT_EQ(CheckFileLayout(start, nullptr), "");
  std::mt19937 rng(2024);
  int accepted = 0;
  const int runs = 220;
  for (int run = 0; run < runs; run++) {
    std::string p = dir.Path("db");
    WriteAll(p, start);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const unsigned seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      CacheDatabase db;
      if (db.Open(p.c_str()) != 0) _exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      std::mt19937 crng(seed);
      std::string body;
      for (;;) StoreRandom(&db, crng, body);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(rng() % 3000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

    auto t0 = std::chrono::steady_clock::now();
    CacheDatabase db;
    int r = db.Open(p.c_str());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    EXPECT_LT(ms, 5000) << "open took " << ms << " ms";  // a hang guard, not a speed goal
    ASSERT_TRUE(r == 0 || r == 2) << r;
    if (r == 0) {
      accepted++;
      ASSERT_EQ(CheckFileLayout(p), "") << "run " << run;
      // An accepted file goes on working.
      std::mt19937 more(run);
      std::string body;
      for (int i = 0; i < 20; i++) StoreRandom(&db, more, body);
      EXPECT_FALSE(db.IsDisabled());
      db.Flush();
      ASSERT_EQ(CheckFileLayout(p), "") << "run " << run << " after more stores";
    }
  }
  // Most stops leave a whole file behind.
  EXPECT_GT(accepted, runs / 2);
}

}  // namespace
