/*
 * Checks two ways of storing short-lived text: pooled strings cut from a shared current chunk, and
 * scratch strings kept as records on a growing stack. Both work on global state, so fixtures set
 * it up before a test and release it afterwards. Pooled strings may be freed in any order and
 * carry their length in front of the text. Scratch handles give their record back on destruction
 * and so must end in reverse order, which nested scopes ensure.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool_string.h"
#include "core/scratch_string.h"

namespace {

// Each test starts from a fresh current chunk and leaves none behind;
// LeakSanitizer catches a chunk that is never deleted.
class PoolStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeStringAllocator();
    ASSERT_TRUE(InitStringAllocator());
  }
  void TearDown() override { FreeStringAllocator(); }
};

// The end is exclusive: an address one past the chunk already belongs to something else.
bool InCurrentChunk(const char* s) {
  return s >= gStringChunk && s < gStringChunk + kStringChunkSize;
}

TEST_F(PoolStrings, RecordsAroundTheChunkSplit) {
  // 4075 characters make a record of ceil4(4084) = 4084 bytes: exactly an
  // empty chunk's room. 4076 get a heap record of their own.
  std::string a(4075, 'a'), b(4076, 'b');
  // 4075 characters, a terminator and the 8 bytes in front of the text make 4084. One more
  // character gives 4085, which rounds up to 4088 and no longer fits.
  char* first = NewString(a.data(), (int)a.size());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, gStringChunk + kStringChunkHeaderSize + 8);
  EXPECT_EQ(StringLength(first), 4075u);
  EXPECT_EQ(std::string(first), a);

  char* chunk = gStringChunk;
  char* own = NewString(b.data(), (int)b.size());
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(InCurrentChunk(own));
  EXPECT_EQ(gStringChunk, chunk);  // an own record leaves the chunk alone
  EXPECT_EQ(StringLength(own), 4076u);
  EXPECT_EQ(std::string(own), b);

  // The full chunk is replaced by the next small string; the old chunk goes
  // with its last string (ASan reports a use after free or a leak otherwise).
  char* small = NewString("xy", 2);
  EXPECT_NE(gStringChunk, chunk);
  EXPECT_TRUE(InCurrentChunk(small));
  FreeString(first);
  FreeString(own);
  FreeString(small);
}

TEST_F(PoolStrings, LengthsAndTerminators) {
  struct Case {
    const char* text;
    // The length is passed separately because text may contain a zero byte: "with", the zero and
    // "nul" make 8.
    int len;
  } cases[] = {{"", 0}, {"a", 1}, {"abc", 3}, {"abcd", 4}, {"with\0nul", 8}};
  std::vector<char*> made;
  for (const Case& c : cases) {
    char* s = NewString(c.text, c.len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StringLength(s), (uint32_t)c.len);
    EXPECT_EQ(std::memcmp(s, c.text, c.len), 0);
    EXPECT_EQ(s[c.len], '\0');
    made.push_back(s);
  }
  char* z = NewStringZ(6);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[6], '\0');
  EXPECT_EQ(StringLength(z), 6u);
  made.push_back(z);
  for (char* s : made) FreeString(s);
}

TEST_F(PoolStrings, NullSourceWritesNoTerminator) {
  // Fills the free room with a known byte, so a terminator written at index 10 would be noticed.
  std::memset(gStringChunk + kStringChunkHeaderSize, 'Z', kStringChunkSize - kStringChunkHeaderSize);
  char* s = NewString(nullptr, 10);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(StringLength(s), 10u);
  EXPECT_EQ(s[10], 'Z');
  FreeString(s);
}

TEST_F(PoolStrings, ManyStringsAcrossChunksFreeInAnyOrder) {
  std::vector<char*> made;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 96, and the text follows from the index, so the later check can
    // rebuild it without keeping copies.
    std::string text(i % 97, char('a' + i % 26));
    char* s = NewString(text.data(), (int)text.size());
    ASSERT_NE(s, nullptr);
    made.push_back(s);
  }
  // Freeing every other string leaves the chunks partly in use; the remaining strings must stay
  // intact until they are freed too.
  for (size_t i = 0; i < made.size(); i += 2) FreeString(made[i]);
  for (size_t i = 1; i < made.size(); i += 2) {
    std::string text(i % 97, char('a' + i % 26));
    EXPECT_EQ(StringLength(made[i]), text.size());
    EXPECT_EQ(std::string(made[i]), text);
    FreeString(made[i]);
  }
  DeleteArray(nullptr);
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitScratchStack()); }
  void TearDown() override { FreeScratchStack(); }
};

TEST_F(Scratch, ReleasedInReverseOrderAcrossGrowth) {
  int before = gScratchBuffer->GetLength();
  {
    ScratchString first;
    char* p = first.Set("token", 5);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "token");
    EXPECT_EQ(first.Length(), 5);
    // For 5 characters the record part is 8 bytes, and with the further 8 the stack grows by 16.
    EXPECT_EQ(gScratchBuffer->GetLength(), before + ScratchRecordSize(5) + 8);
    const char* oldData = gScratchBuffer->GetData();
    {
      std::string big(5000, 'q');
      ScratchString second;
      ASSERT_NE(second.SetCString(big.c_str()), nullptr);
      // The stack grew and moved: the first handle still finds its record.
      EXPECT_NE(gScratchBuffer->GetData(), oldData);
      // Data finds the record afresh in the moved buffer. The pointer p from before the growth
      // must not be used from here on.
      EXPECT_STREQ(first.Data(), "token");
      EXPECT_EQ(first.Length(), 5);
      EXPECT_EQ(second.Length(), 5000);
      EXPECT_EQ(std::string(second.Data()), big);
    }
    EXPECT_EQ(gScratchBuffer->GetLength(), before + ScratchRecordSize(5) + 8);
    EXPECT_STREQ(first.Data(), "token");
  }
  EXPECT_EQ(gScratchBuffer->GetLength(), before);
}

TEST_F(Scratch, RecordSizesAndEmptyHandles) {
  for (int len : {0, 1, 2, 3, 4, 7, 8}) {
    int before = gScratchBuffer->GetLength();
    {
      ScratchString s;
      ASSERT_NE(s.Alloc(len), nullptr);
      // Text and terminator are rounded up to a multiple of 4: length 3 needs 4 bytes, length 4
      // needs 8, each plus 8 more.
      EXPECT_EQ(gScratchBuffer->GetLength() - before, ((len + 4) & ~3) + 8) << len;
    }
    EXPECT_EQ(gScratchBuffer->GetLength(), before);
  }
  ScratchString empty;
  EXPECT_EQ(empty.Data(), nullptr);
  // -1 tells a handle without a record from one holding an empty string of length 0.
  EXPECT_EQ(empty.Length(), -1);
}

TEST(ScratchWithoutStack, GivesNothingAndRemovesNothing) {
  // This test has no fixture, so it removes the stack itself. The handle's destructor then also
  // runs without one.
  FreeScratchStack();
  ScratchString s;
  EXPECT_EQ(s.Set("abc", 3), nullptr);
  EXPECT_EQ(s.Data(), nullptr);
  EXPECT_EQ(s.Length(), -1);
}

}  // namespace
