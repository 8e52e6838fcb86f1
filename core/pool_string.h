// Pool strings: length-prefixed, NUL-terminated strings handed round as plain
// character pointers.
//
// Record: [u32 length][u32 chunk distance][characters][NUL], rounded up to
// ceil4(length + 9) bytes. The caller's pointer is the first character, so
// the length is the word 8 bytes before it and the chunk distance the word 4
// bytes before it: the record's distance from the start of its 4096-byte
// chunk, or 0 for a record that is a heap array of its own (length >= 4076).
//
// A chunk is 4096 bytes from the heap: [u32 allocations][u32 frees][u32 used]
// then 4084 bytes of records. gStringChunk is the current chunk. A chunk that
// is not current is deleted with its last string; the current one when it is
// replaced while empty, or by FreeStringAllocator.
//
// Ownership: the caller owns each string and gives it back with FreeString.
#ifndef QF_CORE_POOL_STRING_H
#define QF_CORE_POOL_STRING_H

#include <cstdint>

#include "core/pool_allocator.h"

static const int kStringChunkSize = 4096;
static const int kStringChunkHeaderSize = 12;
// Records of this length and longer get a heap array of their own.
static const int kStringOwnBlockLength = 4076;

extern char* gStringChunk;

// len characters, not initialised; NULL when no chunk or heap memory can be
// had (or len < 0).
char* AllocString(int len);
// Takes a new current chunk, deleting the old one when it is empty.
// False when the heap refuses.
bool NewStringChunk();
// AllocString(len); with src not NULL copies len bytes and puts a NUL at len.
// With src NULL the characters stay uninitialised and no NUL is written.
char* NewString(const char* src, int len);
// AllocString(len) with a NUL at position len.
char* NewStringZ(int len);
// s must not be NULL.
void FreeString(char* s);
uint32_t StringLength(const char* s);
// Makes the first chunk when there is none; returns whether one exists.
bool InitStringAllocator();
// Deletes the current chunk.
void FreeStringAllocator();
// Deletes a heap array unless p is NULL.
void DeleteArray(char* p);

#endif  // QF_CORE_POOL_STRING_H
