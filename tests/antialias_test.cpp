// The anti-aliased mode around the built module, loaded as a host loads it:
// what it removes at each factor against the ideal oversampler, what it
// keeps, its delay, and that the samples it makes depend neither on how the
// host cuts or places its buffers nor on the instruction set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "antialias_measure.h"
#include "klor_antialias.h"
#include "klor_antialias_kernels.h"
#include "klor_host.h"

namespace {

using klor::host::AntialiasShaper;
using klor::host::Instance;
using klor::host::Plugin;
namespace measure = klor::antialias_measure;
namespace cpu = klor::cpu;

constexpr double kRate = 48000.0;
constexpr size_t kWarmUp = 4096;
constexpr size_t kMeasured = 65536;
constexpr uint32_t kFactors[] = {2, 4, 8, 16};

// The shaping callback a host passes: the module's read on one channel.
void runModule(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<Instance*>(context)->process(in, out, frames, 1);
}

class Antialias : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        plugin_ = Plugin::load(KLOR_PLUGIN_PATH, &error).release();
        ASSERT_NE(plugin_, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete plugin_;
        plugin_ = nullptr;
    }
    void TearDown() override { klor::host::antialias::gKernels.clearForTesting(); }

    // A mono instance of the effect at `level`.
    static std::unique_ptr<Instance> effect(float level) {
        KLOR_RESULT result = -1;
        auto instance = Instance::create(*plugin_, &result);
        EXPECT_EQ(result, KLOR_OK);
        if (instance) {
            instance->setChannelMask(1);
            instance->setParameter(0, level);
        }
        return instance;
    }

    // `input` through a fresh shaper of `factor` in blocks of `block` frames.
    static std::vector<float> shaped(const std::vector<float>& input, float level, uint32_t factor,
                                     uint32_t block, uint32_t maxFrames = 0) {
        auto instance = effect(level);
        AntialiasShaper shaper(maxFrames ? maxFrames : block, factor);
        std::vector<float> out(input.size());
        for (size_t at = 0; at < input.size(); at += block) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, input.size() - at));
            shaper.process(input.data() + at, out.data() + at, n, &runModule, instance.get());
        }
        return out;
    }

    static std::vector<float> noise(size_t frames, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> out(frames);
        for (float& v : out) v = value(random);
        return out;
    }

    static Plugin* plugin_;
};
Plugin* Antialias::plugin_ = nullptr;

// Aliasing over the full band (0 .. 24 kHz) of a sine of 0.9 at level 0.8,
// against the ideal brick-wall oversampler of the same factor
// (bench/antialias_ideal.py: the curve's Fourier series, folded). The mode
// must come within 3 dB of it; the plain module, measured the same way, must
// read the ideal's factor-1 figure, so the measure itself is checked too.
// One floor below the ideal: at 16x a 1 kHz tone reads about -108 dB
// against the ideal -118, in the engine and in the double-precision model
// alike (bench/antialias_design.py): what stage 1's -71 dB stopband lets
// through. kFloorDb bounds that case; every other one sits far above it.
TEST_F(Antialias, FoldsWithinThreeDecibelsOfTheIdealOversamplerAtEveryFactor) {
    struct Case {
        double hz;
        double idealDb[5];  // factor 1, 2, 4, 8, 16
    };
    const Case cases[] = {
        {1000.7, {-40.9, -62.3, -81.3, -99.6, -117.7}},
        {4900.3, {-16.9, -32.7, -48.7, -65.8, -83.2}},
        {9300.1, {-10.8, -25.4, -37.4, -52.0, -69.0}},
        {12000.7, {-10.8, -21.7, -34.0, -48.3, -64.4}},
    };
    for (const Case& c : cases) {
        const std::vector<float> input = measure::sine(kWarmUp + kMeasured, c.hz, 0.9, kRate);
        std::vector<float> plain(input.size());
        effect(0.8f)->process(input.data(), plain.data(), static_cast<unsigned>(input.size()), 1);
        const double plainDb = measure::aliasing(plain.data() + kWarmUp, kMeasured, c.hz, kRate).fullDb;
        EXPECT_NEAR(plainDb, c.idealDb[0], 0.5) << c.hz << " Hz, plain module";

        constexpr double kFloorDb = -105.0;
        for (size_t f = 0; f < 4; ++f) {
            const double bound = std::max(c.idealDb[f + 1] + 3.0, kFloorDb);
            const std::vector<float> out = shaped(input, 0.8f, kFactors[f], 512);
            const measure::Aliasing got = measure::aliasing(out.data() + kWarmUp, kMeasured, c.hz, kRate);
            EXPECT_LE(got.fullDb, bound)
                << c.hz << " Hz, factor " << kFactors[f] << ": 0-20 kHz " << got.lowDb
                << " dB, 20 kHz-Nyquist " << got.highDb << " dB";
        }
    }
}

// At level 0 the mode is the filters alone: flat within +-0.1 dB from 20 Hz
// to 20 kHz at every factor, and 24 kHz (the base rate's Nyquist, where the
// last decimator stops) far down.
TEST_F(Antialias, PassbandIsFlatWithinATenthOfADecibelTo20kHzAtEveryFactor) {
    const double tones[] = {20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0};
    const size_t frames = 16384, skip = 1024;
    for (uint32_t factor : kFactors) {
        for (double hz : tones) {
            const std::vector<float> input = measure::sine(frames, hz, 0.5, kRate);
            const std::vector<float> out = shaped(input, 0.0f, factor, 512);
            const double in = measure::toneAmplitude(input.data() + skip, frames - skip, hz, kRate);
            const double got = measure::toneAmplitude(out.data() + skip, frames - skip, hz, kRate);
            EXPECT_NEAR(20.0 * std::log10(got / in), 0.0, 0.1) << hz << " Hz, factor " << factor;
        }
        const std::vector<float> nyquist = measure::sine(frames, 23990.0, 0.5, kRate);
        const std::vector<float> out = shaped(nyquist, 0.0f, factor, 512);
        const double got = measure::toneAmplitude(out.data() + skip, frames - skip, 23990.0, kRate);
        EXPECT_LT(20.0 * std::log10(got / 0.5), -20.0) << "factor " << factor;
    }
}

// An impulse at level 0 comes out centred exactly latencyFrames(factor)
// later and symmetric about it (linear phase), and a low sine comes out as
// itself delayed by that many frames, not one more or less.
TEST_F(Antialias, DelaysByExactlyItsReportedLatencyAtEveryFactor) {
    for (uint32_t factor : kFactors) {
        const uint32_t latency = AntialiasShaper::latencyFrames(factor);
        ASSERT_GT(latency, 0u);
        std::vector<float> impulse(512, 0.0f);
        const size_t at = 40;
        impulse[at] = 1.0f;
        const std::vector<float> response = shaped(impulse, 0.0f, factor, 64);
        size_t peak = 0;
        for (size_t i = 0; i < response.size(); ++i) {
            if (std::fabs(response[i]) > std::fabs(response[peak])) peak = i;
        }
        EXPECT_EQ(peak, at + latency) << "factor " << factor;
        for (size_t k = 1; k <= latency; ++k) {
            EXPECT_NEAR(response[at + latency - k], response[at + latency + k], 1e-6)
                << "factor " << factor << ", " << k;
        }
        for (size_t i = 0; i < at; ++i) ASSERT_EQ(response[i], 0.0f) << i;

        const std::vector<float> input = measure::sine(4096, 1000.0, 0.5, kRate);
        const std::vector<float> out = shaped(input, 0.0f, factor, 512);
        double errorAt[3] = {0.0, 0.0, 0.0};  // one frame early, on time, late
        for (size_t i = 1024; i < input.size(); ++i) {
            for (size_t d = 0; d < 3; ++d) {
                const double want = input[i - latency + 1 - d];
                errorAt[d] = std::max(errorAt[d], std::fabs(double(out[i]) - want));
            }
        }
        EXPECT_LT(errorAt[1], 0.005) << "factor " << factor;
        EXPECT_GT(errorAt[0], 0.05) << "factor " << factor;
        EXPECT_GT(errorAt[2], 0.05) << "factor " << factor;
    }
}

TEST(AntialiasFactors, SupportsTwoFourEightAndSixteenWithAWholeLatencyEach) {
    struct Case {
        uint32_t factor;
        bool supported;
    };
    const Case cases[] = {{0, false}, {1, false}, {2, true},   {3, false}, {4, true},
                          {6, false}, {8, true},  {16, true}, {32, false}};
    uint32_t most = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(AntialiasShaper::factorSupported(c.factor), c.supported) << c.factor;
        AntialiasShaper shaper(64, c.factor);
        EXPECT_EQ(shaper.factor(), c.supported ? c.factor : AntialiasShaper::kDefaultFactor);
        EXPECT_EQ(AntialiasShaper::latencyFrames(c.factor) > 0, c.supported) << c.factor;
        most = std::max(most, AntialiasShaper::latencyFrames(c.factor));
    }
    EXPECT_EQ(AntialiasShaper::maxLatencyFrames(), most);
    EXPECT_EQ(AntialiasShaper::latencyFrames(), AntialiasShaper::latencyFrames(4));
}

// Where the host cuts its buffers changes no sample: blocks of 1, 7, 64 and
// 512, a block longer than maxFrames (done in pieces), and one call for
// everything give the same bits; in place gives the same bits too.
TEST_F(Antialias, SamplesDoNotDependOnBlockCutsOrInPlaceAtEveryFactor) {
    const std::vector<float> input = noise(3001, 7);
    struct Cut {
        uint32_t block;
        uint32_t maxFrames;
    };
    const Cut cuts[] = {{1, 1}, {7, 7}, {64, 64}, {512, 512}, {7, 512}, {3001, 100}};
    for (uint32_t factor : kFactors) {
        const std::vector<float> whole = shaped(input, 0.7f, factor, 3001);
        for (const Cut& cut : cuts) {
            const std::vector<float> out = shaped(input, 0.7f, factor, cut.block, cut.maxFrames);
            EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), whole.size() * sizeof(float)))
                << "factor " << factor << ", blocks of " << cut.block << ", maxFrames " << cut.maxFrames;
        }
        auto instance = effect(0.7f);
        AntialiasShaper shaper(256, factor);
        std::vector<float> buffer = input;
        for (size_t at = 0; at < buffer.size(); at += 256) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(256, buffer.size() - at));
            shaper.process(buffer.data() + at, buffer.data() + at, n, &runModule, instance.get());
        }
        EXPECT_EQ(0, std::memcmp(buffer.data(), whole.data(), whole.size() * sizeof(float)))
            << "in place, factor " << factor;
    }
}

// Every instruction set the machine runs gives the SSE2 kernels' bits, at
// every factor, over block sizes that end mid-vector, mono and stereo.
TEST_F(Antialias, EveryInstructionSetGivesTheSameSamples) {
    auto& family = klor::host::antialias::gKernels;
    const std::vector<float> input = noise(2 * 2500, 13);
    auto run = [&](uint32_t factor) {
        auto instance = effect(0.8f);
        AntialiasShaper mono(300, factor), left(300, factor), right(300, factor);
        std::vector<float> out(input.size()), stereo(input.size());
        for (size_t at = 0, step = 1; at < input.size() / 2; at += step, step = step * 3 % 299 + 1) {
            const uint32_t n = static_cast<uint32_t>(std::min(step, input.size() / 2 - at));
            mono.process(input.data() + at, out.data() + at, n, &runModule, instance.get());
            left.processChannel(input.data() + 2 * at, stereo.data() + 2 * at, n, 2, 0, &runModule,
                                instance.get());
            right.processChannel(input.data() + 2 * at, stereo.data() + 2 * at, n, 2, 1, &runModule,
                                 instance.get());
        }
        out.resize(input.size() / 2);
        out.insert(out.end(), stereo.begin(), stereo.end());
        return out;
    };
    const cpu::Isa wider[] = {cpu::Isa::Avx2, cpu::Isa::Avx512};
    for (uint32_t factor : kFactors) {
        ASSERT_TRUE(family.forceForTesting(cpu::Isa::Sse2));
        const std::vector<float> sse2 = run(factor);
        for (cpu::Isa isa : wider) {
            if (!family.forceForTesting(isa)) continue;
            EXPECT_EQ(family.chosenIsa(), isa);
            const std::vector<float> out = run(factor);
            EXPECT_EQ(0, std::memcmp(out.data(), sse2.data(), sse2.size() * sizeof(float)))
                << cpu::isaName(isa) << ", factor " << factor;
        }
    }
    EXPECT_FALSE(family.has(cpu::Isa::Scalar));
}

// The samples themselves, recorded: the other tests compare the factors
// with their ideal, the instruction sets with each other and the block cuts
// with each other, so a change that moved every set's samples alike (a
// coefficient, an operation order, a rounding) would pass them all. A new
// filter design changes these digests on purpose, and is recorded here with
// it. The input is a fixed integer sequence, not a library's distribution.
TEST_F(Antialias, TheSamplesOfEachFactorAreTheRecordedOnes) {
    std::vector<float> input(6000);
    uint32_t state = 0x2545F491u;
    for (float& x : input) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(state) >> 8) * 0x1p-23f * 0.9f;
    }
    const struct {
        uint32_t factor;
        uint64_t digest;
    } recorded[] = {{2, 0xD4E6513C1EE9E19Eull},
                    {4, 0x7132809C77AF2832ull},
                    {8, 0x69402A1DE51B9E55ull},
                    {16, 0x991D5FF9E7F0E588ull}};
    for (const auto& r : recorded) {
        const std::vector<float> out = shaped(input, 0.8f, r.factor, 500);
        uint64_t digest = 0xCBF29CE484222325ull;  // FNV-1a over the output's bits
        for (float y : out) {
            uint32_t bits;
            std::memcpy(&bits, &y, sizeof bits);
            for (int b = 0; b < 4; ++b) {
                digest = (digest ^ ((bits >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
            }
        }
        EXPECT_EQ(digest, r.digest) << "factor " << r.factor << ": 0x" << std::hex << digest;
    }
}

// processChannel on interleaved buffers gives, for its channel, what
// process() gives on that channel alone, and leaves the other channels' bits
// alone, in place or not; stereo (vector path, odd lengths) and three
// channels (the general path).
TEST_F(Antialias, OneChannelOfAnInterleavedBufferMatchesThatChannelAlone) {
    struct Layout {
        uint32_t channels;
        uint32_t channel;
        bool inPlace;
        uint32_t factor;
    };
    const Layout layouts[] = {{2, 0, false, 4}, {2, 1, false, 2}, {2, 1, true, 16},
                              {3, 2, false, 8}, {3, 0, true, 4},  {1, 0, true, 4}};
    const size_t frames = 1003;
    for (const Layout& layout : layouts) {
        const std::vector<float> interleaved = noise(frames * layout.channels, 17);
        std::vector<float> alone(frames);
        for (size_t f = 0; f < frames; ++f) alone[f] = interleaved[f * layout.channels + layout.channel];
        const std::vector<float> expected = shaped(alone, 0.75f, layout.factor, 100);

        auto instance = effect(0.75f);
        AntialiasShaper shaper(100, layout.factor);
        std::vector<float> buffer = interleaved;
        std::vector<float> out(interleaved.size(), -7.0f);
        float* target = layout.inPlace ? buffer.data() : out.data();
        for (size_t at = 0; at < frames; at += 64) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(64, frames - at));
            shaper.processChannel(buffer.data() + at * layout.channels,
                                  target + at * layout.channels, n, layout.channels,
                                  layout.channel, &runModule, instance.get());
        }
        for (size_t f = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < layout.channels; ++c) {
                const float got = target[f * layout.channels + c];
                const float want = c == layout.channel ? expected[f]
                                   : layout.inPlace    ? interleaved[f * layout.channels + c]
                                                       : -7.0f;
                ASSERT_EQ(0, std::memcmp(&got, &want, sizeof got))
                    << layout.channels << " channels, channel " << layout.channel << ", frame " << f
                    << ", c " << c;
            }
        }
    }
}

// reset() forgets everything, NaN included: afterwards a signal gives what a
// new shaper gives, and silence gives exact zeros.
TEST_F(Antialias, ResetReturnsToTheInitialState) {
    const std::vector<float> input = noise(1000, 3);
    for (uint32_t factor : kFactors) {
        const std::vector<float> fresh = shaped(input, 0.9f, factor, 128);
        auto instance = effect(0.9f);
        AntialiasShaper shaper(128, factor);
        std::vector<float> junk = noise(333, 5);
        junk[100] = std::numeric_limits<float>::quiet_NaN();
        junk[200] = std::numeric_limits<float>::infinity();
        std::vector<float> out(1000);
        shaper.process(junk.data(), out.data(), 128, &runModule, instance.get());
        shaper.process(junk.data() + 128, out.data(), 128, &runModule, instance.get());
        shaper.process(junk.data() + 256, out.data(), 77, &runModule, instance.get());
        shaper.reset();
        for (size_t at = 0; at < input.size(); at += 128) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(128, input.size() - at));
            shaper.process(input.data() + at, out.data() + at, n, &runModule, instance.get());
        }
        EXPECT_EQ(0, std::memcmp(out.data(), fresh.data(), fresh.size() * sizeof(float)))
            << "factor " << factor;

        shaper.reset();
        std::vector<float> silence(1000, 0.0f);
        for (size_t at = 0; at < silence.size(); at += 128) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(128, silence.size() - at));
            shaper.process(silence.data() + at, silence.data() + at, n, &runModule, instance.get());
        }
        for (size_t i = 0; i < silence.size(); ++i) ASSERT_EQ(silence[i], 0.0f) << factor << " " << i;
    }
}

// Silence at every level, from a new shaper, gives exact zeros and no NaN,
// including at level 1 where the curve is steepest.
TEST_F(Antialias, SilenceGivesZerosAtEveryLevel) {
    const std::vector<float> silence(2000, 0.0f);
    for (float level : {0.0f, 0.5f, 0.99f, 1.0f}) {
        const std::vector<float> out = shaped(silence, level, 16, 300);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << level << " " << i;
    }
}

// The callback contract: nothing is called for an empty block, each call
// carries factor() samples per frame and never more than factor() * maxFrames.
struct CallLog {
    std::vector<uint32_t> sizes;
};
void countingShape(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<CallLog*>(context)->sizes.push_back(frames);
    if (in != out) std::memcpy(out, in, frames * sizeof(float));
}

TEST(AntialiasCallback, CarriesFactorTimesTheFramesAndAtMostFactorTimesMaxFrames) {
    for (uint32_t factor : kFactors) {
        AntialiasShaper shaper(100, factor);
        CallLog log;
        float sentinel[4] = {1.0f, 2.0f, 3.0f, 4.0f};
        shaper.process(sentinel, sentinel, 0, &countingShape, &log);
        EXPECT_TRUE(log.sizes.empty());
        EXPECT_EQ(sentinel[0], 1.0f);

        std::vector<float> buffer(250, 0.25f);
        shaper.process(buffer.data(), buffer.data(), 37, &countingShape, &log);
        shaper.process(buffer.data(), buffer.data(), 250, &countingShape, &log);
        const std::vector<uint32_t> expected = {37 * factor, 100 * factor, 100 * factor, 50 * factor};
        EXPECT_EQ(log.sizes, expected) << "factor " << factor;
    }
}

}  // namespace
