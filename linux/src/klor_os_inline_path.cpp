// The inline path's decision at first use (klor_os_internal.h): off under
// the real-time probe, off when glibc does not keep the protocol of
// klor_os_mutex_protocol.h, on otherwise.
#include "klor_os_internal.h"

#if KLOR_INLINE_SECTIONS

// The real-time probe's arm function (validate/klor_rt_probe.h), referenced
// weakly: the dynamic loader binds it when the probe is loaded (it is
// preloaded, so it is in every module's scope) and leaves it null otherwise.
// Reading it costs no lookup, lock or allocation, and the library exports
// nothing for it.
extern "C" void klor_rt_probe_arm(void) __attribute__((weak));

namespace KLOR {
namespace os_detail {

int gInlinePath = kInlinePathUnchecked;

namespace {

bool realTimeProbeLoaded() { return &klor_rt_probe_arm != nullptr; }

// Enters and leaves a scratch recursive mutex twice with glibc's calls and
// notes its fields after each step. The mutex is this function's alone, so
// nothing can wait on it and the states are the uncontended ones.
ProtocolObservation observeGlibc() {
    ProtocolObservation seen{};
    pthread_mutexattr_t attributes;
    pthread_mutex_t scratch;
    pthread_mutexattr_init(&attributes);
    const bool made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                      pthread_mutex_init(&scratch, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made) return seen;  // kernel ID 0: does not follow the protocol

    seen.steps[kStepInitialised] = fieldsOf(scratch);
    pthread_mutex_lock(&scratch);
    seen.steps[kStepEntered] = fieldsOf(scratch);
    pthread_mutex_lock(&scratch);
    seen.steps[kStepEnteredAgain] = fieldsOf(scratch);
    pthread_mutex_unlock(&scratch);
    seen.steps[kStepLeftOnce] = fieldsOf(scratch);
    pthread_mutex_unlock(&scratch);
    seen.steps[kStepLeft] = fieldsOf(scratch);
    pthread_mutex_destroy(&scratch);

    seen.kernelId = kernelThreadId();
    seen.inlineThreadId = threadPointerSelf();
    const pthread_t self = pthread_self();
    std::memcpy(&seen.systemThreadId, &self, sizeof self);
    return seen;
}

}  // namespace

[[gnu::cold]] [[gnu::noinline]] bool decideInlinePath() {
    const bool on = !realTimeProbeLoaded() && followsProtocol(observeGlibc());
    __atomic_store_n(&gInlinePath, on ? kInlinePathOn : kInlinePathOff, __ATOMIC_RELAXED);
    return on;
}

}  // namespace os_detail
}  // namespace KLOR

#endif  // KLOR_INLINE_SECTIONS
