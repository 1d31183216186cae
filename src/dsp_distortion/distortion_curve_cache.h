// The coefficients of recent levels, kept so that a block at an unchanged
// level computes no k: the division in k = (L + L) / (1 - L) would sit in
// front of every division of the block, which waits for k.
//
// The instance object's layout is the host's (the level at byte 464 is the
// library's only member), so the cache lives in library static storage and
// serves every instance on every thread:
//
//   word   level bits << 32 | k bits                       (64 bits)
//   table  kCurveCacheModes x kCurveCacheWays words         (256 bytes)
//   index  rounding mode * kCurveCacheWays + hash(level bits)
//
// Which modes k depends on. k is rounded by the caller's rounding mode, so
// the mode is part of the key. The flush modes (FTZ, DAZ) can change k only
// when the level is subnormal: for a normal level L, L + L, 1 - L and k are
// all normal (|k| > 2|L| / (1 + |L|) > 2^-126), so no operand is a denormal
// and no result is tiny. Subnormal levels never enter the cache: their k
// is computed under the caller's mode on every block, and a host sets such
// a level only by accident.
//
// How the rounding mode is found: not by reading MXCSR. STMXCSR waits for
// the vector divisions still in flight from the previous block (17 ns a
// call instead of 2.9 on Zen 5 for a 64-sample block), and the read path
// would pay it on every call. One addition on two lanes tells the four
// modes apart instead (roundingModeKey below); it pipelines like any other
// addition and its operands are normal, so FTZ and DAZ leave it alone.
//
// Invariant: every word holds some normal, zero, infinite or NaN level's
// exact bits and the bits of the k that curveForLevel() gives for that
// level under the word's rounding mode, in every flush mode. Levels match
// by bits, never by value: -0 and +0 have different k (-0 and +0), NaNs
// with different payloads are different keys (with the same k). An
// all-zero word (level +0, k +0) holds the invariant in every mode, so the
// zero-filled table needs no initialiser.
//
// Threads: each word is one lock-free 64-bit atomic, read and written whole
// with relaxed loads and stores and never read-modified-written. A reader
// sees some writer's complete pair, and every writer stores a correct pair;
// when two race on a word the last store stays and the other level misses
// on its next block. No fence, no lock, nothing allocated.
//
// gain = k + 1 is one addition under the caller's mode and is not kept.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstdint>

#include "distortion_curve.h"

namespace KLOR {
namespace distortion {

constexpr int kCurveCacheModes = 4;
constexpr int kCurveCacheWaysLog2 = 3;
constexpr int kCurveCacheWays = 1 << kCurveCacheWaysLog2;
constexpr int kCurveCacheWords = kCurveCacheModes * kCurveCacheWays;

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the cache must not lock");
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                  alignof(std::atomic<uint64_t>) == alignof(uint64_t),
              "a word is read as a plain aligned 64-bit load by the read entries");

// Hidden, so that the read entries address the words straight from the
// instruction pointer instead of through the global offset table.
[[gnu::visibility("hidden")]] extern std::atomic<uint64_t> gCurveCache[kCurveCacheWords];

// One more word in front of the nearest mode's row: the level whose k was
// last computed under round to nearest. Read first, at a fixed address, so
// that a block at that level has its k one load after the call, with no
// hash of the level in between; a host at one level (or whose instances
// share one) never reaches the row. Written only where k is computed, never
// on a hit, so instances at different levels on different threads do not
// pass its line back and forth: the last level computed keeps it and the
// others find theirs in the row. Same word format and invariant as the row.
[[gnu::visibility("hidden")]] extern std::atomic<uint64_t> gLastNearestCurve;

// The caller's rounding mode as 0..3, from 1 + 0.75 ulp and -1 - 0.75 ulp:
//
//   mode          1 + 0.75 ulp    -1 - 0.75 ulp   key
//   nearest       1 + ulp         -1 - ulp        3
//   up            1 + ulp         -1              1
//   down          1               -1 - ulp        2
//   toward zero   1               -1              0
//
// The empty asm hides the addend from the compiler, which would otherwise
// fold the sum in its own (nearest) mode; it is volatile so that the probe
// is neither merged with an earlier one nor moved above a change of mode
// (an LDMXCSR) in the code it is inlined into: the compiler assumes one
// fixed mode and would otherwise hoist the addition out of a loop. Both
// operands and both sums are normal, so the flush modes do not change the
// answer; the only flag it can raise is inexact, which the block's
// divisions raise anyway.
static inline uint32_t roundingModeKey() {
    const __m128 one = _mm_set_ps(0.0f, 0.0f, -1.0f, 1.0f);
    __m128 nudge = _mm_set_ps(0.0f, 0.0f, -0x3p-25f, 0x3p-25f);
    __asm__ volatile("" : "+x"(nudge));
    const __m128 moved = _mm_cmpneq_ps(_mm_add_ps(one, nudge), one);
    return static_cast<uint32_t>(_mm_movemask_ps(moved));
}

// True when the caller rounds to nearest: the probe of roundingModeKey(),
// with its two lanes compared at once as one double against the nearest
// mode's answer (1 + ulp, -1 - ulp). That pattern and the three others the
// modes can give are normal doubles (exponent field 0x3F8), so the compare
// is exact and unordered never; the flush modes cannot change it. Three
// instructions and the flags, for the branch of the caller.
// VEX forms where the including file is built for AVX, so that no legacy
// SSE instruction sits among its wide ones (GCC's "%v" operand prefix would
// say this once, but clang does not take it).
#ifdef __AVX__
#define KLOR_NEAREST_PROBE \
    "vmovaps %[one], %[sum]\n\tvaddps %[nudge], %[sum], %[sum]\n\tvucomisd %[nearest], %[sum]"
#else
#define KLOR_NEAREST_PROBE "movaps %[one], %[sum]\n\taddps %[nudge], %[sum]\n\tucomisd %[nearest], %[sum]"
#endif
static inline bool roundsToNearest() {
    alignas(16) static constexpr float kOne[4] = {1.0f, -1.0f, 0.0f, 0.0f};
    alignas(16) static constexpr float kNudge[4] = {0x3p-25f, -0x3p-25f, 0.0f, 0.0f};
    alignas(16) static constexpr float kNearest[4] = {0x1.000002p0f, -0x1.000002p0f, 0.0f, 0.0f};
    __m128 sum;
    bool equal;
    __asm__ volatile(KLOR_NEAREST_PROBE
                     : [sum] "=&x"(sum), "=@ccz"(equal)
                     : [one] "m"(kOne), [nudge] "m"(kNudge), [nearest] "m"(kNearest));
    return equal;
}

// Exponent field zero, fraction non-zero: magnitude bits 1 .. 0x007FFFFF
// (one unsigned compare; zero wraps to the top).
static inline bool isSubnormalBits(uint32_t bits) {
    return (bits & 0x7FFFFFFFu) - 1u < 0x007FFFFFu;
}

// Fibonacci hashing: the top bits of levelBits * 2^32 / golden ratio, so
// that levels a user sets (0.5, 0.7, 0.71) spread over the ways.
static inline uint32_t curveCacheIndex(uint32_t levelBits, uint32_t modeKey) {
    const uint32_t way = (levelBits * 0x9E3779B1u) >> (32 - kCurveCacheWaysLog2);
    return (modeKey << kCurveCacheWaysLog2) | way;
}

// The key roundingModeKey() gives for round to nearest, ties to even: the
// mode every host runs in unless it changed it.
constexpr uint32_t kNearestModeKey = 3;

// Every helper above and below is static: the kernel files of each
// instruction set call them from their own read entries, compiled with
// their own flags, and no copy of one may be shared between those files and
// the baseline code (distortion_kernels.h).
//
// Fast half of the lookup: true, with k, when the caller rounds to nearest
// and the word for this level in the nearest mode's row holds it. The
// word's address depends on the level alone, not on the mode probe: the
// probe only decides a branch, which the CPU predicts, so the block's
// divisions wait for the level, one multiply and one load, not for the
// probe's addition, compare and move to an integer register. Other modes,
// and subnormal levels (never held), miss here and take the slow half.
static inline uint32_t levelOfWord(__m128i word) {
    return static_cast<uint32_t>(static_cast<uint64_t>(_mm_cvtsi128_si64(word)) >> 32);
}

static inline bool findCachedKNearest(uint32_t levelBits, float* k) {
    // Each word in one 8-byte load straight into a vector register
    // (aligned, so single-copy atomic like the relaxed load it stands for;
    // the asm keeps the compiler from splitting it in two): k is its low
    // lane, ready for the divisions without a trip through memory or an
    // integer register; only the level half crosses over for the compare.
    __m128i held;
    __asm__("movq %1, %0" : "=x"(held) : "m"(gLastNearestCurve));
    if (__builtin_expect(levelOfWord(held) != levelBits, 0)) {
        const std::atomic<uint64_t>& word = gCurveCache[curveCacheIndex(levelBits, kNearestModeKey)];
        __asm__("movq %1, %0" : "=x"(held) : "m"(word));
        if (levelOfWord(held) != levelBits) {
            return false;
        }
    }
    *k = _mm_cvtss_f32(_mm_castsi128_ps(held));
    return true;
}

// curveForLevel(level), bit for bit, under the caller's MXCSR, in any
// mode: the word of the caller's mode, else the division (and the word
// filled, unless the level is subnormal).
Curve cachedCurveForLevel(float level);

// Test hook: empties the cache (every word back to level +0, k +0). Not
// for use while another thread is inside read.
void clearCurveCacheForTesting();

}  // namespace distortion
}  // namespace KLOR
