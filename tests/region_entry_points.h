// The region allocator's entry points as one table of function pointers, so
// that the same test code drives an allocator however it was reached: linked
// in (the library's archive, the frozen copy) or found by name in the loaded
// module. Each field has the type of the KLOR::mspace_* function it names.
#pragma once

#include <cstddef>

#include "klor/region_alloc.h"

namespace region_test {

struct RegionEntryPoints {
    void* (*create)(void*, size_t, int);
    void* (*malloc)(void*, size_t);
    void (*free)(void*, void*);
    void* (*realloc)(void*, void*, size_t);
    void* (*calloc)(void*, size_t, size_t);
    void* (*memalign)(void*, size_t, size_t);
    void** (*independentCalloc)(void*, size_t, size_t, void**);
    void** (*independentComalloc)(void*, size_t, size_t*, void**);
    int (*trim)(void*, size_t);
    size_t (*footprint)(void*);
    size_t (*maxFootprint)(void*);
    KLOR::region_stats (*mallinfo)(void*);
    int (*mallopt)(int, int);
};

}  // namespace region_test
