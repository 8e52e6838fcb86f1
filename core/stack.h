// Stack<T>: last-in first-out stack of owned T* on an embedded LinkedList<T>;
// the top is the list's last item.
//
// Ownership: as LinkedList<T>: the destructor deletes the items still on the
// stack; Pop hands the top item to the caller.
#ifndef QF_CORE_STACK_H
#define QF_CORE_STACK_H

#include "core/linked_list.h"
#include "core/object.h"

template <typename T>
class Stack : public Object {
 public:
  Stack() = default;
  ~Stack() override = default;

  void Push(T* value) { list.Append(value); }
  // Top item without removing it; NULL when empty.
  T* Top() const { return list.Last(); }
  // Removes the top item and hands it to the caller; NULL when empty.
  T* Pop() { return list.RemoveLast(); }
  int GetCount() const { return list.count; }

  LinkedList<T> list;
};

#endif  // QF_CORE_STACK_H
