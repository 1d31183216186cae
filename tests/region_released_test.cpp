// Released blocks stay released: a second release of a pointer, or a resize
// of it, leaves the region byte for byte as it was, whichever neighbours the
// block merged with on its first release (a small-bin or tree chunk before or
// after it, the designated victim, the top chunk, an alignment leader).
//
// A block that merges into the free chunk below it leaves its own header
// inside that chunk; the cases below put such headers everywhere a later
// write can reach them, including under a trie node's bin index. Every block
// is filled with 0xFF (all flag bits set) while it is live, the worst a
// caller can leave in the bytes that later hold a released header's
// neighbours.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "klor/region_alloc.h"
#include "region_checker.h"
#include "region_test_support.h"

namespace {

using namespace region_test;

// One step of a case's script: 'm' allocates a bytes, 'f' releases block a
// (numbered in allocation order), 'A' allocates b bytes aligned to a.
struct Step {
    char op;
    uint64_t a;
    uint64_t b;
};
Step M(uint64_t bytes) { return {'m', bytes, 0}; }
Step F(uint64_t block) { return {'f', block, 0}; }
Step A(uint64_t alignment, uint64_t bytes) { return {'A', alignment, bytes}; }

struct ReleasedCase {
    const char* what;
    std::vector<Step> steps;
    // Blocks whose header must end inside a free chunk (merged into the
    // chunk below, or absorbed from above): the case reaches what it names.
    std::vector<size_t> buried;
};
void PrintTo(const ReleasedCase& c, std::ostream* os) { *os << c.what; }

class RegionReleased : public ::testing::TestWithParam<ReleasedCase> {
protected:
    // 4096-aligned, so that alignment leaders come out the same every run.
    RegionReleased() : memory_(64 * 1024, 0, 4096) {}

    void SetUp() override {
        handle_ = memory_.create();
        ASSERT_NE(handle_, nullptr);
    }

    std::vector<uint8_t> whole() const { return snapshot(memory_.base(), memory_.capacity()); }

    void* take(void* mem) {
        if (mem != nullptr) {
            KLOR::region_check::expose(mem, usableSize(mem));  // past the request: ASan
            std::memset(mem, 0xFF, usableSize(mem));
            live_.insert(addr(mem));
        }
        blocks_.push_back(mem);
        return mem;
    }

    void play(const std::vector<Step>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            if (s.op == 'm') {
                ASSERT_NE(take(KLOR::mspace_malloc(handle_, s.a)), nullptr) << "step " << i;
            } else if (s.op == 'A') {
                ASSERT_NE(take(KLOR::mspace_memalign(handle_, s.a, s.b)), nullptr) << "step " << i;
            } else {
                void* mem = blocks_.at(s.a);
                live_.erase(addr(mem));
                released_.push_back(mem);
                KLOR::mspace_free(handle_, mem);
            }
            requireSound("after step " + std::to_string(i));
            if (HasFatalFailure()) return;
        }
    }

    void requireSound(const std::string& when) const {
        const auto problems = checkRegion(handle_);
        ASSERT_TRUE(problems.empty()) << when << "\n" << joinProblems(problems);
    }

    // A chunk boundary at the block's header, or the header inside a chunk.
    bool headerIsAChunk(const void* mem) const {
        for (const ChunkView& c : walkChunks(handle_)) {
            if (c.address == addr(mem) - 16) return true;
        }
        return addr(mem) - 16 == addr(state(handle_)->top);
    }

    // Released and not handed out again: its header lies outside every live
    // block (a live block's bytes are its caller's to overwrite).
    bool stillReleased(const void* mem) const {
        if (live_.count(addr(mem)) != 0) return false;
        const uint64_t sizeWord = addr(mem) - 8;
        for (uint64_t block : live_) {
            if (sizeWord + 8 > block && sizeWord < block + usableSize(reinterpret_cast<void*>(block))) {
                return false;
            }
        }
        return true;
    }

    RegionMemory memory_;
    void* handle_ = nullptr;
    std::vector<void*> blocks_;    // every block, in allocation order
    std::vector<void*> released_;  // in release order
    std::set<uint64_t> live_;
};

TEST_P(RegionReleased, ASecondReleaseOrAResizeOfAReleasedBlockChangesNothing) {
    const ReleasedCase& c = GetParam();
    play(c.steps);
    if (HasFatalFailure()) return;
    for (size_t i : c.buried) {
        ASSERT_FALSE(headerIsAChunk(blocks_.at(i))) << "block " << i << " did not merge";
    }

    int checked = 0;
    for (void* mem : released_) {
        if (!stillReleased(mem)) continue;
        ++checked;
        const std::vector<uint8_t> before = whole();
        KLOR::mspace_free(handle_, mem);
        ASSERT_EQ(whole(), before) << "a second release of +" << addr(mem) - memory_.address();
        for (uint64_t n : {0, 40, 100, 5000}) {
            ASSERT_EQ(KLOR::mspace_realloc(handle_, mem, n), nullptr)
                << "resize of released +" << addr(mem) - memory_.address() << " to " << n;
            ASSERT_EQ(whole(), before) << "resize to " << n;
        }
    }
    EXPECT_GE(checked, 1);

    // The region goes on handing out separate blocks: the script's sizes
    // again, then 24-byte blocks.
    std::vector<uint64_t> sizes;
    for (const Step& s : c.steps) {
        if (s.op != 'f') sizes.push_back(s.op == 'm' ? s.a : s.b);
    }
    sizes.insert(sizes.end(), 8, 24);
    for (uint64_t n : sizes) {
        void* mem = KLOR::mspace_malloc(handle_, n);
        if (mem == nullptr) continue;
        for (uint64_t other : live_) {
            const uint64_t end = other + usableSize(reinterpret_cast<void*>(other));
            ASSERT_FALSE(addr(mem) < end && other < addr(mem) + usableSize(mem))
                << n << " bytes at +" << addr(mem) - memory_.address() << " overlap the live block at +"
                << other - memory_.address();
        }
        take(mem);
        requireSound("after allocating " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
}

// Block numbers count allocations in order, from 0.
INSTANTIATE_TEST_SUITE_P(
    MergeCases, RegionReleased,
    ::testing::Values(
        ReleasedCase{"small predecessor and successor: 100, 24, 24, 24; release 0, 2, 1",
                     {M(100), M(24), M(24), M(24), F(0), F(2), F(1)}, {1, 2}},
        ReleasedCase{"small predecessor and the top chunk: 100, 100; release 0, 1",
                     {M(100), M(100), F(0), F(1)}, {1}},
        ReleasedCase{"small predecessor and the top chunk: 200, 5000; release 0, 1",
                     {M(200), M(5000), F(0), F(1)}, {1}},
        ReleasedCase{"small predecessor only", {M(100), M(24), M(8), F(0), F(1)}, {1}},
        ReleasedCase{"small successor only", {M(100), M(24), M(8), F(1), F(0)}, {1}},
        ReleasedCase{"tree predecessor only", {M(300), M(24), M(8), F(0), F(1)}, {1}},
        ReleasedCase{"tree successor only", {M(24), M(300), M(8), F(1), F(0)}, {1}},
        ReleasedCase{"tree predecessor and successor",
                     {M(300), M(300), M(300), M(8), F(0), F(2), F(1)}, {1, 2}},
        ReleasedCase{"same-size ring members on both sides",
                     {M(300), M(8), M(300), M(8), M(300), M(8), F(0), F(2), F(4), F(3), F(1)},
                     {1, 2, 3, 4}},
        // 120 -> 128 in bin 16; 40 takes its first 48, the other 80 become
        // the designated victim.
        ReleasedCase{"the designated victim as predecessor",
                     {M(120), M(24), M(8), F(0), M(40), F(1)}, {1}},
        ReleasedCase{"the designated victim as successor, a small chunk as predecessor",
                     {M(24), M(120), M(8), F(1), M(40), F(0), F(3)}, {3}},
        ReleasedCase{"the designated victim as predecessor, the top chunk as successor",
                     {M(120), M(24), F(0), M(40), F(1)}, {1}},
        // A 48-byte chunk below: the released header's size word is the
        // merged trie node's bin index, with bit 1 set. Bin 2 with a parent
        // node above it sends a stale backward merge off the region; bin 11
        // with a payload of 0xFF passes every other check.
        ReleasedCase{"under the bin index of a trie node (bin 2, parent above)",
                     {M(40), M(500), M(8), M(700), M(8), F(3), F(0), F(1)}, {1}},
        ReleasedCase{"under the bin index of a trie node (bin 11)",
                     {M(40), M(12300), M(8), F(0), F(1)}, {1}},
        ReleasedCase{"under the bin index of a trie node (bin 6, parent above)",
                     {M(40), M(2100), M(8), M(2500), M(8), F(3), F(0), F(1)}, {1}},
        // The block carved again from the merged chunk: the released header
        // inside what is left, now the designated victim.
        ReleasedCase{"inside the designated victim after a new split",
                     {M(100), M(24), M(24), M(24), F(0), F(2), F(1), M(24)}, {1, 2}},
        // memalign(4096, 100) in a 4096-aligned region after a 32-byte block:
        // a leader of 3136 bytes goes to a tree, the trailer into top. The
        // aligned block then merges with both.
        ReleasedCase{"between an alignment leader and trailer", {M(8), A(4096, 100), F(1)}, {1}},
        // The next 8 bytes are cut from the leader, the rest of which becomes
        // the designated victim below the aligned block.
        ReleasedCase{"the victim left of an alignment leader below, the top chunk above",
                     {M(8), A(4096, 100), M(8), F(0), F(1)}, {1}}));

// A header claiming a size below the smallest chunk, with its predecessor
// free, is what a released header under a bin index looks like; it is
// ignored before any merging, and refused by resize.
TEST(RegionReleasedHeader, ASizeBelowThirtyTwoIsIgnoredBeforeAnyMerge) {
    RegionMemory memory(64 * 1024);
    void* h = memory.create();
    ASSERT_NE(h, nullptr);
    void* below = KLOR::mspace_malloc(h, 100);
    void* block = KLOR::mspace_malloc(h, 100);
    KLOR::mspace_malloc(h, 8);
    KLOR::mspace_free(h, below);
    for (uint64_t word : {uint64_t(2), uint64_t(10), uint64_t(26), uint64_t(24 | 3)}) {
        setWordAt(addr(block) - 8, word);
        const std::vector<uint8_t> before = snapshot(memory.base(), memory.capacity());
        KLOR::mspace_free(h, block);
        EXPECT_EQ(snapshot(memory.base(), memory.capacity()), before) << "size word " << word;
        EXPECT_EQ(KLOR::mspace_realloc(h, block, 50), nullptr) << "size word " << word;
        EXPECT_EQ(snapshot(memory.base(), memory.capacity()), before) << "size word " << word;
    }
}

}  // namespace
