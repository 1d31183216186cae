// The library's region allocator against the frozen copy of the allocator
// as it was (tests/frozen_region): two identical regions, the same random
// sequence of every region operation on both, and after each operation the
// same result, offset for offset from each region's base, the same state
// words, and the same statistics. The heap checker runs on both every few
// thousand operations, together with a comparison of every bin's contents
// and of the two regions' memory.
//
// Every block is stamped over all its usable bytes with a pattern derived
// from its id and verified on both sides before it is released or resized.
//
// The memory comparison covers every byte the layouts define: the slack and
// first chunk header, every chunk header, every free chunk's size repeated in
// its successor, bin links and trie fields (as offsets), the payload of every
// live block, the top chunk's header and the trailer. Only the rest of a free
// chunk (from byte 32 of a small-bin chunk, byte 60 of a tree chunk, byte 16
// of the victim and the top chunk) may differ: the library marks there the
// headers of blocks that merged into the chunk below them, so that a second
// release of such a block changes nothing. The frozen copy has no such mark
// and would merge the block again; a second release is therefore made on it
// only while its own header reads free, and on the library always.
//
//   KLOR_REGION_DIFF_STEPS   operations of the long run (default 2,000,000;
//                            200,000 in sanitizer builds)
//   KLOR_REGION_DIFF_SEED    seed of the long run (default 20261212); the
//                            small regions use it + 1 to + 3 (default 1 to 3)
//
// A failure names the seed, the step and the operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frozen_region/frozen_region.h"
#include "klor/region_alloc.h"
#include "region_checker.h"
#include "region_entry_points.h"
#include "region_test_support.h"

namespace {

using namespace region_test;

constexpr uint64_t kNull = ~uint64_t(0);  // the offset recorded for a null result

uint64_t envOr(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 0) : fallback;
}

uint64_t longRunSteps() {
#if defined(KLOR_SANITIZER_BUILD)
    return envOr("KLOR_REGION_DIFF_STEPS", 200000);
#else
    return envOr("KLOR_REGION_DIFF_STEPS", 2000000);
#endif
}

// A live block: the same offset in both regions.
struct Block {
    uint64_t offset;
    uint64_t stamped;  // its usable bytes, all carrying the pattern (0 for a batch's own array)
    uint32_t id;
};

// The first offset in [from, to) where two memories differ, or `to`; eight
// bytes at a time where it can.
KLOR_REGION_RAW_ACCESS uint64_t firstDifference(const uint8_t* a, const uint8_t* b, uint64_t from,
                                                uint64_t to) {
    uint64_t i = from;
    for (; i + 8 <= to; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    for (; i < to; ++i) {
        if (a[i] != b[i]) return i;
    }
    return to;
}

// What a region's state record says about placement, as offsets.
struct StateWords {
    uint32_t smallMask, treeMask;
    uint64_t victim, victimSize, top, topSize, trimLimit;
    bool operator==(const StateWords& o) const {
        return smallMask == o.smallMask && treeMask == o.treeMask && victim == o.victim &&
               victimSize == o.victimSize && top == o.top && topSize == o.topSize &&
               trimLimit == o.trimLimit;
    }
};

std::ostream& operator<<(std::ostream& os, const StateWords& w) {
    return os << "masks " << w.smallMask << "/" << w.treeMask << " victim +" << w.victim << " ("
              << w.victimSize << ") top +" << w.top << " (" << w.topSize << ") trim_limit "
              << w.trimLimit;
}

// Both regions of a pair start at the same address modulo this, so that
// aligned allocation (up to 65536 here) sees the same addresses in both.
constexpr uint64_t kPairAlignment = uint64_t(1) << 20;

// One region of the pair: its memory and its handle.
struct Side {
    Side(uint64_t capacity, uint64_t misalign) : memory(capacity, misalign, kPairAlignment) {}
    RegionMemory memory;
    void* handle = nullptr;

    uint64_t base() const { return memory.address(); }
    uint64_t offsetOf(const void* p) const { return p == nullptr ? kNull : addr(p) - base(); }
    uint8_t* at(uint64_t offset) const { return memory.base() + offset; }
    StateWords words() const {
        const KLOR::region_state* m = state(handle);
        auto off = [this](const void* p) { return offsetOf(p); };
        return {m->small_bin_mask, m->tree_bin_mask, off(m->victim), m->victim_size,
                off(m->top),       m->top_size,      m->trim_limit};
    }
};

// The library's entry points and the frozen copy's.
const RegionEntryPoints kLibrary = {
    KLOR::create_mspace_with_base,   KLOR::mspace_malloc,
    KLOR::mspace_free,               KLOR::mspace_realloc,
    KLOR::mspace_calloc,             KLOR::mspace_memalign,
    KLOR::mspace_independent_calloc, KLOR::mspace_independent_comalloc,
    KLOR::mspace_trim,               KLOR::mspace_footprint,
    KLOR::mspace_max_footprint,      KLOR::mspace_mallinfo,
    KLOR::mspace_mallopt};
const RegionEntryPoints kFrozen = {
    klor_frozen::create_mspace_with_base,   klor_frozen::mspace_malloc,
    klor_frozen::mspace_free,               klor_frozen::mspace_realloc,
    klor_frozen::mspace_calloc,             klor_frozen::mspace_memalign,
    klor_frozen::mspace_independent_calloc, klor_frozen::mspace_independent_comalloc,
    klor_frozen::mspace_trim,               klor_frozen::mspace_footprint,
    klor_frozen::mspace_max_footprint,      klor_frozen::mspace_mallinfo,
    klor_frozen::mspace_mallopt};

class Differential {
public:
    Differential(uint64_t capacity, uint64_t misalign, uint64_t seed)
        : library_(capacity, misalign), frozen_(capacity, misalign), rng_(seed), seed_(seed),
          noise_(capacity + 4096) {
        testGlobal();
        for (uint8_t& byte : noise_) byte = static_cast<uint8_t>(rng_() >> 56);
    }

    // Creates both regions; false (with a failure recorded if they disagree)
    // when neither could be made.
    bool create() {
        library_.handle = kLibrary.create(library_.memory.base(), library_.memory.capacity(), 0);
        frozen_.handle = kFrozen.create(frozen_.memory.base(), frozen_.memory.capacity(), 1);
        EXPECT_EQ(library_.handle == nullptr, frozen_.handle == nullptr) << where("create");
        if (library_.handle == nullptr || frozen_.handle == nullptr) return false;
        EXPECT_EQ(library_.offsetOf(library_.handle), frozen_.offsetOf(frozen_.handle));
        compareStats("create");
        return !::testing::Test::HasFailure();
    }

    // Second releases of blocks that had merged into the chunk below them.
    uint64_t buriedReleases() const { return buriedReleases_; }

    void run(uint64_t steps) {
        for (step_ = 0; step_ < steps; ++step_) {
            const char* what = operate();
            if (!sameState(what)) return;
            if (step_ % 4096 == 4095 && !checkpoint(what)) return;
        }
        if (!checkpoint("the last operation")) return;
        releaseEverything();
    }

private:
    // ---- comparisons ----------------------------------------------------------

    std::string where(const char* what) const {
        std::ostringstream os;
        os << "seed " << seed_ << ", step " << step_ << ", " << what << ", capacity "
           << library_.memory.capacity();
        return os.str();
    }

    bool sameState(const char* what) {
        const StateWords a = library_.words();
        const StateWords b = frozen_.words();
        EXPECT_EQ(a, b) << where(what) << ": library (left) and frozen copy disagree";
        return a == b;
    }

    bool sameOffset(const void* a, const void* b, const char* what) {
        const uint64_t x = library_.offsetOf(a);
        const uint64_t y = frozen_.offsetOf(b);
        EXPECT_EQ(x, y) << where(what) << ": block offsets differ";
        return x == y;
    }

    void compareStats(const char* what) {
        const KLOR::region_stats a = kLibrary.mallinfo(library_.handle);
        const KLOR::region_stats b = kFrozen.mallinfo(frozen_.handle);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0)
            << where(what) << ": statistics differ (used " << a.used_bytes << " / "
            << b.used_bytes << ", free chunks " << a.free_chunks << " / " << b.free_chunks << ")";
    }

    // Every bin's members, in order, as offsets.
    std::vector<uint64_t> binContents(const Side& side) const {
        std::vector<uint64_t> out;
        auto push = [&](uint64_t address) { out.push_back(address - side.base()); };
        for (uint32_t i = 0; i < KLOR::REGION_SMALL_BINS; ++i) {
            out.push_back(kNull - i);
            for (uint64_t a : smallBinMembers(side.handle, i)) push(a);
        }
        for (uint32_t i = 0; i < KLOR::REGION_TREE_BINS; ++i) {
            out.push_back(kNull - 100 - i);
            for (uint64_t node : treeNodes(side.handle, i)) {
                push(node);
                for (uint64_t member : ringMembers(side.handle, node)) push(member);
            }
        }
        return out;
    }

    bool checkpoint(const char* what) {
        for (const Side* side : {&library_, &frozen_}) {
            const auto problems = checkRegion(side->handle);
            EXPECT_TRUE(problems.empty())
                << where(what) << (side == &library_ ? " (library)" : " (frozen copy)") << "\n"
                << joinProblems(problems);
        }
        EXPECT_EQ(binContents(library_), binContents(frozen_)) << where(what) << ": bins differ";
        compareStats(what);
        for (int k = 0; k < 16 && !live_.empty(); ++k) verify(live_[rng_() % live_.size()], "checkpoint");
        compareMemory(what);
        return !::testing::Test::HasFailure();
    }

    // ---- memory ---------------------------------------------------------------------

    // Raw bytes [from, to) of both regions, as offsets.
    void sameBytes(uint64_t from, uint64_t to, const char* part, const char* what) {
        if (to <= from) return;
        const uint64_t at = firstDifference(library_.at(0), frozen_.at(0), from, to);
        if (at != to) {
            ADD_FAILURE() << where(what) << ": byte +" << at << " differs (" << part << " +" << from
                          << ".." << to << ")";
        }
    }

    // An address word of both regions: null in both, or the same offset.
    void sameLink(uint64_t offset, const char* part, const char* what) {
        const uint64_t a = wordAt(library_.base() + offset);
        const uint64_t b = wordAt(frozen_.base() + offset);
        const bool same = (a == 0 && b == 0) ||
                          (a != 0 && b != 0 && a - library_.base() == b - frozen_.base());
        if (!same) ADD_FAILURE() << where(what) << ": " << part << " word at +" << offset << " differs";
    }

    // Every byte the layouts define, compared; the rest of each free chunk
    // left out (see the top of the file).
    void compareMemory(const char* what) {
        const std::vector<ChunkView> chunks = walkChunks(library_.handle);
        const std::vector<ChunkView> others = walkChunks(frozen_.handle);
        std::vector<uint64_t> a, b;
        for (const ChunkView& c : chunks) a.push_back(c.address - library_.base());
        for (const ChunkView& c : others) b.push_back(c.address - frozen_.base());
        EXPECT_EQ(a, b) << where(what) << ": the chunk walks differ";
        if (a != b || chunks.empty()) return;

        std::vector<Block> sorted(live_);
        std::sort(sorted.begin(), sorted.end(), [](const Block& x, const Block& y) { return x.offset < y.offset; });
        const uint64_t victim = library_.offsetOf(state(library_.handle)->victim);
        const uint64_t first = a[0];
        sameBytes(0, first + 16, "slack and first chunk header", what);  // the record: words()
        bool previousFree = false;
        for (size_t i = 1; i < chunks.size(); ++i) {
            const uint64_t c = a[i];
            const uint64_t size = chunks[i].size;
            if (previousFree) sameBytes(c, c + 8, "size repeated below", what);
            sameBytes(c + 8, c + 16, "chunk header", what);
            previousFree = !chunks[i].inUse;
            if (chunks[i].inUse) {
                auto it = std::lower_bound(sorted.begin(), sorted.end(), c + 16,
                                           [](const Block& x, uint64_t o) { return x.offset < o; });
                if (it == sorted.end() || it->offset != c + 16) {
                    ADD_FAILURE() << where(what) << ": in-use chunk +" << c << " was never handed out";
                    continue;
                }
                if (it->stamped != 0) sameBytes(c + 16, c + 16 + it->stamped, "live block", what);
            } else if (c != victim) {
                const uint64_t links = size < 256 ? 2 : 5;  // next, prev (, children, parent)
                for (uint64_t w = 0; w < links; ++w) sameLink(c + 16 + 8 * w, "bin link", what);
                if (size >= 256) sameBytes(c + 56, c + 60, "bin index", what);
            }
        }
        const uint64_t top = library_.offsetOf(state(library_.handle)->top);
        const uint64_t trailer = top + state(library_.handle)->top_size;
        sameBytes(top + 8, top + 16, "top chunk header", what);
        sameBytes(trailer, library_.memory.capacity(), "trailer", what);
    }

    // ---- blocks -------------------------------------------------------------------

    // Block id's pattern: the noise from byte id % 4093 on.
    const uint8_t* pattern(uint32_t id) const { return noise_.data() + id % 4093; }

    void stamp(const Block& b) {
        for (const Side* side : {&library_, &frozen_}) std::memcpy(side->at(b.offset), pattern(b.id), b.stamped);
    }

    void verify(const Block& b, const char* when, uint64_t upTo = kNull) {
        const uint64_t n = std::min(upTo, b.stamped);
        for (const Side* side : {&library_, &frozen_}) {
            if (std::memcmp(side->at(b.offset), pattern(b.id), n) != 0) {
                ADD_FAILURE() << where(when) << ": block +" << b.offset << " damaged"
                              << (side == &library_ ? " (library)" : " (frozen copy)");
                return;
            }
        }
    }

    void expectZeroed(uint64_t offset, uint64_t bytes, const char* what) {
        const uint8_t* p = library_.at(offset);
        const uint8_t* q = frozen_.at(offset);
        for (uint64_t i = 0; i < bytes; ++i) {
            if ((p[i] | q[i]) != 0) {
                ADD_FAILURE() << where(what) << ": byte " << i << " not zeroed";
                return;
            }
        }
    }

    // A new block, stamped over all its usable bytes unless it is a batch's
    // own array (which holds the pointers).
    void add(uint64_t offset, bool array = false) {
        const uint64_t usable = usableSize(library_.at(offset));
        // The bytes past the request are poisoned under ASan until exposed.
        for (const Side* side : {&library_, &frozen_}) KLOR::region_check::expose(side->at(offset), usable);
        Block b{offset, array ? 0 : usable, nextId_++};
        stamp(b);
        live_.push_back(b);
    }

    // Released and not handed out again: no live block starts at the offset
    // or holds the block's size word (a live block's bytes are its caller's).
    bool stillReleased(uint64_t offset) const {
        for (const Block& b : live_) {
            const uint64_t usable = b.stamped != 0 ? b.stamped : usableSize(library_.at(b.offset));
            if (b.offset == offset || (offset - 8 < b.offset + usable && offset > b.offset)) return false;
        }
        return true;
    }

    void remember(uint64_t offset) {
        if (released_.size() == 256) released_[rng_() % 256] = offset;
        else released_.push_back(offset);
    }

    void takeOut(size_t i) {
        live_[i] = live_.back();
        live_.pop_back();
    }

    // ---- the operations -----------------------------------------------------------

    uint64_t randomSize() {
        const uint32_t r = rng_() % 1000;
        const uint64_t cap = library_.memory.capacity();
        if (r < 450) return 8 + rng_() % 505;                         // the churn range
        if (r < 650) return rng_() % 249;                             // small, around the bins
        if (r < 900) return 240 + rng_() % 4000;                      // the first tree bins
        if (r < 980) return 4096 + rng_() % std::max<uint64_t>(1, std::min<uint64_t>(cap / 16, 28000));
        if (r < 990) return rng_() % (cap + 1);                       // up to the whole region
        static const uint64_t edges[] = {22, 23, 24, 25, 240, 241, 248, 255, 256, 257,
                                         ~uint64_t(0) - 128, ~uint64_t(0) - 127, ~uint64_t(0)};
        return edges[rng_() % (sizeof edges / sizeof edges[0])];
    }

    // A live block of at least `bytes` stamped bytes, or null.
    Block* blockOfAtLeast(uint64_t bytes) {
        for (int tries = 0; tries < 8 && !live_.empty(); ++tries) {
            Block& b = live_[rng_() % live_.size()];
            if (b.stamped >= bytes) return &b;
        }
        return nullptr;
    }

    const char* operate() {
        // Keep the number of live blocks wandering around a target that moves,
        // so that both nearly empty and crowded regions are seen.
        if (step_ % 20000 == 0) target_ = 16 + rng_() % 2000;
        const uint32_t kind = rng_() % 1000;
        const bool shrink = live_.size() > target_;
        if (live_.empty() || kind < (shrink ? 250u : 400u)) return doMalloc();
        if (kind < 650) return doFree();
        if (kind < 780) return doRealloc();
        if (kind < 830) return doCalloc();
        if (kind < 880) return doMemalign();
        if (kind < 920) return doBatch();
        if (kind < 950) return doBadRelease();
        if (kind < 965) return doTrim();
        if (kind < 980) return doQueries();
        if (kind < 985) return doMallopt();
        return doFree();
    }

    const char* doMalloc() {
        const uint64_t n = randomSize();
        void* a = kLibrary.malloc(library_.handle, n);
        void* b = kFrozen.malloc(frozen_.handle, n);
        if (sameOffset(a, b, "malloc") && a != nullptr) add(library_.offsetOf(a));
        return "malloc";
    }

    const char* doFree() {
        if (live_.empty()) return "free (nothing live)";
        const size_t i = rng_() % live_.size();
        verify(live_[i], "before free");
        kLibrary.free(library_.handle, library_.at(live_[i].offset));
        kFrozen.free(frozen_.handle, frozen_.at(live_[i].offset));
        remember(live_[i].offset);
        takeOut(i);
        return "free";
    }

    const char* doRealloc() {
        const uint32_t how = rng_() % 10;
        uint64_t n = how < 3 ? rng_() % 64 : randomSize();
        if (how == 9 || live_.empty()) {  // a null pointer: a plain allocation
            void* a = kLibrary.realloc(library_.handle, nullptr, n);
            void* b = kFrozen.realloc(frozen_.handle, nullptr, n);
            if (sameOffset(a, b, "realloc(null)") && a != nullptr) add(library_.offsetOf(a));
            return "realloc(null)";
        }
        const size_t i = rng_() % live_.size();
        Block old = live_[i];
        if (old.stamped == 0) n = rng_() % 64;  // a batch's array keeps pointers
        verify(old, "before realloc");
        void* a = kLibrary.realloc(library_.handle, library_.at(old.offset), n);
        void* b = kFrozen.realloc(frozen_.handle, frozen_.at(old.offset), n);
        if (!sameOffset(a, b, "realloc") || a == nullptr) return "realloc";
        Block moved{library_.offsetOf(a), old.stamped, old.id};
        verify(moved, "after realloc", n);
        takeOut(i);
        if (moved.offset != old.offset) remember(old.offset);
        add(moved.offset, old.stamped == 0);
        return "realloc";
    }

    const char* doCalloc() {
        static const uint64_t wide[][2] = {{uint64_t(1) << 32, uint64_t(1) << 32},
                                           {65536, (uint64_t(1) << 48) + 1},
                                           {3, ~uint64_t(0) / 2},
                                           {0, ~uint64_t(0)}};
        uint64_t count = rng_() % 40;
        uint64_t each = rng_() % 80;
        if (rng_() % 16 == 0) {
            const auto& w = wide[rng_() % 4];
            count = w[0];
            each = w[1];
        }
        void* a = kLibrary.calloc(library_.handle, count, each);
        void* b = kFrozen.calloc(frozen_.handle, count, each);
        if (sameOffset(a, b, "calloc") && a != nullptr) {
            expectZeroed(library_.offsetOf(a), count * each, "calloc");
            add(library_.offsetOf(a));
        }
        return "calloc";
    }

    const char* doMemalign() {
        static const uint64_t alignments[] = {0,   8,    9,     16,   24,  32,
                                              48,  64,   100,   256,  4096, 65536,
                                              (uint64_t(1) << 63) + 1, uint64_t(1) << 63};
        const uint64_t alignment = alignments[rng_() % (sizeof alignments / sizeof alignments[0])];
        const uint64_t n = rng_() % 8 == 0 ? randomSize() : rng_() % 600;
        void* a = kLibrary.memalign(library_.handle, alignment, n);
        void* b = kFrozen.memalign(frozen_.handle, alignment, n);
        if (sameOffset(a, b, "memalign") && a != nullptr) add(library_.offsetOf(a));
        return "memalign";
    }

    const char* doBatch() {
        const uint64_t n = rng_() % 9;
        const bool callerArray = rng_() % 2 == 0;
        const bool sameSize = rng_() % 2 == 0;
        std::vector<uint64_t> sizes(n + 1, rng_() % 300);
        if (!sameSize) {
            for (auto& s : sizes) s = rng_() % 700;
        }
        std::vector<void*> givenA(n + 1), givenB(n + 1);
        std::vector<size_t> askedA(sizes.begin(), sizes.end()), askedB = askedA;
        void** a;
        void** b;
        if (sameSize) {
            a = kLibrary.independentCalloc(library_.handle, n, sizes[0], callerArray ? givenA.data() : nullptr);
            b = kFrozen.independentCalloc(frozen_.handle, n, sizes[0], callerArray ? givenB.data() : nullptr);
        } else {
            a = kLibrary.independentComalloc(library_.handle, n, askedA.data(),
                                             callerArray ? givenA.data() : nullptr);
            b = kFrozen.independentComalloc(frozen_.handle, n, askedB.data(),
                                            callerArray ? givenB.data() : nullptr);
        }
        const char* what = sameSize ? "independent_calloc" : "independent_comalloc";
        if (callerArray) {
            EXPECT_EQ(a == givenA.data(), b == givenB.data()) << where(what);
            EXPECT_TRUE(a == nullptr || a == givenA.data()) << where(what);
        } else if (!sameOffset(a, b, what)) {
            return what;
        }
        if (a == nullptr || b == nullptr) {
            EXPECT_EQ(a == nullptr, b == nullptr) << where(what);
            return what;
        }
        if (n == 0 && callerArray) return what;
        if (!callerArray) add(library_.offsetOf(a), true);  // the array, a block of its own
        for (uint64_t e = 0; e < n; ++e) {
            if (!sameOffset(a[e], b[e], what)) return what;
            if (sameSize) expectZeroed(library_.offsetOf(a[e]), sizes[0], what);
            add(library_.offsetOf(a[e]));
        }
        return what;
    }

    // Pointers every release check must ignore, and resizes of them that must
    // be refused; the fake headers are written inside a live block's payload.
    const char* doBadRelease() {
        switch (rng_() % 6) {
        case 0:
            kLibrary.free(library_.handle, nullptr);
            kFrozen.free(frozen_.handle, nullptr);
            return "free(null)";
        case 1: {  // a chunk below lowest_address
            const uint64_t below = 16 + 8 * (rng_() % 64);
            badPointer(library_.base() - below, frozen_.base() - below, "below lowest_address");
            return "free(below lowest_address)";
        }
        case 2: {  // a block already released, not handed out again
            for (int tries = 0; tries < 4 && !released_.empty(); ++tries) {
                const uint64_t offset = released_[rng_() % released_.size()];
                if (!stillReleased(offset)) continue;
                secondRelease(offset);
                return "second release";
            }
            return "second release (none found)";
        }
        default:
            break;
        }
        // Fake chunk F at payload + 16 of a live block, its pointer F + 16.
        Block* host = blockOfAtLeast(72);
        if (host == nullptr) return "fake chunk (no host block)";
        const uint64_t f = host->offset + 16;
        const uint32_t variant = rng_() % 3;
        for (const Side* side : {&library_, &frozen_}) {
            const uint64_t chunk = side->base() + f;
            if (variant == 0) {  // reaches past the region's end
                setWordAt(chunk + 8, (uint64_t(1) << 40) | KLOR::REGION_FLAG_BITS);
            } else if (variant == 1) {  // successor's bit 0 clear
                setWordAt(chunk + 8, 32 | KLOR::REGION_FLAG_BITS);
                setWordAt(chunk + 40, 64 | KLOR::REGION_CHUNK_IN_USE);
            } else {  // free predecessor below lowest_address; a resize
                      // stops at the successor's clear bit 0
                setWordAt(chunk, f + 64);
                setWordAt(chunk + 8, 32 | KLOR::REGION_CHUNK_IN_USE);
                setWordAt(chunk + 40, 64 | KLOR::REGION_CHUNK_IN_USE);
            }
        }
        badPointer(library_.base() + f + 16, frozen_.base() + f + 16, "fake chunk");
        stamp(*host);
        return "fake chunk";
    }

    // The library must ignore it; the frozen copy is asked only while its own
    // header reads free. Where it does not, the block merged into the chunk
    // below it, and the memory is compared at once.
    void secondRelease(uint64_t offset) {
        void* pa = library_.at(offset);
        void* pb = frozen_.at(offset);
        const bool frozenSeesFree = (wordAt(frozen_.base() + offset - 8) & KLOR::REGION_CHUNK_IN_USE) == 0;
        if (frozenSeesFree) {
            badPointer(addr(pa), addr(pb), "second release");
            return;
        }
        ++buriedReleases_;
        EXPECT_EQ(kLibrary.realloc(library_.handle, pa, 100), nullptr) << where("second release");
        kLibrary.free(library_.handle, pa);
        if (!sameState("second release of a merged block")) return;
        compareMemory("second release of a merged block");
    }

    void badPointer(uint64_t a, uint64_t b, const char* what) {
        void* pa = reinterpret_cast<void*>(static_cast<uintptr_t>(a));
        void* pb = reinterpret_cast<void*>(static_cast<uintptr_t>(b));
        if (rng_() % 2 == 0) {
            EXPECT_EQ(kLibrary.realloc(library_.handle, pa, 100), nullptr) << where(what);
            EXPECT_EQ(kFrozen.realloc(frozen_.handle, pb, 100), nullptr) << where(what);
        }
        kLibrary.free(library_.handle, pa);
        kFrozen.free(frozen_.handle, pb);
    }

    const char* doTrim() {
        const uint64_t pad = rng_() % 4 == 0 ? ~uint64_t(0) - 127 - rng_() % 2 : rng_() % 100000;
        EXPECT_EQ(kLibrary.trim(library_.handle, pad), kFrozen.trim(frozen_.handle, pad)) << where("trim");
        return "trim";
    }

    const char* doQueries() {
        EXPECT_EQ(kLibrary.footprint(library_.handle), kFrozen.footprint(frozen_.handle)) << where("footprint");
        EXPECT_EQ(kLibrary.maxFootprint(library_.handle), kFrozen.maxFootprint(frozen_.handle))
            << where("max_footprint");
        if (rng_() % 4 == 0) compareStats("mallinfo");  // a walk of the whole region
        return "queries";
    }

    // Both allocators share the parameter block: each call is made once by
    // each, with the block put back in between, and their answers compared.
    const char* doMallopt() {
        static const int params[] = {-1, -2, -3, -4, 0, 1};
        static const int values[] = {-1, 0, 2048, 4096, 12288, 1048576, 0x200000};
        const int param = params[rng_() % 6];
        const int value = values[rng_() % 7];
        const KLOR::region_params saved = region_test::params();
        const int a = kLibrary.mallopt(param, value);
        const KLOR::region_params afterLibrary = region_test::params();
        region_test::params() = saved;
        const int b = kFrozen.mallopt(param, value);
        EXPECT_EQ(a, b) << where("mallopt");
        EXPECT_EQ(std::memcmp(&afterLibrary, &region_test::params(), sizeof saved), 0) << where("mallopt");
        return "mallopt";
    }

    void releaseEverything() {
        std::shuffle(live_.begin(), live_.end(), rng_);
        for (const Block& b : live_) {
            verify(b, "at the end");
            kLibrary.free(library_.handle, library_.at(b.offset));
            kFrozen.free(frozen_.handle, frozen_.at(b.offset));
            if (!sameState("release at the end")) return;
        }
        live_.clear();
        checkpoint("releasing everything");
    }

    Side library_;
    Side frozen_;
    std::mt19937_64 rng_;
    uint64_t seed_;
    uint64_t step_ = 0;
    size_t target_ = 0;
    std::vector<Block> live_;
    std::vector<uint64_t> released_;
    std::vector<uint8_t> noise_;  // stamped blocks are windows of it
    uint32_t nextId_ = 1;
    uint64_t buriedReleases_ = 0;
};

TEST(RegionDifferential, ALongRandomSequencePlacesEveryBlockAsTheFrozenCopyDoes) {
    ParamsGuard guard;
    const uint64_t seed = envOr("KLOR_REGION_DIFF_SEED", 20261212);
    Differential pair(4 * 1024 * 1024, 0, seed);
    ASSERT_TRUE(pair.create());
    pair.run(longRunSteps());
    // About one in a thousand operations is one; a short run may meet none.
    if (longRunSteps() >= 100000) {
        EXPECT_GT(pair.buriedReleases(), 0u) << "no second release of a merged block was tried";
    }
}

// Regions from the smallest that can be made up to a few pages, at bases
// off a multiple of 8, with a trim threshold that the releases cross.
struct SizeCase {
    uint64_t capacity;
    uint64_t misalign;
    int trimThreshold;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << "capacity " << c.capacity << " at +" << c.misalign << ", trim threshold " << c.trimThreshold;
}

class RegionDifferentialSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RegionDifferentialSizes, SmallRegionsPlaceAndRefuseAsTheFrozenCopyDoes) {
    const SizeCase c = GetParam();
    ParamsGuard guard;
    KLOR::mspace_mallopt(-1, c.trimThreshold);
    const uint64_t steps = std::max<uint64_t>(2000, longRunSteps() / 100);
    const uint64_t base = envOr("KLOR_REGION_DIFF_SEED", 0);
    for (uint64_t seed = base + 1; seed <= base + 3; ++seed) {
        Differential pair(c.capacity, c.misalign, seed);
        if (!pair.create()) return;  // both refused it (compared inside)
        pair.run(steps);
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, RegionDifferentialSizes,
    ::testing::Values(SizeCase{984, 0, 0x200000}, SizeCase{988, 3, 0x200000},
                      SizeCase{992, 0, 0x200000}, SizeCase{1000, 0, 0x200000},
                      SizeCase{1024, 0, 0}, SizeCase{1029, 5, 0x200000},
                      SizeCase{1280, 0, 512}, SizeCase{2048, 3, 0x200000},
                      SizeCase{4096, 0, 4000}, SizeCase{8192, 7, 0x200000},
                      SizeCase{65536, 0, 1 << 14}, SizeCase{1 << 20, 1, -1}));

}  // namespace
