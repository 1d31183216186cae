// The controls added around the effect, driven through lilv on both
// plug-ins: output gain and mix at their exact ends, their steady values and
// their glides; the enabled toggle's rule; the mono plug-in against the
// reference host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "level_ramp.h"
#include "linear_glide.h"
#include "lv2_lilv_host.h"

namespace {

using lv2test::Lv2Instance;
using lv2test::Lv2World;
using lv2test::sameBits;
using lv2test::Stereo;

// Frames the output and mix glides take at the test rate, truncated to a whole frame; from this
// many frames after a change on, output must equal an instance started at the new value.
constexpr uint32_t kGlideFrames = static_cast<uint32_t>(lv2test::kRate * klor::chain::kRampSeconds);

// Run by both plug-ins: the parameter is the plug-in's URI.
class Lv2Controls : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        world_.reset(new Lv2World(GetParam()));
        // Fails at set-up when the built bundle does not describe the parameter's URI, so no test
        // runs against a missing plug-in.
        ASSERT_NE(world_->plugin(), nullptr) << "bundle does not declare " << GetParam();
    }

    // Returns the instance on the heap so that per-frame lambdas can capture and change it; EXPECT
    // rather than ASSERT lets the test go on after a failed ok() and report what follows.
    std::unique_ptr<Lv2Instance> instance(uint32_t maxBlock = 0) {
        auto host = std::make_unique<Lv2Instance>(*world_, maxBlock);
        EXPECT_TRUE(host->ok());
        return host;
    }

    // The reference host's rendering of what the plug-in's channels carry.
    static Stereo reference(const Stereo& in, bool stereo, float level) {
        // For the mono plug-in only the left channel is rendered, with one channel, and right
        // stays empty, matching the mono host's output.
        if (stereo) return lv2test::referenceRender(in, level);
        Stereo out;
        out.left = lv2test::referenceRender(in.left, 1, level);
        return out;
    }

    std::unique_ptr<Lv2World> world_;
};

// Both channels (or the mono one) bit for bit, with a label.
::testing::AssertionResult sameChannels(const Stereo& actual, const Stereo& expected, size_t from = 0) {
    ::testing::AssertionResult left = sameBits(actual.left, expected.left, from);
    if (!left) return left << " (left)";
    // An empty right channel means mono output, and the left result then stands for both.
    if (actual.right.empty()) return left;
    ::testing::AssertionResult right = sameBits(actual.right, expected.right, from);
    if (!right) return right << " (right)";
    return right;
}

// The steady output the control values must give, checked sample by
// sample: gain after the effect, then the mix with the input.
::testing::AssertionResult followsTheMix(const Stereo& out, const Stereo& dry, const Stereo& wet, float db, float mix) {
    // The dB value becomes a linear factor: -6 dB gives about 0.501. With mix 0.25, dry 0.4, wet
    // 0.8 and a gain of 0.5, the expected sample is 0.4 * 0.75 + 0.8 * 0.5 * 0.25 = 0.4.
    const double gain = std::pow(10.0, db / 20.0);
    for (int side = 0; side < 2; ++side) {
        const std::vector<float>& o = side == 0 ? out.left : out.right;
        const std::vector<float>& d = side == 0 ? dry.left : dry.right;
        const std::vector<float>& w = side == 0 ? wet.left : wet.right;
        for (size_t f = 0; f < o.size(); ++f) {
            const double expected = d[f] * (1.0 - mix) + w[f] * gain * mix;
            // The tolerance is 1e-6 absolute below magnitude 1 and relative above it; the negated
            // <= also fails a NaN output sample.
            if (!(std::fabs(o[f] - expected) <= 1e-6 * std::max(1.0, std::fabs(expected)))) {
                return ::testing::AssertionFailure() << "frame " << f << ": " << o[f] << ", expected " << expected;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_P(Lv2Controls, OutputAndMixAtTheirEndsGiveTheEffectOrTheInputExactly) {
    const Stereo in = lv2test::testSignal(5000);
    struct Case {
        float db, mix, level;
        bool wet;  // the effect's samples, else the input's
    };
    // Mix 1 at 0 dB must give the effect's exact samples, and mix 0 the input's, even at +12 or
    // -24 dB of output gain.
    for (const Case& c : {Case{0.0f, 1.0f, 0.5f, true}, Case{0.0f, 1.0f, 1.0f, true}, Case{0.0f, 0.0f, 1.0f, false},
                          Case{12.0f, 0.0f, 0.9f, false}, Case{-24.0f, 0.0f, 0.5f, false}}) {
        SCOPED_TRACE("output " + std::to_string(c.db) + " dB, mix " + std::to_string(c.mix));
        auto host = instance();
        host->level = c.level;
        host->output = c.db;
        host->mix = c.mix;
        const Stereo out = host->stream(in, 300, lv2test::kInPlace);
        Stereo expected = c.wet ? reference(in, host->stereo(), c.level) : in;
        if (!host->stereo()) expected.right.clear();
        EXPECT_TRUE(sameChannels(out, expected));
    }
}

TEST_P(Lv2Controls, SteadyOutputAndMixScaleTheEffectThenBlendWithTheInput) {
    const Stereo in = lv2test::testSignal(3000);
    struct Case {
        float db, mix;
    };
    // Every way of sharing buffers: the dry signal must survive the effect
    // writing over a shared input.
    const std::vector<lv2test::Buffers> bufferings =
        std::string(GetParam()) == lv2test::kPluginUri ? lv2test::stereoBufferings()
                                                        : std::vector<lv2test::Buffers>{lv2test::kSeparate, lv2test::kInPlace};
    for (const lv2test::Buffers& buffers : bufferings) {
        for (const Case& c : {Case{6.0f, 1.0f}, Case{-24.0f, 1.0f}, Case{-7.8f, 0.25f}, Case{0.0f, 0.5f},
                              Case{12.0f, 0.75f}}) {
            SCOPED_TRACE(std::string(buffers.name) + ", output " + std::to_string(c.db) + " dB, mix " +
                         std::to_string(c.mix));
            auto host = instance();
            host->level = 0.7f;
            host->output = c.db;
            host->mix = c.mix;
            Stereo out = host->stream(in, 256, buffers);
            // The dry side of the blend is what the plug-in was fed under this buffering, and the
            // wet side is the reference render of that same signal.
            const Stereo dry = lv2test::fedInput(in, buffers);
            Stereo wet = reference(dry, host->stereo(), 0.7f);
            Stereo dryFed = dry;
            // On the mono plug-in every right channel becomes zeros, so followsTheMix's right-side
            // loop compares 0 with 0.
            if (!host->stereo()) out.right = wet.right = dryFed.right = std::vector<float>(in.frames(), 0.0f);
            EXPECT_TRUE(followsTheMix(out, dryFed, wet, c.db, c.mix));
        }
    }
}

TEST_P(Lv2Controls, ControlsOutsideTheirRangesAreClampedAndNaNKeepsTheLastValue) {
    const Stereo in = lv2test::testSignal(3000);
    auto clamped = instance();
    // Mix below its range clamps to 0, which yields the input whatever the output gain, even one
    // far above its range.
    clamped->output = 40.0f;
    clamped->mix = -3.0f;
    Stereo out = clamped->stream(in, 512);
    Stereo expected = in;
    if (!clamped->stereo()) expected.right.clear();
    EXPECT_TRUE(sameChannels(out, expected)) << "mix below 0 is 0";

    auto high = instance();
    auto top = instance();
    // Infinite output gain and a mix of 2 must render exactly as 12 dB and mix 1, the top of each
    // range.
    high->output = INFINITY;
    high->mix = 2.0f;
    top->output = 12.0f;
    top->mix = 1.0f;
    EXPECT_TRUE(sameChannels(high->stream(in, 512), top->stream(in, 512)));

    auto kept = instance();
    kept->output = -6.0f;
    kept->mix = 0.5f;
    // NaN at frames 1000 and 1500 must leave output at -6 dB and mix at 0.5, so the result equals
    // an instance that never changed.
    out = kept->stream(in, 500, lv2test::kSeparate, [&](size_t frame) {
        if (frame == 1000) kept->output = NAN;
        if (frame == 1500) kept->mix = NAN;
    });
    auto steady = instance();
    steady->output = -6.0f;
    steady->mix = 0.5f;
    EXPECT_TRUE(sameChannels(out, steady->stream(in, 500)));
}

// A jump of one control from `from` to `to` at frame `change`, on a steady
// input: the output moves in steps no larger than the whole change spread
// over the glide, and from the glide's end on is what an instance started
// at the new value gives, bit for bit; the same whatever the block size.
struct Jump {
    const char* name;
    // Pointer to member, so one loop drives either output or mix through the same code.
    float Lv2Instance::*control;
    float from, to;
};

TEST_P(Lv2Controls, OutputAndMixGlideInBoundedStepsAndLandExactly) {
    const size_t change = 4096;
    // A constant input, so every step of the output is the glide's.
    Stereo in;
    in.left.assign(3 * 4096, 0.5f);
    in.right.assign(3 * 4096, -0.25f);
    for (const Jump& j : {Jump{"output up", &Lv2Instance::output, -24.0f, 12.0f},
                          Jump{"output down", &Lv2Instance::output, 12.0f, -24.0f},
                          Jump{"mix up", &Lv2Instance::mix, 0.0f, 1.0f},
                          Jump{"mix down", &Lv2Instance::mix, 1.0f, 0.2f}}) {
        SCOPED_TRACE(j.name);
        auto before = instance();
        auto after = instance();
        // ->* writes the chosen control on that instance before it streams anything.
        before.get()->*j.control = j.from;
        after.get()->*j.control = j.to;
        const Stereo settledBefore = before->stream(in, 4096);
        const Stereo settledAfter = after->stream(in, 4096);
        // The whole change in output caused by the jump; the ASSERT requires it to exceed 0.1,
        // enough for the step bound below to mean something.
        const double span = std::fabs(settledAfter.left[0] - settledBefore.left[0]);
        ASSERT_GT(span, 0.1);

        std::vector<Stereo> outputs;
        for (uint32_t block : {1u, 64u, 4096u}) {
            SCOPED_TRACE("block " + std::to_string(block));
            auto host = instance();
            host.get()->*j.control = j.from;
            const Stereo out = host->stream(in, block, lv2test::kInPlace, [&](size_t frame) {
                if (frame == change) host.get()->*j.control = j.to;
            });
            std::vector<float> head(out.left.begin(), out.left.begin() + change);
            EXPECT_TRUE(sameBits(head, std::vector<float>(settledBefore.left.begin(), settledBefore.left.begin() + change)));
            // From the glide's end on, both channels must equal the instance started at the new
            // value.
            EXPECT_TRUE(sameChannels(out, settledAfter, change + kGlideFrames));
            double largest = 0.0;
            // The window runs 16 frames past the glide's end, so a jump at its last frame is
            // caught too.
            for (size_t f = change; f < change + kGlideFrames + 16; ++f) {
                largest = std::max(largest, std::fabs(double(out.left[f]) - double(out.left[f - 1])));
            }
            // A linear glide in the gain is linear in the output as well;
            // an output-gain glide is linear in the factor, not in dB.
            EXPECT_LE(largest, span / kGlideFrames * 1.001 + 1e-6) << "the output jumped";
            // Halfway through the glide the output must still differ from the settled value; a
            // glide far shorter than its length would fail here.
            EXPECT_NE(lv2test::bitsOf(out.left[change + kGlideFrames / 2]),
                      lv2test::bitsOf(settledAfter.left[change + kGlideFrames / 2]))
                << "the glide is much shorter than 10 ms";
            outputs.push_back(out);
        }
        // Block sizes of 64 and 4096 frames must give the same bits as single-frame blocks.
        for (size_t i = 1; i < outputs.size(); ++i) {
            EXPECT_TRUE(sameChannels(outputs[i], outputs[0])) << "the glide depends on the block size";
        }
    }
}

// lv2:enabled is an LV2 toggle: on for any value above 0, off for 0 and
// below; NaN keeps the state it finds.
TEST_P(Lv2Controls, EnabledIsOnAboveZeroOffAtOrBelowZeroAndNaNKeepsTheState) {
    const Stereo in = lv2test::testSignal(4000);
    struct Case {
        float value;
        bool on;
    };
    // Negative zero and the smallest negative float are off because neither is above zero;
    // infinity and 7, above the toggle's top, are on.
    for (const Case& c : {Case{1.0f, true}, Case{0.49f, true}, Case{0.5f, true}, Case{1e-45f, true}, Case{7.0f, true},
                          Case{INFINITY, true}, Case{0.0f, false}, Case{-0.0f, false}, Case{-1e-45f, false},
                          Case{-1.0f, false}, Case{-INFINITY, false}}) {
        SCOPED_TRACE("enabled " + std::to_string(c.value));
        auto host = instance();
        host->level = 0.8f;
        host->enabled = c.value;
        const Stereo out = host->stream(in, 256);
        Stereo expected = c.on ? reference(in, host->stereo(), 0.8f) : in;
        if (!host->stereo()) expected.right.clear();
        EXPECT_TRUE(sameChannels(out, expected));
    }
    // A NaN arriving mid-stream must keep the enabled state it finds, giving the same output as a
    // run with no change at all.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "NaN after on" : "NaN after off");
        auto host = instance();
        host->level = 0.8f;
        host->enabled = on ? 1.0f : 0.0f;
        const Stereo out = host->stream(in, 256, lv2test::kSeparate, [&](size_t frame) {
            if (frame == 1024) host->enabled = NAN;
        });
        Stereo expected = on ? reference(in, host->stereo(), 0.8f) : in;
        if (!host->stereo()) expected.right.clear();
        EXPECT_TRUE(sameChannels(out, expected));
    }
}

INSTANTIATE_TEST_SUITE_P(StereoAndMono, Lv2Controls,
                         ::testing::Values(lv2test::kPluginUri, lv2test::kMonoPluginUri),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Names the two instantiations "stereo" and "mono" in test output.
                             return std::string(info.param) == lv2test::kPluginUri ? "stereo" : "mono";
                         });

// ---------------------------------------------------------------------------
// The mono plug-in

// (block frames, in place)
class Lv2MonoBlocks : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {};

// The 2 * 4096 + 33 frame input leaves a partial last block at 17, 512 and 4096 frames (14, 33 and
// 33 frames), checked at three levels with separate and in-place buffers.
TEST_P(Lv2MonoBlocks, MatchesTheReferenceHostOnOneChannel) {
    Lv2World world(lv2test::kMonoPluginUri);
    ASSERT_NE(world.plugin(), nullptr);
    const Stereo in = lv2test::testSignal(2 * 4096 + 33);
    for (float level : {0.0f, 0.35f, 1.0f}) {
        Lv2Instance host(world);
        ASSERT_TRUE(host.ok());
        ASSERT_FALSE(host.stereo());
        host.level = level;
        const Stereo out =
            host.stream(in, std::get<0>(GetParam()), std::get<1>(GetParam()) ? lv2test::kInPlace : lv2test::kSeparate);
        EXPECT_TRUE(sameBits(out.left, lv2test::referenceRender(in.left, 1, level))) << "level " << level;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, Lv2MonoBlocks,
                         ::testing::Combine(::testing::Values(1u, 17u, 512u, 4096u), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Lv2MonoBlocks::ParamType>& info) {
                             // Gives names such as "block17_in_place" or "block4096_separate".
                             return "block" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_in_place" : "_separate");
                         });

TEST(Lv2Mono, DescribesOneChannelWithTheStereoControls) {
    Lv2World world(lv2test::kMonoPluginUri);
    const LilvPlugin* p = world.plugin();
    ASSERT_NE(p, nullptr);
    LilvNode* name = lilv_plugin_get_name(p);
    EXPECT_EQ(std::string(lilv_node_as_string(name)), "KLOR Distortion (mono)");
    lilv_node_free(name);
    const char* symbols[] = {"in", "out", "level", "enabled", "output", "mix", "antialias", "latency", "oversampling"};
    // The port order is fixed: audio in and out, five controls, the latency output at index 7,
    // then oversampling.
    ASSERT_EQ(lilv_plugin_get_num_ports(p), 9u);
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, lilv_plugin_get_port_by_index(p, i))), symbols[i]);
    }
    EXPECT_TRUE(lilv_plugin_has_latency(p));
    EXPECT_EQ(lilv_plugin_get_latency_port_index(p), 7u);

    // Every control has the stereo plug-in's range and default.
    Lv2World stereo;
    ASSERT_NE(stereo.plugin(), nullptr);
    for (const char* symbol : {"level", "enabled", "output", "mix", "antialias", "oversampling"}) {
        // ranges[i] holds default, minimum and maximum, with index 0 for the mono plug-in and 1
        // for the stereo one.
        float ranges[2][3];
        const LilvPlugin* plugins[2] = {p, stereo.plugin()};
        LilvWorld* worlds[2] = {world.world(), stereo.world()};
        for (int i = 0; i < 2; ++i) {
            // The symbol node is made in each plug-in's own world for the lookup and freed as soon
            // as the port is found.
            LilvNode* node = lilv_new_string(worlds[i], symbol);
            const LilvPort* port = lilv_plugin_get_port_by_symbol(plugins[i], node);
            lilv_node_free(node);
            ASSERT_NE(port, nullptr) << symbol;
            LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
            // The three range nodes come back owned by the caller, so each is read as a float and
            // then freed.
            lilv_port_get_range(plugins[i], port, &def, &min, &max);
            ranges[i][0] = lilv_node_as_float(def);
            ranges[i][1] = lilv_node_as_float(min);
            ranges[i][2] = lilv_node_as_float(max);
            lilv_node_free(def);
            lilv_node_free(min);
            lilv_node_free(max);
        }
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ranges[0][k], ranges[1][k]) << symbol;
    }
}

}  // namespace
