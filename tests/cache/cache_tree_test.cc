#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "tests/cache/cache_test_util.h"

namespace {

// A loaded database over a new file of the given capacity.
class TreeTest : public ::testing::Test {
 protected:
  void Load(uint32_t capacity = kCacheDefaultCapacity) {
    path = dir.Path("db");
    CacheDatabase maker;
    ASSERT_EQ(maker.Create(path.c_str(), 0, capacity, 0, 0, 0, 0), 0);
    db = new CacheDatabase();
    ASSERT_EQ(db->Open(path.c_str()), 0);
  }
  void TearDown() override { delete db; }

  // Places a record of the given name and data under parent; its offset.
  uint32_t Place(const std::string& name, uint32_t hash, uint32_t parent,
                 const std::string& data = "") {
    CacheNode* n = new CacheNode(db, kCacheFlagInUse, name.data(), int(name.size()), hash,
                                 kCacheUnplacedOffset, parent, 0, 0, 0, 0, 0, db->GetClock(), 100,
                                 uint32_t(data.size()));
    EXPECT_EQ(db->GetAllocator()->WriteNode(n, data.data()), 0);
    EXPECT_TRUE(db->GetAllocator()->IsPlaced(n));
    return n->GetId();
  }

  std::vector<uint32_t> ChildHashes(uint32_t parent) {
    std::vector<uint32_t> out;
    for (CacheNode* c = db->FindNode(db->FindNode(parent)->GetFirstChild()); c != nullptr;
         c = db->FindNode(c->GetNext())) {
      out.push_back(c->GetHash());
    }
    return out;
  }

  TempDir dir;
  std::string path;
  CacheDatabase* db = nullptr;
};

TEST_F(TreeTest, ChildrenStandInUnsignedHashOrderEqualOnesInInsertionOrder) {
  Load(65536);
  uint32_t p = Place("p", 0, 41);
  std::vector<uint32_t> sevens;
  for (uint32_t h : {7u, 3u, 7u, 5u}) {
    uint32_t o = Place("c", h, p);
    if (h == 7) sevens.push_back(o);
  }
  EXPECT_EQ(ChildHashes(p), (std::vector<uint32_t>{3, 5, 7, 7}));
  CacheNode* first7 = db->FindNode(db->FindNode(db->FindNode(sevens[0])->GetPrev())->GetId());
  EXPECT_EQ(first7->GetHash(), 5u);
  EXPECT_EQ(db->FindNode(sevens[0])->GetNext(), sevens[1]);
  uint32_t q = Place("q", 0, 41);
  Place("c", 0x80000000u, q);
  Place("c", 0x7FFFFFFFu, q);
  Place("c", 0xFFFFFFFFu, q);
  Place("c", 0u, q);
  EXPECT_EQ(ChildHashes(q), (std::vector<uint32_t>{0, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}));
  delete db;
  db = nullptr;
  EXPECT_EQ(CheckFileLayout(path), "");
}

TEST_F(TreeTest, FirstPlacementInANewFile) {
  Load();
  Place(std::string(58, 'x'), 1, 41);  // 58 + 42 = 100 bytes
  // A name the one-byte length cannot hold is never written.
  CacheNode* longName = new CacheNode(db, kCacheFlagInUse, std::string(256, 'n').data(), 256, 0,
                                      kCacheUnplacedOffset, 41, 0, 0, 0, 0, 0, 0, 100, 0);
  EXPECT_EQ(db->GetAllocator()->WriteNode(longName, nullptr), 5);
  delete longName;
  EXPECT_EQ(db->GetCursor(), 193u);
  CacheNode* fr = db->FindNode(193);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->GetFlags(), 0);
  EXPECT_EQ(fr->GetDataLength(), 4194202u);
  EXPECT_EQ(db->FindNode(93)->GetRecordSize(), 100u);
  EXPECT_EQ(db->GetIndex()->GetCount(), 3);
  std::vector<unsigned char> b = ReadAll(path);
  EXPECT_EQ(Be32At(b, 33), 193u);  // the cursor is on disk
  EXPECT_EQ(b[93], 0xF0);
  EXPECT_EQ(std::string(b.begin() + 195, b.begin() + 199), "FREE");
  EXPECT_EQ(Be32At(b, 193 + 6), 0u);        // hash 0
  EXPECT_EQ(Be32At(b, 193 + 38), 1u);       // score 1
  EXPECT_EQ(Be32At(b, 193 + 42), 4194202u);  // data length
  EXPECT_EQ(CheckFileLayout(b, nullptr), "");
}

TEST_F(TreeTest, LargestRecordFitsOneMoreIsRefused) {
  Load();
  CacheNode* big = new CacheNode(db, kCacheFlagInUse, "", 0, 0, kCacheUnplacedOffset, 41, 0, 0,
                                 0, 0, 0, 0, 100, 4194303 - 42);
  std::vector<unsigned char> before = ReadAll(path);
  EXPECT_EQ(db->GetAllocator()->WriteNode(big, nullptr), 5);
  EXPECT_EQ(big->GetId(), kCacheUnplacedOffset);
  EXPECT_FALSE(big->IsDirty());
  delete big;
  db->Flush();
  std::vector<unsigned char> after = ReadAll(path);
  EXPECT_TRUE(std::equal(before.begin() + 41, before.end(), after.begin() + 41));
  EXPECT_EQ(CheckFileLayout(after, nullptr), "");

  std::string data(4194302 - 42, 'd');
  Place("", 0, 41, data);
  CacheNode* fr = db->FindNode(93 + 4194302);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->GetDataLength(), 0u);
  delete db;
  db = nullptr;
  EXPECT_EQ(CheckFileLayout(path), "");
}

TEST_F(TreeTest, RingWrapsWhenTheRecordAndAFreeHeaderReachTheEnd) {
  Load(1000);  // area [93, 1137)
  Place("a", 0, 41, std::string(400 - 43, 'a'));
  EXPECT_EQ(db->GetCursor(), 493u);
  // 493 + size + 46 == 1137: written at the area start, not at the cursor.
  uint32_t at = Place("b", 0, 41, std::string(598 - 43, 'b'));
  EXPECT_EQ(at, 93u);
  EXPECT_EQ(db->GetCursor(), 93u + 598);
  delete db;
  db = nullptr;
  EXPECT_EQ(CheckFileLayout(path), "");
}

TEST_F(TreeTest, ShortRecordsLeaveAWholeFreeRecordBehindThem) {
  Load(4096);
  // A 43-byte record: its placeholder cannot be a 46-byte free header.
  CacheNode* n = new CacheNode(db, kCacheFlagInUse, "x", 1, 0, kCacheUnplacedOffset, 41, 0, 0, 0,
                               0, 0, 0, 100, 0);
  db->GetAllocator()->MakeRoom(n->GetRecordSize());
  std::vector<unsigned char> b = ReadAll(path);
  EXPECT_EQ(CheckFileLayout(b, nullptr), "");  // placeholder and rest tile the area
  EXPECT_EQ(b[94], 1);
  EXPECT_EQ(Be32At(b, 93 + 3 + 36), 0u);
  delete n;
}

TEST_F(TreeTest, GivingUpADirectoryOrphansItsChildrenAndJoinsItsSiblings) {
  Load(4096);
  uint32_t a = Place("a", 1, 41);
  uint32_t d = Place("d", 2, 41);
  uint32_t c = Place("c", 3, 41);
  uint32_t k1 = Place("k1", 1, d);
  uint32_t k2 = Place("k2", 2, d);
  db->RemoveNode(d);
  db->Flush();
  EXPECT_EQ(db->FindNode(d), nullptr);
  EXPECT_EQ(db->FindNode(a)->GetNext(), c);
  EXPECT_EQ(db->FindNode(c)->GetPrev(), a);
  EXPECT_EQ(db->FindNode(k1)->GetParent(), 0u);
  EXPECT_EQ(db->FindNode(k2)->GetParent(), 0u);
  FileImage img;
  EXPECT_EQ(CheckFileLayout(ReadAll(path), &img), "");
  EXPECT_EQ(img.records.at(d).flags, 0);
  EXPECT_EQ(img.records.at(k1).parent, 0u);
  EXPECT_EQ(img.records.at(k2).parent, 0u);
  EXPECT_EQ(img.records.at(a).next, c);
  delete db;
  db = new CacheDatabase();
  EXPECT_EQ(db->Open(path.c_str()), 0);
}

TEST_F(TreeTest, RemovingTheRootRecordMovesTheRootOffset) {
  Load(4096);
  uint32_t x = Place("x", 0, 41);
  uint32_t y = Place("y", 0, 41);
  db->SetRootId(x);
  db->RemoveNode(x);
  EXPECT_EQ(db->GetRootId(), y);
  uint32_t kid = Place("k", 0, y);
  db->RemoveNode(y);
  EXPECT_EQ(db->GetRootId(), kid);
}

TEST_F(TreeTest, TouchAgesScoresOncePerRun) {
  Load(4096);
  CacheNode n(db, kCacheFlagInUse, "n", 1, 0, kCacheUnplacedOffset, 0, 0, 0, 0, 0, 0, 1, 100, 0);
  n.Touch(true);
  EXPECT_EQ(n.GetScore(), 200u);
  EXPECT_EQ(n.GetAccessTime(), 1u);
  EXPECT_TRUE(n.GetFlags() & kCacheFlagTouched);
  n.Touch(true);
  EXPECT_EQ(n.GetScore(), 200u);
  // Aged: clock 1, made at an access time 0 with score 100: 100 - 5 + 100.
  CacheNode old(db, kCacheFlagInUse, "o", 1, 0, kCacheUnplacedOffset, 0, 0, 0, 0, 0, 0, 0, 100, 0);
  old.Touch(true);
  EXPECT_EQ(old.GetScore(), 195u);
  n.SetDirty(false);
  old.SetDirty(false);
}

TEST(CacheNodeLinks, CheckLinksAcceptsFreeRecordsAndCatchesDisagreement) {
  CacheDatabase db;
  db.AddNode(new CacheNode(&db, kCacheFlagInUse, "r", 1, 0, 41, 0, 100, 0, 0, 0, 0, 0, 0, 0));
  db.AddNode(new CacheNode(&db, kCacheFlagInUse, "a", 1, 0, 100, 41, 0, 200, 0, 0, 0, 0, 0, 0));
  db.AddNode(new CacheNode(&db, kCacheFlagInUse, "b", 1, 0, 200, 41, 0, 0, 100, 0, 0, 0, 0, 0));
  db.AddNode(new CacheNode(&db, 0, "FREE", 4, 0, 300, 7, 8, 9, 10, 0, 0, 0, 0, 0));
  EXPECT_TRUE(db.VerifyLinks());
  db.FindNode(200)->SetPrev(300);  // b's previous is not the one whose next is b
  EXPECT_FALSE(db.FindNode(200)->CheckLinks(&db));
  EXPECT_FALSE(db.FindNode(100)->CheckLinks(&db));
  EXPECT_FALSE(db.VerifyLinks());
  db.FindNode(200)->SetDirty(false);
}

}  // namespace
