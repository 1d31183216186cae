// The region allocator against the frozen copy of itself as it was before
// its constant factors were worked on (tests/frozen_region): the same churn
// plan (4096 live blocks of 8 to 512 bytes, the plan of alloc/churn_4096),
// each over a region of its own of the same size and alignment.
//
//   vs_frozen/churn_4096/region   1024 churn steps, the library
//   vs_frozen/churn_4096/frozen   1024 churn steps, the frozen copy
//
// Placement is identical (the differential test holds it), so the two walk
// the same chunks in the same order and the ratio is the code's alone.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>

#include "alloc_peers.h"
#include "alloc_workloads.h"
#include "frozen_region/frozen_region.h"
#include "klor/klor_global.h"
#include "klor/region_alloc.h"

namespace {

using klorbench::Allocator;

constexpr size_t kLive = 4096;
constexpr size_t kStepsPerIteration = 1024;
constexpr size_t kPlanSteps = size_t{1} << 20;
constexpr size_t kWarmupSteps = 100000;
// 4096 blocks of at most 520 bytes with room for fragmentation; 2 MiB
// aligned, so both regions see the same addresses modulo any alignment.
constexpr size_t kRegionBytes = size_t{16} << 20;

// The plan of alloc/churn_4096 (alloc_bench.cpp seeds it with 0xC0FFEE + live).
const klorbench::ChurnPlan& plan() {
    static const klorbench::ChurnPlan made =
        klorbench::makeChurnPlan(kLive, kPlanSteps, 0xC0FFEEu + static_cast<uint32_t>(kLive));
    return made;
}

// The host's record: the one the library already bound, or a zeroed one
// published in gGlobal when this runs first. Both allocators bind through it.
void ensureGlobal() {
    if (KLOR::gGlobal == nullptr) {
        static KLOR::Global record{};
        KLOR::gGlobal = &record;
    }
}

// Region memory, mapped and touched once so that no run pays first-touch
// faults.
char* touched(int which) {
    static char* memory[2] = {nullptr, nullptr};
    if (memory[which] == nullptr) {
        void* p = mmap(nullptr, kRegionBytes + (size_t{2} << 20), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + (uintptr_t{2} << 20) - 1) &
                                  ~((uintptr_t{2} << 20) - 1);
        memory[which] = reinterpret_cast<char*>(aligned);
        std::memset(memory[which], 0, kRegionBytes);
    }
    return memory[which];
}

void* gLibraryRegion = nullptr;
void* gFrozenRegion = nullptr;

const Allocator kLibrary = {
    "region",
    [] {
        ensureGlobal();
        char* memory = touched(0);
        gLibraryRegion = memory ? KLOR::create_mspace_with_base(memory, kRegionBytes, 0) : nullptr;
        return gLibraryRegion != nullptr;
    },
    [](size_t size) { return KLOR::mspace_malloc(gLibraryRegion, size); },
    [](void* pointer, size_t) { KLOR::mspace_free(gLibraryRegion, pointer); },
    [](void* pointer, size_t, size_t size) {
        return KLOR::mspace_realloc(gLibraryRegion, pointer, size);
    },
    [] { gLibraryRegion = nullptr; },
    nullptr};

const Allocator kFrozen = {
    "frozen",
    [] {
        ensureGlobal();
        char* memory = touched(1);
        gFrozenRegion =
            memory ? klor_frozen::create_mspace_with_base(memory, kRegionBytes, 0) : nullptr;
        return gFrozenRegion != nullptr;
    },
    [](size_t size) { return klor_frozen::mspace_malloc(gFrozenRegion, size); },
    [](void* pointer, size_t) { klor_frozen::mspace_free(gFrozenRegion, pointer); },
    [](void* pointer, size_t, size_t size) {
        return klor_frozen::mspace_realloc(gFrozenRegion, pointer, size);
    },
    [] { gFrozenRegion = nullptr; },
    nullptr};

void churnAgainstFrozen(benchmark::State& state, const Allocator& allocator) {
    if (!allocator.open()) {
        state.SkipWithError("region could not be set up");
        return;
    }
    klorbench::Churn blocks(allocator, plan());
    if (!blocks.fill() || !blocks.run(kWarmupSteps)) {
        state.SkipWithError("allocation failed");
        blocks.drain();
        allocator.close();
        return;
    }
    for (auto _ : state) {
        if (!blocks.run(kStepsPerIteration)) {
            state.SkipWithError("allocation failed");
            break;
        }
    }
    blocks.drain();
    allocator.close();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStepsPerIteration));
}

BENCHMARK_CAPTURE(churnAgainstFrozen, region, kLibrary)->Name("vs_frozen/churn_4096/region");
BENCHMARK_CAPTURE(churnAgainstFrozen, frozen, kFrozen)->Name("vs_frozen/churn_4096/frozen");

}  // namespace
