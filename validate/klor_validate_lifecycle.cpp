// The description, the parameters, and create/release cycles.
//
//   description  the entry point gives the same record at every call, with
//                a terminated name, all six callbacks and sane parameters;
//   parameters   set/get round-trips every in-range value exactly; the text
//                stays within KLOR_DSP_PARAMETER_TEXT_SIZE bytes and is
//                terminated whatever the value (1e30, NaN, -Inf);
//   create       1,000 create/release cycles: each create succeeds, starts
//                at the declared defaults and processes like the first; the
//                host's pool and heap end where they started.
#include <dlfcn.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "klor_rt_probe.h"
#include "klor_validate.h"

namespace klor {
namespace validate {

namespace {

// The create/release cycles run after one warm-up instance, which messages call cycle 0.
constexpr int kCycles = 1000;
// Heap growth over all cycles that still counts as none: allocator caches,
// not a per-instance leak (472 bytes x 1000 would be 461 KiB).
constexpr long long kHeapSlackBytes = 16 * 1024;

// True when a zero byte lies within the first `size` bytes. An empty string passes, so callers
// that need text check the first byte themselves.
bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

// Compares as raw bits: 0 and -0 differ, and two NaNs match only with the same payload.
uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// Checks run in a fixed order and stop at the first fault: entry point, record identity, name,
// callbacks, parameter list, then each parameter in turn.
void checkDescription(Context& context) {
    const char* kName = "description";
    const KLOR_DSP_DESCRIPTION_EX& d = context.plugin->description();
    auto entry = context.entryPoint();
    if (entry == nullptr) {
        context.report.fail(kName, "no entry point");
        return;
    }
    KLOR_DSP_DESCRIPTION_EX first;
    // The copy is taken before the second call, so a second call that rewrites the record in place
    // still fails the memcmp.
    std::memcpy(&first, &d, sizeof first);
    const KLOR_DSP_DESCRIPTION_EX* again = entry();
    // The second call must return the same address as the loaded description, not just equal
    // contents.
    if (again != &d || std::memcmp(again, &first, sizeof first) != 0) {
        context.report.fail(kName, "a second call of the entry point gives another record");
        return;
    }
    if (!terminatedWithin(d.effectName, sizeof d.effectName) || d.effectName[0] == 0) {
        context.report.fail(kName, "the effect name is empty or not terminated");
        return;
    }
    if (!d.createFn || !d.releaseFn || !d.resetFn || !d.readFn || !d.setParameterFn ||
        !d.getParameterFn) {
        context.report.fail(kName, "a callback is missing");
        return;
    }
    // Rejects a negative count, or a positive count with a null list, before the loop indexes the
    // list.
    if (d.parameterCount < 0 || (d.parameterCount > 0 && d.parameterList == nullptr)) {
        context.report.fail(kName, "parameter count " + std::to_string(d.parameterCount) +
                                       " without a usable list");
        return;
    }
    std::string parameters;
    for (int i = 0; i < d.parameterCount; ++i) {
        const KLOR_DSP_PARAMETERDESC& p = d.parameterList[i];
        if (!terminatedWithin(p.displayName, sizeof p.displayName) ||
            !terminatedWithin(p.unitText, sizeof p.unitText)) {
            context.report.fail(kName, "parameter " + std::to_string(i) + ": text not terminated");
            return;
        }
        // Written as a negated conjunction so that a NaN in the minimum, default or maximum also
        // fails, since every comparison with NaN is false.
        if (!(p.rangeMin <= p.defaultValue && p.defaultValue <= p.rangeMax)) {
            context.report.fail(kName, "parameter " + std::to_string(i) + ": default " +
                                           describeSample(p.defaultValue) + " outside its range");
            return;
        }
        char text[96];
        std::snprintf(text, sizeof text, "%s%s %g..%g default %g", i ? ", " : "", p.displayName,
                      static_cast<double>(p.rangeMin), static_cast<double>(p.rangeMax),
                      static_cast<double>(p.defaultValue));
        parameters += text;
    }
    char detail[256];
    // snprintf truncates at 256 bytes, so a long parameter summary is cut short rather than
    // overrunning `detail`.
    std::snprintf(detail, sizeof detail, "\"%s\" version 0x%08X, instance %d bytes, %d parameter%s (%s)",
                  d.effectName, static_cast<unsigned>(d.effectVersion), d.instanceSize,
                  d.parameterCount, d.parameterCount == 1 ? "" : "s", parameters.c_str());
    context.report.pass(kName, detail);
}

void checkParameters(Context& context) {
    const char* kName = "parameters";
    const KLOR_DSP_DESCRIPTION_EX& d = context.plugin->description();
    auto effect = context.newInstanceFor(kName);
    // newInstanceFor has already reported the failed create under this check's name.
    if (!effect) return;
    // After the KLOR_DSP_PARAMETER_TEXT_SIZE text bytes, 32 more bytes are filled with a fixed
    // byte before each get. Any of them changed means the text overran.
    constexpr size_t kGuard = 32;
    constexpr unsigned char kGuardByte = 0xA5;
    size_t calls = 0;
    for (int index = 0; index < d.parameterCount; ++index) {
        const KLOR_DSP_PARAMETERDESC& p = d.parameterList[index];
        // Each parameter is tried with 40 values: its minimum, maximum and default, 32 random
        // in-range values, then 5 values out of range.
        std::vector<float> values = {p.rangeMin, p.rangeMax, p.defaultValue};
        for (int i = 0; i < 32; ++i) values.push_back(context.uniform(p.rangeMin, p.rangeMax));
        const size_t inRange = values.size();
        values.insert(values.end(), {1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(),
                                     -std::numeric_limits<float>::infinity(), -123456.789f});
        for (size_t v = 0; v < values.size(); ++v) {
            const float value = values[v];
            unsigned char text[KLOR_DSP_PARAMETER_TEXT_SIZE + kGuard];
            std::memset(text, kGuardByte, sizeof text);
            // Starting from -1 makes a get that writes nothing show as a mismatch, unless the
            // value set was itself -1.
            float got = -1.0f;
            const KLOR_RESULT set = effect->setParameter(index, value);
            const KLOR_RESULT get = effect->getParameter(index, &got, reinterpret_cast<char*>(text));
            ++calls;
            const std::string head = "parameter " + std::to_string(index) + " set to " + describeSample(value);
            // Set and get must both return KLOR_OK even for NaN, infinity and other out-of-range
            // values.
            if (set != KLOR_OK || get != KLOR_OK) {
                context.report.fail(kName, head + ": set gave " + std::to_string(set) + ", get " +
                                               std::to_string(get));
                return;
            }
            // Only the first 35 values must come back bit for bit. Out-of-range values may be
            // clamped or replaced, but must still give terminated text.
            if (v < inRange && bitsOf(got) != bitsOf(value)) {
                context.report.fail(kName, head + ": get gives " + describeSample(got));
                return;
            }
            // The guard is checked before termination, so an overrun is reported as an overrun
            // rather than as missing termination.
            for (size_t g = KLOR_DSP_PARAMETER_TEXT_SIZE; g < sizeof text; ++g) {
                if (text[g] != kGuardByte) {
                    context.report.fail(kName, head + ": the text runs past " +
                                                   std::to_string(KLOR_DSP_PARAMETER_TEXT_SIZE) +
                                                   " bytes");
                    return;
                }
            }
            if (!terminatedWithin(reinterpret_cast<char*>(text), KLOR_DSP_PARAMETER_TEXT_SIZE)) {
                context.report.fail(kName, head + ": the text is not terminated");
                return;
            }
        }
    }
    // On a pass, calls = 40 × the parameter count, for example 40 for one parameter.
    context.report.pass(kName, std::to_string(calls) +
                                   " set/get pairs: in-range values round-trip exactly, every text "
                                   "terminated within " +
                                   std::to_string(KLOR_DSP_PARAMETER_TEXT_SIZE) + " bytes");
}

namespace {

// Each cycle processes 16 frames × 2 channels = 32 samples.
constexpr unsigned kCycleFrames = 16;
constexpr int kCycleChannels = 2;

// One create/release cycle: the new instance starts at every declared
// default and processes `in` (into `out`, made before the cycles so that
// the heap counts see the instances alone) as the first instance did.
// Empty when it does.
std::string cycleFailure(Context& context, int cycle, const Samples& in, const Samples& firstOut,
                         Samples& out) {
    // The get result is not checked. A failed get leaves `value` at -1, which fails the comparison
    // unless the default is -1 bit for bit.
    const KLOR_DSP_DESCRIPTION_EX& d = context.plugin->description();
    std::string why;
    auto effect = context.newInstance(&why);
    if (!effect) return "cycle " + std::to_string(cycle) + ": " + why;
    for (int index = 0; index < d.parameterCount; ++index) {
        float value = -1.0f;
        char text[KLOR_DSP_PARAMETER_TEXT_SIZE];
        effect->getParameter(index, &value, text);
        if (bitsOf(value) != bitsOf(d.parameterList[index].defaultValue)) {
            return "cycle " + std::to_string(cycle) + ": parameter " + std::to_string(index) +
                   " starts at " + describeSample(value) + ", not its default";
        }
    }
    // Calling process into the preallocated `out` avoids the new vector processWhole would return
    // in every cycle.
    effect->process(in.data(), out.data(), kCycleFrames, kCycleChannels);
    if (firstBitDifference(out, firstOut) >= 0) {
        return "cycle " + std::to_string(cycle) + ": processes unlike the first instance";
    }
    return "";
}

// Heap use over the cycles: balanced counts under the probe, else the C
// library's figure within kHeapSlackBytes. Empty with *verdict set when it
// holds.
std::string heapFailure(bool probed, const KlorRtProbeCounts& counts, long long growth,
                        std::string* verdict) {
    // Probe counts take precedence over the heap figure. For example, 100 allocations against 99
    // releases fails with both numbers.
    if (probed) {
        if (counts.allocations != counts.releases) {
            return std::to_string(counts.allocations) + " allocations but " +
                   std::to_string(counts.releases) + " releases";
        }
        *verdict = "allocations and releases balance (" + std::to_string(counts.allocations) + ")";
        return "";
    }
#if defined(KLOR_SANITIZER_BUILD)
    (void)growth;
    *verdict = "heap left to the sanitizer's leak check";
#else
    if (growth > kHeapSlackBytes) return "the heap grew by " + std::to_string(growth) + " bytes";
    *verdict = "heap unchanged";
#endif
    return "";
}

}  // namespace

// The warm-up instance lives in its own scope, so it is released and firstOut is made before the
// pool and heap baselines are read. The probe counts only this thread, between arm and disarm.
void checkLifecycle(Context& context) {
    const std::string name = "create/release x" + std::to_string(kCycles);
    const Samples in = randomSignal(context, static_cast<size_t>(kCycleFrames) * kCycleChannels);
    std::string why;
    Samples firstOut;
    {
        auto warmUp = context.newInstance(&why);
        if (!warmUp) {
            context.report.fail(name, "cycle 0: " + why);
            return;
        }
        firstOut = processWhole(*warmUp, in, kCycleFrames, kCycleChannels);
    }
    Samples out(in.size());

    auto arm = reinterpret_cast<KlorRtProbeArmFn>(dlsym(RTLD_DEFAULT, KLOR_RT_PROBE_ARM_SYMBOL));
    auto disarm = reinterpret_cast<KlorRtProbeDisarmFn>(dlsym(RTLD_DEFAULT, KLOR_RT_PROBE_DISARM_SYMBOL));
    // Both entry points are needed. With either missing, the check falls back to the C library's
    // heap figure.
    const bool probed = arm != nullptr && disarm != nullptr;
    KLOR::MemPool* pool = context.plugin->pool();
    // Without a pool, both readings are 0 and the pool comparison always holds.
    const uint32_t poolBefore = pool ? pool->slotBytes[0] : 0;
    // uordblks is glibc's total of bytes in allocated blocks.
    const long long heapBefore = static_cast<long long>(mallinfo2().uordblks);
    if (probed) arm();
    std::string failure;
    // Stops at the first failing cycle. Cycles are numbered 1 to kCycles.
    for (int cycle = 1; cycle <= kCycles && failure.empty(); ++cycle) {
        failure = cycleFailure(context, cycle, in, firstOut, out);
    }
    // Zeroed so that heapFailure sees defined counts even when no probe was loaded.
    KlorRtProbeCounts counts{};
    if (probed) disarm(&counts);
    const long long heapAfter = static_cast<long long>(mallinfo2().uordblks);
    const uint32_t poolAfter = pool ? pool->slotBytes[0] : 0;

    // The pool is judged only when every cycle passed, and the heap only when the pool matched, so
    // the first failure found is the one reported.
    if (failure.empty() && poolAfter != poolBefore) {
        failure = "the host's pool holds " + std::to_string(poolAfter) + " live bytes after, " +
                  std::to_string(poolBefore) + " before";
    }
    std::string heap;
    if (failure.empty()) failure = heapFailure(probed, counts, heapAfter - heapBefore, &heap);
    if (!failure.empty()) {
        context.report.fail(name, failure);
        return;
    }
    context.report.pass(name, "each create succeeds at the defaults and processes alike; pool "
                              "unchanged, " + heap);
}

}  // namespace validate
}  // namespace klor
