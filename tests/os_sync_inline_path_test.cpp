// The critical sections' inline path guards itself: the self-check's
// comparison against the protocol table, the decision at the first use on
// this machine's glibc, and the rule that wherever the path is off, or not
// compiled at all, every enter and leave is glibc's own call.
//
// This binary defines pthread_mutex_lock and pthread_mutex_unlock itself, so
// every call the library makes to them, from the static archive linked in
// here, passes through a counter on its way to the C library's.
//
// Built twice: against klor_static, and against a copy of the OS layer and
// the pool compiled with KLOR_INLINE_SECTIONS forced to 0 (the path other
// platforms get), where only the cases without an inline path apply.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "klor/klor_os.h"
#include "klor_os_internal.h"
#include "pool_test_support.h"

namespace {

typedef int (*MutexCall)(pthread_mutex_t*);

__thread int tSystemLocks __attribute__((tls_model("initial-exec")));
__thread int tSystemUnlocks __attribute__((tls_model("initial-exec")));

MutexCall nextCall(MutexCall* slot, const char* name) {
    MutexCall call = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (call == nullptr) {
        call = reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(slot, call, __ATOMIC_RELEASE);
    }
    return call;
}

MutexCall gNextLock;
MutexCall gNextUnlock;

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    ++tSystemLocks;
    return nextCall(&gNextLock, "pthread_mutex_lock")(mutex);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
    ++tSystemUnlocks;
    return nextCall(&gNextUnlock, "pthread_mutex_unlock")(mutex);
}

namespace {

using namespace KLOR::os_detail;

struct SystemCalls {
    int locks;
    int unlocks;
};

// Enters a fresh allocated-form section twice and leaves it twice, counting
// the system calls of those four steps alone.
SystemCalls enterTwiceLeaveTwice() {
    KLOR_OS_CRITICALSECTION* section = nullptr;
    EXPECT_EQ(KLOR_OS_CriticalSection_Create(&section, false), KLOR_OK);
    const int locksBefore = tSystemLocks;
    const int unlocksBefore = tSystemUnlocks;
    EXPECT_EQ(KLOR_OS_CriticalSection_Enter(section), KLOR_OK);
    EXPECT_EQ(KLOR_OS_CriticalSection_Enter(section), KLOR_OK);
    EXPECT_EQ(KLOR_OS_CriticalSection_Leave(section), KLOR_OK);
    EXPECT_EQ(KLOR_OS_CriticalSection_Leave(section), KLOR_OK);
    const SystemCalls calls = {tSystemLocks - locksBefore, tSystemUnlocks - unlocksBefore};
    EXPECT_EQ(KLOR_OS_CriticalSection_Free(section, false), KLOR_OK);
    return calls;
}

unsigned int lowHalfOfPthreadSelf() {
    const pthread_t self = pthread_self();
    uintptr_t word = 0;
    std::memcpy(&word, &self, sizeof self);
    return static_cast<unsigned int>(word);
}

// --- The self-check's comparison ----------------------------------------------

constexpr int kSelf = 4242;

ProtocolObservation protocolAsWritten() {
    ProtocolObservation seen{};
    for (int step = 0; step < kProtocolSteps; ++step) {
        seen.steps[step] = expectedFields(static_cast<ProtocolStep>(step), kSelf);
    }
    seen.kernelId = kSelf;
    seen.inlineThreadId = 0x7f0012345640u;
    seen.systemThreadId = 0x7f0012345640u;
    return seen;
}

struct ObservationCase {
    const char* what;
    void (*change)(ProtocolObservation& seen);
    bool follows;
};

const ObservationCase kObservations[] = {
    {"the table itself", [](ProtocolObservation&) {}, true},
    {"another thread's ID throughout",
     [](ProtocolObservation& s) {
         s.kernelId = 77;
         for (int step : {kStepEntered, kStepEnteredAgain, kStepLeftOnce}) s.steps[step].owner = 77;
     },
     true},
    {"lock elision flag in __kind",
     [](ProtocolObservation& s) {
         for (MutexFieldState& step : s.steps) step.kind |= 256;
     },
     false},
    {"a normal mutex's kind", [](ProtocolObservation& s) { s.steps[kStepInitialised].kind = 0; },
     false},
    {"depth not raised by the second enter",
     [](ProtocolObservation& s) { s.steps[kStepEnteredAgain].count = 1; }, false},
    {"users counted at every enter",
     [](ProtocolObservation& s) { s.steps[kStepEnteredAgain].users = 2; }, false},
    {"owner written as the thread descriptor",
     [](ProtocolObservation& s) { s.steps[kStepEntered].owner = -1; }, false},
    {"owner kept after the last leave", [](ProtocolObservation& s) { s.steps[kStepLeft].owner = kSelf; },
     false},
    {"lock word left at 1", [](ProtocolObservation& s) { s.steps[kStepLeft].lock = 1; }, false},
    {"lock word 2 while uncontended", [](ProtocolObservation& s) { s.steps[kStepEntered].lock = 2; },
     false},
    {"inline thread ID not pthread_self's",
     [](ProtocolObservation& s) { s.inlineThreadId = 0x7f0012345000u; }, false},
    {"no kernel ID (the scratch mutex was never made)",
     [](ProtocolObservation& s) { s = ProtocolObservation{}; }, false},
};

TEST(InlinePathSelfCheck, ComparesEveryStepWithTheProtocolTable) {
    for (const ObservationCase& c : kObservations) {
        ProtocolObservation seen = protocolAsWritten();
        c.change(seen);
        EXPECT_EQ(followsProtocol(seen), c.follows) << c.what;
    }
}

// A region-mode pool over memory of its own, its lock in the memory form.
class InlinePath : public pool_test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        memory = std::aligned_alloc(256, kRegionBytes);
        ASSERT_EQ(pool.init(memory, kRegionBytes, 256), KLOR_OK);
        pool.mallocCallback = nullptr;
        pool.reallocCallback = nullptr;
        pool.freeCallback = nullptr;
    }
    void TearDown() override {
        pool.close();
        std::free(memory);
    }

    // The system locks of one allocation and its release, the pool's lock
    // already made.
    int systemLocksOfOnePair() {
        pool.free(pool.alloc(16, "inline path", 1, 0, false), "inline path", 2, 0);
        const int before = tSystemLocks;
        void* block = pool.alloc(64, "inline path", 3, 0, false);
        EXPECT_NE(block, nullptr);
        pool.free(block, "inline path", 4, 0);
        return tSystemLocks - before;
    }

    static constexpr int kRegionBytes = 64 * 1024;
    KLOR::MemPool pool;
    void* memory = nullptr;
};

#if KLOR_INLINE_SECTIONS

// Sets the process's decision for one test and puts it back.
class ForcedDecision {
public:
    explicit ForcedDecision(int state) : saved_(__atomic_load_n(&gInlinePath, __ATOMIC_RELAXED)) {
        __atomic_store_n(&gInlinePath, state, __ATOMIC_RELAXED);
    }
    ~ForcedDecision() { __atomic_store_n(&gInlinePath, saved_, __ATOMIC_RELAXED); }

private:
    int saved_;
};

// This machine's glibc keeps the protocol: the first use, here the thread
// ID, finds the path usable and says so for good.
TEST_F(InlinePath, FirstUseOnThisGlibcTurnsItOn) {
    ForcedDecision undecided(kInlinePathUnchecked);
    unsigned int id = 0;
    ASSERT_EQ(KLOR_OS_Thread_GetCurrentID(&id), KLOR_OK);
    EXPECT_EQ(__atomic_load_n(&gInlinePath, __ATOMIC_RELAXED), kInlinePathOn)
        << "glibc " << __GLIBC__ << "." << __GLIBC_MINOR__ << " no longer keeps the protocol";
    EXPECT_EQ(id, lowHalfOfPthreadSelf());
}

// Decided on, the sections take no system call once decided; decided off,
// each enter and leave is glibc's, and the thread ID is pthread_self's.
TEST_F(InlinePath, OffSendsEachEnterAndLeaveToGlibcAndOnSendsNone) {
    const struct {
        int state;
        int calls;
    } kCases[] = {{kInlinePathOn, 0}, {kInlinePathOff, 2}};
    for (const auto& c : kCases) {
        ForcedDecision decision(c.state);
        const SystemCalls calls = enterTwiceLeaveTwice();
        EXPECT_EQ(calls.locks, c.calls) << "state " << c.state;
        EXPECT_EQ(calls.unlocks, c.calls) << "state " << c.state;
        unsigned int id = 0;
        ASSERT_EQ(KLOR_OS_Thread_GetCurrentID(&id), KLOR_OK);
        EXPECT_EQ(id, lowHalfOfPthreadSelf()) << "state " << c.state;
    }
}

// The pool's own hold (take-if-free, release) follows the decision too.
TEST_F(InlinePath, ThePoolsLockFollowsTheDecision) {
    for (int state : {kInlinePathOn, kInlinePathOff}) {
        ForcedDecision decision(state);
        EXPECT_EQ(systemLocksOfOnePair(), state == kInlinePathOn ? 0 : 2) << "state " << state;
    }
}

#else  // !KLOR_INLINE_SECTIONS

TEST_F(InlinePath, WithoutItEachEnterAndLeaveIsGlibcs) {
    const SystemCalls calls = enterTwiceLeaveTwice();
    EXPECT_EQ(calls.locks, 2);
    EXPECT_EQ(calls.unlocks, 2);
    unsigned int id = 0;
    ASSERT_EQ(KLOR_OS_Thread_GetCurrentID(&id), KLOR_OK);
    EXPECT_EQ(id, lowHalfOfPthreadSelf());
}

TEST_F(InlinePath, WithoutItThePoolsLockIsGlibcs) { EXPECT_EQ(systemLocksOfOnePair(), 2); }

#endif  // KLOR_INLINE_SECTIONS

}  // namespace
