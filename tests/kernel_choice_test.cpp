// The run-time choice of kernels: the automatic choice against the CPU's
// features as the compiler's own run-time test sees them, and the test
// hook's refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "dsp_distortion/distortion_kernels_dispatch.h"
#include "dsp_reference.h"
#include "klor/dsp_distortion.h"
#include "kernel_test_effect.h"

namespace {

using KLOR::distortion::KernelSet;

// Independent of the library's CPUID reading: GCC's run-time feature test
// (which also asks the OS, through XGETBV, whether the state is saved).
KernelSet widestByCompilerRuntime() {
    // Fills in the CPU feature data that __builtin_cpu_supports reads; without it the answers
    // could be wrong if this ran before static constructors.
    __builtin_cpu_init();
    // All four AVX-512 subsets must be present for Avx512; a CPU with only some of them falls
    // through to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
        return KernelSet::Avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return KernelSet::Avx2;
    }
    // Scalar is never returned, since every x86-64 CPU has SSE2.
    return KernelSet::Sse2;
}

using Effect = klortest::KernelTestEffect;

// Clearing before and after each test makes the first block choose afresh, and keeps a set forced
// here out of later tests.
class KernelChoice : public ::testing::Test {
protected:
    void SetUp() override { KLOR::distortion::clearKernelChoiceForTesting(); }
    void TearDown() override { KLOR::distortion::clearKernelChoiceForTesting(); }
};

TEST_F(KernelChoice, FirstBlockChoosesTheWidestSetTheCpuRuns) {
    // The read below must make the first choice, so nothing may be chosen yet.
    ASSERT_EQ(KLOR::distortion::gKernelFamily.peek(), nullptr);
    Effect effect;
    const float in[3] = {0.5f, -0.25f, 2.0f};
    float out[3] = {};
    ASSERT_EQ(effect.read(in, out, 3, 1, 0x1, 0.5f), KLOR_OK);
    const KLOR::distortion::Kernels* chosen = KLOR::distortion::gKernelFamily.peek();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->set, widestByCompilerRuntime());
    EXPECT_EQ(KLOR::distortion::widestKernelSet(), widestByCompilerRuntime());
    // Compared as bit patterns, so a kernel that is off in the last bit, or gives -0 for +0,
    // fails.
    EXPECT_EQ(klortest::bits(out[0]), klortest::bits(0.75f));
    EXPECT_EQ(klortest::bits(out[1]), klortest::bits(-0.5f));
}

TEST_F(KernelChoice, HookRefusesSetsTheCpuCannotRunAndKeepsTheChoice) {
    const KernelSet widest = widestByCompilerRuntime();
    const KernelSet sets[] = {KernelSet::Scalar, KernelSet::Sse2, KernelSet::Avx2,
                              KernelSet::Avx512};
    for (KernelSet set : sets) {
        // Resetting to Scalar each pass makes a refusal visible: the choice must still be Scalar
        // afterwards.
        ASSERT_TRUE(KLOR::distortion::forceKernelSetForTesting(KernelSet::Scalar));
        // Relies on the enum order Scalar < Sse2 < Avx2 < Avx512; with widest Avx2 (2), Avx512 (3)
        // is expected to be refused.
        const bool runs = static_cast<int>(set) <= static_cast<int>(widest);
        EXPECT_EQ(KLOR::distortion::kernelSetRuns(set), runs)
            << KLOR::distortion::kernelSetName(set);
        EXPECT_EQ(KLOR::distortion::forceKernelSetForTesting(set), runs)
            << KLOR::distortion::kernelSetName(set);
        EXPECT_EQ(KLOR::distortion::chosenKernels().set, runs ? set : KernelSet::Scalar)
            << "a refused set must leave the previous choice in place";
    }
    // Values just past each end of the four listed sets must be refused too.
    EXPECT_FALSE(KLOR::distortion::forceKernelSetForTesting(static_cast<KernelSet>(4)));
    EXPECT_FALSE(KLOR::distortion::forceKernelSetForTesting(static_cast<KernelSet>(-1)));
}

}  // namespace
