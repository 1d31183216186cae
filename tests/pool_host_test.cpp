// The pool as a host meets it: the built module loaded with the reference
// host, whose Global.memPool is a real pool made by the module's own
// constructor. Everything is reached through exported symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "klor_host.h"
#include "survival_support.h"

namespace {

using klor::host::Plugin;

typedef void* (*AllocFn)(int, const char*, int);
typedef void* (*ReallocFn)(void*, int, const char*, int);
typedef void (*FreeFn)(void*, const char*, int);
typedef char* (*StrdupFn)(const char*);
typedef KLOR_RESULT (*CritCreateFn)(KLOR_OS_CRITICALSECTION**, bool);
typedef KLOR_RESULT (*CritFreeFn)(KLOR_OS_CRITICALSECTION*, bool);
typedef KLOR_RESULT (*SemCreateFn)(KLOR_OS_SEMAPHORE**);
typedef KLOR_RESULT (*SemFreeFn)(KLOR_OS_SEMAPHORE*);
typedef KLOR_RESULT (*SemWaitFn)(KLOR_OS_SEMAPHORE*);
typedef KLOR_RESULT (*SemSignalFn)(KLOR_OS_SEMAPHORE*, bool);
typedef KLOR_RESULT (*ThreadCreateFn)(const char*, unsigned int (*)(void*), void*, KLOR_THREAD_PRIORITY, void*,
                                      int, void**);
// The destroy entry is given the location of the handle, not the handle itself: the thread test
// passes `&handle` through this `void*` parameter.
typedef KLOR_RESULT (*ThreadDestroyFn)(void*);

// One call to the host's error callback as recorded here: the text it was given and the requested
// length, which can be negative for refused requests.
struct Report {
    std::string text;
    int64_t length;
};
std::vector<Report> gReports;
// The first two arguments are ignored. `gReports` is cleared in each `SetUp`, so a test sees only
// the reports its own calls caused, in the order they happened.
void recordReport(int, int, const char* text, int64_t length) { gReports.push_back({text, length}); }

// One module for the whole binary: the region allocator binds its parameter
// block to the first Global it meets for as long as the module is loaded.
class HostPool : public ::testing::Test {
protected:
    // The module is loaded once and released from its owning pointer into the static, so it stays
    // loaded until `TearDownTestSuite`. If an assertion here fails, `plugin` may stay null, and
    // each test's `SetUp` then stops at its own null check.
    static void SetUpTestSuite() {
        std::string error;
        plugin = Plugin::load(KLOR_PLUGIN_PATH, &error).release();
        ASSERT_NE(plugin, nullptr) << error;
        ASSERT_NE(plugin->pool(), nullptr);
        ASSERT_TRUE(plugin->publishGlobal());
    }
    static void TearDownTestSuite() {
        delete plugin;
        plugin = nullptr;
    }
    // The error callback is installed before any entry point runs, so a failing call made anywhere
    // in the test lands in `gReports`.
    void SetUp() override {
        ASSERT_NE(plugin, nullptr);
        gReports.clear();
        plugin->global().errorCallback = &recordReport;
        allocC = fn<AllocFn>("KLOR_Memory_allocC");
        callocC = fn<AllocFn>("KLOR_Memory_callocC");
        reallocC = fn<ReallocFn>("KLOR_Memory_reallocC");
        freeC = fn<FreeFn>("KLOR_Memory_freeC");
    }
    // The callback is cleared so that reports made after this test cannot reach `gReports` through
    // it.
    void TearDown() override { plugin->global().errorCallback = nullptr; }

    // A missing symbol fails the test here but still returns a null function pointer, so callers
    // should only use the result once this has passed.
    template <typename T>
    T fn(const char* name) {
        void* address = plugin->symbol(name);
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<T>(address);
    }
    KLOR::MemPool& pool() { return *plugin->pool(); }

    static Plugin* plugin;
    AllocFn allocC = nullptr;
    AllocFn callocC = nullptr;
    ReallocFn reallocC = nullptr;
    FreeFn freeC = nullptr;
};
Plugin* HostPool::plugin = nullptr;

// In callback mode, the three callbacks must be the module's own defaults, found here by their
// mangled names.
TEST_F(HostPool, ThePoolStartsInCallbackModeOnTheModulesDefaults) {
    EXPECT_EQ(plugin->global().memPool, plugin->pool());
    EXPECT_EQ(pool().blockMode, 0);
    EXPECT_EQ(reinterpret_cast<void*>(pool().mallocCallback), plugin->symbol("_ZN4KLOR20Memory_DefaultMallocEjj"));
    EXPECT_EQ(reinterpret_cast<void*>(pool().reallocCallback),
              plugin->symbol("_ZN4KLOR21Memory_DefaultReallocEPvjj"));
    EXPECT_EQ(reinterpret_cast<void*>(pool().freeCallback), plugin->symbol("_ZN4KLOR18Memory_DefaultFreeEPvj"));
}

// `slotBytes[0]` counts the requested payload and not the header. For example, 100 + 64 = 164.
// After resizing 100 to 1000, it becomes 1000 + 64 = 1064, and freeing both returns it to the
// starting value.
TEST_F(HostPool, EntryPointsAllocateFromGlobalMemPoolWithHeaders) {
    const uint32_t before = pool().slotBytes[0];
    auto p = static_cast<uint8_t*>(allocC(100, "host.cpp", 1));
    auto z = static_cast<uint8_t*>(callocC(64, "host.cpp", 2));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0);
    // The header sits directly before the pointer handed out.
    const auto* header = reinterpret_cast<const KLOR::AllocHeader*>(p) - 1;
    EXPECT_EQ(header->size, 100u);
    EXPECT_GE(header->threadSlot, 1u);
    EXPECT_EQ(pool().slotBytes[0], before + 164);
    // The pool's lock is the module's exported `gMemoryCrit` object.
    EXPECT_EQ(static_cast<void*>(pool().crit), plugin->symbol("gMemoryCrit"));

    auto q = static_cast<uint8_t*>(reallocC(p, 1000, "host.cpp", 3));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(pool().slotBytes[0], before + 1064);
    freeC(q, "host.cpp", 4);
    freeC(z, "host.cpp", 5);
    EXPECT_EQ(pool().slotBytes[0], before);
}

// A malloc callback that always refuses, used to force failure through the pool.
void* refuse(unsigned int, unsigned int) { return nullptr; }

// `KLOR_strdup("abc")` reports a length of 4, which is three characters plus the terminator, and
// its text names the library's own source line. `allocC` reports the caller's file, line and
// length.
TEST_F(HostPool, FailureReachesTheHostsErrorCallback) {
    auto strdupFn = fn<StrdupFn>("KLOR_strdup");
    char* copy = strdupFn("amp");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "amp");
    freeC(copy, "host.cpp", 1);

    const auto saved = pool().mallocCallback;
    pool().mallocCallback = &refuse;
    EXPECT_EQ(strdupFn("abc"), nullptr);
    EXPECT_EQ(allocC(500, "host.cpp", 77), nullptr);
    // The saved callback is restored before any `ASSERT`, so an early return cannot leave the
    // shared pool refusing every allocation.
    pool().mallocCallback = saved;
    ASSERT_EQ(gReports.size(), 2u);
    EXPECT_EQ(gReports[0].text, "../src/klor_string (242)");
    EXPECT_EQ(gReports[0].length, 4);
    EXPECT_EQ(gReports[1].text, "host.cpp (77)");
    EXPECT_EQ(gReports[1].length, 500);
}

// The storage cost is visible in the counters: a critical section takes 40 bytes and a semaphore
// takes 72 − 40 = 32. Freeing both brings the count back to where it started.
TEST_F(HostPool, LocksAndSemaphoresTakeTheirStorageFromThePool) {
    const uint32_t before = pool().slotBytes[0];
    KLOR_OS_CRITICALSECTION* section = nullptr;
    ASSERT_EQ(fn<CritCreateFn>("KLOR_OS_CriticalSection_Create")(&section, false), KLOR_OK);
    EXPECT_EQ(pool().slotBytes[0], before + 40);
    KLOR_OS_SEMAPHORE* semaphore = nullptr;
    ASSERT_EQ(fn<SemCreateFn>("KLOR_OS_Semaphore_Create")(&semaphore), KLOR_OK);
    EXPECT_EQ(pool().slotBytes[0], before + 72);
    EXPECT_EQ(fn<SemSignalFn>("KLOR_OS_Semaphore_Signal")(semaphore, false), KLOR_OK);
    EXPECT_EQ(fn<SemWaitFn>("KLOR_OS_Semaphore_Wait")(semaphore), KLOR_OK);
    EXPECT_EQ(fn<SemFreeFn>("KLOR_OS_Semaphore_Free")(semaphore), KLOR_OK);
    EXPECT_EQ(fn<CritFreeFn>("KLOR_OS_CriticalSection_Free")(section, false), KLOR_OK);
    EXPECT_EQ(pool().slotBytes[0], before);
}

// This is atomic because the new thread writes it while the test thread polls it.
std::atomic<void*> gThreadArgument{nullptr};
unsigned int recordArgument(void* argument) {
    gThreadArgument = argument;
    return 0;
}

// `Destroy` detaches without waiting for the entry, so the argument is polled for up to 2000 × 10
// ms = 20 s.
TEST_F(HostPool, ThreadsRunTheirEntryWithTheArgument) {
    int marker = 0;
    void* handle = nullptr;
    ASSERT_EQ(fn<ThreadCreateFn>("KLOR_OS_Thread_Create")("t", &recordArgument, &marker,
                                                           KLOR_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle),
              KLOR_OK);
    ASSERT_EQ(fn<ThreadDestroyFn>("KLOR_OS_Thread_Destroy")(&handle), KLOR_OK);
    for (int i = 0; i < 2000 && gThreadArgument.load() == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(gThreadArgument.load(), &marker);
}

// Guarantees broken by mistake, through the exported symbols as a host calls
// them: null or nothing, never a corrupted pool or a dead process.
typedef unsigned int (*GetSizeFn)(KLOR::MemPool*, void*, const char*, int);
typedef void* (*SingletonAllocFn)(KLOR::MemSingleton*, int, const char*, int);

// A live 64-byte block is filled with `0x3C` and the whole pool is snapshotted byte by byte. Every
// refused request must then leave both unchanged.
TEST_F(HostPool, NegativeLengthsThroughTheEntryPointsGetNullAndChangeNothing) {
    auto* live = static_cast<uint8_t*>(allocC(64, "host.cpp", 1));
    ASSERT_NE(live, nullptr);
    std::memset(live, 0x3C, 64);
    std::vector<uint8_t> before(sizeof(KLOR::MemPool));
    std::memcpy(before.data(), &pool(), before.size());

    EXPECT_EQ(allocC(-1, "host.cpp", 2), nullptr);
    EXPECT_EQ(allocC(-16, "host.cpp", 3), nullptr);
    EXPECT_EQ(callocC(-1, "host.cpp", 4), nullptr);
    EXPECT_EQ(reallocC(nullptr, -1, "host.cpp", 5), nullptr);
    EXPECT_EQ(reallocC(live, -1, "host.cpp", 6), nullptr);
    KLOR::MemSingleton holder = {nullptr, 0, 0};
    // The singleton refuses the negative length itself: its `refCount` stays 0 and, per the check
    // below, it adds no report.
    EXPECT_EQ(fn<SingletonAllocFn>("_ZN4KLOR12MemSingleton5allocEiPKci")(&holder, -1, "host.cpp", 7), nullptr);
    EXPECT_EQ(holder.refCount, 0) << "a refused length counts no holder";

    EXPECT_EQ(std::memcmp(before.data(), &pool(), before.size()), 0) << "the pool changed";
    // One report for each refused pool request, none for the singleton.
    ASSERT_EQ(gReports.size(), 5u);
    const int64_t reported[] = {-1, -16, -1, -1, -1};
    for (size_t i = 0; i < gReports.size(); ++i) {
        EXPECT_EQ(gReports[i].text, "host.cpp (" + std::to_string(i + 2) + ")");
        EXPECT_EQ(gReports[i].length, reported[i]);
    }
    // The live block keeps its size and all 64 of its bytes.
    EXPECT_EQ(fn<GetSizeFn>("_ZN4KLOR7MemPool7getSizeEPvPKci")(&pool(), live, "host.cpp", 8), 64u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(live[i], 0x3C) << i;
    freeC(live, "host.cpp", 9);
}

// Both calls are tried first under `KLOR_EXPECT_SURVIVES`. If that fails, the test returns before
// calling them directly.
TEST_F(HostPool, FreeOfNullDoesNothingAndItsSizeIsZero) {
    auto getSize = fn<GetSizeFn>("_ZN4KLOR7MemPool7getSizeEPvPKci");
    KLOR_EXPECT_SURVIVES(freeC(nullptr, "host.cpp", 1));
    KLOR_EXPECT_SURVIVES(getSize(&pool(), nullptr, "host.cpp", 2));
    if (HasFailure()) return;
    const uint32_t before = pool().slotBytes[0];
    freeC(nullptr, "host.cpp", 1);
    EXPECT_EQ(getSize(&pool(), nullptr, "host.cpp", 2), 0u);
    EXPECT_EQ(pool().slotBytes[0], before);
}

// With no entry, the call must refuse and leave `handle` at its old value, both in the surviving
// check and in the direct call.
TEST_F(HostPool, ThreadWithoutAnEntryIsRefusedWith37) {
    auto create = fn<ThreadCreateFn>("KLOR_OS_Thread_Create");
    int marker = 0;
    void* const untouched = &marker;
    // The child waits a little, so that a thread started at address 0 has
    // the time to take the process down.
    KLOR_EXPECT_SURVIVES({
        void* handle = untouched;
        const KLOR_RESULT result =
            create("none", nullptr, &marker, KLOR_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (result != KLOR_ERR_BAD_ARGUMENT || handle != untouched) std::_Exit(1);
    });
    if (HasFailure()) return;
    void* handle = untouched;
    EXPECT_EQ(create("none", nullptr, &marker, KLOR_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle),
              KLOR_ERR_BAD_ARGUMENT);
    EXPECT_EQ(handle, untouched);
}

// Region mode as a host lays it: init, then the callbacks cleared.
class HostRegion : public HostPool {
protected:
    // 1 MiB, which is a multiple of the 256-byte alignment that `aligned_alloc` requires.
    static constexpr int kBytes = 1 << 20;
    void SetUp() override {
        HostPool::SetUp();
        memory = static_cast<uint8_t*>(std::aligned_alloc(256, kBytes));
        ASSERT_EQ(plugin->useRegion(memory, kBytes), KLOR_OK);
    }
    // The pool is switched back to the heap, and its malloc callback is checked to be back, before
    // the region is freed. Freeing first would leave the shared pool pointing into released memory
    // for the next test.
    void TearDown() override {
        EXPECT_EQ(plugin->useHeap(), KLOR_OK);
        EXPECT_NE(pool().mallocCallback, nullptr);
        std::free(memory);
        HostPool::TearDown();
    }
    // The region is the half-open range [`memory`, `memory` + `kBytes`).
    bool inRegion(const void* p) const {
        auto byte = static_cast<const uint8_t*>(p);
        return byte >= memory && byte < memory + kBytes;
    }
    uint8_t* memory = nullptr;
};

// In region mode the malloc callback is null and the host's allocator parameters get filled. A
// page size of 4096 is expected once allocation has started.
TEST_F(HostRegion, AllocationsComeFromTheRegionAndTheParametersGetFilled) {
    EXPECT_EQ(pool().mallocCallback, nullptr);
    void* p = allocC(300, "host.cpp", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(inRegion(p));
    EXPECT_EQ(plugin->global().allocatorParams.page_size, 4096u);
    // The exact value 300 means the region's accounting started from zero.
    EXPECT_EQ(pool().slotBytes[0], 300u);
    void* q = reallocC(p, 5000, "host.cpp", 2);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(inRegion(q));
    // A resize to the whole region's size fails. Its report names `big.cpp`, and the old 5000-byte
    // block stays live and counted.
    EXPECT_EQ(reallocC(q, kBytes, "big.cpp", 3), nullptr);
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_EQ(gReports[0].text, "big.cpp (3)");
    EXPECT_EQ(pool().slotBytes[0], 5000u) << "the failed resize left the allocation counted";
    freeC(q, "host.cpp", 4);
    EXPECT_EQ(pool().slotBytes[0], 0u);
}

TEST_F(HostRegion, ThreadsShareTheRegionAndEveryPatternSurvives) {
    constexpr int kThreads = 4;
    const char* scaleText = std::getenv("KLOR_STRESS_SCALE");
    // `atof` returns 0 for unparsable text, so a missing, bad or non-positive scale means 1. A
    // tiny positive scale such as 0.0001 gives 0, which `std::max` raises to 1.
    const double scale = scaleText ? std::atof(scaleText) : 1.0;
    const int operations = std::max(1, static_cast<int>(2000 * (scale > 0 ? scale : 1.0)));
    // The seed is traced so that a failing run can be repeated. Each thread uses `seed + t`.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + t);
            // Byte `i` of a live block holds `stamp + i` modulo 256, so a block that is
            // overwritten or moved wrongly shows up as a mismatch.
            struct Live {
                uint8_t* p;
                int length;
                uint8_t stamp;
            };
            std::vector<Live> live;
            // Damage is counted in a shared atomic and not asserted on the worker thread. Counting
            // stops at the first bad byte of a block.
            auto check = [&](const Live& item) {
                for (int i = 0; i < item.length; ++i) {
                    if (item.p[i] != static_cast<uint8_t>(item.stamp + i)) return ++damaged, void();
                }
            };
            for (int op = 0; op < operations; ++op) {
                // With values 0 to 9: choices 0 to 3 allocate, which is also forced when nothing
                // is live; 4 to 6 resize; 7 to 9 free. Lengths run from 0 to 2999, and a null
                // result is simply skipped.
                const unsigned choice = random() % 10;
                const int length = static_cast<int>(random() % 3000);
                if (live.empty() || choice < 4) {
                    auto p = static_cast<uint8_t*>(allocC(length, "hammer.cpp", op));
                    if (p == nullptr) continue;
                    Live item{p, length, static_cast<uint8_t>(random())};
                    for (int i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(item.stamp + i);
                    live.push_back(item);
                } else if (choice < 7) {
                    Live& item = live[random() % live.size()];
                    check(item);
                    auto moved = static_cast<uint8_t*>(reallocC(item.p, length, "hammer.cpp", op));
                    if (moved == nullptr) continue;
                    item.p = moved;
                    // After the move, only the first `min(old, new)` bytes are promised. The block
                    // is then refilled to its new length.
                    item.length = std::min(item.length, length);
                    check(item);
                    for (int i = 0; i < length; ++i) moved[i] = static_cast<uint8_t>(item.stamp + i);
                    item.length = length;
                } else {
                    // Swap-and-pop removal. Order does not matter because picks are random.
                    const size_t index = random() % live.size();
                    check(live[index]);
                    freeC(live[index].p, "hammer.cpp", op);
                    live[index] = live.back();
                    live.pop_back();
                }
            }
            for (const Live& item : live) {
                check(item);
                freeC(item.p, "hammer.cpp", 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(damaged.load(), 0);
    // Once every thread has freed all it holds, each of the 33 slot counters must be back to zero.
    for (int s = 0; s <= 32; ++s) EXPECT_EQ(pool().slotBytes[s], 0u) << "slot " << s;
}

}  // namespace
