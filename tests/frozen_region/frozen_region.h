// The frozen region allocator: the entry points of the oracle copy, in
// namespace klor_frozen so that they never collide with the library's.
//
// The copy works on the same fixed layouts as the library (klor/region_alloc.h)
// and binds the same parameter block, gGlobal->allocatorParams, through its
// own binding pointer; nothing else is shared.
#pragma once

#include <cstddef>

#include "klor/klor_global.h"
#include "klor/region_alloc.h"
#include "klor/region_params.h"

namespace klor_frozen {

// The layouts, the parameter block and the host's record are the library's.
using KLOR::gGlobal;
using KLOR::region_chunk;
using KLOR::region_free_chunk;
using KLOR::region_params;
using KLOR::region_segment;
using KLOR::region_state;
using KLOR::region_stats;
using KLOR::region_tree_chunk;
using KLOR::REGION_CHUNK_IN_USE;
using KLOR::REGION_FIRST_CHUNK_BYTES;
using KLOR::REGION_FIRST_CHUNK_SIZE_FLAGS;
using KLOR::REGION_FLAG_BITS;
using KLOR::REGION_FLAGS_ADDED;
using KLOR::REGION_OVERHEAD_BYTES;
using KLOR::REGION_PREV_IN_USE;
using KLOR::REGION_SEGMENT_CALLER_OWNED;
using KLOR::REGION_SMALL_BINS;
using KLOR::REGION_TRAILER_BYTES;
using KLOR::REGION_TREE_BINS;

void*  create_mspace_with_base(void* base, size_t capacity, int locked);
void*  mspace_malloc(void* msp, size_t bytes);
void   mspace_free(void* msp, void* mem);
void*  mspace_realloc(void* msp, void* mem, size_t bytes);
void*  mspace_calloc(void* msp, size_t count, size_t size);
void*  mspace_memalign(void* msp, size_t alignment, size_t bytes);
void** mspace_independent_calloc(void* msp, size_t count, size_t size, void** chunks);
void** mspace_independent_comalloc(void* msp, size_t count, size_t* sizes, void** chunks);
int    mspace_trim(void* msp, size_t pad);
size_t mspace_footprint(void* msp);
size_t mspace_max_footprint(void* msp);
region_stats mspace_mallinfo(void* msp);
int    mspace_mallopt(int param, int value);

// The copy's own binding pointer, null until its first binding.
region_params* bound_region_params();

}  // namespace klor_frozen
