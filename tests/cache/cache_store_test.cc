/*
 * Stores objects under hashed paths and looks them up again by URL, checking both the node tree in
 * memory and the file left behind. Hashed turns a URL into the slash-separated path that Store
 * expects, StoreUrl passes it on, and LookupIn copies what Lookup hands back into a Found, so that
 * the tests hold no cache memory. The fixture keeps one open database: Load creates and opens its
 * file, Close flushes before the file is read, and Reopen reads it afresh. A lookup may return a
 * nearby object when the exact one is absent, so tests that need the exact object compare its
 * path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/url_mapping.h"
#include "tests/cache/cache_test_util.h"

namespace {

// hit and pathSet are separate because Lookup can hand back a path without any data, for example
// when the data cannot be read in full.
struct Found {
  bool hit = false;
  bool pathSet = false;
  std::string data, path;
  uint32_t original = 0;
};

Found LookupIn(CacheDatabase* db, const std::string& url, const std::string& ext) {
  Found f;
  char* path = nullptr;
  Buffer* b = db->Lookup(url.data(), int(url.size()), ext.data(), int(ext.size()), &path,
                         &f.original);
  // The path and the buffer are released independently, each in its own way, since either can come
  // back without the other.
  if (path != nullptr) {
    f.pathSet = true;
    f.path.assign(path, CacheStringLength(path));
    CacheFreeString(path);
  }
  if (b != nullptr) {
    f.hit = true;
    f.data.assign(b->GetData() + b->GetReadOffset(), b->GetLength());
    delete b;
  }
  return f;
}

std::string Hashed(const std::string& url) {
  char* h = UrlToHashedPath(url.data(), int(url.size()));
  std::string s = h != nullptr ? std::string(h, CacheStringLength(h)) : "";
  CacheFreeString(h);
  return s;
}

// The body size is passed twice, as the stored length and as the original length. A URL that has
// no hashed path arrives at Store as an empty one.
int StoreUrl(CacheDatabase* db, const std::string& url, const std::string& body) {
  std::string p = Hashed(url);
  return db->Store(p.data(), int(p.size()), body.data(), uint32_t(body.size()),
                   uint32_t(body.size()), 0);
}

class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves just this helper; the test that called it goes on.
  void Load(uint32_t capacity = kCacheDefaultCapacity) {
    path = dir.Path("db");
    CacheDatabase maker;
    ASSERT_EQ(maker.Create(path.c_str(), 0, capacity, 0, 0, 0, 0), 0);
    Reopen();
  }
  void Reopen() {
    // The old database goes first, so that the new one reads what is on disk. Nothing is flushed
    // explicitly here; call Close first when the file must be complete.
    delete db;
    db = new CacheDatabase();
    ASSERT_EQ(db->Open(path.c_str()), 0);
  }
  void Close() {
    if (db != nullptr) db->Flush();
    delete db;
    // Leaves a null pointer so that TearDown or Reopen can delete again without harm.
    db = nullptr;
  }
  void TearDown() override { delete db; }

  TempDir dir;
  std::string path;
  CacheDatabase* db = nullptr;
};

TEST_F(StoreTest, FirstStoreLaysOutItsLevelsAndIsFoundAgain) {
  Load();
  const char p[] = "Host_80/html/99469/701549383";
  EXPECT_EQ(db->Store(p, int(strlen(p)), "abc", 3, 3, 0), 0);
  // A record takes 42 bytes plus its name and data, and they are placed back to back from 93:
  // "Host_80" takes 49 and puts "html" at 142, which takes 46 and puts the next at 188. The object
  // takes 42 + 10 + 3 = 55, so the cursor ends at 286 + 55 = 341.
  const uint32_t offsets[] = {93, 142, 188, 235, 286};
  // The last name is the object's own: the checksum of "abc", 0xCADBBE3D, written in decimal. The
  // host and extension levels carry a hash of 0, while the path levels are named by their hash.
  const char* names[] = {"Host_80", "html", "99469", "701549383", "3403398717"};
  const uint32_t hashes[] = {0, 0, 99469, 701549383, 0xCADBBE3Du};
  uint32_t parent = 41;
  for (int i = 0; i < 5; i++) {
    CacheNode* n = db->FindNode(offsets[i]);
    ASSERT_NE(n, nullptr) << i;
    EXPECT_STREQ(n->GetName(), names[i]);
    EXPECT_EQ(n->GetHash(), hashes[i]);
    EXPECT_EQ(n->GetParent(), parent);
    EXPECT_EQ(n->GetOriginalLength(), 3u);
    EXPECT_EQ(n->GetScore(), 200u);
    parent = offsets[i];
  }
  EXPECT_EQ(db->GetCursor(), 341u);
  // The query plays no part in the path, and the http URL without a port matches the host level
  // ending in _80.
  Found f = LookupIn(db, "http://Host/dir/index.htm?q=1", "html");
  EXPECT_TRUE(f.hit);
  EXPECT_EQ(f.data, "abc");
  EXPECT_EQ(f.original, 3u);
  EXPECT_EQ(f.path, "Host_80/html/99469/701549383/3403398717");
  // Looking up touches nothing.
  Close();
  std::vector<unsigned char> before = ReadAll(path);
  Reopen();
  LookupIn(db, "http://Host/dir/index.htm", "html");
  // Deleted directly and not through Close, so that no explicit Flush runs before the bytes are
  // compared.
  delete db;
  db = nullptr;
  EXPECT_TRUE(ReadAll(path) == before);
  EXPECT_EQ(CheckFileLayout(path), "");
}

TEST_F(StoreTest, LookupFindsTheNearestObjectBreadthFirst) {
  Load();
  ASSERT_EQ(StoreUrl(db, "http://Host/dir/index.htm", "abc"), 0);
  ASSERT_EQ(StoreUrl(db, "http://Host/dir/deep/er/x.html", "deep"), 0);
  ASSERT_EQ(StoreUrl(db, "http://Host/images/logo.gif", "gif"), 0);
  struct {
    const char* url;
    const char* ext;
    const char* data;  // nullptr: nothing found
  } cases[] = {
      {"http://Host/dir/index.html", "html", "abc"},
      {"http://Host/dir/other.html", "html", "abc"},      // starts at the dir level
      {"http://Host/dir/deep/y.html", "html", "deep"},     // below deep only
      {"http://Host/zzz.html", "html", "abc"},             // from the extension level
      {"http://Host/images/logo.gif", "gif", "gif"},
      {"http://Host/dir/x.gif", "gif", "gif"},
      {"http://Host/dir/x.png", "png", nullptr},           // extension not cached
      {"http://Other/dir/index.html", "html", nullptr},    // host not cached
      {"http://Host:81/dir/index.html", "html", nullptr},
      {"no scheme", "html", nullptr},
  };
  for (const auto& c : cases) {
    Found f = LookupIn(db, c.url, c.ext);
    EXPECT_EQ(f.hit, c.data != nullptr) << c.url;
    if (c.data != nullptr) {
      EXPECT_EQ(f.data, c.data) << c.url;
    }
    EXPECT_EQ(f.pathSet, c.data != nullptr) << c.url;
  }
  // A level without children while parts remain ends the search.
  CacheNode* obj = db->FindSimilar("http://Host/dir/index.html", 26, "html", 4, nullptr);
  ASSERT_NE(obj, nullptr);
  // This frees the object but leaves its level in place without children. Both lookups then miss
  // although "deep" is still stored under dir: a level that matches but is empty ends the search,
  // while a part with no match falls back to the level above.
  db->RemoveNode(obj->GetId());
  EXPECT_FALSE(LookupIn(db, "http://Host/dir/index.html/x.html", "html").hit);
  EXPECT_FALSE(LookupIn(db, "http://Host/dir/index.html", "html").hit);
}

TEST_F(StoreTest, SecondStoreFreesTheFirstObjectAndEverythingBelowTheLevel) {
  Load(65536);
  ASSERT_EQ(StoreUrl(db, "http://Host/a/b.html", "first"), 0);
  ASSERT_EQ(StoreUrl(db, "http://Host/a/b.html/c/d.html", "deeper"), 0);
  // The found object is "first", which sits directly under the level for b.html; its parent is
  // therefore that level, which also holds the levels leading to "deeper".
  CacheNode* level = db->FindNode(
      db->FindSimilar("http://Host/a/b.html", 20, "html", 4, nullptr)->GetParent());
  ASSERT_NE(level, nullptr);
  ASSERT_EQ(StoreUrl(db, "http://Host/a/b.html", "second"), 0);
  CacheNode* only = db->FindNode(level->GetFirstChild());
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->GetNext(), 0u);
  EXPECT_EQ(LookupIn(db, "http://Host/a/b.html", "html").data, "second");
  // The levels for c and d.html are gone, so the search stops at b.html and takes the object
  // there.
  EXPECT_EQ(LookupIn(db, "http://Host/a/b.html/c/d.html", "html").data, "second");
  Close();
  FileImage img;
  ASSERT_EQ(CheckFileLayout(ReadAll(path), &img), "");
  int freedObjects = 0;
  for (const auto& [o, r] : img.records) {
    // A freed record keeps its name in the file and has its flags cleared, which tells it apart
    // from the original free space named FREE.
    if (r.flags == 0 && r.name != "FREE") freedObjects++;
  }
  EXPECT_GE(freedObjects, 4);  // first, deeper and the levels between them
  Reopen();
}

TEST_F(StoreTest, LargeHashesAndDisabledDatabases) {
  Load(65536);
  ASSERT_EQ(StoreUrl(db, "http://Host/images/logo.gif", "x"), 0);
  CacheNode* obj = db->FindSimilar("http://Host/images/logo.gif", 27, "gif", 3, nullptr);
  ASSERT_NE(obj, nullptr);
  CacheNode* level = db->FindNode(db->FindNode(obj->GetParent())->GetParent());
  // Above 2^31, so the hash must be kept and printed as unsigned; as a signed number it would be
  // -1185250696 and the level name would differ.
  EXPECT_EQ(level->GetHash(), 3109716600u);
  EXPECT_STREQ(level->GetName(), "3109716600");
  db->Disable();
  std::vector<unsigned char> before = ReadAll(path);
  EXPECT_EQ(StoreUrl(db, "http://Host/new.gif", "y"), 0);
  EXPECT_TRUE(ReadAll(path) == before);
  Found f = LookupIn(db, "http://Host/images/logo.gif", "gif");
  EXPECT_FALSE(f.hit);
  EXPECT_FALSE(f.pathSet);
}

TEST_F(StoreTest, RefusesNamesTheFileCouldNotHold) {
  Load(65536);
  std::vector<unsigned char> before = ReadAll(path);
  // A control character, a backslash, a 300-byte name that cannot fit the one-byte length (at most
  // 255), and a host with nothing after it. They go straight to Store, without passing through
  // Hashed.
  const std::string bad[] = {std::string("Ho\tst/html/1"), std::string("Ho\\st/html/1"),
                             std::string(300, 'h') + "/html/1", "Host"};
  for (const std::string& p : bad) {
    EXPECT_EQ(db->Store(p.data(), int(p.size()), "z", 1, 1, 0), 0);
  }
  // Still just the root and the free record: a refused path must not leave some of its levels
  // behind.
  EXPECT_EQ(db->GetIndex()->GetCount(), 2);
  // A short read of the data reports nothing but still hands back the path.
  ASSERT_EQ(StoreUrl(db, "http://Host/x.gif", "data"), 0);
  CacheNode* obj = db->FindSimilar("http://Host/x.gif", 17, "gif", 3, nullptr);
  ASSERT_NE(obj, nullptr);
  // Far more than the 65536-byte ring can hold, so the node is still found but its data cannot be
  // read.
  obj->SetDataLength(1u << 30);
  Found f = LookupIn(db, "http://Host/x.gif", "gif");
  EXPECT_FALSE(f.hit);
  EXPECT_TRUE(f.pathSet);
  obj->SetDataLength(4);
}

// Many stores through several wraps of a small ring, then a reopen.
TEST_F(StoreTest, SoakKeepsTheFileSoundAndFindsTheLatestObjects) {
  int objects = 20000;
  if (const char* e = getenv("QF_CACHE_SOAK_OBJECTS")) objects = atoi(e);
  // Bodies average about 5000 bytes, so even 5000 objects write some 25 million bytes, about twice
  // what the check for three times the capacity needs.
  if (getenv("QF_SANITIZED") != nullptr) objects /= 4;  // still several wraps
  const uint32_t capacity = 4u << 20;
  Load(capacity);
  std::mt19937 rng(12345);
  std::map<std::string, std::string> latest;  // url -> body
  uint64_t written = 0;
  std::string body;
  for (int i = 0; i < objects; i++) {
    std::string url = "http://h" + std::to_string(rng() % 300) + ".example/" +
                      std::to_string(rng() % 20) + "/" + std::to_string(rng() % 50) +
                      (rng() % 3 == 0 ? ".gif" : ".html");
    uint32_t len = 1 + (rng() % 8 == 0 ? rng() % 65536 : rng() % 2048);
    body.resize(len);
    // Only every 64th byte is renewed, which is cheap and still makes bodies differ; the bytes
    // between keep what earlier rounds left.
    for (uint32_t k = 0; k < len; k += 64) body[k] = char(rng());
    body[0] = char(i);
    ASSERT_EQ(StoreUrl(db, url, body), 0);
    latest[url] = body;
    written += len;
    // Store returns 0 on a disabled database too, so without this check the loop could run on
    // while storing nothing.
    ASSERT_FALSE(db->IsDisabled()) << i << " cursor " << db->GetCursor() << " len " << len;
    if (i % 2000 == 0) {
      ASSERT_TRUE(db->VerifyLinks()) << i;
    }
  }
  EXPECT_GT(written, 3ull * capacity);  // several wraps of the ring
  Close();
  ASSERT_EQ(CheckFileLayout(path), "");
  Reopen();
  EXPECT_TRUE(db->VerifyLinks());
  int hits = 0;
  for (const auto& [url, data] : latest) {
    std::string h = Hashed(url);
    const char* dot = strrchr(url.c_str(), '.');
    Found f = LookupIn(db, url, dot + 1);
    // The exact object, where it is still on disk, is the latest one.
    if (f.hit && f.path.rfind(h + "/", 0) == 0) {
      EXPECT_EQ(f.data, data) << url;
      hits++;
    }
  }
  // Older objects have been overwritten by the ring, so misses are expected; this makes sure that
  // enough bodies were really compared.
  EXPECT_GT(hits, 100);
}

}  // namespace
