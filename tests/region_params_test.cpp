// Binding the parameter block. The binding happens once per process, so each
// case runs in a child process of its own (gtest's death-test machinery,
// expecting a clean exit) in which nothing has been bound yet; the parent
// process of this binary never binds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "klor/klor_global.h"
#include "klor/region_alloc.h"
#include "region_alloc/region_internal.h"

namespace {

using KLOR::region_params;

// A host's Global record in the child, with its parameter block as given.
KLOR::Global* publishHostGlobal(const region_params& block) {
    // The record is heap-allocated and never deleted, because the allocator keeps a pointer to its
    // allocatorParams for the rest of the child process. Zeroing the whole record first leaves
    // every field other than the block at zero, and gGlobal is set only after the block is copied
    // in, so binding never reads a half-filled record.
    auto* g = new KLOR::Global;
    std::memset(g, 0, sizeof *g);
    g->allocatorParams = block;
    KLOR::gGlobal = g;
    return g;
}

// Child-side check: prints what differs and exits non-zero on a mismatch.
void expectBlock(const region_params& got, const region_params& want) {
    // The byte-for-byte comparison also covers the untouched word, so a write to any field of the
    // block counts as a mismatch.
    bool same = std::memcmp(&got, &want, sizeof got) == 0;
    if (!same) {
        std::fprintf(stderr,
                     "block: magic %llx page %llx gran %llx map %llx trim %llx flags %x untouched %x\n",
                     (unsigned long long)got.magic, (unsigned long long)got.page_size,
                     (unsigned long long)got.granularity, (unsigned long long)got.map_threshold,
                     (unsigned long long)got.trim_threshold, got.default_flags, got.untouched);
        // Exit code 1 (and code 2 from require) fails the parent's ExitedWithCode(0) check, and
        // the stderr line shows which fields differed.
        std::exit(1);
    }
}

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::exit(2);
    }
}

// These are the six values an unfilled block receives. The magic and untouched word are parameters
// because a block whose magic is already set keeps both, as in defaults(0x77, 0xCAFEBABE).
region_params defaults(uint64_t magic, uint32_t untouched) {
    region_params p;
    p.magic = magic;
    p.page_size = 4096;
    p.granularity = 0x10000;
    p.map_threshold = ~uint64_t(0);
    p.trim_threshold = 0x200000;
    p.default_flags = 4;
    p.untouched = untouched;
    return p;
}

// All six fields are non-zero here, so none of them counts as unset. Afterwards the block must
// still be identical, while the region copies magic 0x1234, takes trim_limit 11 from
// trim_threshold and comes out with flags 7 from default_flags 3.
TEST(RegionParamsBinding, AFilledBlockIsBoundAndNothingInItIsWritten) {
    // The block runs in a child process; any require or expectBlock failure exits with a non-zero
    // code. The empty pattern leaves the child's stderr unchecked.
    EXPECT_EXIT(
        {
            require(KLOR::bound_region_params() == nullptr, "unbound at start");
            region_params host{};
            host.magic = 0x1234;
            host.page_size = 8192;
            host.granularity = 7;
            host.map_threshold = 9;
            host.trim_threshold = 11;
            host.default_flags = 3;
            host.untouched = 0xDEADBEEF;
            KLOR::Global* g = publishHostGlobal(host);
            std::vector<uint64_t> memory(4096 / 8);
            void* h = KLOR::create_mspace_with_base(memory.data(), 4096, 0);
            require(h != nullptr, "created");
            require(KLOR::bound_region_params() == &g->allocatorParams, "bound to the host's block");
            expectBlock(g->allocatorParams, host);
            auto* m = static_cast<KLOR::region_state*>(h);
            require(m->magic == 0x1234, "magic copied");
            require(m->trim_limit == 11, "trim threshold used");
            require(m->flags == 7, "default flags used");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// mallopt refuses parameter 0 by returning 0, yet the call still binds and fills the block, as the
// following check shows.
TEST(RegionParamsBinding, AnAllZeroBlockGetsAllSixDefaults) {
    EXPECT_EXIT(
        {
            KLOR::Global* g = publishHostGlobal(region_params{});
            require(KLOR::mspace_mallopt(0, 0) == 0, "unknown parameter refused");
            expectBlock(g->allocatorParams, defaults(0x58585858, 0));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Only page_size is zero, which is enough to fill the block; the host's magic 0x77 and untouched
// word 0xCAFEBABE survive the fill.
TEST(RegionParamsBinding, AZeroPageSizeWithAMagicKeepsTheMagicAndTheUntouchedWord) {
    EXPECT_EXIT(
        {
            region_params host{};
            host.magic = 0x77;
            host.untouched = 0xCAFEBABE;
            KLOR::Global* g = publishHostGlobal(host);
            std::vector<uint64_t> memory(4096 / 8);
            require(KLOR::create_mspace_with_base(memory.data(), 4096, 0) != nullptr, "created");
            expectBlock(g->allocatorParams, defaults(0x77, 0xCAFEBABE));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// mallopt(-1, 5000) binds the first block and stores 5000 in it. The later create still uses that
// block, as its trim_limit of 5000 shows, and the second record's page_size stays 0.
TEST(RegionParamsBinding, BindsOnceToTheFirstGlobalAndNeverAgain) {
    EXPECT_EXIT(
        {
            KLOR::Global* first = publishHostGlobal(region_params{});
            KLOR::mspace_mallopt(-1, 5000);
            KLOR::Global* second = publishHostGlobal(region_params{});
            std::vector<uint64_t> memory(4096 / 8);
            void* h = KLOR::create_mspace_with_base(memory.data(), 4096, 0);
            require(KLOR::bound_region_params() == &first->allocatorParams, "still the first");
            require(second->allocatorParams.page_size == 0, "second block untouched");
            require(static_cast<KLOR::region_state*>(h)->trim_limit == 5000, "first block's values");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// On the zeroed 904-byte record, footprint and max footprint return the words at byte offsets 848
// and 856. Freeing a null pointer returns before any binding.
TEST(RegionParamsBinding, QueriesAndNullReleasesDoNotBind) {
    EXPECT_EXIT(
        {
            std::vector<uint64_t> record(904 / 8, 0);
            record[848 / 8] = 4096;
            record[856 / 8] = 8192;
            // gGlobal is still null: none of these may reach for it.
            require(KLOR::mspace_footprint(record.data()) == 4096, "footprint");
            require(KLOR::mspace_max_footprint(record.data()) == 8192, "max footprint");
            KLOR::mspace_free(record.data(), nullptr);
            require(KLOR::bound_region_params() == nullptr, "still unbound");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each operation gets its own fresh child. After the call, the binding must point at the published
// block, and a page_size of 4096 shows that the block was filled first.
TEST(RegionParamsBinding, EveryOtherOperationBindsBeforeTouchingTheRegion) {
    using Operation = void (*)(void* h);
    // Captureless lambdas convert to plain function pointers, so all nine calls fit in one array.
    // The pointer 64 passed to free and realloc lies below the record's word at offset 24.
    const Operation operations[] = {
        [](void* h) { KLOR::mspace_malloc(h, 10); },
        [](void* h) { KLOR::mspace_free(h, reinterpret_cast<void*>(64)); },
        [](void* h) { KLOR::mspace_realloc(h, reinterpret_cast<void*>(64), 10); },
        [](void* h) { KLOR::mspace_calloc(h, 1, 10); },
        [](void* h) { KLOR::mspace_memalign(h, 64, 10); },
        [](void* h) { KLOR::mspace_trim(h, 0); },
        [](void* h) { KLOR::mspace_mallinfo(h); },
        [](void* h) {
            // independent_comalloc takes a mutable size_t pointer, so the sizes go in a local
            // array.
            size_t sizes[1] = {10};
            KLOR::mspace_independent_comalloc(h, 1, sizes, nullptr);
        },
        [](void* h) { KLOR::mspace_independent_calloc(h, 1, 10, nullptr); },
    };
    // One child per operation: binding happens once per process, so in a shared child the first
    // operation would bind and the rest would show nothing.
    for (const Operation op : operations) {
        EXPECT_EXIT(
            {
                // A record whose lowest_address lies above every pointer used
                // here: operations that get past binding touch nothing else.
                std::vector<uint64_t> record(904 / 8, 0);
                record[24 / 8] = ~uint64_t(0);
                KLOR::Global* g = publishHostGlobal(region_params{});
                op(record.data());
                require(KLOR::bound_region_params() == &g->allocatorParams, "bound");
                require(g->allocatorParams.page_size == 4096, "filled");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
