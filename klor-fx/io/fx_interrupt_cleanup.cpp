#include "fx_interrupt_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <vector>

namespace klorfx {

namespace {

// Signals whose default action ends the process and that a handler can
// catch. The fault signals (SEGV and friends) are left to the default
// action and to the sanitizers, which install their own handlers.
constexpr int kTerminatingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE,  SIGALRM,  SIGUSR1, SIGUSR2,
    SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,  SIGPWR,   SIGSTKFLT, SIGABRT,
};

// Each slot is free, being filled, or set. A thread claims a free slot with
// one compare-and-swap, so threads registering at once (the Python face
// runs files on several threads) never share one; the name is written
// while the slot is claimed, and the slot is set with a release store last.
// A handler, on whichever thread the signal lands, removes only set slots:
// it sees no name or a whole one. The state words are lock-free atomics,
// which a handler may read.
constexpr int kPendingSlots = 2;
enum SlotState : int { kSlotFree = 0, kSlotFilling = 1, kSlotSet = 2 };
struct PendingName {
    int directory;
    char name[NAME_MAX + 1];
};
PendingName gPending[kPendingSlots];
std::atomic<int> gPendingState[kPendingSlots] = {};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slot states");

void onTerminatingSignal(int signal) {
    for (int slot = 0; slot < kPendingSlots; ++slot) {
        if (gPendingState[slot].load(std::memory_order_acquire) == kSlotSet) {
            unlinkat(gPending[slot].directory, gPending[slot].name, 0);
        }
    }
    _exit(128 + signal);
}

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kTerminatingSignals) sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

}  // namespace

static_assert(sizeof(sigset_t) <= sizeof(unsigned long long[16]), "InterruptBlock::saved_ holds a sigset_t");

InterruptBlock::InterruptBlock() {
    const sigset_t set = handledSignals();
    sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
}

InterruptBlock::~InterruptBlock() { sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr); }

int registerPendingName(int directory, const std::string& name) {
    InterruptBlock block;
    if (name.size() >= sizeof gPending[0].name) return -1;
    for (int slot = 0; slot < kPendingSlots; ++slot) {
        int expected = kSlotFree;
        if (!gPendingState[slot].compare_exchange_strong(expected, kSlotFilling, std::memory_order_acquire)) {
            continue;
        }
        gPending[slot].directory = directory;
        std::memcpy(gPending[slot].name, name.c_str(), name.size() + 1);
        gPendingState[slot].store(kSlotSet, std::memory_order_release);
        return slot;
    }
    return -1;
}

void clearPendingName(int slot) {
    if (slot < 0 || slot >= kPendingSlots) return;
    InterruptBlock block;
    gPendingState[slot].store(kSlotFree, std::memory_order_release);
}

void installInterruptCleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onTerminatingSignal;
    // A second signal during the cleanup waits; the first one decides the
    // exit status.
    action.sa_mask = handledSignals();
    std::vector<int> signals(std::begin(kTerminatingSignals), std::end(kTerminatingSignals));
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
    for (int signal : signals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace klorfx
