// The anti-aliased mode through lilv, on both plug-ins: the latency port,
// the dry signal delayed to stay aligned with the oversampled one, the
// switch (a delay glide, then a crossfade of aligned paths: no click, no
// comb, and it ends where a fresh instance in the mode is), a change of
// factor, and the plain path bit-exact again once the mode is off.
//
// Latencies are read from the engine (latencyOf(factor)), so these hold
// for whatever filters the engine uses, at every factor it supports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bypass_fade.h"
#include "lv2_lilv_host.h"
#include "mode_switch.h"
#include "oversampler_factor.h"

namespace {

using lv2test::Lv2Instance;
using lv2test::Lv2World;
using lv2test::sameBits;
using lv2test::Stereo;

const uint32_t kLatency = klor::chain::latencyOf(klor::chain::kDefaultFactor);
const uint32_t kGlideFrames = klor::chain::modeGlideFrames(lv2test::kRate);
const uint32_t kFadeFrames = klor::chain::framesOf(lv2test::kRate, klor::chain::kModeFadeSeconds);

// Frames from a switch on until the oversampled path is heard alone, and
// from a switch off until the plain path is undelayed again.
uint32_t switchOnFrames(uint32_t factor) {
    return std::max(kGlideFrames, klor::chain::modeWarmFrames(klor::chain::latencyOf(factor))) + kFadeFrames;
}
const uint32_t kSwitchFrames = switchOnFrames(klor::chain::kDefaultFactor);
const uint32_t kSwitchOffFrames = kFadeFrames + kGlideFrames;

std::vector<uint32_t> supportedFactors() {
    std::vector<uint32_t> factors;
    for (uint32_t f : klor::chain::kFactors) {
        if (klor::chain::factorSupported(f)) factors.push_back(f);
    }
    return factors;
}

Stereo sine(size_t frames, double hz, double amplitude) {
    Stereo s;
    for (size_t f = 0; f < frames; ++f) {
        s.left.push_back(static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * f / lv2test::kRate)));
        s.right.push_back(static_cast<float>(-amplitude * std::sin(2.0 * M_PI * hz * f / lv2test::kRate + 0.3)));
    }
    return s;
}

class Lv2Antialias : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        world_.reset(new Lv2World(GetParam()));
        ASSERT_NE(world_->plugin(), nullptr);
    }
    std::unique_ptr<Lv2World> world_;
};

// Largest sample-to-sample step of the left channel in [from, to).
double largestStep(const std::vector<float>& v, size_t from, size_t to) {
    double largest = 0.0;
    for (size_t f = std::max<size_t>(from, 1); f < to && f < v.size(); ++f) {
        largest = std::max(largest, std::fabs(double(v[f]) - double(v[f - 1])));
    }
    return largest;
}

// The latency port gives the delay in force at the end of each block: 0
// while off, L once the glide has reached it (the rounded glide in
// between, never more than L), 0 again once the glide back has ended.
TEST_P(Lv2Antialias, LatencyPortReportsTheDelayInForceFromTheBlockWhereItApplies) {
    for (uint32_t factor : supportedFactors()) {
        SCOPED_TRACE("factor " + std::to_string(factor));
        const uint32_t latency = klor::chain::latencyOf(factor);
        const Stereo in = sine(64, 100.0, 0.5);
        Lv2Instance host(*world_);
        ASSERT_TRUE(host.ok());
        host.oversampling = float(factor);
        host.stream(in, 64);
        EXPECT_EQ(host.latency, 0.0f);
        host.antialias = 1.0f;
        float last = 0.0f;
        uint32_t frames = 0;
        for (; frames < kGlideFrames + 64; frames += 16) {
            host.stream(sine(16, 100.0, 0.5), 16);
            EXPECT_GE(host.latency, last) << "frame " << frames;
            EXPECT_LE(host.latency, float(latency));
            last = host.latency;
        }
        EXPECT_EQ(host.latency, float(latency)) << "the glide ends on the latency";
        host.antialias = NAN;
        host.stream(in, 64);
        EXPECT_EQ(host.latency, float(latency)) << "NaN keeps the mode";
        host.antialias = 0.0f;
        host.stream(sine(kSwitchOffFrames, 100.0, 0.5), 64);
        EXPECT_EQ(host.latency, 0.0f) << "off once the glide back has ended";
        host.run(0);
        EXPECT_EQ(host.latency, 0.0f);

        Lv2Instance fresh(*world_);
        ASSERT_TRUE(fresh.ok());
        fresh.antialias = 1.0f;
        fresh.oversampling = float(factor);
        fresh.run(0);
        EXPECT_EQ(fresh.latency, float(latency)) << "on from the first run, even of no frames";
    }
}

// With the mode on, the dry signal that mix and bypass use is the input
// delayed by the latency, sample for sample.
TEST_P(Lv2Antialias, DrySignalIsTheInputDelayedByTheLatency) {
    const Stereo in = lv2test::testSignal(3000);
    struct Case {
        float mix, enabled;
    };
    for (const Case& c : {Case{0.0f, 1.0f}, Case{1.0f, 0.0f}, Case{0.4f, 0.0f}}) {
        Lv2Instance host(*world_);
        ASSERT_TRUE(host.ok());
        host.antialias = 1.0f;
        host.mix = c.mix;
        host.enabled = c.enabled;
        const Stereo out = host.stream(in, 100, lv2test::kInPlace);
        std::vector<float> expected(in.frames(), 0.0f);
        std::copy(in.left.begin(), in.left.end() - kLatency, expected.begin() + kLatency);
        EXPECT_TRUE(sameBits(out.left, expected)) << "mix " << c.mix << ", enabled " << c.enabled;
    }
}

TEST_P(Lv2Antialias, MixBlendsTheDelayedInputWithTheAlignedOversampledOutput) {
    const Stereo in = sine(6000, 1000.0, 0.9);
    auto render = [&](float mix, const lv2test::Buffers& buffers) {
        Lv2Instance host(*world_);
        EXPECT_TRUE(host.ok());
        host.level = 0.8f;
        host.output = -6.0f;
        host.antialias = 1.0f;
        host.mix = mix;
        return host.stream(in, 256, buffers);
    };
    for (const lv2test::Buffers& buffers : {lv2test::kSeparate, lv2test::kInPlace, lv2test::kCrossed}) {
        SCOPED_TRACE(buffers.name);
        const Stereo wet = render(1.0f, buffers), dry = render(0.0f, buffers), half = render(0.5f, buffers);
        for (size_t f = 0; f < in.frames(); ++f) {
            const double expected = 0.5 * dry.left[f] + 0.5 * wet.left[f];
            ASSERT_NEAR(half.left[f], expected, 1e-6) << "frame " << f;
        }
        EXPECT_EQ(dry.left[kLatency + 100], in.left[100]);
        if (!wet.right.empty()) {
            EXPECT_EQ(dry.right[kLatency + 100], in.right[100]);
        }
    }
}

TEST_P(Lv2Antialias, SwitchingDrivenHardDoesNotClickAndEndsInTheMode) {
    // A low sine driven hard: any jump between two paths would show as a
    // step far larger than the sine's own.
    const size_t on = 9600, off = 24000, frames = 36000;
    const Stereo in = sine(frames, 60.0, 0.8);
    Lv2Instance fixedOn(*world_);
    ASSERT_TRUE(fixedOn.ok());
    fixedOn.level = 0.9f;
    fixedOn.antialias = 1.0f;
    const Stereo alwaysOn = fixedOn.stream(in, 512);
    Stereo plain;
    plain.left = lv2test::referenceRender(in.left, 1, 0.9f);

    std::vector<Stereo> outputs;
    for (uint32_t block : {1u, 64u, 4096u}) {
        SCOPED_TRACE("block " + std::to_string(block));
        Lv2Instance host(*world_);
        ASSERT_TRUE(host.ok());
        host.level = 0.9f;
        const Stereo out = host.stream(in, block, lv2test::kInPlace, [&](size_t frame) {
            if (frame >= on && frame < off) host.antialias = 1.0f;
            if (frame >= off) host.antialias = 0.0f;
        });
        const size_t onAt = (on + block - 1) / block * block;     // first block that sees it
        const size_t offAt = (off + block - 1) / block * block;

        const double steady = std::max(largestStep(out.left, 1000, onAt), largestStep(alwaysOn.left, 1000, off));
        EXPECT_LE(largestStep(out.left, onAt - 10, onAt + kSwitchFrames + 10), steady * 1.2) << "click turning on";
        EXPECT_LE(largestStep(out.left, offAt - 10, offAt + kSwitchOffFrames + 10), steady * 1.2) << "click turning off";

        // Off before the switch and after the glide back: the plain path, exact.
        std::vector<float> head(out.left.begin(), out.left.begin() + onAt);
        EXPECT_TRUE(sameBits(head, std::vector<float>(plain.left.begin(), plain.left.begin() + onAt)));
        EXPECT_TRUE(sameBits(out.left, plain.left, offAt + kSwitchOffFrames));
        // On after the fade in: what an instance on from the start gives,
        // up to the filters' memory of the time before the switch.
        for (size_t f = onAt + kSwitchFrames; f < off; ++f) {
            ASSERT_NEAR(out.left[f], alwaysOn.left[f], 1e-4) << "frame " << f;
        }
        outputs.push_back(out);
    }
    // Blocks of 1 and 64 frames see the switches at the same frames.
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_NEAR(outputs[1].left[f], outputs[0].left[f], 1e-6) << "frame " << f << " depends on the block size";
    }
}

// RMS of v[from, from + n).
double rms(const std::vector<float>& v, size_t from, size_t n) {
    double sum = 0.0;
    for (size_t f = from; f < from + n; ++f) sum += double(v[f]) * v[f];
    return std::sqrt(sum / double(n));
}

// At level 0 the curve passes the signal, so both paths are the input (the
// oversampled one through its filters, L late): a switch that crossfaded
// unaligned paths would comb (a 3 kHz sine dipped 17.5 dB that way). Every
// 2 ms window from 2 ms before a toggle to 2 ms after its transition stays
// within 1 dB of the steady level, for sines from 1 to 9 kHz at every
// factor, and no step between samples is larger than in the steady states
// (the glide speeds the signal up or down by at most pi / 2 * L / glide, so
// a sine's steps may grow by that much, about 1 %).
TEST_P(Lv2Antialias, SwitchingAtLevelZeroKeepsEveryTwoMillisecondWindowWithinOneDecibel) {
    const size_t window = size_t(lv2test::kRate * 0.002);
    for (uint32_t factor : supportedFactors()) {
        for (double hz : {1000.0, 3000.0, 5000.0, 7000.0, 9000.0}) {
            SCOPED_TRACE("factor " + std::to_string(factor) + ", " + std::to_string(int(hz)) + " Hz");
            const size_t on = 4800, off = 14400, frames = 24000;
            const Stereo in = sine(frames, hz, 0.5);
            Lv2Instance host(*world_);
            ASSERT_TRUE(host.ok());
            host.level = 0.0f;
            host.oversampling = float(factor);
            const Stereo out = host.stream(in, 64, lv2test::kSeparate, [&](size_t frame) {
                host.antialias = frame >= on && frame < off ? 1.0f : 0.0f;
            });
            const double steadyPlain = rms(out.left, on - 3 * window, 2 * window);
            const double steadyOn = rms(out.left, off - 3 * window, 2 * window);
            double worst = 0.0;
            for (const auto& span : {std::make_pair(on, on + switchOnFrames(factor)),
                                     std::make_pair(off, off + kSwitchOffFrames)}) {
                for (size_t at = span.first - window; at + window <= span.second + 2 * window; at += window / 4) {
                    const double db = 20.0 * std::log10(rms(out.left, at, window) / steadyPlain);
                    worst = std::max(worst, std::fabs(db));
                    EXPECT_LE(std::fabs(db), 1.0) << "window at frame " << at;
                }
            }
            EXPECT_NEAR(20.0 * std::log10(steadyOn / steadyPlain), 0.0, 0.5) << "the filters' passband";
            // A sampled sine's largest step and peak depend on where its
            // samples fall (at 9 kHz and 48 kHz they repeat every 16 frames),
            // so the bound is the largest step a sine of the steady states'
            // amplitude (sqrt 2 times their RMS over whole periods) can
            // make, 2 A sin(pi f / fs), sped up by the glide at most.
            const double steadyPeak = std::sqrt(2.0) * std::max(steadyPlain, steadyOn);
            const double speedUp = M_PI / 2.0 * klor::chain::latencyOf(factor) / kGlideFrames;
            const double stepBound = 2.0 * steadyPeak * std::sin(M_PI * hz / lv2test::kRate) * (1.0 + speedUp);
            // The delay's interpolation never gains, at any delay or
            // frequency, so the glide's speed-up is the only room given.
            EXPECT_LE(largestStep(out.left, on, frames), stepBound);
            std::printf("switch at level 0: factor %u, %5.0f Hz, worst 2 ms window %.3f dB, largest step / bound %.4f\n",
                        factor, hz, worst, largestStep(out.left, on, frames) / stepBound);
        }
    }
}

// A change of factor while the mode is on fades out and back in within
// 20 ms, reports the new latency from the block where the new path is
// heard, and does not click.
TEST_P(Lv2Antialias, ChangingTheFactorFadesWithinTwentyMillisecondsAndReportsTheNewLatency) {
    const std::vector<uint32_t> factors = supportedFactors();
    if (factors.size() < 2) GTEST_SKIP() << "the oversampler offers one factor only";
    const size_t change = 4800, frames = 9600, block = 32;
    const Stereo in = sine(frames, 440.0, 0.8);
    for (size_t i = 0; i + 1 < factors.size(); ++i) {
        for (const auto& pair : {std::make_pair(factors[i], factors[i + 1]), std::make_pair(factors[i + 1], factors[i])}) {
            SCOPED_TRACE(std::to_string(pair.first) + "x to " + std::to_string(pair.second) + "x");
            Lv2Instance host(*world_);
            ASSERT_TRUE(host.ok());
            host.level = 0.9f;
            host.antialias = 1.0f;
            std::vector<float> latencies;
            const Stereo out = host.stream(in, block, lv2test::kSeparate, [&](size_t frame) {
                host.oversampling = float(frame >= change ? pair.second : pair.first);
                latencies.push_back(host.latency);
            });
            latencies.push_back(host.latency);
            const size_t settled = change + size_t(lv2test::kRate * 0.020);
            EXPECT_EQ(latencies.back(), float(klor::chain::latencyOf(pair.second)));
            EXPECT_EQ(latencies[change / block], float(klor::chain::latencyOf(pair.first))) << "before the change";
            const double steadyStep = std::max(largestStep(out.left, 1000, change), largestStep(out.left, settled, frames));
            EXPECT_LE(largestStep(out.left, change, settled), steadyStep * 1.05) << "click";
            EXPECT_GT(rms(out.left, settled, 960), 0.5 * rms(out.left, change - 960, 960)) << "back within 20 ms";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StereoAndMono, Lv2Antialias, ::testing::Values(lv2test::kPluginUri, lv2test::kMonoPluginUri),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == lv2test::kPluginUri ? "stereo" : "mono";
                         });

}  // namespace
