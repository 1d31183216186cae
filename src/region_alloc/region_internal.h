// Operations the region allocator's source files share. Hidden: only the
// mspace_* functions and create_mspace_with_base leave the library.
//
//   region_params.cpp  binding of the parameter block, mspace_mallopt
//   region_create.cpp  creation, top set-up, trimming, footprint queries
//   region_stats.cpp   mspace_mallinfo
//   region_bins.h      small bins and tree bins (inline)
//   region_malloc.cpp  allocation
//   region_free.cpp    release
//   region_resize.cpp  realloc, memalign, calloc
//   region_batch.cpp   the batch operations
//
// The internal allocate/release pair does the allocator's work without the
// memory-checker hooks; the exported functions add the hooks once, so that
// pieces moved around inside one operation are never handed out.
#pragma once

#include <cstdint>

#include "klor/region_alloc.h"
#include "klor/region_params.h"
#include "region_bins.h"
#include "region_layout.h"

// Read on every call: hidden in the declaration too, so that the module
// reaches it directly rather than through its global offset table.
#if defined(__GNUC__)
#define KLOR_REGION_HIDDEN __attribute__((visibility("hidden")))
#else
#define KLOR_REGION_HIDDEN
#endif

namespace KLOR {

// ---- parameters (region_params.cpp) ------------------------------------------

// The bound block: null until the first binding, then
// &gGlobal->allocatorParams as gGlobal was at that moment, for ever.
extern region_params* gBoundRegionParams KLOR_REGION_HIDDEN;

// The first binding: sets gBoundRegionParams and fills the block with
// defaults only if its page_size is 0. Returns the block.
region_params* bind_region_params_first();

// Every region operation binds before it reads a parameter or touches a
// region. Once bound, that is one load and one compare, here, inline; only
// the first call of the process goes out of line.
inline region_params* bind_region_params() {
    region_params* p = gBoundRegionParams;
    if (__builtin_expect(p != nullptr, 1)) return p;
    return bind_region_params_first();
}

// The bound block, or null before the first binding.
region_params* bound_region_params();

// ---- creation (region_create.cpp) ---------------------------------------------

// Makes the free space [p, p + size) the top chunk, writes the trailer's
// size word at p + size and resets trim_limit from the parameter block.
void init_top_chunk(region_state* m, region_chunk* p, uint64_t size);

// Switches further trim attempts off (a region never gives memory back).
int trim_region(region_state* m, uint64_t pad);

// ---- bins: region_bins.h, included above (inline) --------------------------------

// ---- allocation and release (region_malloc.cpp, region_free.cpp) -------------

// mspace_malloc without the memory-checker hooks.
void* allocate_chunk(region_state* m, uint64_t n);

// mspace_free without the hooks, for a non-null pointer. Returns the usable
// bytes of the block it took back, or 0 when the pointer was ignored.
uint64_t release_chunk(region_state* m, void* mem);

// One comparison: does the chunk [p, p + size) end past the region's end, or
// wrap around to below its start? For a valid in-use chunk p + size <= top.
// Callers have already checked p >= lowest_address.
inline bool chunk_reaches_past_end(const region_state* m, const region_chunk* p, uint64_t size) {
    return address_of(p) + size - m->segment.base > m->segment.size;
}

// A header no chunk of this region can have: a size that runs past the end,
// or one that is not a whole number of words (every chunk size is; a stale
// or foreign header read through a bad pointer may not be). Checked before
// the neighbour the size points at is read.
inline bool chunk_size_impossible(const region_state* m, const region_chunk* p, uint64_t size) {
    return chunk_reaches_past_end(m, p, size) || (size & 7) != 0;
}

// ---- batches (region_batch.cpp) -------------------------------------------------

enum : uint32_t {
    REGION_BATCH_SAME_SIZE = 1,  // every element has the size of sizes[0]
    REGION_BATCH_ZEROED = 2,     // clear the elements
};

void** allocate_batch(region_state* m, uint64_t n, const uint64_t* sizes, uint32_t options,
                      void** chunks);

}  // namespace KLOR
