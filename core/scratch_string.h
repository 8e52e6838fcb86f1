// ScratchString: a short-lived NUL-terminated copy kept as a record on the
// scratch stack, gScratchBuffer (a Buffer of capacity 1024 at first).
//
// Record: [u32 length][characters, NUL, padding: ceil4(length + 1)][u32
// length]. The handle keeps the record's offset from the start of the
// buffer's data (or -1), because the buffer moves its data when it grows:
// the address from Data() is good only until the next scratch string is made.
//
// Discipline: scratch strings are locals and must be destroyed in reverse
// order of creation; the destructor always takes its record's size off the
// end of the buffer.
#ifndef QF_CORE_SCRATCH_STRING_H
#define QF_CORE_SCRATCH_STRING_H

#include "core/buffer.h"

extern Buffer* gScratchBuffer;

// Creates gScratchBuffer when it does not exist; returns whether it exists.
bool InitScratchStack();
// Deletes gScratchBuffer and sets it to NULL.
void FreeScratchStack();

// ceil4(len + 1): bytes of a record's character area.
inline int ScratchRecordSize(int len) { return (len + 1 + 3) & ~3; }

class ScratchString {
 public:
  ScratchString() : offset(-1) {}
  ~ScratchString();

  ScratchString(const ScratchString&) = delete;
  ScratchString& operator=(const ScratchString&) = delete;

  // Pushes a record of len characters (not initialised); NULL when the
  // stack cannot grow (or there is none, or len < 0).
  char* Alloc(int len);
  // Alloc(len), copies len bytes and puts a NUL at len.
  char* Set(const char* data, int len);
  // The same for a NUL-terminated string.
  char* SetCString(const char* s);
  // NULL for an empty handle.
  char* Data() const;
  // -1 for an empty handle.
  int Length() const;

 private:
  int offset;
};

#endif  // QF_CORE_SCRATCH_STRING_H
