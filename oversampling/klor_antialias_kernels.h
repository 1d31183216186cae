// The filter passes of one block of the anti-aliased mode, compiled once per
// vector width (klor_antialias_kernels_{sse2,avx2,avx512}.cpp, each for its
// own instruction set). Every width gives the same bits.
#pragma once

#include <cstdint>

#include "klor_antialias.h"
#include "klor_antialias_halfband.h"
#include "klor_antialias_stages.h"

namespace klor {
namespace host {
namespace antialias {

constexpr uint32_t kPairs1 = halfband::kStage1PairCount;
constexpr uint32_t kPairs2 = halfband::kStage2PairCount;

constexpr uint32_t kHistUp1 = stages::upHistory(kPairs1);
constexpr uint32_t kHistUp2 = stages::upHistory(kPairs2);
constexpr uint32_t kHistDown2 = stages::downHistory(kPairs2);
constexpr uint32_t kHistDown1 = stages::downHistory(kPairs1);

// The working arrays of one channel (drawn in klor_antialias.cpp). Each
// pointer is the start of its array, history first.
struct Buffers {
    float* up1In;    // [kHistUp1   | n  ]  base rate
    float* up2In;    // [kHistUp2   | 2n ]  2x
    float* wide;     // [4n ]               4x, shaped in place
    float* down2Ev;  // [kHistDown2 | 2n ]  4x, even phase
    float* down2Od;  // [kHistDown2 | 2n ]  4x, odd phase
    float* down1Ev;  // [kHistDown1 | n  ]  2x, even phase
    float* down1Od;  // [kHistDown1 | n  ]  2x, odd phase
    float* result;   // [n ]                base rate
};

// Up1In's block (already filled) -> result's block, calling `shape` once on
// 4n samples. Leaves the history heads to the caller.
using ChunkFn = void (*)(const Buffers& b, uint32_t n, AntialiasShaper::ShapeFn shape,
                         void* context);

// stages::gatherStereo and scatterStereo at one width.
using GatherFn = void (*)(const float* in, uint32_t first, float* mono, uint32_t n);
using ScatterFn = void (*)(const float* mono, uint32_t first, float* out, uint32_t n);

struct Kernels {
    ChunkFn chunk;
    GatherFn gatherStereo;
    ScatterFn scatterStereo;
};

extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;

template <uint32_t M>
struct Taps {
    float v[M];
};

// An upsampler's taps carry its gain of two (doubling is exact in float).
template <uint32_t M>
constexpr Taps<M> doubled(const float (&g)[M]) {
    Taps<M> t{};
    for (uint32_t j = 0; j < M; ++j) t.v[j] = 2.0f * g[j];
    return t;
}

constexpr Taps<kPairs1> kUp1 = doubled(halfband::kStage1Pairs);
constexpr Taps<kPairs2> kUp2 = doubled(halfband::kStage2Pairs);

// Gain at DC of one pass of a half-band filter: 1/2 + 2 sum(g), which an
// equiripple design leaves one ripple away from one. The four passes, all
// of the same sign, would take about 0.2 dB off the bass; the last
// decimator's taps divide it out (one scale, so no cost per sample).
template <uint32_t M>
constexpr double dcGain(const float (&g)[M]) {
    double sum = 0.5;
    for (uint32_t j = 0; j < M; ++j) sum += 2.0 * g[j];
    return sum;
}
constexpr double kChainDcGain = dcGain(halfband::kStage1Pairs) * dcGain(halfband::kStage1Pairs) *
                                dcGain(halfband::kStage2Pairs) * dcGain(halfband::kStage2Pairs);

template <uint32_t M>
constexpr Taps<M> scaled(const float (&g)[M], double by) {
    Taps<M> t{};
    for (uint32_t j = 0; j < M; ++j) t.v[j] = static_cast<float>(g[j] * by);
    return t;
}
constexpr Taps<kPairs1> kDown1 = scaled(halfband::kStage1Pairs, 1.0 / kChainDcGain);
constexpr float kDown1Centre = static_cast<float>(0.5 / kChainDcGain);

// The one definition every width instantiates.
template <uint32_t W>
inline void chunk(const Buffers& b, uint32_t n, AntialiasShaper::ShapeFn shape, void* context) {
    stages::upsample<W>(b.up1In, b.up2In + kHistUp2, n, kUp1.v);
    stages::upsample<W>(b.up2In, b.wide, 2 * n, kUp2.v);
    shape(context, b.wide, b.wide, AntialiasShaper::kFactor * n);
    stages::splitPhases<W>(b.wide, b.down2Ev + kHistDown2, b.down2Od + kHistDown2, 2 * n);
    stages::decimateEvenPhaseSplit<W>(b.down2Ev, b.down2Od, b.down1Ev + kHistDown1,
                                      b.down1Od + kHistDown1, 2 * n, halfband::kStage2Pairs);
    stages::decimateOddPhase<W>(b.down1Ev, b.down1Od, b.result, n, kDown1Centre, kDown1.v);
}

}  // namespace antialias
}  // namespace host
}  // namespace klor
