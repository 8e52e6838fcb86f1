// HashTable<T>: map from an unsigned 32-bit key to an owned T*.
//
// Buckets are LinkedList<HashElement>; an element lives in bucket
// key % bucket count. The bucket count comes from a fixed list of 26 primes,
// starting at 31; after every successful Insert the table moves to the next
// size when count * 0.75 > bucket count (31 buckets grow at the 42nd insert).
//
// Ownership: the table owns its values. The destructor deletes every value
// still in it. Remove hands the value back undeleted; RemoveCurrent drops the
// entry during a walk without deleting the value (the caller deletes it).
//
// Results: Insert is false for a NULL value or a key already present (the
// present value stays). Find, Remove and Next give NULL when there is
// nothing. Find is the only lookup that is safe during a walk.
//
// Walk: Reset(), then Next() until it gives NULL, then End(). Values come
// bucket by bucket in ascending order, in insertion order within a bucket.
// No Insert during a walk (it may grow the table).
#ifndef QF_CORE_HASH_TABLE_H
#define QF_CORE_HASH_TABLE_H

#include <cstddef>
#include <cstdint>

#include "core/linked_list.h"
#include "core/object.h"

// The 26 bucket counts, shared by every HashTable<T>.
inline constexpr int kHashTableSizeCount = 26;
inline constexpr uint32_t kHashTableSizes[kHashTableSizeCount] = {
    31,        61,        127,       257,        509,        1021,      2053,
    4093,      8191,      25717,     51437,      102877,     205759,    411527,
    823117,    1646237,   3292489,   6584983,    13169977,   26339969,  52679969,
    105359939, 210719881, 421439783, 842879579,  1685759167};

template <typename T>
class HashTable : public Object {
 public:
  // One entry; destroying it destroys its value unless the value was taken.
  class HashElement : public Object {
   public:
    HashElement(uint32_t k, T* v) : key(k), value(v) {}
    ~HashElement() override { delete value; }
    uint32_t key;
    T* value;
  };

  HashTable()
      : buckets(new LinkedList<HashElement>[kHashTableSizes[0]]),
        sizeIndex(0),
        count(0),
        iterBucket(0),
        iterElement(NULL) {}

  // Each bucket list deletes its elements, and each element its value.
  ~HashTable() override {
    delete[] buckets;
    buckets = NULL;
    count = 0;
  }

  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  bool Insert(T* value, uint32_t key) {
    if (value == NULL || Find(key) != NULL) return false;
    buckets[key % BucketCount()].Append(new HashElement(key, value));
    count++;
    Grow();
    return true;
  }

  T* Find(uint32_t key) const {
    const LinkedList<HashElement>& b = buckets[key % BucketCount()];
    for (auto* n = b.head.next; n != &b.tail; n = n->next) {
      if (n->value->key == key) return n->value->value;
    }
    return NULL;
  }

  // Takes the entry out and hands its value to the caller.
  T* Remove(uint32_t key) {
    LinkedList<HashElement>& b = buckets[key % BucketCount()];
    b.Reset();
    while (HashElement* e = b.Next()) {
      if (e->key != key) continue;
      T* value = e->value;
      e->value = NULL;
      b.RemoveCurrent();
      count--;
      delete e;
      b.cursor = NULL;
      if (iterElement == e) iterElement = NULL;
      return value;
    }
    b.cursor = NULL;
    return NULL;
  }

  void Reset() {
    iterBucket = 0;
    iterElement = NULL;
    buckets[0].Reset();
  }

  T* Next() {
    iterElement = NULL;
    const int last = static_cast<int>(BucketCount()) - 1;
    if (iterBucket < 0 || iterBucket > last) return NULL;
    for (;;) {
      LinkedList<HashElement>& b = buckets[iterBucket];
      if (HashElement* e = b.Next()) {
        iterElement = e;
        return e->value;
      }
      if (iterBucket >= last) return NULL;
      b.cursor = NULL;
      iterBucket++;
      buckets[iterBucket].Reset();
    }
  }

  // Drops the entry that Next() returned last, without deleting its value;
  // the walk goes on with the entry after it. Nothing happens when Next()
  // has returned nothing since, or the entry is gone already.
  void RemoveCurrent() {
    if (iterElement == NULL) return;
    LinkedList<HashElement>& b = buckets[iterBucket];
    if (b.cursor == NULL || b.cursor->value != iterElement) return;
    b.RemoveCurrent();
    count--;
    iterElement->value = NULL;
    delete iterElement;
    iterElement = NULL;
  }

  void End() {
    if (iterBucket >= 0 && iterBucket < static_cast<int>(BucketCount())) {
      buckets[iterBucket].cursor = NULL;
    }
    iterBucket = 0;
    iterElement = NULL;
  }

  int GetCount() const { return count; }
  uint32_t BucketCount() const { return kHashTableSizes[sizeIndex]; }

 private:
  // Moves every element, bucket by bucket in order, into the next size.
  void Grow() {
    if (sizeIndex >= kHashTableSizeCount - 1) return;
    const uint32_t oldSize = BucketCount();
    if (!(static_cast<double>(count) * 0.75 > static_cast<double>(oldSize))) return;
    const uint32_t newSize = kHashTableSizes[sizeIndex + 1];
    LinkedList<HashElement>* grown = new LinkedList<HashElement>[newSize];
    for (uint32_t i = 0; i < oldSize; i++) {
      while (HashElement* e = buckets[i].RemoveFirst()) {
        grown[e->key % newSize].Append(e);
      }
    }
    sizeIndex++;
    delete[] buckets;
    buckets = grown;
  }

  LinkedList<HashElement>* buckets;
  int sizeIndex;
  int count;
  int iterBucket;
  HashElement* iterElement;
};

#endif  // QF_CORE_HASH_TABLE_H
