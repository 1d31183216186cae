// The anti-aliased mode's passes, 16 lanes; compiled for AVX-512 F, BW, DQ
// and VL (no FMA). Interleaving and de-interleaving are one two-source
// permute each.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "klor_antialias_kernels.h"

namespace klor {
namespace host {
namespace antialias {
namespace {

struct Avx512Lanes {
    using Vec = __m512;
    static constexpr uint32_t kWidth = 16;

    static Vec load(const float* from) { return _mm512_loadu_ps(from); }
    // A window is loaded once and kept in a register: the empty asm stops
    // the compiler from folding it into each add that uses it, which would
    // load a window shared by two pairs twice (a load straddling two lines
    // is the dearest operation of the filters here).
    static Vec window(const float* line, int32_t offset) {
        Vec v = load(line + offset);
        asm("" : "+v"(v));
        return v;
    }
    static void store(float* to, Vec v) { _mm512_storeu_ps(to, v); }
    static Vec broadcast(float value) { return _mm512_set1_ps(value); }
    static Vec zero() { return _mm512_setzero_ps(); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    // Index i < 16 picks a[i], 16 + i picks b[i].
    static Vec zipLow(Vec a, Vec b) {
        const __m512i index = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
        return _mm512_permutex2var_ps(a, index, b);
    }
    static Vec zipHigh(Vec a, Vec b) {
        const __m512i index =
            _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
        return _mm512_permutex2var_ps(a, index, b);
    }
    static Vec evens(Vec a, Vec b) {
        const __m512i index =
            _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        return _mm512_permutex2var_ps(a, index, b);
    }
    static Vec odds(Vec a, Vec b) {
        const __m512i index =
            _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
        return _mm512_permutex2var_ps(a, index, b);
    }
};

#include "klor_antialias_loops.h"

}  // namespace

const Kernels kAvx512Kernels = kernelsOf<Avx512Lanes>();

}  // namespace antialias
}  // namespace host
}  // namespace klor
