// How a factor's stages run: each filter split into the polyphase pieces a
// pass needs, zero taps left out, with where each piece reads. Built at
// compile time from klor_antialias_taps.h, one Plan per factor.
//
// A filter h of N = 2c + 1 taps, run as two phases:
//
//   up by two (gain two):  out[2i + r] = sum over k = r (mod 2) of 2 h[k] x[i - (k - r) / 2]
//   down by two, keeping   y[m] = sum over k of h[k] z[2m + p - k]
//   phase p:                   with z split as even[i] = z[2i], odd[i] = z[2i + 1]
//
// Each sum over one parity class of k is a contiguous run of inputs, so a
// piece is PhaseTaps: out[i] = sum_j taps[j] in[i + start + j]. A class of a
// symmetric filter is itself symmetric (k and 2c - k share a parity), so the
// kernels add mirrored inputs before multiplying: taps[j] == taps[count-1-j].
// Leading and trailing zero taps are dropped: a half-band's centre class is
// the centre alone, so every second upsampled sample is 2 * 1/2 * x, exact.
//
// Delay: up stage s delays c_s samples at its output rate. Going down, each
// decimator adds its c_s and keeps the phase p_s = D mod 2 that leaves a
// whole delay D' = (D - p_s) / 2 at its output rate, so the chain's latency
// is a whole number of base frames. Example, factor 4, c1 = 39, c2 = 9:
//   up:   39 at 2x, then 2 * 39 + 9 = 87 at 4x
//   down: 87 + 9 = 96, p2 = 0, 48 at 2x; 48 + 39 = 87, p1 = 1, 43 frames
#pragma once

#include <cstdint>

#include "klor_antialias_taps.h"

namespace klor {
namespace host {
namespace antialias {

constexpr uint32_t kMaxStages = 4;           // factor 16
constexpr uint32_t kMaxTaps = 2 * kStage1HalfTaps - 1;
constexpr uint32_t kMaxPhaseTaps = kStage1HalfTaps;

// out[i] = sum_j taps[j] in[i + start + j], j < count; start <= 1 - count,
// so no piece reads past the sample of its own index.
struct PhaseTaps {
    float taps[kMaxPhaseTaps];
    uint32_t count;
    int32_t start;
};

struct StagePlan {
    PhaseTaps up[2];    // [r]: upsampled phase r, read from the stage's input
    PhaseTaps down[2];  // [0] read from the even-phase array, [1] the odd
    uint32_t upHistory;    // inputs an upsampler needs before its block
    uint32_t downHistory;  // samples each phase array needs before its block
};

struct Plan {
    uint32_t stages;  // log2(factor)
    uint32_t latencyFrames;
    StagePlan stage[kMaxStages];  // [0] next to the base rate
};

struct Filter {
    float h[kMaxTaps];
    uint32_t taps;  // odd
};

// A general filter of 2 H - 1 taps from its taps h[c + j], j < H.
template <uint32_t H>
constexpr Filter generalFilter(const float (&fromCentre)[H]) {
    static_assert(H <= kStage1HalfTaps, "no filter longer than stage 1's");
    Filter f{};
    const uint32_t c = H - 1;
    f.taps = 2 * c + 1;
    for (uint32_t j = 0; j <= c; ++j) f.h[c + j] = f.h[c - j] = fromCentre[j];
    return f;
}

template <uint32_t M>
constexpr Filter halfBandFilter(const float (&g)[M]) {
    Filter f{};
    const uint32_t c = 2 * M - 1;
    f.taps = 4 * M - 1;
    f.h[c] = 0.5f;
    for (uint32_t j = 0; j < M; ++j) f.h[c + 2 * j + 1] = f.h[c - 2 * j - 1] = g[j];
    return f;
}

// Stage `stage` (0 next to the base rate) of the plan of `factor`.
constexpr Filter stageFilter(uint32_t stage, uint32_t factor) {
    return stage == 0   ? (factor == 2 ? generalFilter(kStage1For2x) : generalFilter(kStage1))
           : stage == 1 ? halfBandFilter(kHalfBand4x)
           : stage == 2 ? halfBandFilter(kHalfBand8x)
                        : halfBandFilter(kHalfBand16x);
}

// The non-zero run of class `parity` of f, each tap times `gain`; `lead` is
// the first k of the run and `last` the last.
struct ClassRun {
    PhaseTaps piece;
    int32_t lead;
    int32_t last;
};

constexpr ClassRun classRun(const Filter& f, uint32_t parity, float gain) {
    ClassRun run{};
    run.lead = -1;
    for (uint32_t k = parity; k < f.taps; k += 2) {
        if (f.h[k] == 0.0f) continue;
        if (run.lead < 0) run.lead = static_cast<int32_t>(k);
        run.last = static_cast<int32_t>(k);
    }
    for (int32_t k = run.lead; k <= run.last; k += 2) {
        run.piece.taps[run.piece.count++] = gain * f.h[k];
    }
    return run;
}

constexpr uint32_t maxOf(int32_t a, int32_t b) { return static_cast<uint32_t>(a > b ? a : b); }

constexpr Plan makePlan(uint32_t factor) {
    Plan plan{};
    while ((1u << plan.stages) < factor && plan.stages < kMaxStages) ++plan.stages;
    int32_t delay = 0;
    for (uint32_t s = 0; s < plan.stages; ++s) {
        const Filter f = stageFilter(s, factor);
        StagePlan& stage = plan.stage[s];
        for (uint32_t r = 0; r < 2; ++r) {
            ClassRun run = classRun(f, r, 2.0f);
            run.piece.start = -(run.last - static_cast<int32_t>(r)) / 2;
            stage.up[r] = run.piece;
        }
        stage.upHistory = maxOf(-stage.up[0].start, -stage.up[1].start);
        delay = 2 * delay + static_cast<int32_t>(f.taps - 1) / 2;
    }
    for (uint32_t s = plan.stages; s-- > 0;) {
        const Filter f = stageFilter(s, factor);
        StagePlan& stage = plan.stage[s];
        delay += static_cast<int32_t>(f.taps - 1) / 2;
        const int32_t p = delay % 2;
        ClassRun even = classRun(f, static_cast<uint32_t>(p), 1.0f);
        ClassRun odd = classRun(f, static_cast<uint32_t>(1 - p), 1.0f);
        even.piece.start = (p - even.last) / 2;
        odd.piece.start = (p - odd.last - 1) / 2;
        stage.down[0] = even.piece;
        stage.down[1] = odd.piece;
        stage.downHistory = maxOf(-even.piece.start, -odd.piece.start);
        delay = (delay - p) / 2;
    }
    plan.latencyFrames = static_cast<uint32_t>(delay);
    return plan;
}

constexpr Plan kPlans[kMaxStages] = {makePlan(2), makePlan(4), makePlan(8), makePlan(16)};

static_assert(kPlans[0].latencyFrames == 27, "factor 2: its own stage 1, c1 = 27, 54 at 2x, 27 frames");
static_assert(kPlans[1].latencyFrames == 43, "factor 4: see the example above");
static_assert(kPlans[1].stage[1].up[1].count == 1 && kPlans[1].stage[1].up[1].taps[0] == 1.0f,
              "a half-band upsampler copies its centre phase");

}  // namespace antialias
}  // namespace host
}  // namespace klor
