// Every kernel family (tests/kernel_families.h) on every instruction set
// this machine runs, against the family's scalar table, bit for bit: the
// read path's shaping kernels, klor-fx's quantiser and its statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp_distortion/distortion_kernels_dispatch.h"
#include "dsp_reference.h"
#include "fx_quantise_kernels.h"
#include "fx_sample_quantiser.h"
#include "fx_signal_stats.h"
#include "kernel_families.h"
#include "kernel_test_effect.h"

namespace klortest {

namespace {

using klor::cpu::Isa;

// Special values of every class (zeros, subnormals, infinities, NaNs with
// payloads, full scale and past it), then arbitrary bit patterns and
// audio-range values.
std::vector<float> mixedSamples(size_t n, uint32_t seed) {
    const uint32_t special[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu,
                                0x7F800000u, 0xFF800000u, 0x7FC01234u, 0xFFA00001u,
                                0x3F800000u, 0xBF800001u, 0x7F7FFFFFu, 0x3FC00000u};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> audio(-1.5f, 1.5f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t pick = rng() % 4;
        v[i] = pick == 0   ? fromBits(special[rng() % (sizeof special / sizeof special[0])])
               : pick == 1 ? fromBits(static_cast<uint32_t>(rng()))
                           : audio(rng);
    }
    return v;
}

void appendBits(std::vector<uint32_t>& to, const float* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to.push_back(bits(from[i]));
}

}  // namespace

// Stereo and six-channel blocks, every mask kind, lengths around each
// vector width, at levels of every kind.
std::vector<uint32_t> runDistortion() {
    struct Block {
        int channels;
        unsigned frames;
        uint16_t mask;
    };
    const Block blocks[] = {{2, 1, 0x3}, {2, 7, 0x3}, {2, 67, 0x1}, {6, 19, 0x2D},
                            {1, 513, 0x1}, {20, 9, 0x8001}, {2, 40, 0x2}};
    const float levels[] = {0.0f, 0.7f, -0.5f, 1.0f, 1e-40f};
    std::vector<uint32_t> image;
    uint32_t seed = 1;
    for (const Block& block : blocks) {
        for (float level : levels) {
            const std::vector<float> in = mixedSamples(block.frames * block.channels, seed++);
            std::vector<float> out(in.size());
            KernelTestEffect effect;
            effect.read(in.data(), out.data(), block.frames, block.channels, block.mask, level);
            appendBits(image, out.data(), out.size());
        }
    }
    return image;
}

// Every depth class (single and double precision), lengths around each
// vector step, through the quantiser klor-fx writes with.
std::vector<uint32_t> runQuantiser() {
    std::vector<uint32_t> image;
    uint32_t seed = 100;
    for (int bits : {8, 16, 24, 32}) {
        for (size_t count : {size_t{1}, size_t{7}, size_t{33}, size_t{1027}}) {
            const std::vector<float> in = mixedSamples(count, seed++);
            std::vector<int32_t> out(count);
            klorfx::SampleQuantiser quantiser(bits, false);
            quantiser.convert(in.data(), out.data(), count);
            for (int32_t word : out) image.push_back(static_cast<uint32_t>(word));
        }
    }
    return image;
}

// Samples that are multiples of 2^-10 below 8 in magnitude, so every
// square is a multiple of 2^-20 and every partial sum is exact in double:
// the sum of squares has one value whatever the order of the additions.
// Non-finite samples and full scale keep the counters honest.
std::vector<uint32_t> runSignalStats() {
    std::mt19937 rng(7);
    std::vector<float> samples(5000);
    const float specials[] = {std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f, 0.0f, -0.0f};
    for (float& x : samples) {
        x = rng() % 9 == 0 ? specials[rng() % 7]
                           : static_cast<float>(static_cast<int>(rng() % 16384) - 8192) / 1024.0f;
    }
    std::vector<uint32_t> image;
    for (size_t cut : {size_t{1}, size_t{31}, size_t{32}, size_t{997}}) {
        klorfx::SignalStats stats;
        for (size_t at = 0; at < samples.size(); at += cut) {
            stats.add(samples.data() + at, std::min(cut, samples.size() - at));
        }
        const double rms = stats.rms();
        uint64_t rmsBits;
        std::memcpy(&rmsBits, &rms, sizeof rmsBits);
        image.insert(image.end(), {bits(stats.peak()), static_cast<uint32_t>(stats.beyondFullScale()),
                                   static_cast<uint32_t>(stats.nonFinite()),
                                   static_cast<uint32_t>(rmsBits), static_cast<uint32_t>(rmsBits >> 32)});
    }
    return image;
}

namespace {

const KernelFamilyEntry kKernelFamilies[] = {
    KLOR_KERNEL_FAMILY("distortion", KLOR::distortion::gKernelFamily, runDistortion),
    KLOR_KERNEL_FAMILY("quantiser", klorfx::gQuantiseKernels, runQuantiser),
    KLOR_KERNEL_FAMILY("signal stats", klorfx::gStatsKernels, runSignalStats),
};

class KernelFamilies : public ::testing::TestWithParam<KernelFamilyEntry> {
protected:
    void TearDown() override { GetParam().clear(); }
};

TEST_P(KernelFamilies, EverySetTheMachineRunsMatchesTheScalarTableBitForBit) {
    const KernelFamilyEntry& family = GetParam();
    ASSERT_TRUE(family.force(Isa::Scalar)) << family.name << " has no scalar table";
    const std::vector<uint32_t> scalar = family.run();
    ASSERT_FALSE(scalar.empty());
    int compared = 0;
    for (Isa isa : {Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
        if (!family.has(isa)) {
            EXPECT_FALSE(family.force(isa)) << "force must refuse what has() denies";
            continue;
        }
        ASSERT_TRUE(family.force(isa));
        const std::vector<uint32_t> got = family.run();
        ASSERT_EQ(got.size(), scalar.size()) << klor::cpu::isaName(isa);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], scalar[i]) << family.name << " on " << klor::cpu::isaName(isa)
                                         << ", word " << i;
        }
        ++compared;
    }
    // SSE2 is the baseline: every family has a vector table to compare.
    EXPECT_GE(compared, 1) << family.name;
}

TEST_P(KernelFamilies, ClearedChoiceIsTheWidestTableTheMachineRuns) {
    const KernelFamilyEntry& family = GetParam();
    ASSERT_TRUE(family.force(Isa::Scalar));
    ASSERT_EQ(family.chosen(), Isa::Scalar);
    family.clear();
    Isa widest = Isa::Scalar;
    for (Isa isa : {Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
        if (family.has(isa)) widest = isa;
    }
    EXPECT_EQ(family.chosen(), widest) << family.name << " chose "
                                       << klor::cpu::isaName(family.chosen());
}

INSTANTIATE_TEST_SUITE_P(Registry, KernelFamilies, ::testing::ValuesIn(kKernelFamilies),
                         [](const ::testing::TestParamInfo<KernelFamilyEntry>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace klortest
