// The wrapper's level ramp and bypass crossfade, unit by unit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bypass_fade.h"
#include "level_ramp.h"

namespace {

using klor::chain::BypassFade;
using klor::chain::crossfade;
using klor::chain::fadeFrames;
using klor::chain::kStepFrames;
using klor::chain::LevelRamp;
using klor::chain::rampSteps;

// Ten milliseconds is rate / 100 frames, cut into 16-frame steps: 48000 gives 480 / 16 = 30 and
// 96000 gives 60. The cases from 800 down to zero, negative and NaN rates all expect a floor of
// one step, since 800 gives only 0.5.
TEST(RampSteps, AreTenMillisecondsOfSixteenFrameStepsAndAtLeastOne) {
    struct Case {
        double rate;
        uint32_t steps;
    };
    // 44100 * 0.01 / 16 = 27.56 -> 28; 22050 -> 13.78 -> 14; 8000 -> 5.
    for (const Case& c : {Case{48000, 30}, Case{96000, 60}, Case{44100, 28}, Case{22050, 14},
                          Case{8000, 5}, Case{800, 1}, Case{1, 1}, Case{0, 1}, Case{-48000, 1},
                          Case{NAN, 1}}) {
        EXPECT_EQ(rampSteps(c.rate), c.steps) << "rate " << c.rate;
    }
}

TEST(FadeFrames, AreTenMillisecondsAndAtLeastOne) {
    struct Case {
        double rate;
        uint32_t frames;
    };
    // 48000 gives 480 frames, and 50 gives 0.5, which is raised to the floor of one frame, as are
    // the zero and NaN rates.
    for (const Case& c : {Case{48000, 480}, Case{44100, 441}, Case{96000, 960}, Case{50, 1},
                          Case{0, 1}, Case{NAN, 1}}) {
        EXPECT_EQ(fadeFrames(c.rate), c.frames) << "rate " << c.rate;
    }
}

// The level in force at every frame of `frames`, advancing in pieces of at
// most `piece` frames (as a host's blocks would cut it).
std::vector<float> walk(LevelRamp& ramp, uint32_t frames, uint32_t piece) {
    std::vector<float> levels;
    while (levels.size() < frames) {
        // Capping at framesHeld keeps each piece inside one step, so a single level() value is
        // valid for all n frames. When the ramp is idle, framesHeld is UINT32_MAX, so then only
        // piece and the remaining count limit n.
        uint32_t n = std::min<uint32_t>({piece, ramp.framesHeld(), frames - uint32_t(levels.size())});
        levels.insert(levels.end(), n, ramp.level());
        ramp.advance(n);
    }
    return levels;
}

TEST(LevelRamp, WalksMonotonicallyInEqualStepsAndLandsExactlyOnTheTarget) {
    struct Case {
        float from, to;
        uint32_t steps;
    };
    for (const Case& c : {Case{0.2f, 0.8f, 30}, Case{0.8f, 0.2f, 30}, Case{0.0f, 1.0f, 28},
                          Case{0.1f, 0.3f, 5}}) {
        LevelRamp ramp(c.steps);
        ramp.snap(c.from);
        ramp.retarget(c.to);
        ASSERT_TRUE(ramp.ramping());
        // The walk runs two steps past the ramp to check that the target holds afterwards. A piece
        // of 7 frames never lines up with the 16-frame steps.
        const std::vector<float> levels = walk(ramp, (c.steps + 2) * kStepFrames, 7);
        const double increment = std::fabs(double(c.to) - double(c.from)) / c.steps;
        float previous = c.from;
        for (size_t f = 0; f < levels.size(); ++f) {
            // No frame moves by more than one increment, with room for float rounding. For 0.2 to
            // 0.8 over 30 steps the increment is 0.02.
            EXPECT_LE(std::fabs(double(levels[f]) - double(previous)), increment * (1 + 1e-6) + 1e-7)
                << "frame " << f;
            // A zero product allows frames that hold still, but no frame may move against the
            // ramp's direction.
            EXPECT_GE((levels[f] - previous) * (c.to - c.from), 0.0f) << "frame " << f;
            previous = levels[f];
        }
        // Step i covers frames [16 i, 16 i + 16); the last step is the target.
        const size_t arrival = size_t(c.steps - 1) * kStepFrames;
        // Retarget applies the first increment at once (see the turn test below), so step i stands
        // at from + (i + 1) increments. Step steps - 1 is then the target: frame 464 for 30 steps.
        EXPECT_NE(levels[arrival - 1], c.to);
        EXPECT_EQ(levels[arrival], c.to);
        EXPECT_FALSE(ramp.ramping());
        EXPECT_EQ(ramp.level(), c.to);
    }
}

TEST(LevelRamp, IsTheSameHoweverTheFramesAreCut) {
    std::vector<std::vector<float>> walks;
    // Pieces of 1, 3, 16, 17 and 1000 frames each meet the step boundaries differently. 600 frames
    // outlasts the 480-frame ramp.
    for (uint32_t piece : {1u, 3u, 16u, 17u, 1000u}) {
        LevelRamp ramp(30);
        ramp.snap(0.25f);
        ramp.retarget(0.75f);
        walks.push_back(walk(ramp, 600, piece));
    }
    for (size_t i = 1; i < walks.size(); ++i) EXPECT_EQ(walks[i], walks[0]);
}

TEST(LevelRamp, HoldsWhenIdleAndRestartsFromWhereItStandsOnANewTarget) {
    LevelRamp ramp(30);
    ramp.snap(0.5f);
    EXPECT_FALSE(ramp.ramping());
    EXPECT_EQ(ramp.framesHeld(), UINT32_MAX);
    ramp.retarget(0.5f);
    EXPECT_FALSE(ramp.ramping()) << "an unchanged target starts no ramp";

    ramp.retarget(1.0f);
    // 83 frames is five whole steps plus 3 frames of the sixth, which leaves 13 frames held.
    walk(ramp, 5 * kStepFrames + 3, 64);
    const float reached = ramp.level();
    EXPECT_GT(reached, 0.5f);
    EXPECT_LT(reached, 1.0f);
    EXPECT_EQ(ramp.framesHeld(), kStepFrames - 3);

    ramp.retarget(0.0f);
    EXPECT_EQ(ramp.framesHeld(), kStepFrames) << "a new ramp starts a whole step";
    EXPECT_LT(ramp.level(), reached);
    // The new ramp to 0 over 30 steps takes one increment of reached / 30 at once, so the level
    // moves down by that much and no further.
    EXPECT_GE(ramp.level(), reached - reached / 30 - 1e-7f) << "the turn does not jump";

    ramp.snap(0.25f);
    EXPECT_FALSE(ramp.ramping());
    EXPECT_EQ(ramp.level(), 0.25f);
    EXPECT_EQ(ramp.target(), 0.25f);
}

TEST(LevelRamp, OfOneStepJumpsAtOnce) {
    // A step count of 0 and a step count of 1 both land on the target at retarget.
    for (uint32_t steps : {0u, 1u}) {
        LevelRamp ramp(steps);
        ramp.snap(0.1f);
        ramp.retarget(0.9f);
        EXPECT_FALSE(ramp.ramping());
        EXPECT_EQ(ramp.level(), 0.9f);
    }
}

TEST(BypassFade, MovesOneFrameAtATimeAndSettlesExactly) {
    // With 4 frames, the gain moves by 1/4 per nextGain call and then stays at its end value.
    BypassFade fade(4);
    fade.snap(true);
    EXPECT_TRUE(fade.fullyEnabled());
    fade.setEnabled(false);
    EXPECT_FALSE(fade.fullyBypassed());
    std::vector<float> gains;
    for (int i = 0; i < 6; ++i) gains.push_back(fade.nextGain());
    EXPECT_EQ(gains, (std::vector<float>{0.75f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(fade.fullyBypassed());

    // Turning back mid-fade continues from the gain reached.
    fade.setEnabled(true);
    // The gain reversed at 0, so the fade climbs again by quarters.
    EXPECT_EQ(fade.nextGain(), 0.25f);
    EXPECT_EQ(fade.nextGain(), 0.5f);
    fade.setEnabled(false);
    EXPECT_EQ(fade.nextGain(), 0.25f);

    fade.snap(false);
    EXPECT_TRUE(fade.fullyBypassed());
    fade.snap(true);
    EXPECT_TRUE(fade.fullyEnabled());
    // snap sets the gain outright, with no fade.
    EXPECT_EQ(fade.nextGain(), 1.0f);
}

TEST(Crossfade, EndsTakeOneSideBitForBitEvenWhenTheOtherIsNotFinite) {
    // At t = 0 the result is the first argument and at t = 1 the second, exactly. A NaN or
    // infinity on the unused side does not reach the result.
    EXPECT_EQ(crossfade(0.3f, NAN, 0.0f), 0.3f);
    EXPECT_EQ(crossfade(NAN, -0.7f, 1.0f), -0.7f);
    EXPECT_EQ(crossfade(INFINITY, 0.25f, 1.0f), 0.25f);
    // The sign of a negative zero survives at the t = 0 end.
    EXPECT_TRUE(std::signbit(crossfade(-0.0f, 5.0f, 0.0f)));
    // Between the ends the inputs blend linearly: 0 to 1 at 0.25 gives 0.25, and 1 to -1 at 0.5
    // gives 0.
    EXPECT_FLOAT_EQ(crossfade(0.0f, 1.0f, 0.25f), 0.25f);
    EXPECT_FLOAT_EQ(crossfade(1.0f, -1.0f, 0.5f), 0.0f);
}

}  // namespace
