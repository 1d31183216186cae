// The wrapper's pieces beside the level ramp, unit by unit: the glide of
// output gain and mix, the channel plan for shared buffers, the dry delay
// and the anti-aliased mode's switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "antialias_switch.h"
#include "channel_plan.h"
#include "dry_delay.h"
#include "linear_glide.h"

namespace {

using klor::lv2::AntialiasSwitch;
using klor::lv2::ChannelPlan;
using klor::lv2::DryDelay;
using klor::lv2::LinearGlide;
using klor::lv2::planChannels;

TEST(LinearGlide, WalksInEqualStepsAndLandsOnTheTargetExactly) {
    struct Case {
        float from, to;
        uint32_t frames;
    };
    for (const Case& c : {Case{0.0f, 1.0f, 480}, Case{1.0f, 0.2f, 441}, Case{0.0630957f, 3.98107f, 480},
                          Case{0.5f, 0.7f, 1}}) {
        LinearGlide glide(c.frames);
        glide.snap(c.from);
        EXPECT_FALSE(glide.gliding());
        EXPECT_EQ(glide.next(), c.from) << "settled, next() holds";
        glide.retarget(c.to);
        EXPECT_TRUE(glide.gliding());
        const double step = (double(c.to) - double(c.from)) / c.frames;
        float previous = c.from;
        for (uint32_t i = 1; i <= c.frames; ++i) {
            const float v = glide.next();
            EXPECT_NEAR(double(v) - double(previous), step, std::fabs(step) * 1e-3 + 1e-7) << "frame " << i;
            previous = v;
        }
        EXPECT_EQ(previous, c.to);
        EXPECT_FALSE(glide.gliding());
        EXPECT_EQ(glide.next(), c.to);
    }
}

TEST(LinearGlide, TurnsFromWhereItStandsAndIgnoresItsOwnTarget) {
    LinearGlide glide(100);
    glide.snap(0.0f);
    glide.retarget(1.0f);
    for (int i = 0; i < 40; ++i) glide.next();
    EXPECT_FLOAT_EQ(glide.value(), 0.4f);
    glide.retarget(1.0f);
    EXPECT_FLOAT_EQ(glide.next(), 0.41f) << "the same target does not restart the glide";
    glide.retarget(0.0f);
    EXPECT_NEAR(glide.next(), 0.41f - 0.0041f, 1e-6) << "a new target starts from the value reached";
    glide.snap(0.25f);
    EXPECT_FALSE(glide.gliding());
    EXPECT_EQ(glide.value(), 0.25f);
}

// Four buffers in one array, so that partial overlaps can be made too.
struct Buffers {
    float memory[4 * 64] = {};
    float* at(int i, int shift = 0) { return memory + 64 * i + shift; }
};

TEST(ChannelPlan, OrdersOrSavesSoThatNoInputIsOverwrittenBeforeItIsRead) {
    Buffers b;
    struct Case {
        const char* name;
        float *inL, *inR, *outL, *outR;
        int first;
        bool saveL, saveR;
    };
    const Case cases[] = {
        {"separate", b.at(0), b.at(1), b.at(2), b.at(3), 0, false, false},
        {"in place", b.at(0), b.at(1), b.at(0), b.at(1), 0, false, false},
        {"out_l on in_r", b.at(0), b.at(1), b.at(1), b.at(2), 1, false, false},
        {"out_r on in_l", b.at(0), b.at(1), b.at(2), b.at(0), 0, false, false},
        {"crossed", b.at(0), b.at(1), b.at(1), b.at(0), 0, false, true},
        {"shared input, in place left", b.at(0), b.at(0), b.at(0), b.at(1), 1, false, false},
        {"shared input, in place right", b.at(0), b.at(0), b.at(1), b.at(0), 0, false, false},
        {"out_l partly over in_r", b.at(0), b.at(1), b.at(0, 40), b.at(2), 1, false, false},
        {"out_l partly over in_l", b.at(1), b.at(2), b.at(1, 3), b.at(3), 0, true, false},
        {"out_l just before in_r", b.at(0), b.at(1), b.at(0, 32), b.at(2), 0, false, false},
    };
    for (const Case& c : cases) {
        const float* in[2] = {c.inL, c.inR};
        float* out[2] = {c.outL, c.outR};
        const ChannelPlan plan = planChannels(in, out, 2, 32);
        EXPECT_EQ(plan.channel(0), c.first) << c.name;
        EXPECT_EQ(plan.channel(1), 1 - c.first) << c.name;
        EXPECT_EQ(plan.saveLeft, c.saveL) << c.name;
        EXPECT_EQ(plan.saveRight, c.saveR) << c.name;
    }
    const float* in[1] = {b.at(0)};
    float* partly[1] = {b.at(0, 1)};
    float* same[1] = {b.at(0)};
    EXPECT_TRUE(planChannels(in, partly, 1, 32).saveLeft);
    EXPECT_FALSE(planChannels(in, same, 1, 32).saveLeft);
}

TEST(DryDelay, GivesEachSampleBackItsLengthLaterWhateverTheBlockSize) {
    for (uint32_t length : {0u, 1u, 37u}) {
        for (uint32_t block : {1u, 5u, 100u}) {
            DryDelay delay(length);
            std::vector<float> in(300), out(300, -1.0f);
            std::iota(in.begin(), in.end(), 1.0f);
            for (uint32_t pos = 0; pos < in.size(); pos += block) {
                const uint32_t n = std::min<uint32_t>(block, uint32_t(in.size()) - pos);
                delay.process(&in[pos], &out[pos], n);
            }
            for (size_t f = 0; f < in.size(); ++f) {
                ASSERT_EQ(out[f], f < length ? 0.0f : in[f - length]) << "length " << length << ", frame " << f;
            }
            // push() is process() without the output: the ring moves the same.
            DryDelay pushed(length), processed(length);
            std::vector<float> scratch(300);
            for (uint32_t pos = 0; pos < 250; pos += block) {
                const uint32_t n = std::min<uint32_t>(block, 250 - pos);
                pushed.push(&in[pos], n);
                processed.process(&in[pos], &scratch[pos], n);
            }
            std::vector<float> fromPushed(50), fromProcessed(50);
            pushed.process(&in[250], fromPushed.data(), 50);
            processed.process(&in[250], fromProcessed.data(), 50);
            EXPECT_EQ(fromPushed, fromProcessed) << "length " << length << ", block " << block;

            delay.clear();
            float x = 5.0f, y = -1.0f;
            delay.process(&x, &y, 1);
            EXPECT_EQ(y, length == 0 ? 5.0f : 0.0f) << "clear() empties the ring";
        }
    }
}

std::vector<float> gains(AntialiasSwitch& s, int frames) {
    std::vector<float> g;
    for (int i = 0; i < frames; ++i) g.push_back(s.nextGain());
    return g;
}

TEST(AntialiasSwitch, WarmsUpThenFadesInAndFadesOutBeforeStopping) {
    AntialiasSwitch s(3, 4);
    s.snap(false);
    EXPECT_TRUE(s.idle());
    EXPECT_FALSE(s.takeReset());

    s.setRequested(true);
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.takeReset()) << "a cold start resets the shaper";
    EXPECT_FALSE(s.takeReset()) << "once";
    EXPECT_EQ(gains(s, 9), (std::vector<float>{0, 0, 0, 0.25f, 0.5f, 0.75f, 1, 1, 1}));

    s.setRequested(false);
    EXPECT_EQ(gains(s, 3), (std::vector<float>{0.75f, 0.5f, 0.25f}));
    EXPECT_TRUE(s.running()) << "still heard at 0.25";
    // Back on mid-fade: no reset, no warm-up, on from where it was.
    s.setRequested(true);
    EXPECT_FALSE(s.takeReset());
    EXPECT_EQ(gains(s, 2), (std::vector<float>{0.5f, 0.75f}));
    s.setRequested(false);
    EXPECT_EQ(gains(s, 4), (std::vector<float>{0.5f, 0.25f, 0, 0}));
    EXPECT_FALSE(s.running());
    EXPECT_TRUE(s.idle());
}

TEST(AntialiasSwitch, SnapStartsSettledAndACancelledWarmUpNeverFades) {
    AntialiasSwitch s(5, 4);
    s.snap(true);
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.takeReset()) << "a fresh stream starts from silence";
    EXPECT_EQ(s.nextGain(), 1.0f);

    s.snap(false);
    s.setRequested(true);
    EXPECT_TRUE(s.takeReset());
    EXPECT_EQ(gains(s, 2), (std::vector<float>{0, 0}));
    s.setRequested(false);
    EXPECT_EQ(s.nextGain(), 0.0f);
    EXPECT_TRUE(s.idle());
    s.setRequested(true);
    EXPECT_TRUE(s.takeReset()) << "stopped, so the next start is cold again";
}

}  // namespace
