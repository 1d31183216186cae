// A pool whose callers break their guarantees by mistake, in each of the
// three modes: negative lengths, a resize to a negative length, null,
// foreign and twice-freed pointers, headers not charged to a slot. Each must
// give null or nothing and leave every byte of the pool (and of the bitmap,
// and of the host pool that holds block-mode records) as it was.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klor/klor_memory.h"
#include "pool_test_support.h"
#include "survival_support.h"

namespace {

using KLOR::AllocHeader;
using pool_test::hostLiveBytes;
using pool_test::reports;

enum class Mode { Callback, Region, Block };

const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::Callback: return "Callback";
        case Mode::Region: return "Region";
        case Mode::Block: return "Block";
    }
    return "?";
}

constexpr int kRegionBytes = 64 * 1024;
constexpr int kBlockSize = 64;
constexpr int kBlocks = 64;
constexpr int kLiveLength = 96;
constexpr uint8_t kLiveStamp = 0x5E;

// Everything a refused call must leave alone.
struct Snapshot {
    std::vector<uint8_t> pool;
    std::vector<uint8_t> bitmap;
    uint32_t hostBytes;

    bool operator==(const Snapshot& other) const {
        return pool == other.pool && bitmap == other.bitmap && hostBytes == other.hostBytes;
    }
};

class HostilePool : public pool_test::PoolTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        switch (GetParam()) {
            case Mode::Callback:
                break;
            case Mode::Region:
                region = static_cast<uint8_t*>(std::aligned_alloc(256, kRegionBytes));
                ASSERT_EQ(pool.init(region, kRegionBytes, 256), KLOR_OK);
                pool.mallocCallback = nullptr;
                pool.reallocCallback = nullptr;
                pool.freeCallback = nullptr;
                break;
            case Mode::Block:
                span.assign(kBlocks * kBlockSize, 0);
                ASSERT_EQ(pool.initCustom(span.data(), static_cast<int>(span.size()), kBlockSize), KLOR_OK);
                break;
        }
        // One live allocation, so the lock exists and the accounts are not
        // all zero: a refused call must keep both exactly.
        live = pool.alloc(kLiveLength, "hostile.cpp", 1, 0, false);
        ASSERT_NE(live, nullptr);
        std::memset(liveBytes(), kLiveStamp, kLiveLength);
    }
    void TearDown() override {
        pool_test::global().memPool = &pool_test::hostPool();
        if (live != nullptr) pool.free(live, "hostile.cpp", 2, 0);
        pool.close();
        std::free(region);
    }

    // The caller's bytes: after the header outside block mode, the run of
    // blocks in block mode.
    uint8_t* liveBytes() {
        if (GetParam() != Mode::Block) return static_cast<uint8_t*>(live);
        return span.data() + static_cast<AllocHeader*>(live)->startBlock * kBlockSize;
    }
    bool liveIntact() {
        const uint8_t* bytes = liveBytes();
        for (int i = 0; i < kLiveLength; ++i) {
            if (bytes[i] != kLiveStamp) return false;
        }
        return pool.getSize(live, "hostile.cpp", 3) == static_cast<unsigned>(kLiveLength);
    }

    Snapshot snapshot() const {
        Snapshot s;
        auto bytes = reinterpret_cast<const uint8_t*>(&pool);
        s.pool.assign(bytes, bytes + sizeof(pool));
        if (pool.bitmap != nullptr) s.bitmap.assign(pool.bitmap, pool.bitmap + (pool.blockCount + 7) / 8);
        s.hostBytes = hostLiveBytes();
        return s;
    }

    KLOR::MemPool pool;
    uint8_t* region = nullptr;
    std::vector<uint8_t> span;
    void* live = nullptr;
};

struct NegativeRequest {
    const char* what;
    void* (*call)(KLOR::MemPool&);
};

const NegativeRequest kNegativeRequests[] = {
    {"alloc(-1)", [](KLOR::MemPool& p) { return p.alloc(-1, "n.cpp", 1, 0, false); }},
    {"alloc(-16)", [](KLOR::MemPool& p) { return p.alloc(-16, "n.cpp", 2, 0, false); }},
    {"alloc(-17, side account)",
     [](KLOR::MemPool& p) { return p.alloc(-17, "n.cpp", 3, KLOR_MEMORY_SIDE_ACCOUNT, false); }},
    {"alloc(INT_MIN)", [](KLOR::MemPool& p) { return p.alloc(INT_MIN, "n.cpp", 4, 0, false); }},
    {"calloc(-1)", [](KLOR::MemPool& p) { return p.calloc(-1, "n.cpp", 5, 0); }},
    {"realloc(null, -1)", [](KLOR::MemPool& p) { return p.realloc(nullptr, -1, "n.cpp", 6, 0); }},
};

// Refused like a request that cannot be served: null and the failure report
// with the caller's tag and length, and not a byte of the pool written.
TEST_P(HostilePool, NegativeLengthsGetNullAndTouchNothing) {
    const Snapshot before = snapshot();
    const int lengths[] = {-1, -16, -17, INT_MIN, -1, -1};
    int line = 1;
    for (const NegativeRequest& request : kNegativeRequests) {
        reports().clear();
        EXPECT_EQ(request.call(pool), nullptr) << request.what;
        EXPECT_TRUE(snapshot() == before) << request.what << " changed the pool";
        ASSERT_EQ(reports().size(), 1u) << request.what;
        EXPECT_EQ(reports()[0].text, "n.cpp (" + std::to_string(line) + ")");
        EXPECT_EQ(reports()[0].length, lengths[line - 1]) << request.what;
        ++line;
    }
    EXPECT_TRUE(liveIntact());
}

TEST_P(HostilePool, ResizeToANegativeLengthLeavesTheAllocationAsItWas) {
    const Snapshot before = snapshot();
    for (int length : {-1, -16, -17, INT_MIN}) {
        reports().clear();
        EXPECT_EQ(pool.realloc(live, length, "n.cpp", 7, 0), nullptr) << length;
        EXPECT_TRUE(snapshot() == before) << "realloc to " << length << " changed the pool";
        ASSERT_TRUE(liveIntact()) << "realloc to " << length << " lost the allocation";
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0].length, length);
    }
    // Still the caller's, and still counted once: the free balances.
    pool.free(live, "n.cpp", 8, 0);
    live = nullptr;
    EXPECT_EQ(pool.slotBytes[0], 0u);
    EXPECT_EQ(pool.blocksInUse, 0);
}

TEST_P(HostilePool, FreeOfNullDoesNothingAndItsSizeIsZero) {
    KLOR_EXPECT_SURVIVES(pool.free(nullptr, "n.cpp", 9, 0));
    KLOR_EXPECT_SURVIVES(pool.getSize(nullptr, "n.cpp", 10));
    if (HasFailure()) return;
    const Snapshot before = snapshot();
    pool.free(nullptr, "n.cpp", 9, 0);
    pool.free(nullptr, "n.cpp", 9, KLOR_MEMORY_SIDE_ACCOUNT);
    EXPECT_EQ(pool.getSize(nullptr, "n.cpp", 10), 0u);
    EXPECT_TRUE(snapshot() == before);
}

// A header whose slot is no live allocation's: 0 (what free leaves), the
// first index past slotBytes, and garbage. In region mode it lies inside the
// region (in the live allocation's bytes), so only the slot can give it away.
TEST_P(HostilePool, HeaderNotChargedToASlotChangesNoAccount) {
    std::vector<uint8_t> outside(64, 0);
    for (uint32_t slot : {0u, 33u, 0x41414141u, 0xFFFFFFFFu}) {
        uint8_t* at = GetParam() == Mode::Region ? liveBytes() : outside.data();
        AllocHeader fake = {1000, 3, 5, slot};
        std::memcpy(at, &fake, sizeof fake);
        void* pointer = GetParam() == Mode::Block ? static_cast<void*>(at) : static_cast<void*>(at + 16);

        KLOR_EXPECT_SURVIVES(pool.free(pointer, "n.cpp", 11, 0));
        KLOR_EXPECT_SURVIVES(pool.realloc(pointer, 10, "n.cpp", 12, 0));
        if (HasFailure()) return;
        const Snapshot before = snapshot();
        pool.free(pointer, "n.cpp", 11, 0);
        EXPECT_TRUE(snapshot() == before) << "free, slot " << slot;
        EXPECT_EQ(pool.realloc(pointer, 10, "n.cpp", 12, 0), nullptr) << "slot " << slot;
        EXPECT_TRUE(snapshot() == before) << "realloc, slot " << slot;
        std::memset(at, kLiveStamp, sizeof fake);
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(liveIntact());
}

INSTANTIATE_TEST_SUITE_P(Modes, HostilePool,
                         ::testing::Values(Mode::Callback, Mode::Region, Mode::Block),
                         [](const ::testing::TestParamInfo<Mode>& info) { return modeName(info.param); });

// Region mode knows where its memory is: a pointer from anywhere else is
// ignored before any account is touched, and so is one freed already.
class HostileRegion : public HostilePool {};

TEST_P(HostileRegion, ForeignPointerIsIgnoredBeforeAnyAccount) {
    // Looks like a header charged to a slot far past slotBytes.
    std::vector<uint8_t> elsewhere(256, 0x41);
    void* foreign = elsewhere.data() + 64;
    KLOR_EXPECT_SURVIVES(pool.free(foreign, "n.cpp", 13, 0));
    if (HasFailure()) return;
    const Snapshot before = snapshot();
    pool.free(foreign, "n.cpp", 13, 0);
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(pool.realloc(foreign, 32, "n.cpp", 14, 0), nullptr);
    EXPECT_TRUE(snapshot() == before);
    // A header charged to a real slot, but outside the region.
    AllocHeader plausible = {8, 0, 0, pool.threadIds[1] != 0 ? 1u : 32u};
    std::memcpy(elsewhere.data() + 48, &plausible, sizeof plausible);
    pool.free(foreign, "n.cpp", 15, 0);
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(std::vector<uint8_t>(elsewhere.begin() + 64, elsewhere.end()),
              std::vector<uint8_t>(192, 0x41)) << "the foreign memory was written";
}

TEST_P(HostileRegion, SecondFreeOfAPointerChangesNothing) {
    void* p = pool.alloc(200, "n.cpp", 16, 0, false);
    void* q = pool.alloc(300, "n.cpp", 17, 0, false);  // keeps p away from the top chunk
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    pool.free(p, "n.cpp", 18, 0);
#if defined(__SANITIZE_ADDRESS__)
    // The region poisons what it took back, so AddressSanitizer names the
    // second free itself (reading its header): the caller's mistake shows,
    // which is what a sanitizer build is for.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(pool.free(p, "n.cpp", 19, 0), "use-after-poison");
#else
    const Snapshot afterFirst = snapshot();
    KLOR_EXPECT_SURVIVES(pool.free(p, "n.cpp", 19, 0));
    if (HasFailure()) return;
    pool.free(p, "n.cpp", 19, 0);
    EXPECT_TRUE(snapshot() == afterFirst);
    EXPECT_EQ(pool.realloc(p, 50, "n.cpp", 20, 0), nullptr);
    EXPECT_TRUE(snapshot() == afterFirst);
#endif

    // The region still serves and the accounts still balance.
    void* again = pool.alloc(200, "n.cpp", 21, 0, false);
    ASSERT_NE(again, nullptr);
    pool.free(again, "n.cpp", 22, 0);
    pool.free(q, "n.cpp", 23, 0);
    EXPECT_EQ(pool.slotBytes[0], static_cast<uint32_t>(kLiveLength));
}

INSTANTIATE_TEST_SUITE_P(RegionOnly, HostileRegion, ::testing::Values(Mode::Region),
                         [](const ::testing::TestParamInfo<Mode>& info) { return modeName(info.param); });

}  // namespace
