// A pool in region mode: laid with init, served from its region once the
// owner has cleared the three callback fields.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "klor/klor_memory.h"
#include "pool_test_support.h"

namespace {

using pool_test::headerBefore;
using pool_test::reports;

// Exactly the region's size is also the failing request in several tests below: with a header in
// front it cannot fit, so it gives null and a report.
constexpr int kRegionBytes = 64 * 1024;

class RegionPool : public pool_test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        memory = static_cast<uint8_t*>(std::aligned_alloc(256, kRegionBytes));
        // A non-zero fill, so no byte of the region reads as cleared unless the pool cleared it.
        std::memset(memory, 0xCD, kRegionBytes);
        // The third argument matches the 256-byte alignment asked of aligned_alloc above.
        ASSERT_EQ(pool.init(memory, kRegionBytes, 256), KLOR_OK);
    }
    void TearDown() override {
        // Close the pool before freeing the memory it was laid on.
        pool.close();
        std::free(memory);
    }
    // The pool serves from its region only while all three callback fields are null; after init
    // alone it still goes through the callbacks.
    void serveFromRegion() {
        pool.mallocCallback = nullptr;
        pool.reallocCallback = nullptr;
        pool.freeCallback = nullptr;
    }
    // Half-open range: the byte at memory + kRegionBytes is already outside.
    bool inRegion(const void* p) const {
        auto byte = static_cast<const uint8_t*>(p);
        return byte >= memory && byte < memory + kRegionBytes;
    }

    KLOR::MemPool pool;
    uint8_t* memory = nullptr;
};

TEST_F(RegionPool, InitAloneKeepsServingFromTheHeap) {
    void* p = pool.alloc(100, "a.cpp", 1, 0, false);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(inRegion(p));
    pool.free(p, "a.cpp", 2, 0);
}

// Slot 0 totals every thread and slot 1 is the first thread seen; peakBytes keeps the high mark of
// 100 after the free.
TEST_F(RegionPool, ClearedCallbacksServeFromTheRegionWithTheHeaderInFront) {
    serveFromRegion();
    void* p = pool.alloc(100, "a.cpp", 1, 0, false);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(inRegion(headerBefore(p)));
    EXPECT_EQ(headerBefore(p)->size, 100u);
    EXPECT_EQ(headerBefore(p)->blocks, 0);
    EXPECT_EQ(headerBefore(p)->threadSlot, 1u);
    EXPECT_EQ(pool.slotBytes[0], 100u);
    EXPECT_EQ(pool.slotBytes[1], 100u);
    EXPECT_EQ(pool.getSize(p, "a.cpp", 2), 100u);
    pool.free(p, "a.cpp", 3, 0);
    EXPECT_EQ(pool.slotBytes[0], 0u);
    EXPECT_EQ(pool.peakBytes, 100u);
}

TEST_F(RegionPool, ZeroLengthAndCallocAndSideAccount) {
    serveFromRegion();
    // A zero-length request still gives a distinct non-null pointer whose size reads 0.
    void* empty = pool.alloc(0, "a.cpp", 1, 0, false);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(pool.getSize(empty, "a.cpp", 1), 0u);

    auto dirty = static_cast<uint8_t*>(pool.alloc(200, "a.cpp", 2, 0, false));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0x77, 200);
    pool.free(dirty, "a.cpp", 3, 0);
    // Likely to reuse the 200 bytes just stamped with 0x77, so the loop shows calloc clears them.
    auto cleared = static_cast<uint8_t*>(pool.calloc(200, "a.cpp", 4, 0));
    ASSERT_NE(cleared, nullptr);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(cleared[i], 0) << i;

    void* side = pool.alloc(30, "a.cpp", 5, KLOR_MEMORY_SIDE_ACCOUNT, false);
    EXPECT_EQ(pool.sideBytes, 30u);
    // Side-account bytes go to sideBytes only: slotBytes[0] holds 200 from cleared plus 0 from
    // empty, not the 30.
    EXPECT_EQ(pool.slotBytes[0], 200u);
    pool.free(side, "a.cpp", 6, KLOR_MEMORY_SIDE_ACCOUNT);
    pool.free(cleared, "a.cpp", 7, 0);
    pool.free(empty, "a.cpp", 8, 0);
    EXPECT_EQ(pool.sideBytes, 0u);
    EXPECT_EQ(pool.slotBytes[0], 0u);
}

TEST_F(RegionPool, ReallocGrowsAndShrinksKeepingTheBytes) {
    serveFromRegion();
    auto p = static_cast<uint8_t*>(pool.alloc(64, "a.cpp", 1, 0, false));
    for (int i = 0; i < 64; ++i) p[i] = static_cast<uint8_t>(i);
    void* blocker = pool.alloc(64, "a.cpp", 2, 0, false);  // forces a move on growth
    auto q = static_cast<uint8_t*>(pool.realloc(p, 4000, "a.cpp", 3, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(inRegion(q));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], i);
    // 4000 for q plus the blocker's 64 gives 4064.
    EXPECT_EQ(pool.slotBytes[0], 4064u);
    auto r = static_cast<uint8_t*>(pool.realloc(q, 10, "a.cpp", 4, 0));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(r[i], i);
    // 10 plus the blocker's 64 gives 74, while peakBytes keeps 4064.
    EXPECT_EQ(pool.slotBytes[0], 74u);
    EXPECT_EQ(pool.peakBytes, 4064u);
    pool.free(r, "a.cpp", 5, 0);
    pool.free(blocker, "a.cpp", 6, 0);
    EXPECT_EQ(pool.slotBytes[0], 0u);
}

TEST_F(RegionPool, RequestLargerThanTheRegionFailsWithTheReport) {
    serveFromRegion();
    EXPECT_EQ(pool.alloc(kRegionBytes, "big.cpp", 5, 0, false), nullptr);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].text, "big.cpp (5)");
    EXPECT_EQ(reports()[0].length, kRegionBytes);
    EXPECT_EQ(pool.slotBytes[0], 0u);
    // A failed request claims no thread slot.
    EXPECT_EQ(pool.threadIds[1], 0u);
}

TEST_F(RegionPool, FailedReallocLeavesTheAllocationCountedOnce) {
    serveFromRegion();
    auto p = static_cast<uint8_t*>(pool.alloc(100, "a.cpp", 1, 0, false));
    std::memset(p, 0x42, 100);
    // The failed grow keeps the 100 bytes charged once in both slot 0 and slot 1 and leaves their
    // contents as they were.
    EXPECT_EQ(pool.realloc(p, kRegionBytes, "grow.cpp", 7, 0), nullptr);
    EXPECT_EQ(pool.slotBytes[0], 100u);
    EXPECT_EQ(pool.slotBytes[1], 100u);
    EXPECT_EQ(reports().at(0).text, "grow.cpp (7)");
    EXPECT_EQ(reports().at(0).length, kRegionBytes);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0x42);
    pool.free(p, "a.cpp", 2, 0);
    EXPECT_EQ(pool.slotBytes[0], 0u);
    EXPECT_EQ(pool.slotBytes[1], 0u);
}

TEST_F(RegionPool, RegionIsReusableAfterEverythingIsFreed) {
    serveFromRegion();
    for (int round = 0; round < 3; ++round) {
        // Half the region fits again only if each free gives its space back to the region.
        void* big = pool.alloc(kRegionBytes / 2, "a.cpp", 1, 0, false);
        ASSERT_NE(big, nullptr) << "round " << round;
        pool.free(big, "a.cpp", 2, 0);
    }
    EXPECT_EQ(pool.slotBytes[0], 0u);
}

// The lock's fields as glibc keeps them for a recursive mutex: the pool takes
// and gives back a free lock inline, and must leave exactly what glibc's own
// calls would.
struct LockFields {
    // Mirrors four fields of glibc's internal mutex data, so the test depends on that C library's
    // layout.
    int lock;
    unsigned int count;
    int owner;
    unsigned int users;
    bool operator==(const LockFields& o) const {
        return lock == o.lock && count == o.count && owner == o.owner && users == o.users;
    }
};

LockFields fieldsOf(KLOR_OS_CRITICALSECTION* crit) {
    // Reads the lock as a pthread_mutex_t, which holds only where KLOR_OS_CRITICALSECTION is one.
    const auto& m = reinterpret_cast<pthread_mutex_t*>(crit)->__data;
    return {m.__lock, m.__count, m.__owner, m.__nusers};
}

TEST_F(RegionPool, EveryWayThroughAllocAndFreeLeavesTheLockFree) {
    serveFromRegion();
    ASSERT_NE(pool.crit, nullptr);
    const LockFields unlocked{0, 0, 0, 0};
    ASSERT_EQ(fieldsOf(pool.crit), unlocked);

    void* p = pool.alloc(100, "a.cpp", 1, 0, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fieldsOf(pool.crit), unlocked) << "after alloc";
    // A failed alloc must give the lock back on its failure path too.
    EXPECT_EQ(pool.alloc(kRegionBytes, "a.cpp", 2, 0, false), nullptr);
    EXPECT_EQ(fieldsOf(pool.crit), unlocked) << "after a failed alloc";
    uint8_t outside[64] = {};
    // Refused before any account, since the pointer lies outside the region.
    pool.free(outside + 32, "a.cpp", 3, 0);
    EXPECT_EQ(fieldsOf(pool.crit), unlocked) << "after a refused free";
    const uint32_t slot = headerBefore(p)->threadSlot;
    // With slot 0 the header is charged to no slot, so this free changes no account and
    // slotBytes[0] stays 100.
    headerBefore(p)->threadSlot = 0;
    pool.free(p, "a.cpp", 4, 0);
    EXPECT_EQ(fieldsOf(pool.crit), unlocked) << "after a free of a header charged to no slot";
    EXPECT_EQ(pool.slotBytes[0], 100u);
    // Restoring the slot lets the real free balance the accounts.
    headerBefore(p)->threadSlot = slot;
    pool.free(p, "a.cpp", 5, 0);
    EXPECT_EQ(fieldsOf(pool.crit), unlocked) << "after free";
    EXPECT_EQ(pool.slotBytes[0], 0u);

    // The mode is read once the lock is held: callbacks set again send the
    // next pair through them, and the lock is still given back.
    pool.mallocCallback = &KLOR::Memory_DefaultMalloc;
    pool.reallocCallback = &KLOR::Memory_DefaultRealloc;
    pool.freeCallback = &KLOR::Memory_DefaultFree;
    // With the callbacks set again this pair goes to the heap, not the region.
    void* heap = pool.alloc(50, "a.cpp", 6, 0, false);
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(inRegion(heap));
    pool.free(heap, "a.cpp", 7, 0);
    EXPECT_EQ(fieldsOf(pool.crit), unlocked) << "after a pair in callback mode";
}

// A host holding the pool's lock (its own critical section around several
// pool calls) re-enters it: the pool's operations then go the general way
// and give back only their own depth.
TEST_F(RegionPool, OperationsInsideTheHostsHoldKeepItsDepth) {
    serveFromRegion();
    // The host's own hold: depth 1, owned by this thread. Each pool call inside must leave the
    // fields exactly as held, not drop them to zero.
    ASSERT_EQ(KLOR_OS_CriticalSection_Enter(pool.crit), KLOR_OK);
    const LockFields held = fieldsOf(pool.crit);
    ASSERT_EQ(held.count, 1u);

    void* p = pool.alloc(100, "a.cpp", 1, 0, false);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(inRegion(p));
    EXPECT_EQ(fieldsOf(pool.crit), held);
    EXPECT_EQ(pool.alloc(kRegionBytes, "a.cpp", 2, 0, false), nullptr);
    EXPECT_EQ(fieldsOf(pool.crit), held);
    pool.free(p, "a.cpp", 3, 0);
    EXPECT_EQ(fieldsOf(pool.crit), held);
    EXPECT_EQ(pool.slotBytes[0], 0u);

    // Only the host's leave frees the lock fully.
    ASSERT_EQ(KLOR_OS_CriticalSection_Leave(pool.crit), KLOR_OK);
    EXPECT_EQ(fieldsOf(pool.crit), (LockFields{0, 0, 0, 0}));
}

}  // namespace
