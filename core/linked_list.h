// LinkedList<T>: doubly linked list of owned T* with head and tail sentinels,
// one built-in cursor and a count.
//
// Ownership: the list owns the items it holds; its destructor deletes every
// remaining item (plain `delete`, so class items go through their virtual
// destructor). RemoveFirst hands the item back to the caller; RemoveCurrent
// and Clear drop nodes but never the items (for lists that only borrow).
// Items that came from a pool must be taken out by their owner first.
//
// NULL is never stored: a sentinel's value is NULL and a walk reports NULL at
// its end.
//
// Walk: Reset() puts the cursor on the head sentinel; each Next() moves one
// node on and returns that node's value, NULL once the tail is reached (the
// cursor then stays on the tail). A Next() with no cursor set starts from the
// head. One walk per list at a time.
#ifndef QF_CORE_LINKED_LIST_H
#define QF_CORE_LINKED_LIST_H

#include <cstddef>

#include "core/object.h"

template <typename T>
class LinkedList : public Object {
 public:
  struct Node {
    T* value;
    Node* next;
    Node* prev;
  };

  LinkedList() : cursor(NULL), count(0) {
    head.value = NULL;
    head.prev = NULL;
    head.next = &tail;
    tail.value = NULL;
    tail.next = NULL;
    tail.prev = &head;
  }

  // Deletes each remaining item, front to back, then its node.
  ~LinkedList() override {
    Node* n = head.next;
    while (n != &tail) {
      Node* following = n->next;
      delete n->value;
      delete n;
      n = following;
    }
    head.next = &tail;
    tail.prev = &head;
    cursor = NULL;
    count = 0;
  }

  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // Adds value after the last item; the list owns it from now on.
  void Append(T* value) {
    Node* n = new Node;
    n->value = value;
    n->next = &tail;
    n->prev = tail.prev;
    tail.prev->next = n;
    tail.prev = n;
    count++;
  }

  // Unlinks the first item and hands it to the caller; NULL when empty.
  T* RemoveFirst() {
    if (head.next == &tail) return NULL;
    Node* n = head.next;
    head.next = n->next;
    n->next->prev = &head;
    T* value = n->value;
    if (cursor == n) cursor = &head;
    delete n;
    count--;
    return value;
  }

  // Unlinks the last item and hands it to the caller; NULL when empty.
  T* RemoveLast() {
    if (tail.prev == &head) return NULL;
    Node* n = tail.prev;
    tail.prev = n->prev;
    n->prev->next = &tail;
    T* value = n->value;
    if (cursor == n) cursor = n->prev;
    delete n;
    count--;
    return value;
  }

  // Value of the first or last item, NULL when empty.
  T* First() const { return head.next->value; }
  T* Last() const { return tail.prev->value; }

  void Reset() { cursor = &head; }

  T* Next() {
    if (cursor == NULL) cursor = &head;
    if (cursor != &tail) cursor = cursor->next;
    return cursor->value;
  }

  // Unlinks the node under the cursor (not its item) and steps the cursor
  // back, so the next Next() returns the item that followed. Nothing happens
  // when the cursor is unset or on a sentinel.
  void RemoveCurrent() {
    if (cursor == NULL || cursor == &head || cursor == &tail) return;
    Node* n = cursor;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    cursor = n->prev;
    delete n;
    count--;
  }

  // Drops every node but none of the items; the list is empty afterwards.
  void Clear() {
    Node* n = head.next;
    while (n != &tail) {
      Node* following = n->next;
      delete n;
      n = following;
    }
    head.next = &tail;
    tail.prev = &head;
    cursor = NULL;
    count = 0;
  }

  int GetCount() const { return count; }

  // Fields, public so that owners can read the count and walk with a walker
  // of their own (as HashTable<T>::Find does) without disturbing the cursor.
  Node head;
  Node tail;
  Node* cursor;
  int count;
};

#endif  // QF_CORE_LINKED_LIST_H
