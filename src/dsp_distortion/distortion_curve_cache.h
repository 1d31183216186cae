// The coefficients of recent levels, kept so that a block at an unchanged
// level computes no k: the division in k = (L + L) / (1 - L) would sit in
// front of every division of the block, which waits for k.
//
// The instance object's layout is the host's (the level at byte 464 is the
// library's only member), so the cache lives in library static storage and
// serves every instance on every thread:
//
//   word   level bits << 32 | k bits                       (64 bits)
//   table  kCurveCacheModes x kCurveCacheWays words         (1 KiB)
//   index  mode * kCurveCacheWays + hash(level bits)
//   mode   MXCSR DAZ (bit 6) and RC, FTZ (bits 13-15) in 4 bits: k is
//          rounded and flushed under the caller's mode, so a k computed in
//          one mode is never handed to a block in another
//
// Invariant: every word holds some level's exact bits and the bits of the k
// that curveForLevel() gives for that level under the word's mode. Levels
// match by bits, never by value: -0 and +0 have different k (-0 and +0),
// NaNs with different payloads are different keys (with the same k), and a
// subnormal level has its own k in each flush mode. An all-zero word (level
// +0, k +0) holds the invariant in every mode, so the zero-filled table
// needs no initialiser.
//
// Threads: each word is one lock-free 64-bit atomic, read and written whole
// with relaxed loads and stores and never read-modified-written. A reader
// sees some writer's complete pair, and every writer stores a correct pair;
// when two race on a word the last store stays and the other level misses
// on its next block. No fence, no lock, nothing allocated.
//
// gain = k + 1 is one addition under the caller's mode and is not kept.
#pragma once

#include <xmmintrin.h>

#include <atomic>
#include <cstdint>

#include "distortion_curve.h"

namespace KLOR {
namespace distortion {

constexpr int kCurveCacheModes = 16;
constexpr int kCurveCacheWaysLog2 = 3;
constexpr int kCurveCacheWays = 1 << kCurveCacheWaysLog2;
constexpr int kCurveCacheWords = kCurveCacheModes * kCurveCacheWays;

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the cache must not lock");

extern std::atomic<uint64_t> gCurveCache[kCurveCacheWords];

// MXCSR 0x1F80 (nearest, no flushing) -> 0; 0x9FC0 (FTZ and DAZ) -> 12.
inline uint32_t curveCacheMode(uint32_t mxcsr) {
    return ((mxcsr >> 13) & 0x7u) | ((mxcsr >> 3) & 0x8u);
}

// Fibonacci hashing: the top bits of levelBits * 2^32 / golden ratio, so
// that levels a user sets (0.5, 0.7, 0.71) spread over the ways.
inline uint32_t curveCacheIndex(uint32_t levelBits, uint32_t mxcsr) {
    const uint32_t way = (levelBits * 0x9E3779B1u) >> (32 - kCurveCacheWaysLog2);
    return (curveCacheMode(mxcsr) << kCurveCacheWaysLog2) | way;
}

// curveForLevel(level), bit for bit, under the caller's MXCSR.
// Fast path (level unchanged): read MXCSR, one load, one compare, one
// addition for gain. Slow path: the division of curveForLevel and a store.
inline Curve cachedCurveForLevel(float level) {
    const uint32_t levelBits = bitsFromFloat(level);
    std::atomic<uint64_t>& word = gCurveCache[curveCacheIndex(levelBits, _mm_getcsr())];
    const uint64_t held = word.load(std::memory_order_relaxed);
    float k;
    if (static_cast<uint32_t>(held >> 32) == levelBits) {
        k = floatFromBits(static_cast<uint32_t>(held));
    } else {
        k = curveForLevel(level).k;
        word.store((uint64_t{levelBits} << 32) | bitsFromFloat(k), std::memory_order_relaxed);
    }
    return Curve{k, k + 1.0f};
}

// Test hook: empties the cache (every word back to level +0, k +0). Not
// for use while another thread is inside read.
void clearCurveCacheForTesting();

}  // namespace distortion
}  // namespace KLOR
