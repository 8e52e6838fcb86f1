// Lists, stacks and keyed tables: ownership, walks and table growth.
#include <gtest/gtest.h>

#include <vector>

#include "core/hash_table.h"
#include "core/linked_list.h"
#include "core/stack.h"

namespace {

// Counts its destructions, to check that containers delete exactly once.
struct Tracked : Object {
  Tracked(int v, int* deaths) : value(v), deaths(deaths) {}
  ~Tracked() override { ++*deaths; }
  int value;
  int* deaths;
};

std::vector<long> Walk(LinkedList<long>& list) {
  std::vector<long> out;
  list.Reset();
  while (long* v = list.Next()) out.push_back(*v);
  return out;
}

TEST(LinkedListTest, FifoWalkAndRemoveCurrent) {
  LinkedList<long> list;
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.count, 0);
  for (long i = 1; i <= 5; i++) list.Append(new long(i));
  EXPECT_EQ(list.count, 5);
  EXPECT_EQ(Walk(list), (std::vector<long>{1, 2, 3, 4, 5}));
  // The walk stays at its end.
  EXPECT_EQ(list.Next(), nullptr);

  // Removing during a walk does not skip the item that followed.
  list.Reset();
  std::vector<long> seen;
  while (long* v = list.Next()) {
    seen.push_back(*v);
    if (*v % 2 == 0) {
      list.RemoveCurrent();
      delete v;
    }
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Walk(list), (std::vector<long>{1, 3, 5}));
  EXPECT_EQ(list.count, 3);

  long* first = list.RemoveFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, 1);
  delete first;
  EXPECT_EQ(Walk(list), (std::vector<long>{3, 5}));
}

TEST(LinkedListTest, NextWithoutResetAndRemoveOnSentinels) {
  LinkedList<long> list;
  list.RemoveCurrent();  // no cursor yet: nothing happens
  list.Append(new long(7));
  list.Append(new long(8));
  // No Reset: the walk starts from the head.
  long* v = list.Next();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 7);

  list.Reset();  // cursor on the head sentinel
  list.RemoveCurrent();
  EXPECT_EQ(list.count, 2);
  while (list.Next()) {
  }
  list.RemoveCurrent();  // cursor on the tail sentinel
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(Walk(list), (std::vector<long>{7, 8}));
}

TEST(LinkedListTest, DestructorDeletesItemsOnceAndClearDeletesNone) {
  int deaths = 0;
  {
    LinkedList<Tracked> list;
    for (int i = 0; i < 4; i++) list.Append(new Tracked(i, &deaths));
    delete list.RemoveFirst();
    EXPECT_EQ(deaths, 1);
  }
  EXPECT_EQ(deaths, 4);

  deaths = 0;
  Tracked a(1, &deaths), b(2, &deaths);
  {
    LinkedList<Tracked> borrowed;
    borrowed.Append(&a);
    borrowed.Append(&b);
    borrowed.Clear();
    EXPECT_EQ(borrowed.count, 0);
    EXPECT_EQ(borrowed.Next(), nullptr);
  }
  EXPECT_EQ(deaths, 0);
}

TEST(StackTest, LastInFirstOut) {
  int deaths = 0;
  {
    Stack<Tracked> stack;
    EXPECT_EQ(stack.Top(), nullptr);
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.GetCount(), 0);
    for (int i = 1; i <= 3; i++) stack.Push(new Tracked(i, &deaths));
    EXPECT_EQ(stack.Top()->value, 3);
    Tracked* top = stack.Pop();
    EXPECT_EQ(top->value, 3);
    delete top;
    EXPECT_EQ(stack.Top()->value, 2);
    EXPECT_EQ(stack.GetCount(), 2);
  }
  EXPECT_EQ(deaths, 3);
}

TEST(HashTableTest, InsertFindRemove) {
  int deaths = 0;
  {
    HashTable<Tracked> table;
    Tracked* seven = new Tracked(7, &deaths);
    EXPECT_TRUE(table.Insert(seven, 7));
    Tracked* dup = new Tracked(70, &deaths);
    EXPECT_FALSE(table.Insert(dup, 7));
    delete dup;
    EXPECT_FALSE(table.Insert(nullptr, 8));
    EXPECT_EQ(table.Find(7), seven);
    EXPECT_TRUE(table.Insert(new Tracked(38, &deaths), 38));  // same bucket as 7
    EXPECT_TRUE(table.Insert(new Tracked(0, &deaths), 0xFFFFFFFFu));
    EXPECT_EQ(table.Find(0xFFFFFFFFu)->value, 0);

    EXPECT_EQ(table.Remove(99), nullptr);
    EXPECT_EQ(table.Remove(7), seven);
    EXPECT_EQ(deaths, 1);  // only the refused duplicate
    EXPECT_EQ(table.GetCount(), 2);
    EXPECT_EQ(table.Find(7), nullptr);
    EXPECT_EQ(table.Find(38)->value, 38);
    delete seven;
  }
  EXPECT_EQ(deaths, 4);
}

TEST(HashTableTest, GrowsAtThe42ndInsertAndKeepsEveryElement) {
  HashTable<long> table;
  EXPECT_EQ(table.BucketCount(), 31u);
  for (uint32_t k = 0; k < 41; k++) ASSERT_TRUE(table.Insert(new long(k), k * 1000 + 3));
  EXPECT_EQ(table.BucketCount(), 31u);
  ASSERT_TRUE(table.Insert(new long(41), 41 * 1000 + 3));
  EXPECT_EQ(table.BucketCount(), 61u);
  for (uint32_t k = 0; k < 42; k++) {
    long* v = table.Find(k * 1000 + 3);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(*v, static_cast<long>(k));
  }
  for (uint32_t k = 42; k < 81; k++) table.Insert(new long(k), k * 1000 + 3);
  EXPECT_EQ(table.BucketCount(), 61u);
  table.Insert(new long(81), 81 * 1000 + 3);
  EXPECT_EQ(table.BucketCount(), 127u);
  EXPECT_EQ(table.GetCount(), 82);
}

TEST(HashTableTest, WalkInBucketOrderWithRemoveCurrent) {
  HashTable<long> table;
  // Keys 1, 32 and 63 share bucket 1 (in insertion order); 0 is bucket 0 and
  // 30 the last bucket.
  const uint32_t keys[] = {30, 32, 1, 0, 63, 5};
  for (uint32_t k : keys) table.Insert(new long(k), k);

  std::vector<long> seen;
  table.Reset();
  while (long* v = table.Next()) seen.push_back(*v);
  table.End();
  EXPECT_EQ(seen, (std::vector<long>{0, 32, 1, 63, 5, 30}));

  // Drop every key of bucket 1 and the first of bucket 0 during one walk.
  seen.clear();
  table.Reset();
  while (long* v = table.Next()) {
    seen.push_back(*v);
    if (*v == 0 || *v == 32 || *v == 1 || *v == 63) {
      table.RemoveCurrent();
      table.RemoveCurrent();  // a second call has nothing left to drop
      delete v;
    }
  }
  EXPECT_EQ(table.Next(), nullptr);
  table.RemoveCurrent();  // walk over: nothing to drop
  table.End();
  EXPECT_EQ(seen, (std::vector<long>{0, 32, 1, 63, 5, 30}));
  EXPECT_EQ(table.GetCount(), 2);
  EXPECT_EQ(*table.Find(5), 5);
  EXPECT_EQ(*table.Find(30), 30);
  EXPECT_EQ(table.Find(63), nullptr);
}

}  // namespace
