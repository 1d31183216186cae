// The anti-aliased mode through lilv, on both plug-ins: the latency port,
// the dry signal delayed to stay aligned with the oversampled one, the
// switch's crossfade (no click, and it ends where a fresh instance in the
// mode is), and the plain path bit-exact again once the mode is off.
//
// The delay is read from the engine (AntialiasShaper::latencyFrames), so
// these hold for whatever filters the engine uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "antialias_switch.h"
#include "bypass_fade.h"
#include "klor_antialias.h"
#include "lv2_lilv_host.h"

namespace {

using lv2test::Lv2Instance;
using lv2test::Lv2World;
using lv2test::sameBits;
using lv2test::Stereo;

const uint32_t kLatency = klor::host::AntialiasShaper::latencyFrames();
const uint32_t kSwitchFrames = klor::lv2::antialiasWarmFrames(kLatency) + klor::lv2::antialiasFadeFrames(lv2test::kRate);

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

TEST_P(Lv2Antialias, LatencyPortReportsTheDelayWhileTheModeIsOnAndZeroWhileOff) {
    const Stereo in = sine(64, 100.0, 0.5);
    Lv2Instance host(*world_);
    ASSERT_TRUE(host.ok());
    host.stream(in, 64);
    EXPECT_EQ(host.latency, 0.0f);
    struct Step {
        float antialias, latency;
    };
    for (const Step& s : {Step{1.0f, float(kLatency)}, Step{NAN, float(kLatency)}, Step{0.0f, 0.0f},
                          Step{NAN, 0.0f}, Step{0.3f, float(kLatency)}, Step{-1.0f, 0.0f}}) {
        host.antialias = s.antialias;
        host.latency = -1.0f;
        host.stream(in, 64);
        EXPECT_EQ(host.latency, s.latency) << "antialias " << s.antialias;
    }
    // Hosts ask for the latency with a run of no frames.
    host.antialias = 1.0f;
    host.latency = -1.0f;
    host.run(0);
    EXPECT_EQ(host.latency, float(kLatency));

    Lv2Instance fresh(*world_);
    ASSERT_TRUE(fresh.ok());
    fresh.antialias = 1.0f;
    fresh.stream(in, 64);
    EXPECT_EQ(fresh.latency, float(kLatency)) << "on from the first run";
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

TEST_P(Lv2Antialias, SwitchingCrossfadesWithoutAClickAndEndsInTheMode) {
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
        EXPECT_LE(largestStep(out.left, offAt - 10, offAt + kSwitchFrames + 10), steady * 1.2) << "click turning off";

        // Off before the switch and after the fade out: the plain path, exact.
        std::vector<float> head(out.left.begin(), out.left.begin() + onAt);
        EXPECT_TRUE(sameBits(head, std::vector<float>(plain.left.begin(), plain.left.begin() + onAt)));
        EXPECT_TRUE(sameBits(out.left, plain.left, offAt + kSwitchFrames));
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

INSTANTIATE_TEST_SUITE_P(StereoAndMono, Lv2Antialias, ::testing::Values(lv2test::kPluginUri, lv2test::kMonoPluginUri),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == lv2test::kPluginUri ? "stereo" : "mono";
                         });

}  // namespace
