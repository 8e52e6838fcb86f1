/*
 * Drives the stream that collects a response body and stores it in the cache database, and the
 * stream that keeps a checksum of bytes passing through. CacheStoreWriteStream gathers bytes until
 * the last one is announced, then stores them under the path derived from its URL: at once for
 * Write, at EndPacket for WriteRaw. The fixture owns the database and the URL string, both of
 * which the streams merely borrow, so streams must be gone before either is replaced or freed.
 * Stored looks the object up again to show whether anything reached the database.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/cache_store_write_stream.h"
#include "cache/crc32.h"
#include "cache/crc_write_stream.h"
#include "core/pool_string.h"
#include "tests/cache/cache_test_util.h"
#include "tests/peer/test_sink.h"

namespace {

// A bottom stream that takes at most `limit` bytes of each write and keeps
// them.
class ShortSink : public TestSink {
 public:
  explicit ShortSink(int limit) : limit(limit) {}
  // A partial write still counts as accepted, so the caller has to go by *w and offer the rest
  // again.
  WriteStatus Write(const char* d, int n, bool, int* w) override {
    const int take = n < limit ? n : limit;
    got.append(d, take);
    *w = take;
    return kWriteAccepted;
  }
  WriteStatus WritePlain(const char*, int, bool, int* w) override { *w = 0; return kWriteFailure; }
  void BeginPacket() override { begins++; }
  void EndPacket() override { ends++; }

  int limit;
  std::string got;
  int begins = 0, ends = 0;
};

const char kUrl[] = "http://Host/dir/index.htm?q=1";

class StoreStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(kCacheDefaultCapacity); }
  // Deletes the previous database, so streams built on it must already be out of scope; the tests
  // that call this again keep theirs in inner blocks.
  void Open(uint32_t capacity) {
    delete db;
    path = dir.Path("db");
    CacheDatabase maker;
    ASSERT_EQ(maker.Create(path.c_str(), 0, capacity, 0, 0, 0, 0), 0);
    db = new CacheDatabase();
    ASSERT_EQ(db->Open(path.c_str()), 0);
  }
  void TearDown() override {
    delete db;
    if (url != nullptr) FreeString(url);
  }
  char* Url() {
    // Made on first use and then shared: later calls return the same string, which stays the
    // fixture's to free.
    if (url == nullptr) url = NewString(kUrl, int(strlen(kUrl)));
    return url;
  }
  // The object stored for kUrl: its data, path and original length.
  bool Stored(std::string* data, std::string* objectPath = nullptr, uint32_t* original = nullptr) {
    char* p = nullptr;
    uint32_t len = 0;
    Buffer* b = db->Lookup(kUrl, int(strlen(kUrl)), "html", 4, &p, &len);
    // The path is copied before the check for data, so objectPath can be set even when the result
    // is false. data is left as it was in that case.
    if (p != nullptr && objectPath != nullptr) objectPath->assign(p, CacheStringLength(p));
    CacheFreeString(p);
    if (b == nullptr) return false;
    data->assign(b->GetData() + b->GetReadOffset(), b->GetLength());
    if (original != nullptr) *original = len;
    delete b;
    return true;
  }

  TempDir dir;
  std::string path;
  CacheDatabase* db = nullptr;
  char* url = nullptr;
};

TEST_F(StoreStreamTest, WriteStoresTheWholeBodyAtItsLastByte) {
  CacheStoreWriteStream s(db);
  s.SetUrl(Url());
  int w = -1;
  EXPECT_EQ(s.Write("ab", 2, false, &w), kWriteAccepted);
  EXPECT_EQ(w, 2);
  std::string data;
  EXPECT_FALSE(Stored(&data));
  EXPECT_EQ(s.GetPendingBytes(), 2);
  // The last-byte flag alone makes Write store the body; no EndPacket is needed.
  EXPECT_EQ(s.Write("c", 1, true, &w), kWriteAccepted);
  std::string objectPath;
  uint32_t original = 0;
  ASSERT_TRUE(Stored(&data, &objectPath, &original));
  EXPECT_EQ(data, "abc");
  EXPECT_EQ(original, 3u);
  EXPECT_EQ(objectPath, "Host_80/html/99469/701549383/3403398717");
  // Storing leaves the body collected.
  EXPECT_EQ(s.GetPendingBytes(), 3);
  EXPECT_FALSE(s.IsEmpty());
}

TEST_F(StoreStreamTest, RawWritesWaitForEndPacketAndRetractShortensTheBody) {
  CacheStoreWriteStream s(db);
  s.SetUrl(Url());
  int w = 0;
  EXPECT_EQ(s.WriteRaw("ab", 2, false, &w), kWriteAccepted);
  EXPECT_EQ(s.WriteRaw("cdXY", 4, false, &w), kWriteAccepted);
  // Takes back the X and Y just written: 2 + 4 - 2 leaves the 4 bytes "abcd".
  s.Retract(2);
  EXPECT_EQ(s.GetPacketByteCount(), 4);
  // An empty write can carry the last-byte flag. It completes the body, but the store waits for
  // EndPacket.
  EXPECT_EQ(s.WriteRaw("", 0, true, &w), kWriteUnitComplete);
  EXPECT_TRUE(s.IsComplete());
  std::string data;
  EXPECT_FALSE(Stored(&data));
  s.EndPacket();
  ASSERT_TRUE(Stored(&data));
  EXPECT_EQ(data, "abcd");
}

TEST_F(StoreStreamTest, NothingIsStoredWithoutAPathOrWithOnlyACrcStream) {
  std::string data;
  {
    CacheStoreWriteStream s(db);  // no URL at all
    int w;
    s.Write("abc", 3, true, &w);
  }
  {
    char* bad = NewString("no-scheme/x.html", 16);
    CacheStoreWriteStream s(db);
    s.SetUrl(bad);
    int w;
    s.Write("abc", 3, true, &w);
    // Freed while s is still alive, so s must not touch its URL from here on, not even in its
    // destructor.
    FreeString(bad);
  }
  // The cursor has not moved from the start of the area, so neither stream placed a record.
  EXPECT_EQ(db->GetCursor(), kCacheAreaStart);
  {
    // Declared before s and so destroyed after it, because s keeps a pointer to it. The URL is a
    // good one here, so it is the checksum stream that keeps the body from being stored.
    CrcWriteStream crc(new ShortSink(100));
    CacheStoreWriteStream s(db);
    s.SetUrl(Url());
    s.SetCrcStream(&crc);
    int w;
    s.Write("abc", 3, true, &w);
  }
  EXPECT_FALSE(Stored(&data));
}

TEST_F(StoreStreamTest, RefusedSlotsAndState) {
  CacheStoreWriteStream s(db);
  // Starts at a nonzero value to show that a refused write sets the count to 0.
  int w = 7;
  EXPECT_EQ(s.WritePlain("x", 1, false, &w), kWriteFailure);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(s.WritePlainAt("x", 1, 0, false, &w), kWriteFailure);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(s.IsOpen());
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  // Closing takes effect at once, with no pending state in between.
  EXPECT_FALSE(s.IsClosePending());
}

TEST_F(StoreStreamTest, ResetForgetsTheBorrowedUrlWithoutFreeingIt) {
  CacheStoreWriteStream s(db);
  s.SetUrl(Url());
  int w;
  s.Write("abc", 2, false, &w);
  s.Close();
  s.Reset();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(s.IsOpen());
  // The URL stays the owner's (TearDown frees it; a second free would be
  // reported by the sanitizer), and a body completed now has no path.
  s.Write("abc", 3, true, &w);
  std::string data;
  EXPECT_FALSE(Stored(&data));
  EXPECT_EQ(Url()[0], 'h');
}

TEST_F(StoreStreamTest, ABodyPastTheLargestRecordIsDroppedAndNothingStored) {
  // A 4096-byte area holds objects of at most 4096 - 42 - 1 - 46 bytes.
  Open(4096 - 44);
  // 4007 bytes: the area less a record's 42 fixed bytes, a one-byte name and the 46 bytes of an
  // empty free record.
  const int limit = 4096 - 42 - 1 - 46;
  const std::string fits(limit + 1, 'f');
  {
    // Exactly at the limit the body is kept (the directories then leave no
    // room for it, which the database decides).
    CacheStoreWriteStream s(db);
    int w = 0;
    s.Write(fits.data(), limit - 10, false, &w);
    s.Write(fits.data(), 10, false, &w);
    EXPECT_FALSE(s.IsDropped());
    EXPECT_EQ(s.GetPendingBytes(), limit);
    // Byte 4008 is one too many, and the whole body is given up.
    s.Write(fits.data(), 1, false, &w);
    EXPECT_TRUE(s.IsDropped());
  }
  {
    CacheStoreWriteStream s(db);
    s.SetUrl(Url());
    int w = 0;
    // This body fits with its levels: 49 + 46 + 47 + 51 for them and at most 52 + 2000 for the
    // object make 2245 of the 4096 bytes.
    s.Write(fits.data(), 2000, true, &w);
  }
  std::string data;
  ASSERT_TRUE(Stored(&data));
  EXPECT_EQ(data.size(), 2000u);
  // Starts again with an empty file, so the object just stored cannot be mistaken for one from the
  // oversized body.
  Open(4096 - 44);
  {
    CacheStoreWriteStream s(db);
    s.SetUrl(Url());
    int w = 0;
    // Five writes. The fourth brings the body to 4000, still within 4007, and the fifth to 5000,
    // which drops it.
    for (int i = 0; i < limit; i += 1000) {
      EXPECT_EQ(s.Write(fits.data(), 1000, false, &w), kWriteAccepted);
      EXPECT_EQ(w, 1000);  // the bytes are still taken
    }
    EXPECT_TRUE(s.IsDropped());
    EXPECT_EQ(s.GetPendingBytes(), 0);  // and no longer held
    // After a drop, neither the last byte nor EndPacket may store what is left, or a truncated
    // body would be cached as whole.
    s.Write("z", 1, true, &w);
    s.EndPacket();
  }
  EXPECT_FALSE(Stored(&data));
  EXPECT_EQ(db->GetCursor(), kCacheAreaStart);
}

TEST(CrcWriteStreamTest, RegisterAndCountOverWhatTheStreamBelowTook) {
  CrcWriteStream crc(new ShortSink(1 << 20));
  int w = 0;
  EXPECT_EQ(crc.Write("ab", 2, false, &w), kWriteAccepted);
  EXPECT_EQ(crc.WriteRaw("c", 1, false, &w), kWriteAccepted);
  // The raw register after "abc", without the final inversion that would give the usual CRC-32
  // value 0x352441C2. Bytes from Write and WriteRaw run into the same register.
  EXPECT_EQ(crc.GetCrc(), 0xCADBBE3Du);
  EXPECT_EQ(crc.GetByteCount(), 3u);
  crc.ResetCrc();
  EXPECT_EQ(crc.GetCrc(), 0xFFFFFFFFu);
  // ResetCrc restarts the checksum but not the byte count.
  EXPECT_EQ(crc.GetByteCount(), 3u);
}

TEST(CrcWriteStreamTest, BytesOfferedAgainAreFoldedInOnce) {
  ShortSink* sink = new ShortSink(3);
  CrcWriteStream crc(sink);
  const std::string text = "the quick brown fox";
  size_t pos = 0;
  int rounds = 0;
  // The sink takes 3 bytes a round, so the 19 bytes need 7 rounds. The limit of 100 ends the loop
  // if a write takes nothing.
  while (pos < text.size() && rounds++ < 100) {
    int w = 0;
    crc.Write(text.data() + pos, int(text.size() - pos), false, &w);
    pos += size_t(w);
  }
  EXPECT_EQ(sink->got, text);
  // Counting the bytes offered instead of those taken would give 19 + 16 + 13 + 10 + 7 + 4 + 1 =
  // 70.
  EXPECT_EQ(crc.GetByteCount(), text.size());
  EXPECT_EQ(crc.GetCrc(), Crc32(text.data(), uint32_t(text.size())));
  crc.BeginPacket();
  crc.EndPacket();
  EXPECT_EQ(sink->begins, 1);
  EXPECT_EQ(sink->ends, 1);
}

}  // namespace
