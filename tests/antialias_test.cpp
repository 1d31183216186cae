// The anti-aliased mode around the built module, loaded as a host loads it:
// what it removes, what it keeps, its delay, and that the samples it makes do
// not depend on how the host cuts or places its buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "antialias_measure.h"
#include "klor_antialias.h"
#include "klor_host.h"

namespace {

using klor::host::AntialiasShaper;
using klor::host::Instance;
using klor::host::Plugin;
namespace measure = klor::antialias_measure;

constexpr double kRate = 48000.0;
constexpr size_t kFftSize = 65536;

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

    // `input` through a fresh shaper in blocks of `block` frames.
    static std::vector<float> shaped(const std::vector<float>& input, float level,
                                     uint32_t block, uint32_t maxFrames = 0) {
        auto instance = effect(level);
        AntialiasShaper shaper(maxFrames ? maxFrames : block);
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

// The figure the mode exists for: a 4900.3 Hz sine of 0.9 at level 0.8
// folds its harmonics to -21 dB below them at 48 kHz; at four times the rate
// with these filters what folds is below -45 dB. The plain module's figure is
// checked too, so a measure that sees no aliasing at all cannot pass.
TEST_F(Antialias, FoldsHarmonicsBelowMinus45DbWhereThePlainModuleFoldsThemAtMinus21) {
    const size_t warmUp = 4096;
    const std::vector<float> input = measure::sine(warmUp + kFftSize, 4900.3, 0.9, kRate);

    std::vector<float> plain(input.size());
    auto instance = effect(0.8f);
    instance->process(input.data(), plain.data(), static_cast<unsigned>(input.size()), 1);
    const double plainDb = measure::aliasingDb(plain.data() + warmUp, kFftSize, 4900.3, kRate);
    EXPECT_GT(plainDb, -25.0);
    EXPECT_LT(plainDb, -18.0);

    const std::vector<float> out = shaped(input, 0.8f, 512);
    const double antialiasedDb = measure::aliasingDb(out.data() + warmUp, kFftSize, 4900.3, kRate);
    EXPECT_LE(antialiasedDb, -45.0) << "plain module: " << plainDb << " dB";
}

// At level 0 the mode is the filters alone: the bass exactly at unity (the
// chain's gain at DC is divided out), the ripple of the half-bands small up
// to 7 kHz, at most 1 dB down at 10 kHz, and nowhere louder by half a dB.
TEST_F(Antialias, PassbandAtLevelZeroIsFlatAndDroopsAtMostOneDecibelAt10kHz) {
    struct Band {
        double hz;
        double lowestDb;
        double highestDb;
    };
    const Band bands[] = {
        {30.0, -0.1, 0.1},    {100.0, -0.1, 0.1},   {440.0, -0.1, 0.1},
        {1000.0, -0.1, 0.1},  {3000.0, -0.5, 0.5},  {5000.0, -0.5, 0.5},
        {7000.0, -0.5, 0.5},  {10000.0, -1.0, 0.5}, {12000.0, -1.5, 0.5},
        {16000.0, -1.5, 0.5},
    };
    const size_t frames = 16384;
    for (const Band& band : bands) {
        const std::vector<float> input = measure::sine(frames, band.hz, 0.5, kRate);
        const std::vector<float> out = shaped(input, 0.0f, 512);
        const size_t skip = 1024;
        const double in = measure::toneAmplitude(input.data() + skip, frames - skip, band.hz, kRate);
        const double got = measure::toneAmplitude(out.data() + skip, frames - skip, band.hz, kRate);
        const double db = 20.0 * std::log10(got / in);
        EXPECT_GE(db, band.lowestDb) << band.hz << " Hz";
        EXPECT_LE(db, band.highestDb) << band.hz << " Hz";
    }
}

// An impulse at level 0 comes out centred exactly latencyFrames() later
// (the filters are linear phase, so the response is symmetric about it),
// and a low sine comes out as itself delayed by that many frames.
TEST_F(Antialias, DelaysByExactlyItsReportedLatency) {
    const uint32_t latency = AntialiasShaper::latencyFrames();
    ASSERT_GT(latency, 0u);

    std::vector<float> impulse(256, 0.0f);
    const size_t at = 40;
    impulse[at] = 1.0f;
    const std::vector<float> response = shaped(impulse, 0.0f, 64);
    size_t peak = 0;
    for (size_t i = 0; i < response.size(); ++i) {
        if (std::fabs(response[i]) > std::fabs(response[peak])) peak = i;
    }
    EXPECT_EQ(peak, at + latency);
    for (size_t k = 1; k <= latency; ++k) {
        EXPECT_NEAR(response[at + latency - k], response[at + latency + k], 1e-6) << k;
    }
    for (size_t i = 0; i < at; ++i) EXPECT_EQ(response[i], 0.0f) << i;

    // A frame off, a 1 kHz sine of 0.5 is wrong by up to 0.065; at the right
    // delay only the passband ripple (well under 0.1 dB here) is left.
    const std::vector<float> input = measure::sine(4096, 1000.0, 0.5, kRate);
    const std::vector<float> out = shaped(input, 0.0f, 512);
    double errorAtLatency = 0.0, errorEarly = 0.0, errorLate = 0.0;
    for (size_t i = 1024; i < input.size(); ++i) {
        errorAtLatency = std::max(errorAtLatency, std::fabs(double(out[i]) - input[i - latency]));
        errorEarly = std::max(errorEarly, std::fabs(double(out[i]) - input[i - latency + 1]));
        errorLate = std::max(errorLate, std::fabs(double(out[i]) - input[i - latency - 1]));
    }
    EXPECT_LT(errorAtLatency, 0.005);
    EXPECT_GT(errorEarly, 0.05);
    EXPECT_GT(errorLate, 0.05);
}

// Where the host cuts its buffers changes no sample: blocks of 1, 7, 64 and
// 512, a block longer than maxFrames (done in pieces), and one call for
// everything give the same bits.
TEST_F(Antialias, SamplesDoNotDependOnBlockSize) {
    const std::vector<float> input = noise(3001, 7);
    const std::vector<float> whole = shaped(input, 0.7f, 3001);
    struct Cut {
        uint32_t block;
        uint32_t maxFrames;
    };
    const Cut cuts[] = {{1, 1}, {7, 7}, {64, 64}, {512, 512}, {7, 512}, {3001, 100}};
    for (const Cut& cut : cuts) {
        const std::vector<float> out = shaped(input, 0.7f, cut.block, cut.maxFrames);
        EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), whole.size() * sizeof(float)))
            << "blocks of " << cut.block << ", maxFrames " << cut.maxFrames;
    }
}

TEST_F(Antialias, InPlaceEqualsOutOfPlace) {
    const std::vector<float> input = noise(2048, 11);
    const std::vector<float> apart = shaped(input, 0.6f, 256);

    auto instance = effect(0.6f);
    AntialiasShaper shaper(256);
    std::vector<float> buffer = input;
    for (size_t at = 0; at < buffer.size(); at += 256) {
        shaper.process(buffer.data() + at, buffer.data() + at, 256, &runModule, instance.get());
    }
    EXPECT_EQ(0, std::memcmp(buffer.data(), apart.data(), apart.size() * sizeof(float)));
}

// Every vector width the machine runs gives the SSE2 width's bits, over
// block sizes that end mid-vector.
TEST_F(Antialias, EveryVectorWidthGivesTheSameSamples) {
    using Width = AntialiasShaper::VectorWidth;
    const std::vector<float> input = noise(2500, 13);
    auto run = [&](Width width) {
        auto instance = effect(0.8f);
        AntialiasShaper shaper(300, width);
        std::vector<float> out(input.size());
        for (size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 299 + 1) {
            const uint32_t n = static_cast<uint32_t>(std::min(step, input.size() - at));
            shaper.process(input.data() + at, out.data() + at, n, &runModule, instance.get());
        }
        return out;
    };
    const std::vector<float> sse2 = run(Width::Sse2);
    for (Width width : {Width::Avx2, Width::Avx512}) {
        if (static_cast<uint32_t>(width) > static_cast<uint32_t>(AntialiasShaper::widestVectorWidth())) {
            continue;
        }
        AntialiasShaper probe(8, width);
        EXPECT_EQ(probe.vectorWidth(), width);
        const std::vector<float> out = run(width);
        EXPECT_EQ(0, std::memcmp(out.data(), sse2.data(), sse2.size() * sizeof(float)))
            << static_cast<uint32_t>(width) << " lanes";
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
    };
    const Layout layouts[] = {{2, 0, false}, {2, 1, false}, {2, 1, true},
                              {3, 2, false}, {3, 0, true},  {1, 0, true}};
    const size_t frames = 1003;
    for (const Layout& layout : layouts) {
        const std::vector<float> interleaved = noise(frames * layout.channels, 17);
        std::vector<float> alone(frames);
        for (size_t f = 0; f < frames; ++f) alone[f] = interleaved[f * layout.channels + layout.channel];
        const std::vector<float> expected = shaped(alone, 0.75f, 100);

        auto instance = effect(0.75f);
        AntialiasShaper shaper(100);
        std::vector<float> buffer = interleaved;
        std::vector<float> out(interleaved.size(), -7.0f);
        float* target = layout.inPlace ? buffer.data() : out.data();
        if (!layout.inPlace) buffer = interleaved;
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
    const std::vector<float> fresh = shaped(input, 0.9f, 128);

    auto instance = effect(0.9f);
    AntialiasShaper shaper(128);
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
    EXPECT_EQ(0, std::memcmp(out.data(), fresh.data(), fresh.size() * sizeof(float)));

    shaper.reset();
    std::vector<float> silence(1000, 0.0f);
    for (size_t at = 0; at < silence.size(); at += 128) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(128, silence.size() - at));
        shaper.process(silence.data() + at, silence.data() + at, n, &runModule, instance.get());
    }
    for (size_t i = 0; i < silence.size(); ++i) ASSERT_EQ(silence[i], 0.0f) << i;
}

// Silence at every level, from a new shaper, gives exact zeros and no NaN,
// including at level 1 where the curve is steepest.
TEST_F(Antialias, SilenceGivesZerosAtEveryLevel) {
    const std::vector<float> silence(2000, 0.0f);
    for (float level : {0.0f, 0.5f, 0.99f, 1.0f}) {
        const std::vector<float> out = shaped(silence, level, 300);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << level << " " << i;
    }
}

// The callback contract: nothing is called for an empty block, each call
// carries kFactor samples per frame and never more than kFactor * maxFrames.
struct CallLog {
    std::vector<uint32_t> sizes;
};
void countingShape(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<CallLog*>(context)->sizes.push_back(frames);
    if (in != out) std::memcpy(out, in, frames * sizeof(float));
}

TEST(AntialiasCallback, CarriesFactorTimesTheFramesAndAtMostFactorTimesMaxFrames) {
    AntialiasShaper shaper(100);
    CallLog log;
    float sentinel[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    shaper.process(sentinel, sentinel, 0, &countingShape, &log);
    EXPECT_TRUE(log.sizes.empty());
    EXPECT_EQ(sentinel[0], 1.0f);

    std::vector<float> buffer(250, 0.25f);
    shaper.process(buffer.data(), buffer.data(), 37, &countingShape, &log);
    shaper.process(buffer.data(), buffer.data(), 250, &countingShape, &log);
    const std::vector<uint32_t> expected = {37 * AntialiasShaper::kFactor,
                                            100 * AntialiasShaper::kFactor,
                                            100 * AntialiasShaper::kFactor,
                                            50 * AntialiasShaper::kFactor};
    EXPECT_EQ(log.sizes, expected);
}

}  // namespace
