// Root of every class that has virtual functions.
//
// Classes with virtual functions derive from Object by single inheritance;
// its only virtual operation is the destructor, so deleting through an Object
// pointer (or any base pointer) runs the most derived destructor.
#ifndef QF_CORE_OBJECT_H
#define QF_CORE_OBJECT_H

class Object {
 public:
  Object() = default;
  virtual ~Object() {}
};

#endif  // QF_CORE_OBJECT_H
