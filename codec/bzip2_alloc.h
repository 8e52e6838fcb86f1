// Allocation callbacks for libbz2: the library's work areas come from gPool
// (small chunks from its blocks, large ones from the heap through the pool's
// own fallback).
#ifndef QF_CODEC_BZIP2_ALLOC_H
#define QF_CODEC_BZIP2_ALLOC_H

// items * size bytes from gPool; NULL for an empty request or no pool.
void* Bzip2Alloc(void* opaque, int items, int size);
// Gives p back to gPool; NULL is ignored.
void Bzip2Free(void* opaque, void* p);

#endif  // QF_CODEC_BZIP2_ALLOC_H
