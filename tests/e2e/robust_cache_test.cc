// The cache file damaged under the running proxy, or on a full file system:
// the proxy goes on serving from the tunnel, never hangs, logs a failure at
// most once, and replaces a bad file at the next start.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <random>

#include "cache/cache_database.h"
#include "cache/url_mapping.h"
#include "cache/cache_memory.h"
#include "tests/e2e/robust_env.h"

using namespace robust;

namespace {

// The size of the file start-up writes when the old one is missing or bad.
const long kNewFileSize = 4194441;

// Writes a database file that holds the bodies of the given pages, so that
// the proxy finds and reads a cached copy for each of them.
bool MakeDatabase(const std::string& file, Origin* origin, const std::vector<std::string>& pages) {
  {
    CacheDatabase maker;
    if (maker.Create(file.c_str(), 0, kCacheDefaultCapacity, 0, 0, 0, 0) != 0) return false;
  }
  CacheDatabase db;
  if (db.Open(file.c_str()) != 0) return false;
  for (const std::string& page : pages) {
    const std::string url = origin->Url("/page/" + page);
    char* hashed = UrlToHashedPath(url.data(), static_cast<int>(url.size()));
    if (hashed == NULL) return false;
    const std::string body = "<html><body>page " + page + "</body></html>";
    const int r = db.Store(hashed, static_cast<int>(strlen(hashed)), body.data(),
                           static_cast<uint32_t>(body.size()), static_cast<uint32_t>(body.size()), 0);
    CacheFreeString(hashed);
    if (r != 0) return false;
  }
  return db.Flush();
}

void OverwriteRandom(const std::string& file, long from) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return;
  std::mt19937 rng(7);
  std::string bytes(static_cast<size_t>(st.st_size - from), '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  const int fd = open(file.c_str(), O_WRONLY);
  pwrite(fd, bytes.data(), bytes.size(), from);
  close(fd);
}

struct Damage {
  const char* name;
  void (*apply)(const std::string& file);
  const char* atNextStart;  // what the proxy logs when it starts again
};

const Damage kDamages[] = {
    {"Deleted", [](const std::string& f) { unlink(f.c_str()); }, "Creating new database file"},
    {"Emptied", [](const std::string& f) { truncate(f.c_str(), 0); }, "is corrupt"},
    {"CutShort", [](const std::string& f) { truncate(f.c_str(), 100000); }, "is corrupt"},
    {"RandomBytes", [](const std::string& f) { OverwriteRandom(f, 0); }, "is corrupt"},
    {"RandomRecords", [](const std::string& f) { OverwriteRandom(f, kCacheAreaStart); },
     "is corrupt"},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class RobustCacheDamage : public ::testing::TestWithParam<Damage> {};

// Each page of the list is served whole, as the origin has it.
void ExpectServed(Rig* rig, const std::vector<std::string>& pages) {
  for (const std::string& page : pages) {
    ReadResult r;
    EXPECT_EQ(rig->Get("/page/" + page, 5000, &r), "<html><body>page " + page + "</body></html>")
        << page << " result " << r;
  }
}

TEST_P(RobustCacheDamage, WhileRunningAndAtTheNextStart) {
  Rig rig;
  const std::vector<std::string> pages = {"one", "two", "three", "four"};
  const std::string db = rig.Dir() + "/cache.db";
  ASSERT_TRUE(MakeDatabase(db, rig.GetOrigin(), pages));
  ASSERT_TRUE(rig.StartProxy(db, "info"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  ExpectServed(&rig, pages);
  EXPECT_EQ(CountOccurrences(rig.LogText(), "database file"), 0) << rig.LogText();

  GetParam().apply(db);
  for (int round = 0; round < 3; round++) {
    ExpectServed(&rig, pages);
    ExpectServed(&rig, {"new" + std::to_string(round)});
  }
  EXPECT_FALSE(Ended(rig.ProxyPid()));
  EXPECT_LE(CountOccurrences(rig.LogText(), "Cache database disabled"), 1) << rig.LogText();

  rig.KillProxy();
  ASSERT_TRUE(rig.StartProxy(db, "info"));
  EXPECT_TRUE(WaitUntil([&] { return rig.LogText().find(GetParam().atNextStart) != std::string::npos; }))
      << rig.LogText();
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kNewFileSize);
  ExpectServed(&rig, pages);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RobustCacheDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// A file system with no room left: the database sits on a small tmpfs whose
// every free byte is then taken.
TEST(RobustCache, FullFileSystem) {
  Rig rig;
  const std::string mnt = rig.Dir() + "/small";
  mkdir(mnt.c_str(), 0700);
  if (mount("qfrobust", mnt.c_str(), "tmpfs", 0, "size=6m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno)
                 << "); the full file system case needs root and mount";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::vector<std::string> pages = {"a", "b"};
  const std::string db = mnt + "/cache.db";
  ASSERT_TRUE(MakeDatabase(db, rig.GetOrigin(), pages));
  ASSERT_TRUE(rig.StartProxy(db, "info"));
  ASSERT_TRUE(rig.ServedWithin(5000));
  // Fill the rest.
  {
    const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  for (int round = 0; round < 3; round++) {
    ExpectServed(&rig, pages);
    ExpectServed(&rig, {"more" + std::to_string(round)});
  }
  EXPECT_LE(CountOccurrences(rig.LogText(), "Cache database disabled"), 1) << rig.LogText();
  // A whole file opens again on the full file system.
  rig.KillProxy();
  ASSERT_TRUE(rig.StartProxy(db, "info"));
  ExpectServed(&rig, pages);
}

}  // namespace
