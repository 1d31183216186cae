// glibc's recursive mutex as the critical sections' fast path uses it: where
// that path may run at all, the field layout it relies on, and the table of
// field states that the self-check at first use holds glibc to.
//
// Where. The fast path reads and writes a libc's private mutex fields and
// the thread pointer, so it is compiled only for the one platform whose
// layout is written down here: glibc 2.32 or later (the first with
// __libc_single_threaded) on x86-64, outside sanitizer builds (their
// runtimes learn about locks by intercepting glibc's calls, and a section
// entered one way and left the other would look to them like a lock never
// released). Everywhere else KLOR_INLINE_SECTIONS is 0 and every section
// operation and thread ID is glibc's (or the C library's) own call. A build
// may force the macro to 0 to test that path.
//
// Layout (x86-64 glibc, pthread_mutex_t::__data, 40 bytes):
//
//   byte  0  __lock    int       0 free, 1 held, 2 held with waiters (futex)
//   byte  4  __count   unsigned  recursion depth
//   byte  8  __owner   int       kernel thread ID of the holder
//   byte 12  __nusers  unsigned  holders, counted as glibc counts them
//   byte 16  __kind    int       1: recursive, process-private
//   bytes 20..39                 not touched
//
// The protocol: what glibc leaves in a fresh recursive mutex after each step
// of one thread entering it twice and leaving it twice ("self" is that
// thread's kernel ID):
//
//   step                __lock  __count  __owner  __nusers  __kind
//   initialised            0       0        0        0         1
//   entered                1       1       self      1         1
//   entered again          1       2       self      1         1
//   left once              1       1       self      1         1
//   left                   0       0        0        0         1
//
// The inline path writes exactly these states, so a glibc that shows others
// (a new layout, lock elision flags in __kind, another way of counting
// users) keeps its mutexes to itself: the self-check turns the inline path
// off for the whole process.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#if !defined(KLOR_INLINE_SECTIONS)
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GLIBC_MINOR__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32)) && !defined(KLOR_SANITIZER_BUILD)
#define KLOR_INLINE_SECTIONS 1
#else
#define KLOR_INLINE_SECTIONS 0
#endif
#endif

namespace KLOR {
namespace os_detail {

// The five protocol fields of one mutex at one moment, as plain integers.
struct MutexFieldState {
    int lock;
    unsigned int count;
    int owner;
    unsigned int users;
    int kind;
};

enum ProtocolStep : int {
    kStepInitialised,
    kStepEntered,
    kStepEnteredAgain,
    kStepLeftOnce,
    kStepLeft,
    kProtocolSteps
};

// What the self-check saw: a scratch recursive mutex after each step, done
// with glibc's own calls, on one thread; that thread's kernel ID; and its
// thread ID both as the inline read gives it and as pthread_self does.
struct ProtocolObservation {
    MutexFieldState steps[kProtocolSteps];
    int kernelId;
    uintptr_t inlineThreadId;
    uintptr_t systemThreadId;
};

constexpr int kRecursivePrivateKind = 1;  // PTHREAD_MUTEX_RECURSIVE_NP

// The table above, one row.
constexpr MutexFieldState expectedFields(ProtocolStep step, int self) {
    switch (step) {
        case kStepEntered: return {1, 1, self, 1, kRecursivePrivateKind};
        case kStepEnteredAgain: return {1, 2, self, 1, kRecursivePrivateKind};
        case kStepLeftOnce: return {1, 1, self, 1, kRecursivePrivateKind};
        default: return {0, 0, 0, 0, kRecursivePrivateKind};  // initialised, left
    }
}

constexpr bool sameFields(const MutexFieldState& a, const MutexFieldState& b) {
    return a.lock == b.lock && a.count == b.count && a.owner == b.owner && a.users == b.users &&
           a.kind == b.kind;
}

// True when glibc did what the inline path does, step for step, and the
// inline thread ID is pthread_self's. A kernel ID of 0 proves nothing (a
// free mutex has owner 0 too).
constexpr bool followsProtocol(const ProtocolObservation& seen) {
    if (seen.kernelId == 0 || seen.inlineThreadId != seen.systemThreadId) return false;
    for (int step = 0; step < kProtocolSteps; ++step) {
        const MutexFieldState expected = expectedFields(static_cast<ProtocolStep>(step), seen.kernelId);
        if (!sameFields(seen.steps[step], expected)) return false;
    }
    return true;
}

#if KLOR_INLINE_SECTIONS

using MutexFields = decltype(pthread_mutex_t::__data);

static_assert(offsetof(pthread_mutex_t, __data) == 0, "the fields start the mutex");
static_assert(offsetof(MutexFields, __lock) == 0 && sizeof(MutexFields::__lock) == 4,
              "__lock: the futex word, bytes 0..3");
static_assert(offsetof(MutexFields, __count) == 4 && sizeof(MutexFields::__count) == 4,
              "__count: the depth, bytes 4..7");
static_assert(offsetof(MutexFields, __owner) == 8 && sizeof(MutexFields::__owner) == 4,
              "__owner: the holder's kernel ID, bytes 8..11");
static_assert(offsetof(MutexFields, __nusers) == 12 && sizeof(MutexFields::__nusers) == 4,
              "__nusers: the holders, bytes 12..15");
static_assert(offsetof(MutexFields, __kind) == 16 && sizeof(MutexFields::__kind) == 4,
              "__kind: the type, bytes 16..19");
static_assert(PTHREAD_MUTEX_RECURSIVE_NP == kRecursivePrivateKind,
              "the recursive type's value in __kind");

inline MutexFieldState fieldsOf(const pthread_mutex_t& mutex) {
    const MutexFields& m = mutex.__data;
    return {m.__lock, m.__count, m.__owner, m.__nusers, m.__kind};
}

#endif  // KLOR_INLINE_SECTIONS

}  // namespace os_detail
}  // namespace KLOR
