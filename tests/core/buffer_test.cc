// Growable buffer and output ring: growth, consumption, wrap and unwrap.
#include <gtest/gtest.h>

#include <string>

#include "core/buffer.h"
#include "core/circular_write_buffer.h"

namespace {

// Every readable byte of a ring, oldest first, read the way a sender does.
std::string Drain(CircularWriteBuffer& ring) {
  std::string out;
  char* p;
  int n;
  ring.GetReadPtr(&p, &n);
  while (n > 0) {
    out.append(p, n);
    ring.Consume(n);
    ring.GetReadPtr(&p, &n);
  }
  return out;
}

TEST(BufferTest, GrowthRule) {
  struct Case {
    long long need;
    int capacity;
  } cases[] = {{1, 4}, {1000, 2048}, {1023, 2048}, {1024, 4096}, {1025, 4096},
               {1LL << 30, 2147483647}, {2147483647LL, 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(BufferGrowthCapacity(c.need), c.capacity) << c.need;
}

TEST(BufferTest, AppendConsumeAndRebuild) {
  Buffer b(1024);
  std::string full(1024, 'x');
  ASSERT_TRUE(b.Append(full.data(), 1024));
  EXPECT_EQ(b.GetCapacity(), 1024);
  ASSERT_TRUE(b.Append("y", 1));  // need 1025
  EXPECT_EQ(b.GetCapacity(), 4096);
  EXPECT_EQ(b.GetLength(), 1025);
  char* p;
  int n;
  b.GetReadPtrAt(&p, &n, 1024);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(*p, 'y');

  // Consuming everything brings the read offset back to the start.
  EXPECT_EQ(b.Consume(1025), 1025);
  EXPECT_EQ(b.GetReadOffset(), 0);
  b.GetReadPtr(&p, &n);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(b.Append("abc", 3));
  b.GetReadPtr(&p, &n);
  EXPECT_EQ(p, b.GetData());
  EXPECT_EQ(std::string(p, n), "abc");
}

TEST(BufferTest, RebuildMovesDataToStartAndMayShrink) {
  Buffer b(1024);
  std::string fill(1010, 'f');
  b.Append(fill.data(), 1000);
  b.Append("0123456789", 10);
  b.Consume(1000);
  ASSERT_EQ(b.GetReadOffset(), 1000);
  char* room = b.Extend(100);  // need 110 after offset 1000 does not fit
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(b.GetCapacity(), 256);
  EXPECT_EQ(b.GetReadOffset(), 0);
  EXPECT_EQ(room, b.GetData() + 10);
  EXPECT_EQ(std::string(b.GetData(), 10), "0123456789");
  EXPECT_EQ(b.GetLength(), 110);
  b.Unappend(100);
  EXPECT_EQ(b.GetLength(), 10);
}

TEST(BufferTest, RefusedWritesChangeNothing) {
  Buffer b(16);
  EXPECT_EQ(b.Extend(0), nullptr);
  EXPECT_FALSE(b.WriteAt("a", 0, 0));
  b.Append("hello", 5);
  EXPECT_FALSE(b.WriteAt("a", 0, 0));  // empty write at 0 fails even now
  EXPECT_FALSE(b.WriteAt("a", 1, -1));
  EXPECT_EQ(b.GetLength(), 5);
  // Patching below the length overwrites in place; past it extends.
  ASSERT_TRUE(b.WriteAt("J", 1, 0));
  ASSERT_TRUE(b.WriteAt("y!", 2, 4));
  char* p;
  int n;
  b.GetReadPtr(&p, &n);
  EXPECT_EQ(std::string(p, n), "Jelly!");
}

TEST(CircularWriteBufferTest, WrapsIntoFreedSpace) {
  CircularWriteBuffer ring(16);
  ring.Append("abcdefghijkl", 12);
  ring.Consume(8);
  ASSERT_TRUE(ring.Append("0123456789", 10));
  EXPECT_EQ(ring.GetCapacity(), 16);  // no growth, no move
  EXPECT_EQ(ring.GetLength(), 14);
  EXPECT_EQ(ring.GetWrappedLength(), 6);

  char* p;
  int n;
  ring.GetReadPtr(&p, &n);
  EXPECT_EQ(p, ring.GetData() + 8);
  EXPECT_EQ(std::string(p, n), "ijkl0123");
  // At the first part's length the wrapped part begins.
  ring.GetReadPtrAt(&p, &n, 8);
  EXPECT_EQ(p, ring.GetData());
  EXPECT_EQ(std::string(p, n), "456789");

  // A patch across the wrap point lands in both parts.
  ASSERT_TRUE(ring.WriteAt("XY", 2, 7));
  ring.Consume(8);
  ring.GetReadPtr(&p, &n);
  EXPECT_EQ(p, ring.GetData());
  EXPECT_EQ(std::string(p, n), "Y56789");
  EXPECT_EQ(ring.GetWrappedLength(), 0);
}

TEST(CircularWriteBufferTest, GrowsUnwrappedOldestFirst) {
  CircularWriteBuffer ring(16);
  ring.Append("abcdefghijkl", 12);
  ring.Consume(8);
  ring.Append("0123456789", 10);  // wrapped: 14 of 16 bytes used
  ASSERT_TRUE(ring.Append("ABCDE", 5));  // needs 19
  EXPECT_EQ(ring.GetCapacity(), 64);
  EXPECT_EQ(ring.GetReadOffset(), 0);
  EXPECT_EQ(ring.GetWrappedLength(), 0);
  EXPECT_EQ(Drain(ring), "ijkl0123456789ABCDE");
  EXPECT_EQ(ring.GetLength(), 0);
  EXPECT_EQ(ring.GetReadOffset(), 0);

  CircularWriteBuffer full(8);
  full.Append("12345678", 8);
  ASSERT_TRUE(full.Append("9", 1));
  EXPECT_EQ(full.GetCapacity(), 32);
  EXPECT_EQ(Drain(full), "123456789");
}

TEST(CircularWriteBufferTest, UnappendAndConsumeAcrossParts) {
  CircularWriteBuffer ring(16);
  ring.Append("abcdefghijkl", 12);
  ring.Consume(8);
  ring.Append("0123456789", 10);  // first "ijkl0123", wrapped "456789"
  ring.Unappend(9);               // 6 off the wrapped part, 3 off the first
  EXPECT_EQ(ring.GetWrappedLength(), 0);
  EXPECT_EQ(ring.GetLength(), 5);

  ring.Append("0123456789", 10);  // wraps again after "ijkl0"
  EXPECT_EQ(ring.GetLength(), 15);
  // One consume that runs from the first part into the wrapped part.
  EXPECT_EQ(ring.Consume(10), 10);
  EXPECT_EQ(Drain(ring), "56789");

  CircularWriteBuffer empty(16);
  char* p;
  int n;
  empty.GetReadPtrAt(&p, &n, 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(empty.Extend(4), nullptr);
  EXPECT_FALSE(empty.Append("x", 0));
}

}  // namespace
