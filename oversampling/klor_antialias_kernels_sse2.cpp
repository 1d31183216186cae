// The anti-aliased mode's passes, 4 lanes: SSE2, the x86-64 baseline.
#include <emmintrin.h>

#include <cstdint>
#include <type_traits>

#include "klor_antialias_kernels.h"

namespace klor {
namespace host {
namespace antialias {
namespace {

struct Sse2Lanes {
    using Vec = __m128;
    static constexpr uint32_t kWidth = 4;

    static Vec load(const float* from) { return _mm_loadu_ps(from); }
    // Loads straddling two lines cost little at this width: a plain load.
    static Vec window(const float* line, int32_t offset) { return load(line + offset); }
    static void store(float* to, Vec v) { _mm_storeu_ps(to, v); }
    static Vec broadcast(float value) { return _mm_set1_ps(value); }
    static Vec zero() { return _mm_setzero_ps(); }
    static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
    static Vec zipLow(Vec a, Vec b) { return _mm_unpacklo_ps(a, b); }
    static Vec zipHigh(Vec a, Vec b) { return _mm_unpackhi_ps(a, b); }
    static Vec evens(Vec a, Vec b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static Vec odds(Vec a, Vec b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
};

#include "klor_antialias_loops.h"

}  // namespace

const Kernels kSse2Kernels = kernelsOf<Sse2Lanes>();

}  // namespace antialias
}  // namespace host
}  // namespace klor
