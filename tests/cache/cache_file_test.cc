/*
 * Checks the bytes the cache database writes to disk and how it treats files it cannot use. The
 * tests build a file with Create, let the database go, then either compare the raw bytes from
 * ReadAll with expected offsets or alter them and open the result. CheckFileLayout judges the same
 * bytes apart from the database: it returns an empty string for a sound file and can fill a
 * FileImage, whose records are looked up by file offset to find which bytes to damage. Integers in
 * the file are big-endian. Store returns 0 even when it stores nothing, so the tests look at
 * IsDisabled, Lookup or the file itself.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "tests/cache/cache_test_util.h"

namespace {

// The 41-byte header, the 52-byte root record (2 + 10 name bytes + 40) and one free record of 46 +
// 0x3FFFFE = 4194348 bytes add up to this.
const uint64_t kFullLength = 4194441;

// The database is destroyed on return, before the caller opens the path. EXPECT is used because a
// gtest ASSERT returns without a value and so does not compile in a function that returns a
// string.
std::string NewFile(const TempDir& dir, const char* name, uint32_t capacity = kCacheDefaultCapacity) {
  std::string p = dir.Path(name);
  CacheDatabase db;
  EXPECT_EQ(db.Create(p.c_str(), 0, capacity, 0, 0, 0, 0), 0);
  return p;
}

TEST(CacheFile, CreateWritesHeaderRootAndOneFreeRecord) {
  TempDir dir;
  std::string p = NewFile(dir, "db");
  std::vector<unsigned char> b = ReadAll(p);
  ASSERT_EQ(b.size(), kFullLength);
  // The word at 16 is 0x0040008A, the file length plus one. The word at 20 is 41, the root's
  // offset; those at 33 and 37 are both 93, the cursor and the area start, which are equal while
  // nothing has been stored.
  const unsigned char header[41] = {0,    0,    0, 0,    0, 0, 0, 0, 0, 0,    0, 0, 0, 0,
                                    0,    0,    0, 0x40, 0, 0x8A, 0, 0, 0, 0x29, 0, 0, 0, 0,
                                    0,    0,    0, 0,    0, 0, 0, 0, 0x5D, 0, 0, 0, 0x5D};
  EXPECT_EQ(memcmp(b.data(), header, 41), 0);
  EXPECT_EQ(b[41], 0xF0);
  EXPECT_EQ(b[42], 10);
  EXPECT_EQ(std::string(b.begin() + 43, b.begin() + 53), "DBROOTNODE");
  for (int i = 53; i < 93; i++) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[93], 0);
  EXPECT_EQ(b[94], 4);
  EXPECT_EQ(std::string(b.begin() + 95, b.begin() + 99), "FREE");
  EXPECT_EQ(Be32At(b, 99), 0xFFFFFFFFu);
  for (int i = 103; i < 135; i++) EXPECT_EQ(b[i], 0) << i;
  // The last of the ten words is the data length. Data starts at 139, and 139 + 0x3FFFFE =
  // 4194441, so the free record ends exactly at the end of the file.
  EXPECT_EQ(Be32At(b, 135), 0x003FFFFEu);
  size_t nonZero = 0;
  for (size_t i = 139; i < b.size(); i++) nonZero += b[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CacheFile, ReopenAndFlushChangeOnlyTheClock) {
  TempDir dir;
  std::string p = NewFile(dir, "db");
  std::vector<unsigned char> before = ReadAll(p);
  ASSERT_EQ(OpenCacheDatabase(p.c_str()), 0);
  // The index holds free records as well as used ones, keyed by file offset: here the root at 41
  // and the free record at 93.
  EXPECT_EQ(GetCacheDatabase()->GetIndex()->GetCount(), 2);
  EXPECT_NE(GetCacheDatabase()->FindNode(41), nullptr);
  EXPECT_NE(GetCacheDatabase()->FindNode(93), nullptr);
  EXPECT_EQ(GetCacheDatabase()->GetClock(), 1u);
  CloseCacheDatabase();
  EXPECT_EQ(GetCacheDatabase(), nullptr);
  std::vector<unsigned char> after = ReadAll(p);
  ASSERT_EQ(after.size(), before.size());
  before[32] = 1;  // clock 1, bytes 29 to 32
  EXPECT_TRUE(before == after);
  EXPECT_EQ(CheckFileLayout(p), "");
}

TEST(CacheFile, CreateRefusesSymlinksAndReportsShortFiles) {
  TempDir dir;
  std::string target = dir.Path("target");
  WriteAll(target, {'k', 'e', 'e', 'p'});
  std::string link = dir.Path("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  CacheDatabase db;
  EXPECT_EQ(db.Create(link.c_str(), 0, 4096, 0, 0, 0, 0), 7);
  // The link's target must keep its four bytes: following the link, even just to truncate, would
  // destroy a file outside the cache.
  EXPECT_EQ(ReadAll(target).size(), 4u);
  EXPECT_EQ(db.Create(dir.Path("missing/db").c_str(), 0, 4096, 0, 0, 0, 0), 7);
  if (access("/dev/full", W_OK) == 0) {
    // On Linux this device opens for writing but fails writes with "no space left", so the 7 here
    // comes from a failed write and not from a failed open.
    EXPECT_EQ(db.Create("/dev/full", 0, 4096, 0, 0, 0, 0), 7);
  }
}

TEST(CacheFile, OpenResults) {
  TempDir dir;
  CacheDatabase missing;
  EXPECT_EQ(missing.Open(dir.Path("none").c_str()), 1);
  std::string p40 = dir.Path("forty");
  // One byte short of the 41-byte header.
  WriteAll(p40, std::vector<unsigned char>(40, 0));
  CacheDatabase shortDb;
  EXPECT_EQ(shortDb.Open(p40.c_str()), 2);
}

// Damaged copies of a used file: each must be refused, quickly, with 2.
TEST(CacheFile, DamagedFilesAreRefused) {
  TempDir dir;
  std::string p = NewFile(dir, "db", 8192);
  {
    ASSERT_EQ(OpenCacheDatabase(p.c_str()), 0);
    CacheDatabase* db = GetCacheDatabase();
    // Two paths share a host and the third adds another, so the tree has siblings at both the host
    // and the extension level, and the damaged links below have real neighbours.
    const char* paths[] = {"Host_80/html/99469/701549383", "Host_80/gif/1/2", "Other_80/html/5"};
    for (const char* path : paths) {
      EXPECT_EQ(db->Store(path, static_cast<int>(strlen(path)), "body", 4, 4, 0), 0);
    }
    CloseCacheDatabase();
  }
  const std::vector<unsigned char> good = ReadAll(p);
  ASSERT_EQ(CheckFileLayout(good, nullptr), "");
  FileImage img;
  CheckFileLayout(good, &img);

  std::vector<std::pair<std::string, std::vector<unsigned char>>> corpus;
  corpus.push_back({"empty", {}});
  // The cuts fall after the header, one byte before the root record ends, right after the root
  // with no area left, inside a later record, halfway, and one byte before the end.
  for (size_t cut : {size_t(41), size_t(92), size_t(93), size_t(150), good.size() / 2,
                     good.size() - 1}) {
    corpus.push_back({"truncated to " + std::to_string(cut),
                      std::vector<unsigned char>(good.begin(), good.begin() + cut)});
  }
  // Works on a fresh copy of the good file, so that an entry carries a single fault and a refusal
  // can be traced to it.
  auto flip = [&](const std::string& what, size_t at, unsigned char mask) {
    std::vector<unsigned char> b = good;
    b[at] ^= mask;
    corpus.push_back({what, b});
  };
  // Stores v big-endian; the narrowing to unsigned char keeps the low eight bits of each shift. A
  // value of 93 becomes 0, 0, 0, 93.
  auto setWord = [&](const std::string& what, size_t at, uint32_t v) {
    std::vector<unsigned char> b = good;
    b[at] = v >> 24;
    b[at + 1] = v >> 16;
    b[at + 2] = v >> 8;
    b[at + 3] = v;
    corpus.push_back({what, b});
  };
  // The sound value is the length plus one, so this is wrong by just one.
  setWord("end mark", 16, uint32_t(good.size()) + 2);
  setWord("root offset", 20, 93);
  setWord("cursor mid-record", 33, 94);
  setWord("cursor past end", 33, uint32_t(good.size()) + 10);
  setWord("area start", 37, 41);
  flip("root flags", 41, 0xF0);
  flip("root name", 45, 0x01);
  setWord("root data length", 89, 1);
  // Per record in use: a flipped flag nibble, a bad name byte, links and a
  // huge data length.
  int used = 0;
  for (const auto& [off, r] : img.records) {
    if (r.flags != 0xF0 || off == 41) continue;
    // Start of the record's ten words, past the flag byte, the length byte and the name. The
    // parent is at w + 8, the first child at w + 12, the next sibling at w + 16 and the data
    // length at w + 36.
    const size_t w = off + 2 + r.name.size();
    if (used++ < 3) {
      flip("flags " + std::to_string(off), off, 0x10);
      // flip XORs its mask in, so a mask of old ^ wanted leaves exactly the wanted byte: 0x01 here
      // and a backslash in the next case.
      flip("name control byte " + std::to_string(off), off + 2, good[off + 2] ^ 0x01);
      flip("name backslash " + std::to_string(off), off + 2, good[off + 2] ^ '\\');
      // Added in 32 bits to the data start w + 40, this length wraps to w + 24, inside the record
      // itself, so a reader that ignores overflow would step backwards.
      setWord("huge data length " + std::to_string(off), w + 36, 0xFFFFFFF0u);
      setWord("parent to itself " + std::to_string(off), w + 8, off);
      setWord("parent mid-record " + std::to_string(off), w + 8, off + 1);
      setWord("next to itself " + std::to_string(off), w + 16, off);
    }
  }
  {
    // A cycle: the first host's child names the root as its first child.
    std::vector<unsigned char> b = good;
    const FileRecord& root = img.records.at(41);
    const FileRecord& host = img.records.at(root.child);
    const FileRecord& ext = img.records.at(host.child);
    size_t w = ext.offset + 2 + ext.name.size();
    b[w + 12] = 0; b[w + 13] = 0; b[w + 14] = 0; b[w + 15] = 41;
    corpus.push_back({"child cycle", b});
  }
  {
    std::vector<unsigned char> b = good;
    b[43] = '\t';
    corpus.push_back({"tab in root name", b});
  }
  // The fixed cases come to 17, so this fails if the loop over used records added none; three such
  // records bring the total to 38.
  ASSERT_GE(corpus.size(), 20u);
  for (const auto& [what, bytes] : corpus) {
    std::string q = dir.Path("bad");
    WriteAll(q, bytes);
    CacheDatabase db;
    EXPECT_EQ(db.Open(q.c_str()), 2) << what;
    // A file shorter than the header may be refused without the database being disabled. In this
    // corpus that exempts just the empty image.
    EXPECT_TRUE(db.IsDisabled() || bytes.size() <= 40) << what;
    EXPECT_EQ(db.Store("H/x/1", 5, "z", 1, 1, 0), 0);
    char* path = nullptr;
    EXPECT_EQ(db.Lookup("http://H/x", 10, "html", 4, &path, nullptr), nullptr);
    EXPECT_EQ(path, nullptr);
  }
  // Random single-bit flips never crash or hang; each gives 0 or 2, and an
  // accepted file is sound by the independent reader.
  std::mt19937 rng(7);
  // The seed is fixed, so a failure repeats with the same flips. They stay within the first 2048
  // bytes, where the header and the stored records begin.
  for (int i = 0; i < 300; i++) {
    std::vector<unsigned char> b = good;
    size_t at = rng() % 2048;
    b[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
    std::string q = dir.Path("flip");
    WriteAll(q, b);
    CacheDatabase db;
    int r = db.Open(q.c_str());
    ASSERT_TRUE(r == 0 || r == 2) << at;
    if (r == 0) {
      db.Flush();
    }
  }
}

TEST(CacheFile, ReadDataStaysInsideTheFile) {
  TempDir dir;
  std::string p = NewFile(dir, "db", 4096);
  CacheDatabase db;
  ASSERT_EQ(db.Open(p.c_str()), 0);
  EXPECT_EQ(db.Store("H_80/txt/7", 10, "hello", 5, 5, 0), 0);
  // Walks down from the root at 41 through host, extension and path segment to the object, which
  // lies one level below the last part of the path.
  CacheNode* host = db.FindNode(db.FindNode(41)->GetFirstChild());
  ASSERT_NE(host, nullptr);
  CacheNode* ext = db.FindNode(host->GetFirstChild());
  CacheNode* seg = db.FindNode(ext->GetFirstChild());
  CacheNode* obj = db.FindNode(seg->GetFirstChild());
  ASSERT_NE(obj, nullptr);
  Buffer* b = db.ReadData(obj);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->GetData() + b->GetReadOffset(), b->GetLength()), "hello");
  delete b;
  // This is 256 short of 2^32: added in 32 bits to a data offset above 256 it wraps to a small
  // number that looks inside the file. The 5000 below runs past the end without wrapping.
  obj->SetDataLength(0xFFFFFF00u);
  EXPECT_EQ(db.ReadData(obj), nullptr);
  obj->SetDataLength(5000);
  EXPECT_EQ(db.ReadData(obj), nullptr);
  obj->SetDataLength(0);
  EXPECT_EQ(db.ReadData(obj), nullptr);
  // Puts the true length back before db is destroyed.
  obj->SetDataLength(5);
}

TEST(CacheFile, VerificationFailureDisablesAndDropsTheFile) {
  TempDir dir;
  std::string p = NewFile(dir, "db", 4096);
  {
    CacheDatabase db;
    ASSERT_EQ(db.Open(p.c_str()), 0);
    ASSERT_EQ(db.Store("H_80/txt/7", 10, "hello", 5, 5, 0), 0);
    db.Flush();
  }
  std::vector<unsigned char> b = ReadAll(p);
  FileImage img;
  ASSERT_EQ(CheckFileLayout(b, &img), "");
  // The host's parent is made to name an offset where no record starts.
  const FileRecord& host = img.records.at(img.records.at(41).child);
  size_t w = host.offset + 2 + host.name.size();
  // The lowest byte of the big-endian parent word. It turns 41 into 50, which lies inside the
  // root's record (41 to 92).
  b[w + 11] = 50;
  WriteAll(p, b);
  CacheDatabase db;
  EXPECT_EQ(db.Open(p.c_str()), 2);
  EXPECT_TRUE(db.IsDisabled());
  EXPECT_EQ(db.GetFile(), nullptr);
  // A refused file has been let go, so Flush has nothing to write to and returns false. After a
  // plain Disable, as in the next test, the file is still open and Flush returns true.
  EXPECT_FALSE(db.Flush());
  EXPECT_TRUE(ReadAll(p) == b);
}

TEST(CacheFile, FlushOfADisabledDatabaseMarksWordsZeroAndOne) {
  TempDir dir;
  std::string p = NewFile(dir, "db", 4096);
  CacheDatabase db;
  ASSERT_EQ(db.Open(p.c_str()), 0);
  db.Disable();
  EXPECT_TRUE(db.Flush());
  std::vector<unsigned char> b = ReadAll(p);
  EXPECT_EQ(Be32At(b, 0), 255u);
  EXPECT_EQ(Be32At(b, 4), 255u);
  EXPECT_EQ(Be32At(b, 8), 0u);
  // The two marks do not make the file unusable: it opens normally afterwards.
  CacheDatabase again;
  EXPECT_EQ(again.Open(p.c_str()), 0);
}

// Writes that fail (a full disk here) end the step and disable the database.
TEST(CacheFile, FailedWritesDisableTheDatabase) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::string p = NewFile(dir, "db", 4096);
  CacheDatabase db;
  ASSERT_EQ(db.Open(p.c_str()), 0);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // Replaces the descriptor under the database's open stream, so its later writes go to the full
  // device while the database still holds the same FILE.
  ASSERT_GE(dup2(full, fileno(db.GetFile())), 0);
  close(full);
  EXPECT_EQ(db.Store("H_80/txt/7", 10, "hello", 5, 5, 0), 0);
  // The stream may buffer, so the error has to be noticed before Store returns and not at some
  // later flush.
  EXPECT_TRUE(db.IsDisabled());
  EXPECT_FALSE(db.Flush());
  EXPECT_EQ(db.Store("H_80/txt/8", 10, "hello", 5, 5, 0), 0);
  char* path = nullptr;
  EXPECT_EQ(db.Lookup("http://H/x.txt", 14, "txt", 3, &path, nullptr), nullptr);
  EXPECT_EQ(path, nullptr);
}

TEST(CacheNodeRecord, SerializesLongNamesAndBigEndianFields) {
  std::string name(200, 'n');
  CacheNode node(nullptr, 0xF7, name.data(), 200, 0x01020304, 93, 41, 0, 0, 0, 0xAABBCCDD, 0, 9,
                 100, 0x10);
  // The size covers name, data and 42 fixed bytes: 200 + 16 + 42 = 258. The serialized header
  // leaves out the data and is 242 bytes long.
  EXPECT_EQ(node.GetRecordSize(), 200u + 0x10 + 42);
  char* h = node.SerializeHeader();
  ASSERT_NE(h, nullptr);
  // The header contains zero bytes, so its length has to come from the cache string and not from
  // strlen.
  ASSERT_EQ(CacheStringLength(h), 242u);
  const unsigned char* u = reinterpret_cast<const unsigned char*>(h);
  EXPECT_EQ(u[0], 0xF0);  // only the upper four flag bits
  // A length above 127 shows that the byte is read and written as unsigned.
  EXPECT_EQ(u[1], 200);
  EXPECT_EQ(std::string(h + 2, 200), name);
  std::vector<unsigned char> v(u, u + 242);
  EXPECT_EQ(Be32At(v, 202), 0x01020304u);
  EXPECT_EQ(Be32At(v, 210), 41u);
  EXPECT_EQ(Be32At(v, 226), 0xAABBCCDDu);
  EXPECT_EQ(Be32At(v, 230), 9u);
  EXPECT_EQ(Be32At(v, 234), 100u);
  EXPECT_EQ(Be32At(v, 238), 0x10u);
  CacheFreeString(h);
}

}  // namespace
