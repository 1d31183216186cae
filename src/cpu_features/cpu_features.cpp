// Feature test, per the vendors' rules for enabling vector state:
//
//   set     CPUID bits                              XCR0 bits (OS saves)
//   ------  --------------------------------------  ---------------------------
//   Sse2    baseline                                -
//   Avx2    1:ECX OSXSAVE, AVX; 7.0:EBX AVX2        1 SSE, 2 AVX
//   Avx512  7.0:EBX AVX512F, DQ, BW, VL             1, 2, 5 opmask, 6 ZMM_Hi256,
//                                                   7 Hi16_ZMM
//
// The AVX-512 kernels are built with F, BW, DQ and VL, so the compiler may
// use any of the four there; all four are required.
#include "cpu_features.h"

#include <cpuid.h>

namespace klor {
namespace cpu {

namespace {

constexpr uint64_t kYmmState = (1u << 1) | (1u << 2);
constexpr uint64_t kZmmState = kYmmState | (1u << 5) | (1u << 6) | (1u << 7);

// -1 until the first probe.
std::atomic<int> gWidest{-1};

// XGETBV with ECX = 0; only valid once CPUID reports OSXSAVE.
uint64_t enabledStateComponents() {
    uint32_t low = 0;
    uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Leaf 7 is read without asking for the highest leaf first: a CPU that
// reports OSXSAVE enumerates XSAVE state in leaf 13, so it has leaf 7.
Isa probe() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
        return Isa::Sse2;
    }
    const uint64_t enabled = enabledStateComponents();
    if ((enabled & kYmmState) != kYmmState) {
        return Isa::Sse2;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned int kAvx512 = bit_AVX512F | bit_AVX512DQ | bit_AVX512BW | bit_AVX512VL;
    if ((ebx & kAvx512) == kAvx512 && (enabled & kZmmState) == kZmmState) {
        return Isa::Avx512;
    }
    if ((ebx & bit_AVX2) != 0) {
        return Isa::Avx2;
    }
    return Isa::Sse2;
}

}  // namespace

Isa widestIsa() {
    int widest = gWidest.load(std::memory_order_relaxed);
    if (widest < 0) {
        widest = static_cast<int>(probe());
        gWidest.store(widest, std::memory_order_relaxed);
    }
    return static_cast<Isa>(widest);
}

const char* isaName(Isa isa) {
    switch (isa) {
        case Isa::Scalar: return "scalar";
        case Isa::Sse2: return "sse2";
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512";
    }
    return "unknown";
}

}  // namespace cpu
}  // namespace klor
