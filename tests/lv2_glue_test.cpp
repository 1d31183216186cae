// The effect chain's pieces beside the level ramp, unit by unit: the glide
// of output gain and mix, the channel plan for shared buffers, the frame
// delay, the gliding delay and the anti-aliased mode's switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "channel_plan.h"
#include "frame_delay.h"
#include "gliding_delay.h"
#include "linear_glide.h"
#include "mode_switch.h"
#include "oversampler_factor.h"

namespace {

using klor::chain::ChannelPlan;
using klor::chain::FrameDelay;
using klor::chain::GlidingDelay;
using klor::chain::ModeSwitch;
using klor::chain::LinearGlide;
using klor::chain::planChannels;

// Each case snaps to `from`, retargets to `to` and reads `frames` values. The expected step is the
// whole change spread evenly over the frames: 0 to 1 over 480 frames gives about 0.00208 a frame.
// The last value must equal `to` bit for bit. The one-frame case, 0.5 to 0.7, must land on the
// target at its first call.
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
            // The tolerance is a thousandth of the step plus 1e-7. Float rounding of the running
            // value passes, but an uneven or skipped step does not.
            EXPECT_NEAR(double(v) - double(previous), step, std::fabs(step) * 1e-3 + 1e-7) << "frame " << i;
            previous = v;
        }
        EXPECT_EQ(previous, c.to);
        EXPECT_FALSE(glide.gliding());
        EXPECT_EQ(glide.next(), c.to);
    }
}

// Forty of the 100 steps from 0 to 1, at 0.01 each, reach 0.4. Retargeting to the same 1.0 keeps
// that step, so the next value is 0.41. Retargeting to 0 then spreads 0.41 over 100 frames, a step
// of -0.0041, so the next value is 0.4059.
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
    // Each buffer is 64 floats. at(i, shift) points `shift` floats into buffer i, so with 32
    // frames at(0, 40) covers floats 40 to 71 and overlaps the first 8 of buffer 1.
    float memory[4 * 64] = {};
    float* at(int i, int shift = 0) { return memory + 64 * i + shift; }
};

// Each case gives the channel expected to run first and whether an input must be copied aside.
// "out_l on in_r" needs the right channel first, so its input is read before out_l overwrites it.
// "crossed" has no safe order, so the right input is saved. At(0, 32) covers floats 32 to 63 and
// ends where in_r begins, so it keeps the default order.
TEST(ChannelPlan, OrdersOrSavesSoThatNoInputIsOverwrittenBeforeItIsRead) {
    Buffers b;
    struct Case {
        const char* name;
        float *inL, *inR, *outL, *outR;
        int first;
        bool saveL, saveR, partly;
    };
    const Case cases[] = {
        {"separate", b.at(0), b.at(1), b.at(2), b.at(3), 0, false, false, false},
        {"in place", b.at(0), b.at(1), b.at(0), b.at(1), 0, false, false, false},
        {"out_l on in_r", b.at(0), b.at(1), b.at(1), b.at(2), 1, false, false, false},
        {"out_r on in_l", b.at(0), b.at(1), b.at(2), b.at(0), 0, false, false, false},
        {"crossed", b.at(0), b.at(1), b.at(1), b.at(0), 0, false, true, false},
        {"shared input, in place left", b.at(0), b.at(0), b.at(0), b.at(1), 1, false, false, false},
        {"shared input, in place right", b.at(0), b.at(0), b.at(1), b.at(0), 0, false, false, false},
        {"out_l partly over in_r", b.at(0), b.at(1), b.at(0, 40), b.at(2), 1, false, false, true},
        {"out_l partly over in_l", b.at(1), b.at(2), b.at(1, 3), b.at(3), 0, true, false, true},
        {"out_l just before in_r", b.at(0), b.at(1), b.at(0, 32), b.at(2), 0, false, false, false},
    };
    for (const Case& c : cases) {
        const float* in[2] = {c.inL, c.inR};
        float* out[2] = {c.outL, c.outR};
        // Two channels of 32 frames. The plan and the overlap check look at the same pointer
        // arrays.
        const ChannelPlan plan = planChannels(in, out, 2, 32);
        EXPECT_EQ(plan.channel(0), c.first) << c.name;
        // The second channel is always the other one, whichever goes first.
        EXPECT_EQ(plan.channel(1), 1 - c.first) << c.name;
        EXPECT_EQ(plan.saveLeft, c.saveL) << c.name;
        EXPECT_EQ(plan.saveRight, c.saveR) << c.name;
        // An output that is exactly its own input ("in place") does not count as partly
        // overlapping. Only outputs shifted by part of a block against an input do.
        EXPECT_EQ(klor::chain::partlyOverlapping(in, out, 2, 32), c.partly) << c.name;
    }
    // With one channel, an output one float past its input must be saved. The identical buffer is
    // plain in-place and needs no copy.
    const float* in[1] = {b.at(0)};
    float* partly[1] = {b.at(0, 1)};
    float* same[1] = {b.at(0)};
    EXPECT_TRUE(planChannels(in, partly, 1, 32).saveLeft);
    EXPECT_TRUE(klor::chain::partlyOverlapping(in, partly, 1, 32));
    EXPECT_FALSE(planChannels(in, same, 1, 32).saveLeft);
    EXPECT_FALSE(klor::chain::partlyOverlapping(in, same, 1, 32));
}

// Interleaved frames of `channels`, sample value 1000 * frame + channel + 1.
std::vector<float> numbered(size_t frames, uint32_t channels) {
    // The values are unique, so a misplaced or repeated sample shows. In stereo, frame 2 of
    // channel 1 holds 2002.
    std::vector<float> v(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) v[f * channels + c] = float(1000 * f + c + 1);
    }
    return v;
}

// The first constructor argument, 40, stays above the longest length tried, 37. The block sizes
// include one frame and blocks longer than that 40.
TEST(FrameDelay, GivesEachFrameBackItsLengthLaterWhateverTheBlockSizeAndWidth) {
    for (uint32_t channels : {1u, 2u, 3u}) {
        for (uint32_t length : {0u, 1u, 37u}) {
            for (uint32_t block : {1u, 5u, 100u}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, length " + std::to_string(length) + ", block " +
                             std::to_string(block));
                FrameDelay delay(40, channels, length);
                const std::vector<float> in = numbered(300, channels);
                // The output starts at -1, so a sample the delay fails to write does not read as a
                // zero.
                std::vector<float> out(in.size(), -1.0f);
                for (uint32_t pos = 0; pos < 300; pos += block) {
                    const uint32_t n = std::min<uint32_t>(block, 300 - pos);
                    delay.process(&in[pos * channels], &out[pos * channels], n);
                }
                for (size_t i = 0; i < in.size(); ++i) {
                    const size_t f = i / channels;
                    // With length 37 in stereo, out[80] (frame 40, channel 0) must equal in[6],
                    // which holds 3001. Frames below the length must be 0.
                    ASSERT_EQ(out[i], f < length ? 0.0f : in[i - length * channels]) << "sample " << i;
                }
                // push() is process() without the output: the ring moves the same.
                FrameDelay pushed(40, channels, length), processed(40, channels, length);
                std::vector<float> scratch(in.size());
                for (uint32_t pos = 0; pos < 250; pos += block) {
                    const uint32_t n = std::min<uint32_t>(block, 250 - pos);
                    pushed.push(&in[pos * channels], n);
                    processed.process(&in[pos * channels], &scratch[pos * channels], n);
                }
                // The next 50 outputs come from what each ring holds after 250 frames. Equal
                // outputs therefore mean push() left the ring as process() did.
                std::vector<float> fromPushed(50 * channels), fromProcessed(50 * channels);
                pushed.process(&in[250 * channels], fromPushed.data(), 50);
                processed.process(&in[250 * channels], fromProcessed.data(), 50);
                EXPECT_EQ(fromPushed, fromProcessed);

                // setDelay is given the length it already has, yet the ring still empties. With
                // length 0 the output is input frame 5 itself.
                delay.setDelay(length);
                std::vector<float> y(channels, -1.0f);
                delay.process(in.data() + 5 * channels, y.data(), 1);
                EXPECT_EQ(y[0], length == 0 ? in[5 * channels] : 0.0f) << "setDelay empties the ring";
            }
        }
    }
}

TEST(GlidingDelay, WholeDelaysAreExactAndFractionalOnesNeverGain) {
    GlidingDelay delay(40);
    const std::vector<float> in = numbered(200, 1);
    std::vector<float> out(200), delays(200);
    // Delays are 0 on multiples of 7, otherwise f mod 23, so up to 22 whole frames. Frame 45 has
    // delay 22 and must return in[23], that is 23001.
    for (size_t f = 0; f < 200; ++f) delays[f] = float(f % 7 == 0 ? 0 : f % 23);
    delay.process(in.data(), out.data(), 200, delays.data());
    for (size_t f = 30; f < 200; ++f) ASSERT_EQ(out[f], in[f - size_t(delays[f])]) << "frame " << f;
    // push() moves the history as process() does, blocks longer than the
    // ring included.
    for (uint32_t pushed : {1u, 37u, 150u}) {
        // `a` only pushes the first frames while `b` processes them with the same delays. Both
        // then process the rest identically, so equal outputs mean equal histories.
        GlidingDelay a(40), b(40);
        std::vector<float> skip(200), fromA(200 - pushed), fromB(200 - pushed);
        a.push(in.data(), pushed);
        b.process(in.data(), skip.data(), pushed, delays.data());
        a.process(in.data() + pushed, fromA.data(), 200 - pushed, delays.data() + pushed);
        b.process(in.data() + pushed, fromB.data(), 200 - pushed, delays.data() + pushed);
        EXPECT_EQ(fromA, fromB) << "pushed " << pushed;
    }

    // A 9 kHz sine at 48 kHz read at every quarter frame of delay from 0
    // to 12: the level never rises (a gain above 1 would make a moving
    // delay's steps larger than the steady signal's, a click), and it falls
    // at most 0.44 dB below two frames (three points, no sample from the
    // future) and 0.09 dB from two frames on (six points, centred).
    for (int quarter = 1; quarter < 48; ++quarter) {
        GlidingDelay sine(40);
        const size_t n = 4800;
        std::vector<float> x(n), y(n), d(n, quarter / 4.0f);
        // The sine has amplitude 1. Its mean square is 0.5, the reference the decibel figure below
        // divides by.
        for (size_t f = 0; f < n; ++f) x[f] = float(std::sin(2.0 * M_PI * 9000.0 * f / 48000.0));
        sine.process(x.data(), y.data(), uint32_t(n), d.data());
        double sumSquares = 0.0;
        for (size_t f = 100; f < n; ++f) sumSquares += double(y[f]) * y[f];
        // The first 100 frames are skipped, and the mean square over the rest is divided by 0.5.
        // An unchanged level therefore reads 0 dB, and a gain above 1 reads positive.
        const double db = 10.0 * std::log10(sumSquares / double(n - 100) / 0.5);
        EXPECT_LT(db, 0.005) << "delay " << quarter / 4.0;
        EXPECT_GT(db, quarter < 8 ? -0.45 : -0.1) << "delay " << quarter / 4.0;
    }
}

// Each call to next() advances the switch by one frame, so these frames are consumed, not peeked.
std::vector<klor::chain::ModeFrame> framesOf(ModeSwitch& s, int frames) {
    std::vector<klor::chain::ModeFrame> v;
    for (int i = 0; i < frames; ++i) v.push_back(s.next());
    return v;
}

// glide 8, fade 4: the delay reaches L before the share moves, and comes
// back to 0 only after the share is back at 0.
TEST(ModeSwitch, GlidesTheDelayToTheLatencyBeforeCrossfadingAndBackAfter) {
    const uint32_t factor = klor::chain::kDefaultFactor;
    const float latency = float(klor::chain::latencyOf(factor));
    const uint32_t warm = klor::chain::modeWarmFrames(uint32_t(latency));
    ModeSwitch s(8, 4);
    s.snap(false, factor);
    // snap() leaves a reset pending. It is taken here, so the one checked after setRequested comes
    // from the cold start.
    EXPECT_TRUE(s.takeReset());
    EXPECT_TRUE(s.idle());
    s.setRequested(true);
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.takeReset()) << "a cold start resets the shaper";
    EXPECT_FALSE(s.takeReset()) << "once";
    // The run covers the 8-frame glide or the warm-up, whichever is longer, plus six frames. The
    // 4-frame fade fits in those six.
    const auto on = framesOf(s, int(std::max(8u, warm) + 6));
    float lastDelay = 0.0f;
    for (size_t f = 0; f < on.size(); ++f) {
        EXPECT_GE(on[f].delay, lastDelay) << "frame " << f;
        if (on[f].share > 0.0f) {
            EXPECT_EQ(on[f].delay, latency) << "aligned before any crossfade, frame " << f;
        }
        EXPECT_EQ(on[f].envelope, 1.0f);
        lastDelay = on[f].delay;
    }
    // on[7] is the eighth frame, the last of the 8-frame glide.
    EXPECT_EQ(on[7].delay, latency) << "the glide ends on the latency exactly";
    EXPECT_EQ(on.back().share, 1.0f);
    EXPECT_TRUE(s.settledOn());
    EXPECT_EQ(s.latency(), uint32_t(latency));

    s.setRequested(false);
    // Fourteen frames cover the 4-frame fade out and the 8-frame glide back, with two to spare.
    const auto off = framesOf(s, 14);
    for (size_t f = 0; f < off.size(); ++f) {
        if (off[f].delay < latency) {
            EXPECT_EQ(off[f].share, 0.0f) << "frame " << f;
        }
    }
    // off[3] ends the fade. off[11], after 4 fade and 8 glide frames, must have the delay back at
    // 0.
    EXPECT_EQ(off[3].share, 0.0f);
    EXPECT_EQ(off[11].delay, 0.0f);
    EXPECT_TRUE(s.idle());
    EXPECT_EQ(s.latency(), 0u);
}

TEST(ModeSwitch, TurnsBackFromWhereItIsAndChangesFactorInSilence) {
    const uint32_t factor = klor::chain::kDefaultFactor;
    ModeSwitch s(8, 4);
    s.snap(false, factor);
    s.setRequested(true);
    const auto in = framesOf(s, 3);
    s.setRequested(false);
    const auto back = framesOf(s, 3);
    // Three frames in, turning back steps down from the last delay reached. The first frame back
    // therefore equals the one before it, in[1].
    EXPECT_EQ(back[0].delay, in[1].delay) << "the glide turns without a jump";
    // Three frames out mirror the three in, so the third is back at 0 and the switch is idle.
    EXPECT_EQ(back[2].delay, 0.0f);
    EXPECT_TRUE(s.idle());

    // While off, a new factor is taken at once, with no fade.
    for (uint32_t f : klor::chain::kFactors) {
        if (!klor::chain::factorSupported(f)) continue;
        s.setFactor(f);
        EXPECT_EQ(s.factor(), f);
        EXPECT_EQ(s.next().envelope, 1.0f);
    }
    // While on: out in 4 frames, the new factor in silence, back in.
    s.snap(true, factor);
    s.takeReset();
    // The other factor is 4 unless the default already is 4, in which case it is 2.
    const uint32_t other = factor == 4 ? 2 : 4;
    s.setFactor(other);
    EXPECT_EQ(s.factor(), factor) << "the old factor plays while fading out";
    // The run is four fade-out frames, the new factor's warm-up frames, then four fade-in frames.
    const auto change = framesOf(s, 4 + int(klor::chain::modeWarmFrames(klor::chain::latencyOf(other))) + 4);
    // The envelope falls by a quarter a frame: 0.75, 0.5, 0.25, then 0 at change[3].
    EXPECT_EQ(change[0].envelope, 0.75f);
    EXPECT_EQ(change[3].envelope, 0.0f);
    EXPECT_EQ(s.factor(), other);
    EXPECT_TRUE(s.takeReset()) << "the new factor's shaper starts from silence";
    EXPECT_EQ(change[3].delay, float(klor::chain::latencyOf(other))) << "the new latency from the silent frame on";
    // change[size - 5] is the last frame before the four-frame fade in, so it is still silent.
    EXPECT_EQ(change[change.size() - 5].envelope, 0.0f) << "silent while the new shaper warms";
    EXPECT_EQ(change.back().envelope, 1.0f);
    EXPECT_TRUE(s.settledOn());
}

}  // namespace
