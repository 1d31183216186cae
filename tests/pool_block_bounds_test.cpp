// Block mode given arguments outside its guarantees: initCustom with a block
// size below 1 or a negative length, and the exported bitmap calls with
// ranges that reach outside the bitmap. Set-up must refuse and leave the pool
// as it was; set and findFreeBlocks must clamp to the bitmap and never touch
// a byte outside it, while every range inside gives the usual result.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "klor/klor_memory.h"
#include "pool_test_support.h"
#include "survival_support.h"

namespace {

using pool_test::hostLiveBytes;

// --- initCustom ----------------------------------------------------------------

struct BadSetup {
    int length;
    int blockSize;
};

class BlockSetupBounds : public pool_test::PoolTest, public ::testing::WithParamInterface<BadSetup> {
protected:
    void TearDown() override {
        pool.close();
        PoolTest::TearDown();
    }
    KLOR::MemPool pool;
    std::vector<uint8_t> span = std::vector<uint8_t>(4096);
};

TEST_P(BlockSetupBounds, IsRefusedWith44AndLeavesThePoolExactlyAsItWas) {
    const BadSetup c = GetParam();
    // A pool in use in block mode, with one allocation: all of it must stay.
    ASSERT_EQ(pool.initCustom(span.data(), 4096, 64), KLOR_OK);
    void* held = pool.alloc(100, "bounds.cpp", 1, 0, false);
    ASSERT_NE(held, nullptr);

    KLOR_EXPECT_SURVIVES(pool.initCustom(span.data(), c.length, c.blockSize));
    if (HasFailure()) return;
    std::vector<uint8_t> before(sizeof pool);
    std::memcpy(before.data(), &pool, sizeof pool);
    const std::vector<uint8_t> bitmapBefore(pool.bitmap, pool.bitmap + 8);
    const uint32_t hostBefore = hostLiveBytes();

    EXPECT_EQ(pool.initCustom(span.data(), c.length, c.blockSize), KLOR_ERR_NO_MEMORY);
    EXPECT_EQ(std::memcmp(before.data(), &pool, sizeof pool), 0);
    EXPECT_EQ(std::vector<uint8_t>(pool.bitmap, pool.bitmap + 8), bitmapBefore);
    EXPECT_EQ(hostLiveBytes(), hostBefore) << "no bitmap may be taken";
    pool.free(held, "bounds.cpp", 2, 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, BlockSetupBounds,
                         ::testing::Values(BadSetup{1000, 0}, BadSetup{1000, -8}, BadSetup{1000, INT_MIN},
                                           BadSetup{-1000, 64}, BadSetup{-1, 1}, BadSetup{INT_MIN, 256},
                                           BadSetup{-64, -64}));

// --- set and findFreeBlocks ------------------------------------------------------

constexpr int kGuardBytes = 16;
constexpr uint8_t kGuard = 0x00;  // reads as free blocks: an overrun would find them

// A bitmap of 100 blocks (13 bytes) between guard bytes that must never
// change, and a plain model of the blocks to compare with.
class BitmapBounds : public ::testing::Test {
protected:
    static constexpr int kCount = 100;
    static constexpr int kBytes = (kCount + 7) / 8;

    void SetUp() override {
        pool_test::publish();
        storage.assign(kGuardBytes + kBytes + kGuardBytes, kGuard);
        pool.bitmap = storage.data() + kGuardBytes;
        pool.blockCount = kCount;
        pool.firstFreeHint = 0;
        model.assign(kCount, false);
    }
    void TearDown() override { pool.bitmap = nullptr; }

    bool inUse(int block) const { return (pool.bitmap[block / 8] >> (block % 8)) & 1; }
    void expectBitmapIsTheModel(const char* what) {
        for (int b = 0; b < kCount; ++b) ASSERT_EQ(inUse(b), model[b]) << what << ", block " << b;
    }
    void expectGuardsIntact(const char* what) {
        for (int i = 0; i < kGuardBytes; ++i) {
            ASSERT_EQ(storage[i], kGuard) << what << ": byte " << (i - kGuardBytes) << " before the bitmap";
            ASSERT_EQ(storage[kGuardBytes + kBytes + i], kGuard) << what << ": byte " << i << " after it";
        }
    }
    // Everything in use but blocks [from, to).
    void useAllBut(int from, int to) {
        std::memset(pool.bitmap, 0xFF, kBytes);
        for (int b = from; b < to; ++b) pool.bitmap[b / 8] = static_cast<uint8_t>(pool.bitmap[b / 8] & ~(1u << (b % 8)));
    }

    KLOR::MemPool pool;
    std::vector<uint8_t> storage;
    std::vector<bool> model;
};

struct SetCase {
    const char* what;
    int start;
    int value;
    int count;
    int firstTouched;  // the clamped run [firstTouched, endTouched)
    int endTouched;
};

TEST_F(BitmapBounds, SetClampsARangeReachingOutsideTheBitmapToIt) {
    const SetCase cases[] = {
        {"past the end by 1000", 0, 1, kCount + 1000, 0, kCount},
        {"from before block 0", -8, 1, 20, 0, 12},
        {"across the last block", kCount - 4, 1, 100, kCount - 4, kCount},
        {"wholly past the end", kCount + 10, 1, 5, 0, 0},
        {"wholly before block 0", -100, 1, 50, 0, 0},
        {"negative count", 5, 1, -3, 0, 0},
        {"start near INT_MAX", INT_MAX - 2, 1, 10, 0, 0},
        {"count near INT_MAX", 50, 1, INT_MAX, 50, kCount},
        {"start INT_MIN, count INT_MAX", INT_MIN, 1, INT_MAX, 0, 0},
        {"clearing past the end", 90, 0, 1000, 90, kCount},
        {"clearing from before block 0", INT_MIN + 1, 0, INT_MAX, 0, 0},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Background: blocks 0..99 alternate in pairs, so clearing shows too.
        for (int b = 0; b < kCount; ++b) model[b] = (b / 2) % 2 == 0;
        std::memset(pool.bitmap, 0, kBytes);
        for (int b = 0; b < kCount; ++b) {
            if (model[b]) pool.bitmap[b / 8] = static_cast<uint8_t>(pool.bitmap[b / 8] | (1u << (b % 8)));
        }
        pool.firstFreeHint = kCount;  // above every run: the hint stays for markings
        for (int b = c.firstTouched; b < c.endTouched; ++b) model[b] = c.value != 0;

        pool.set(c.start, c.value, c.count);
        expectGuardsIntact(c.what);
        expectBitmapIsTheModel(c.what);
        if (c.value != 0 || c.firstTouched == c.endTouched) {
            EXPECT_EQ(pool.firstFreeHint, kCount) << "the hint moves only for blocks that exist";
        } else {
            EXPECT_EQ(pool.firstFreeHint, c.firstTouched) << "a clearing lowers the hint to its clamped start";
        }
    }
}

TEST_F(BitmapBounds, MarkingEverythingFromTheHintLeavesTheHintAtTheBlockCount) {
    pool.set(0, 1, kCount + 1000);
    expectGuardsIntact("set(0, 1, count + 1000)");
    EXPECT_EQ(pool.firstFreeHint, kCount);
    pool.set(-8, 0, 20);
    EXPECT_EQ(pool.firstFreeHint, 0);
    for (int b = 0; b < kCount; ++b) EXPECT_EQ(inUse(b), b >= 12) << b;
}

struct FindCase {
    const char* what;
    int start;
    int end;
    int count;
    int expected;
};

// Blocks 60..62 are the only free ones; the guards read as free, so a walk
// outside the bitmap would find a run there.
TEST_F(BitmapBounds, FindFreeBlocksClampsItsStartAndNeverLeavesTheBitmap) {
    const FindCase cases[] = {
        {"start before block 0", -40, kCount, 1, 60},
        {"start INT_MIN", INT_MIN, INT_MAX, 3, 60},
        {"run of 4 does not fit", -40, kCount, 4, -1},
        {"end past the bitmap", 0, kCount + 1000, 3, 60},
        {"start past the bitmap", kCount + 5, kCount + 100, 1, -1},
        {"start at the block count", kCount, INT_MAX, 1, -1},
        {"count INT_MAX", 0, INT_MAX, INT_MAX, -1},
        {"negative count", 5, kCount, -2, -1},
        {"count 0 returns start, inside", 7, 3, 0, 7},
        {"count 0 returns start, before block 0", -40, kCount, 0, -40},
        {"count 0 returns start, past the end", kCount + 5, 0, 0, kCount + 5},
    };
    useAllBut(60, 63);
    for (const FindCase& c : cases) {
        EXPECT_EQ(pool.findFreeBlocks(c.start, c.end, c.count), c.expected) << c.what;
    }
    expectGuardsIntact("findFreeBlocks");
}

// Runs that cross a word and reach the last block: inside the bitmap the
// clamp changes nothing.
TEST_F(BitmapBounds, RangesInsideTheBitmapKeepTheirResults) {
    useAllBut(96, 100);
    EXPECT_EQ(pool.findFreeBlocks(0, kCount, 4), 96);
    EXPECT_EQ(pool.findFreeBlocks(97, kCount, 4), -1);
    EXPECT_EQ(pool.findFreeBlocks(96, 100, 4), 96);
    pool.firstFreeHint = 96;
    pool.set(96, 1, 4);
    EXPECT_EQ(pool.firstFreeHint, kCount);
    pool.set(kCount, 1, 0);
    EXPECT_EQ(pool.firstFreeHint, kCount);
    pool.set(98, 0, 2);
    EXPECT_EQ(pool.firstFreeHint, 98);
    expectGuardsIntact("inside");
}

}  // namespace
