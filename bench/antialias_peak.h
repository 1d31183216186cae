// The vector unit's peak for multiplies and adds that are never fused, as
// the anti-aliased mode's filters run them: kChains independent chains of
// acc = acc * m, acc = acc + c over one vector each, with enough chains that
// no operation waits for the one before it. One copy per instruction set
// (antialias_peak_{sse2,avx2,avx512}.cpp, each built for its set).
#pragma once

#include <cstdint>

namespace antialias_peak {

constexpr uint32_t kChains = 16;

// Floating-point operations one call of `rounds` rounds makes.
constexpr double flops(uint64_t rounds, uint32_t lanes) {
    return static_cast<double>(rounds) * kChains * 2.0 * lanes;
}

float runSse2(uint64_t rounds);    // 4 lanes
float runAvx2(uint64_t rounds);    // 8 lanes
float runAvx512(uint64_t rounds);  // 16 lanes

// Include inside an anonymous namespace of one of those files.
#define KLOR_ANTIALIAS_PEAK_LOOP(LANES)                                                   \
    typedef float Vec __attribute__((vector_size(LANES * sizeof(float))));               \
    float run(uint64_t rounds) {                                                          \
        Vec acc[kChains];                                                                 \
        _Pragma("GCC unroll 16")                                                          \
        for (uint32_t i = 0; i < kChains; ++i) acc[i] = Vec{} + 1.0f + 0.01f * i;         \
        const Vec m = Vec{} + 0.5f, c = Vec{} + 1.0f;                                     \
        for (uint64_t r = 0; r < rounds; ++r) {                                           \
            _Pragma("GCC unroll 16")                                                      \
            for (uint32_t i = 0; i < kChains; ++i) acc[i] = acc[i] * m;                   \
            _Pragma("GCC unroll 16")                                                      \
            for (uint32_t i = 0; i < kChains; ++i) acc[i] = acc[i] + c;                   \
        }                                                                                 \
        float sum = 0.0f;                                                                 \
        for (uint32_t i = 0; i < kChains; ++i) sum += acc[i][0];                          \
        return sum;                                                                       \
    }

}  // namespace antialias_peak
