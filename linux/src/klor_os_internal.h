// What the OS layer gives the rest of the library beyond klor_os.h: the
// calling thread's ID without a call, and the fast path of entering and
// leaving a critical section, for the pool's every operation.
//
// Thread ID. glibc on x86-64 keeps the thread's own descriptor address,
// which is what pthread_self() returns, in the word at %fs:16 of its thread
// control block (the TCB's self pointer). Reading it inline gives exactly
// the value KLOR_OS_Thread_GetCurrentID reports, its low 32 bits, at the
// cost of one load. tests/os_thread_id_test.cpp holds the two equal on the
// main thread and on several others.
//
// Critical sections. A section's storage is a glibc recursive mutex, and
// hosts may lock the same one with pthread_mutex_lock, so the fast path
// below keeps glibc's own protocol on the mutex's public fields, word for
// word (the table, the layout and where the path is compiled are in
// klor_os_mutex_protocol.h):
//
//   field     enter                         leave
//   --------  ----------------------------  -------------------------------
//   __lock    0 -> 1 (CAS)                  -> 0 (exchange); was 2: wake one
//   __owner   set                           cleared at the last leave
//   __count   1, or +1 by the holder        -1
//   __nusers  +1 at the first enter         -1 at the last leave
//   __kind    checked: 1                    checked: 1
//
// Anything else takes glibc's own calls: a mutex of another kind, a lock
// held by another thread (glibc waits on the futex), a counter about to
// overflow. In a process that has never started a thread glibc sets and
// clears __lock without atomics (there is nobody to exclude), and so does
// this path. The result: the pool pays one compare-and-swap and one
// exchange per operation once threads exist, none before, and no call.
//
// First use. The first section operation or thread ID of the process
// decides, once, whether the inline path runs at all (decideInlinePath):
// not when the real-time probe is loaded (the probe counts glibc's calls,
// and a lock it cannot see would pass as none), and not when glibc, locking
// a scratch mutex, leaves field states other than the protocol's or the
// inline thread ID differs from pthread_self's. Either way the answer is the
// same for every thread and never changes after; from then on the path costs
// one load of it and nothing else. Builds outside the whitelist have no
// inline path and no decision.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "klor/klor_os.h"
#include "klor_os_mutex_protocol.h"

#if KLOR_INLINE_SECTIONS
#include <sys/single_threaded.h>
#endif

namespace KLOR {
namespace os_detail {

// glibc's own calls, for what the fast path leaves to them and for every
// operation where there is no fast path.
KLOR_RESULT enterSectionSlow(KLOR_OS_CRITICALSECTION* section);
KLOR_RESULT leaveSectionSlow(KLOR_OS_CRITICALSECTION* section);

// The low 32 bits of pthread_self(), by the call.
inline unsigned int systemThreadId() {
    const pthread_t self = pthread_self();
    uintptr_t word = 0;
    std::memcpy(&word, &self, sizeof self < sizeof word ? sizeof self : sizeof word);
    return static_cast<unsigned int>(word);
}

#if KLOR_INLINE_SECTIONS

// --- The inline path (x86-64 glibc) --------------------------------------------

// Whether this process runs the inline path: kInlinePathUnchecked until the
// first use decides, then one of the other two for good. All threads decide
// alike, so a race at the first use only repeats the decision.
// Hidden, so that the test is one compare with the word itself, not a load
// of its address first.
enum InlinePathState : int { kInlinePathUnchecked = 0, kInlinePathOn = 1, kInlinePathOff = 2 };
extern int gInlinePath __attribute__((visibility("hidden")));

// The first use: the probe test and the self-check, the state stored.
// Calls glibc (a scratch mutex) and, on a thread's first use, the kernel
// for its ID; allocates nothing.
bool decideInlinePath();

// One relaxed load once decided: the state carries no data for others.
inline bool inlinePathOn() {
    const int state = __atomic_load_n(&gInlinePath, __ATOMIC_RELAXED);
    if (__builtin_expect(state == kInlinePathOn, 1)) return true;
    return state == kInlinePathUnchecked && decideInlinePath();
}

// The word at %fs:16: glibc's thread descriptor address, pthread_self().
inline uintptr_t threadPointerSelf() {
    uintptr_t self;
    __asm__("mov %%fs:16, %0" : "=r"(self));
    return self;
}

inline unsigned int currentThreadId() {
    if (__builtin_expect(!inlinePathOn(), 0)) return systemThreadId();
    return static_cast<unsigned int>(threadPointerSelf());
}

// The kernel's ID of the calling thread (what glibc writes to __owner),
// cached per thread; the cache is emptied in a forked child. __thread, not
// thread_local: a constant-initialised int needs no initialisation wrapper,
// and thread_local would make every reader from another file test for one.
int kernelThreadIdSlow();
extern __thread int tKernelThreadId __attribute__((tls_model("initial-exec")));

inline int kernelThreadId() {
    const int id = tKernelThreadId;
    return __builtin_expect(id != 0, 1) ? id : kernelThreadIdSlow();
}

// The wake of one waiter on the futex word after a leave that found waiters.
void wakeOneWaiter(KLOR_OS_CRITICALSECTION* section);

// True when the fast path may handle this section at all.
inline bool inlineKind(const MutexFields& m) {
    return inlinePathOn() && __builtin_expect(m.__kind == kRecursivePrivateKind, 1);
}

// The first hold of a free lock: __lock 0 -> 1, then depth 1, owner, users.
// False, with nothing written, when the lock is not free.
inline bool takeIfFree(MutexFields& m, int self) {
    if (__libc_single_threaded) {
        if (__builtin_expect(m.__lock != 0, 0)) return false;
        m.__lock = 1;
    } else {
        int expected = 0;
        if (__builtin_expect(!__atomic_compare_exchange_n(&m.__lock, &expected, 1, false,
                                                          __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                             0)) {
            return false;
        }
    }
    m.__count = 1;
    m.__owner = self;
    ++m.__nusers;
    return true;
}

// The last leave, depth already at 0: no owner, one user fewer, the lock
// word back to 0, and one waiter woken if the exchange found any.
inline void dropLastHold(KLOR_OS_CRITICALSECTION* section, MutexFields& m) {
    m.__owner = 0;
    --m.__nusers;
    if (__libc_single_threaded) {
        m.__lock = 0;
    } else if (__builtin_expect(__atomic_exchange_n(&m.__lock, 0, __ATOMIC_RELEASE) > 1, 0)) {
        wakeOneWaiter(section);
    }
}

inline KLOR_RESULT enterSection(KLOR_OS_CRITICALSECTION* section) {
    auto& m = reinterpret_cast<pthread_mutex_t*>(section)->__data;
    if (!inlineKind(m)) return enterSectionSlow(section);
    const int self = kernelThreadId();
    if (m.__owner == self) {
        if (m.__count + 1 == 0) return enterSectionSlow(section);
        ++m.__count;
        return KLOR_OK;
    }
    return takeIfFree(m, self) ? KLOR_OK : enterSectionSlow(section);
}

// For a caller that entered the section itself and has not left it since,
// so needs no owner check (the pool leaving what it entered).
inline KLOR_RESULT leaveEnteredSection(KLOR_OS_CRITICALSECTION* section) {
    auto& m = reinterpret_cast<pthread_mutex_t*>(section)->__data;
    if (!inlineKind(m)) return leaveSectionSlow(section);
    if (__builtin_expect(--m.__count != 0, 0)) return KLOR_OK;
    dropLastHold(section, m);
    return KLOR_OK;
}

// A caller's own short hold: takes the section only when it is free, and
// then the matching release needs no owner, kind or depth test. For a caller
// that runs nothing able to enter the same section between the two (so the
// depth is still 1 at the release); false leaves the section untouched, and
// the caller goes through enterSection, which also handles recursion and
// waiting. What it writes is what enterSection writes for a free lock.
inline bool takeFreeSection(KLOR_OS_CRITICALSECTION* section) {
    auto& m = reinterpret_cast<pthread_mutex_t*>(section)->__data;
    return inlineKind(m) && takeIfFree(m, kernelThreadId());
}

// Gives back what takeFreeSection took: the depth goes from 1 to 0, as the
// last leave of glibc's protocol makes it.
inline void releaseTakenSection(KLOR_OS_CRITICALSECTION* section) {
    auto& m = reinterpret_cast<pthread_mutex_t*>(section)->__data;
    m.__count = 0;
    dropLastHold(section, m);
}

inline KLOR_RESULT leaveSection(KLOR_OS_CRITICALSECTION* section) {
    auto& m = reinterpret_cast<pthread_mutex_t*>(section)->__data;
    if (!inlineKind(m)) return leaveSectionSlow(section);
    if (m.__owner != kernelThreadId()) return KLOR_ERR_NO_MEMORY;  // glibc: EPERM
    if (--m.__count != 0) return KLOR_OK;
    dropLastHold(section, m);
    return KLOR_OK;
}

#else  // !KLOR_INLINE_SECTIONS

// --- Everywhere else: the system's calls ---------------------------------------
// The same functions, so that callers read alike on every platform.
// takeFreeSection never takes: its callers then go through enterSection.

inline unsigned int currentThreadId() { return systemThreadId(); }
inline KLOR_RESULT enterSection(KLOR_OS_CRITICALSECTION* section) { return enterSectionSlow(section); }
inline KLOR_RESULT leaveEnteredSection(KLOR_OS_CRITICALSECTION* section) {
    return leaveSectionSlow(section);
}
inline KLOR_RESULT leaveSection(KLOR_OS_CRITICALSECTION* section) { return leaveSectionSlow(section); }
inline bool takeFreeSection(KLOR_OS_CRITICALSECTION*) { return false; }
inline void releaseTakenSection(KLOR_OS_CRITICALSECTION* section) { leaveSectionSlow(section); }

#endif  // KLOR_INLINE_SECTIONS

}  // namespace os_detail
}  // namespace KLOR
