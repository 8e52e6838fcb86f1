// The system's own allocators in one include: the chunk pool (gPool),
// pool strings and scratch strings.
#ifndef QF_CORE_POOL_H
#define QF_CORE_POOL_H

#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"

#endif  // QF_CORE_POOL_H
