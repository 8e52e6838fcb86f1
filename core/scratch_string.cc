/*
 * Pushes strings as length-framed records onto one shared buffer and pops them when their handles
 * are destroyed. Alloc appends a record and keeps its offset; Data and Length work out the address
 * afresh on each call. InitScratchStack has to run first, otherwise Alloc returns NULL and the
 * handle stays empty, which the destructor accepts.
 */
#include "core/scratch_string.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

inline uint32_t Word(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void SetWord(char* p, uint32_t w) { std::memcpy(p, &w, sizeof w); }

// The first readable byte of the scratch stack.
char* StackBase() {
  char* p = NULL;
  int n = 0;
  gScratchBuffer->GetReadPtr(&p, &n);
  if (p) return p;
  return const_cast<char*>(gScratchBuffer->GetData()) + gScratchBuffer->GetReadOffset();
}

}  // namespace

Buffer* gScratchBuffer = NULL;

bool InitScratchStack() {
  if (!gScratchBuffer) gScratchBuffer = new (std::nothrow) Buffer(1024);
  return gScratchBuffer != NULL;
}

void FreeScratchStack() {
  delete gScratchBuffer;
  gScratchBuffer = NULL;
}

ScratchString::~ScratchString() {
  if (offset < 0 || !gScratchBuffer) return;
  int len = (int)Word(StackBase() + offset);
  gScratchBuffer->Unappend(ScratchRecordSize(len) + 8);
}

char* ScratchString::Alloc(int len) {
  offset = -1;
  // The upper limit keeps len + 4 in ScratchRecordSize, and the 8 bytes added for the two length
  // words, within an int.
  if (!gScratchBuffer || len < 0 || len > 0x7fffffff - 16) return NULL;
  int at = gScratchBuffer->GetLength();
  int area = ScratchRecordSize(len);
  // For len 5 the area is (5 + 4) & ~3 = 8, so 16 bytes are taken: 4, 8 and 4.
  char* record = gScratchBuffer->Extend(area + 8);
  if (!record) return NULL;
  SetWord(record, (uint32_t)len);
  SetWord(record + 4 + area, (uint32_t)len);
  offset = at;
  return record + 4;
}

char* ScratchString::Set(const char* data, int len) {
  char* s = Alloc(len);
  if (s) {
    if (len > 0) std::memcpy(s, data, (size_t)len);
    s[len] = '\0';
  }
  return s;
}

char* ScratchString::SetCString(const char* s) { return Set(s, (int)std::strlen(s)); }

char* ScratchString::Data() const {
  if (offset < 0 || !gScratchBuffer) return NULL;
  return StackBase() + offset + 4;
}

int ScratchString::Length() const {
  if (offset < 0 || !gScratchBuffer) return -1;
  return (int)Word(StackBase() + offset);
}
