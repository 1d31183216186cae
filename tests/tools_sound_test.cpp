// klor-fx's sound path below the command line and through it: the
// statistics the summary prints, the frame delay, --gain, and the
// anti-aliased mode (latency compensation, exact copies, less aliasing)
// around the real effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "antialias_measure.h"
#include "fx_effect.h"
#include "frame_delay.h"
#include "fx_options.h"
#include "fx_signal_stats.h"
#include "tools_cli_support.h"

namespace {

using klorfx::AlignedFrames;
using klorfx::RunnerSettings;
using klorfx::Status;

// Quiet NaN and infinity are the non-finite inputs that the statistics table and the cases below
// feed in. Being constexpr, they can sit directly in the aggregate initialisers.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
using klor::antialias_measure::kPi;

// Copies the raw bit patterns so that EXPECT_EQ compares samples bit for bit. Float comparison
// would call -0.0 and 0.0 equal and would fail a NaN against itself; the integer copies do
// neither. memcpy is skipped for a zero count, where `samples` may be an empty vector's data().
std::vector<uint32_t> bits(const float* samples, size_t count) {
    std::vector<uint32_t> result(count);
    if (count > 0) std::memcpy(result.data(), samples, count * sizeof(float));
    return result;
}
// The whole-vector form, used wherever a test compares complete outputs.
std::vector<uint32_t> bits(const std::vector<float>& samples) { return bits(samples.data(), samples.size()); }

// Compares by ratio, so the 1e-12 tolerance is relative: an expected 1.0 accepts 1.0000000000005.
// An expected zero is tested exactly, because the ratio would divide by it.
void expectRms(double actual, double expected, const std::string& what) {
    if (expected == 0.0) {
        EXPECT_EQ(actual, 0.0) << what;
    } else {
        EXPECT_NEAR(actual / expected, 1.0, 1e-12) << what << ": " << actual << " vs " << expected;
    }
}

// ---------------------------------------------------------------------------
// SignalStats: the values the summary prints, whatever the vector width.
// Every case runs on each kernel this processor has.

std::vector<klorfx::StatsWidth> statsWidths() {
    // Tries the widths from narrowest to widest and keeps each one not above widestStatsWidth().
    // This relies on the enum's ordering, so every table below runs once per kernel this processor
    // can execute.
    std::vector<klorfx::StatsWidth> widths;
    for (klorfx::StatsWidth w : {klorfx::StatsWidth::Sse2, klorfx::StatsWidth::Avx2, klorfx::StatsWidth::Avx512}) {
        if (w <= klorfx::widestStatsWidth()) widths.push_back(w);
    }
    return widths;
}

// Only a label for SCOPED_TRACE and failure messages; any width other than Sse2 or Avx2 prints as
// "avx512".
std::string widthName(klorfx::StatsWidth w) {
    return w == klorfx::StatsWidth::Sse2 ? "sse2" : w == klorfx::StatsWidth::Avx2 ? "avx2" : "avx512";
}

// One row of expected statistics. `beyond` and `nonFinite` are per copy of `samples`, because the
// test multiplies them by the number of tiled copies; `peak` and `rms` do not change with tiling.
struct StatsCase {
    const char* what;
    std::vector<float> samples;
    float peak;
    uint64_t beyond;
    uint64_t nonFinite;
    double rms;
};

TEST(SignalStatsTable, SpecialValuesAndFullScale) {
    const float sub = 1e-40f;  // subnormal: its square exists only in double
    const float tiniest = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();
    // Worked rows: {NaN, 0.5} counts two samples, but the NaN adds nothing to the sum, so RMS is
    // sqrt(0.25 / 2) and the NaN is both beyond and non-finite. -inf reports a peak of +inf, a
    // magnitude. The last row sums seven squares of 0.0625, plus 2.25 and 4.0, over ten samples,
    // with three beyond: NaN, -1.5 and 2.0.
    const StatsCase cases[] = {
        {"empty", {}, 0.0f, 0, 0, 0.0},
        {"exactly +-1 is full scale", {1, -1, 1, -1, 1, -1, 1, -1, 1}, 1.0f, 0, 0, 1.0},
        {"one ulp above full scale", {1.0000001f}, 1.0000001f, 1, 0, 1.0000001192092896},
        {"NaN only counts as beyond", {kNaN, 0.5f}, 0.5f, 1, 1, std::sqrt(0.25 / 2)},
        {"NaN alone", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 0.0f, 9, 9, 0.0},
        {"+inf is the peak, not in the RMS", {0.5f, kInf, 0.5f, 0.5f}, kInf, 1, 1, std::sqrt(0.75 / 4)},
        {"-inf", {-kInf, 0, 0, 0, 0, 0, 0, 0, 0, -0.5f}, kInf, 1, 1, std::sqrt(0.25 / 10)},
        {"negative zero", {-0.0f, -0.0f}, 0.0f, 0, 0, 0.0},
        {"largest finite: its square still fits", {-big, 0.0f}, big, 1, 0, double{big} / std::sqrt(2.0)},
        {"subnormals", std::vector<float>(11, -sub), sub, 0, 0, static_cast<double>(sub)},
        {"smallest subnormal", {tiniest}, tiniest, 0, 0, static_cast<double>(tiniest)},
        {"beyond on both sides, in and past a vector",
         {0.25f, 0.25f, 0.25f, 0.25f, kNaN, 0.25f, -1.5f, 0.25f, 0.25f, 2.0f},
         2.0f,
         3,
         1,
         std::sqrt((0.0625 * 7 + 2.25 + 4.0) / 10)},
    };
    // The outer loop runs the whole table once per vector width; SCOPED_TRACE tags every failure
    // inside it with the width's name.
    for (klorfx::StatsWidth width : statsWidths()) {
      SCOPED_TRACE(widthName(width));
      for (const StatsCase& c : cases) {
        // Once as it is (short: the scalar tail), then tiled past 70
        // samples so every value also lands in vector lanes; the mean, so
        // the RMS, is the same.
        const size_t tiles = c.samples.empty() ? 1 : (70 + c.samples.size() - 1) / c.samples.size();
        for (size_t copies : {size_t{1}, tiles}) {
            std::vector<float> samples;
            for (size_t k = 0; k < copies; ++k) samples.insert(samples.end(), c.samples.begin(), c.samples.end());
            const std::string what = std::string(c.what) + " x" + std::to_string(copies);
            // A fresh accumulator for each run, so nothing carries over from the previous row or
            // copy count.
            klorfx::SignalStats stats(width);
            stats.add(samples.data(), samples.size());
            EXPECT_EQ(stats.peak(), c.peak) << what;
            // Counts scale with the number of copies, while peak and RMS stay those of a single
            // copy.
            EXPECT_EQ(stats.beyondFullScale(), c.beyond * copies) << what;
            EXPECT_EQ(stats.nonFinite(), c.nonFinite * copies) << what;
            EXPECT_EQ(stats.samples(), samples.size()) << what;
            expectRms(stats.rms(), c.rms, what);
        }
      }
    }
}

// Every length around the vector widths, every start alignment, and every
// cut into two calls: a NaN first, -2 last, 0.5 between.
TEST(SignalStatsTable, LengthsAlignmentsAndCuts) {
  // Samples sit at offsets 0 to 3 from the vector's start, so the kernels see misaligned first
  // loads. Lengths from 2 to 70 cover short scalar runs and several whole vectors plus tails.
  for (klorfx::StatsWidth width : statsWidths()) {
    SCOPED_TRACE(widthName(width));
    for (size_t n = 2; n <= 70; ++n) {
        for (size_t offset = 0; offset < 4; ++offset) {
            // The storage before `samples` is filled with 7.0, outside full scale. Reading one
            // element before the start would raise the peak to 7 and the beyond count to 3.
            std::vector<float> storage(n + offset, 7.0f);
            float* samples = storage.data() + offset;
            std::fill(samples, samples + n, 0.5f);
            samples[0] = kNaN;
            samples[n - 1] = -2.0f;
            // There are n - 2 samples of 0.5 contributing 0.25 each, and -2 contributing 4; the
            // NaN adds nothing but still counts in n. For n = 2, the RMS is sqrt(4 / 2).
            const double rms = std::sqrt((0.25 * static_cast<double>(n - 2) + 4.0) / static_cast<double>(n));
            // Cuts run from 0 to n inclusive, so either of the two add() calls may be empty.
            for (size_t cut = 0; cut <= n; ++cut) {
                const std::string what = "n " + std::to_string(n) + " offset " + std::to_string(offset) +
                                         " cut " + std::to_string(cut);
                klorfx::SignalStats stats(width);
                stats.add(samples, cut);
                stats.add(samples + cut, n - cut);
                EXPECT_EQ(stats.peak(), 2.0f) << what;
                // Two samples are beyond full scale: the NaN first and the -2 last.
                EXPECT_EQ(stats.beyondFullScale(), 2u) << what;
                EXPECT_EQ(stats.nonFinite(), 1u) << what;
                EXPECT_EQ(stats.samples(), n) << what;
                expectRms(stats.rms(), rms, what);
            }
        }
    }
  }
}

// One loud sample in every lane position: no lane is lost when the lanes
// are folded together.
TEST(SignalStatsTable, ALoudSampleInAnyPositionIsTheLanePeak) {
    // 67 samples place the loud one in every lane of several vectors and in the scalar tail.
    const size_t n = 67;
    for (klorfx::StatsWidth width : statsWidths()) {
        for (size_t at = 0; at < n; ++at) {
            std::vector<float> samples(n, -0.125f);
            samples[at] = -3.0f;
            klorfx::SignalStats stats(width);
            stats.add(samples.data(), n);
            const std::string what = widthName(width) + " at " + std::to_string(at);
            EXPECT_EQ(stats.peak(), 3.0f) << what;
            EXPECT_EQ(stats.beyondFullScale(), 1u) << what;
            // 66 samples of -0.125 contribute 0.015625 each, and the -3 contributes 9.
            expectRms(stats.rms(), std::sqrt((0.015625 * 66 + 9.0) / 67), what);
        }
    }
}

// ---------------------------------------------------------------------------
// FrameDelay: any cut of a stream gives the same stream, `delay` frames late.

TEST(FrameDelay, AnyCutGivesTheSameDelayedStream) {
    const size_t frames = 300;
    // Each pattern is cycled until 300 frames are done. The last pattern mixes a zero-frame call
    // and a 130-frame call with small ones.
    const std::vector<std::vector<size_t>> cuts = {{1}, {2}, {5}, {64}, {300}, {7, 1, 0, 130, 3, 64}};
    // A delay of 301 is longer than the 300-frame stream, so the expected output is all zeros.
    for (size_t delay : {0u, 1u, 3u, 64u, 301u}) {
        for (int channels : {1, 3}) {
            const size_t width = static_cast<size_t>(channels);
            std::vector<float> in(frames * width);
            // Values start at 1, so no input sample can be mistaken for the zeros the delay emits
            // first.
            for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);
            std::vector<float> expected(frames * width, 0.0f);
            // The first delay * width samples stay 0; every later sample is the input shifted by
            // whole frames.
            for (size_t i = delay * width; i < expected.size(); ++i) expected[i] = in[i - delay * width];
            for (const std::vector<size_t>& pattern : cuts) {
                klor::chain::FrameDelay line{static_cast<uint32_t>(delay), static_cast<uint32_t>(channels),
                                             static_cast<uint32_t>(delay)};
                // The output starts at -1, so any sample the delay leaves unwritten shows up in
                // the comparison.
                std::vector<float> out(frames * width, -1.0f);
                size_t done = 0;
                // A zero entry in the pattern leaves `done` unchanged, but `k` still advances. The
                // loop therefore ends, because every pattern contains positive entries.
                for (size_t k = 0; done < frames; ++k) {
                    const size_t n = std::min(pattern[k % pattern.size()], frames - done);
                    line.process(in.data() + done * width, out.data() + done * width, n);
                    done += n;
                }
                EXPECT_EQ(out, expected) << "delay " << delay << ", " << channels << " channels, first cut "
                                         << pattern[0];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// --gain: the value and where it acts.

TEST(ParseGain, RangeAndRefusals) {
    // Each case gives the text, whether it is accepted, and the expected gain. Accepted texts span
    // -60 to +24 dB inclusive, with a leading '+' or an exponent allowed. Values past either end,
    // non-finite values, empty text, units and leading spaces are refused.
    const struct {
        const char* text;
        bool ok;
        float value;
    } cases[] = {{"0", true, 0.0f},     {"-60", true, -60.0f}, {"24", true, 24.0f},  {"+24", true, 24.0f},
                 {"-6.5", true, -6.5f}, {"1e1", true, 10.0f},  {"24.001", false, 0}, {"-60.01", false, 0},
                 {"1e9", false, 0},     {"nan", false, 0},     {"inf", false, 0},    {"-inf", false, 0},
                 {"", false, 0},        {"6dB", false, 0},     {" 6", false, 0}};
    for (const auto& c : cases) {
        float gain = 3.25f;
        const Status status = klorfx::parseGain(c.text, &gain);
        EXPECT_EQ(status.ok(), c.ok) << "'" << c.text << "' " << status.message;
        EXPECT_EQ(gain, c.ok ? c.value : 3.25f) << c.text;
        if (!c.ok) {
            EXPECT_EQ(status.exitCode, klorfx::kExitUsage) << c.text;
            // Every refusal names the accepted range in its message.
            EXPECT_NE(status.message.find("-60 to +24 dB"), std::string::npos) << status.message;
        }
    }
}

// Prepends the program name as argv[0], so each case lists only the arguments that follow it.
klorfx::Options parse(std::vector<const char*> args, Status* status) {
    args.insert(args.begin(), "klor-fx");
    klorfx::Options options;
    *status = klorfx::parseOptions(static_cast<int>(args.size()), args.data(), &options);
    return options;
}

TEST(ParseGain, OptionsAndTheirCombinations) {
    Status status;
    // Here --gain is given in its '=' spelling; --antialias alone brings oversampling to 4.
    klorfx::Options o = parse({"in.wav", "out.wav", "--gain=-3", "--antialias"}, &status);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(o.gainDb, -3.0f);
    EXPECT_EQ(o.oversample, 4u);
    // Here the value is a separate argument, and a negative value is not taken for an option.
    o = parse({"in.wav", "out.wav", "--gain", "-12"}, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(o.gainDb, -12.0f);
    // With neither option, the defaults are 0 dB of gain and no oversampling (a factor of 1).
    o = parse({"in.wav", "out.wav"}, &status);
    EXPECT_EQ(o.gainDb, 0.0f);
    EXPECT_EQ(o.oversample, 1u);
    // Each refusal is a usage error: --gain or --antialias combined with --demo, a --gain without
    // a value, and a value above +24.
    for (const std::vector<const char*>& refused :
         {std::vector<const char*>{"--demo", "--gain", "-3"}, std::vector<const char*>{"--demo", "--antialias"},
          std::vector<const char*>{"in.wav", "out.wav", "--gain"},
          std::vector<const char*>{"in.wav", "out.wav", "--gain", "30"}}) {
        parse(refused, &status);
        EXPECT_EQ(status.exitCode, klorfx::kExitUsage) << refused.back();
    }
}

TEST(GainFromDecibels, ZeroIsExactlyOne) {
    // Both zeros must give exactly 1.0f, so a 0 dB run can leave samples unchanged. The -60 dB
    // case is compared by float equality with 0.001f.
    EXPECT_EQ(klorfx::gainFromDecibels(0.0f), 1.0f);
    EXPECT_EQ(klorfx::gainFromDecibels(-0.0f), 1.0f);
    EXPECT_EQ(klorfx::gainFromDecibels(20.0f), 10.0f);
    EXPECT_EQ(klorfx::gainFromDecibels(-60.0f), 0.001f);
    EXPECT_NEAR(klorfx::gainFromDecibels(-6.0206f), 0.5f, 1e-5f);
}

// KLOR_PLUGIN_PATH comes from outside this file. On failure the EXPECT records it and the pointer
// comes back null, which each caller then ASSERTs against.
std::unique_ptr<klorfx::EffectModule> loadModule() {
    std::unique_ptr<klorfx::EffectModule> module;
    const Status status = klorfx::EffectModule::load(KLOR_PLUGIN_PATH, false, &module);
    EXPECT_TRUE(status.ok()) << status.message;
    return module;
}

// Like loadModule: a failed runner records the status message and returns null.
std::unique_ptr<klorfx::EffectRunner> makeRunner(klorfx::EffectModule& module, const RunnerSettings& settings) {
    std::unique_ptr<klorfx::EffectRunner> runner;
    const Status status = module.makeRunner(settings, &runner);
    EXPECT_TRUE(status.ok()) << status.message;
    return runner;
}

// out = (1 - mix) * in + mix * (g * effect(in)), with the exact ends.
TEST(EffectRunnerGain, MixAndGainTable) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    const unsigned frames = 1003;
    const std::vector<float> in = fxtest::testSignal(frames, 2, 0.9f);
    // The reference wet signal is taken at level 0.8, the same level the settings below give the
    // runner.
    const std::vector<float> wet = fxtest::effectOutput(in, 2, 0.8f);
    const struct {
        float mix;
        float db;
    } cases[] = {{1.0f, 0.0f}, {0.3f, 0.0f}, {0.0f, 0.0f}, {1.0f, -6.0f}, {0.3f, 6.0f}, {0.0f, -6.0f}, {0.5f, 24.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mix " + std::to_string(c.mix) + ", " + std::to_string(c.db) + " dB");
        RunnerSettings settings;
        settings.level = 0.8f;
        settings.gain = klorfx::gainFromDecibels(c.db);
        const float g = settings.gain;
        std::vector<float> expected(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            if (c.mix == 0.0f) {
                expected[i] = in[i];
            } else if (c.mix == 1.0f) {
                expected[i] = c.db == 0.0f ? wet[i] : g * wet[i];
            } else {
                expected[i] = (1.0f - c.mix) * in[i] + c.mix * (g * wet[i]);
            }
        }
        auto runner = makeRunner(*module, settings);
        ASSERT_NE(runner, nullptr);
        std::vector<float> out(in.size());
        ASSERT_TRUE(runner->process(in.data(), out.data(), frames, 2, c.mix).ok());
        EXPECT_EQ(bits(out), bits(expected));
        // The same call again, with input and output sharing one buffer, must give the same bits.
        std::vector<float> inPlace = in;
        ASSERT_TRUE(runner->process(inPlace.data(), inPlace.data(), frames, 2, c.mix).ok());
        EXPECT_EQ(bits(inPlace), bits(expected)) << "in place";
        // Without --antialias the runner adds no latency, so process() can return every frame at
        // once.
        EXPECT_EQ(runner->latencyFrames(), 0u);
    }
}

// ---------------------------------------------------------------------------
// --antialias

struct Streamed {
    std::vector<float> in;   // the input as the aligned blocks gave it back
    std::vector<float> out;
};

// Runs `in` through a stream in blocks of `block` frames, then drains.
Streamed stream(klorfx::EffectRunner& runner, const std::vector<float>& in, int channels, size_t block,
                float mix = 1.0f) {
    const size_t width = static_cast<size_t>(channels);
    const size_t frames = in.size() / width;
    Streamed result;
    std::vector<float> out(block * width);
    auto keep = [&](const AlignedFrames& a) {
        result.in.insert(result.in.end(), a.in, a.in + a.frames * width);
        result.out.insert(result.out.end(), a.out, a.out + a.frames * width);
    };
    AlignedFrames aligned;
    for (size_t start = 0; start < frames; start += block) {
        const size_t n = std::min(block, frames - start);
        const Status status = runner.stream(in.data() + start * width, out.data(), static_cast<unsigned>(n),
                                            channels, mix, &aligned);
        EXPECT_TRUE(status.ok()) << status.message;
        keep(aligned);
    }
    EXPECT_TRUE(runner.drain(channels, mix, &aligned).ok());
    keep(aligned);
    EXPECT_TRUE(runner.drain(channels, mix, &aligned).ok());
    EXPECT_EQ(aligned.frames, 0u) << "a second drain hands out nothing";
    return result;
}

// Sines at 48 kHz, faded in over the first 256 frames and out over the
// last 256: a step from or to silence would ring in any band-limited path
// (the tail's filters see the silence after the end), and that is not the
// ripple these tests bound.
std::vector<float> sines(size_t frames, int channels, std::initializer_list<double> hertz, double amplitude) {
    // Each frame's fade depends on its distance to the nearer end: 0 at the first and last frame,
    // 0.5 at 128 frames in, and 1 from 256 frames on. Each channel and each tone get a different
    // phase, and the sum is divided by the tone count so its peak stays within `amplitude`.
    std::vector<float> samples(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; ++f) {
        const size_t edge = std::min(f, frames - 1 - f);
        const double fade = edge < 256 ? 0.5 - 0.5 * std::cos(kPi * static_cast<double>(edge) / 256.0) : 1.0;
        for (int c = 0; c < channels; ++c) {
            double v = 0.0;
            int k = 0;
            for (double h : hertz) v += std::sin(2.0 * kPi * h * static_cast<double>(f) / 48000.0 + c + k++);
            samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<float>(fade * amplitude * v / static_cast<double>(hertz.size()));
        }
    }
    return samples;
}

// Builds settings for the oversampled path. `block` becomes maxFrames, and `mask` chooses which
// channels go through the effect.
RunnerSettings antialiased(float level, uint16_t mask, int channels, unsigned block) {
    RunnerSettings settings;
    settings.level = level;
    settings.mask = mask;
    settings.antialias = true;
    settings.channels = channels;
    settings.maxFrames = block;
    return settings;
}

// Level 0 through the oversampling is the input, delayed and compensated:
// the same length, the same place (correlation peaks at lag 0), and the
// same samples within the filters' passband ripple.
TEST(Antialias, LevelZeroGivesTheInputBackAlignedAndAsLong) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    const size_t frames = 6007;
    const std::vector<float> in = sines(frames, 2, {440.0, 2900.0}, 0.8);
    for (size_t block : {1u, 37u, 512u, 8192u}) {
        SCOPED_TRACE("block " + std::to_string(block));
        // maxFrames stops at 512 even for 8192-frame blocks, so streaming with blocks larger than
        // maxFrames is covered too.
        const unsigned maxFrames = static_cast<unsigned>(std::min<size_t>(block, 512));
        auto runner = makeRunner(*module, antialiased(0.0f, 0xFFFF, 2, maxFrames));
        ASSERT_NE(runner, nullptr);
        const Streamed s = stream(*runner, in, 2, block);
        ASSERT_EQ(s.out.size(), in.size());
        EXPECT_EQ(bits(s.in), bits(in)) << "the aligned input is the input";
        for (int c = 0; c < 2; ++c) {
            // 99 is outside the searched lags, so a failure to find any peak would show up. The
            // sum runs from frame 100 to 100 frames before the end, which keeps f + lag in range
            // for lags of ±48.
            int bestLag = 99;
            double best = -1.0;
            for (int lag = -48; lag <= 48; ++lag) {
                double sum = 0.0;
                for (size_t f = 100; f + 100 < frames; ++f) {
                    sum += static_cast<double>(in[f * 2 + static_cast<size_t>(c)]) *
                           s.out[static_cast<size_t>(static_cast<long>(f) + lag) * 2 + static_cast<size_t>(c)];
                }
                if (sum > best) {
                    best = sum;
                    bestLag = lag;
                }
            }
            EXPECT_EQ(bestLag, 0) << "channel " << c;
        }
        double worst = 0.0;
        // Level 0 is not bit-exact through the filters; every sample must still be within 0.01 of
        // the input.
        for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::fabs(double(s.out[i]) - in[i]));
        EXPECT_LT(worst, 0.01) << "passband ripple";
    }
}

TEST(Antialias, CopiedChannelsAndMixZeroAreTheInputBitForBit) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    const std::vector<float> in = fxtest::testSignal(2501, 3, 0.95f);
    {
        auto runner = makeRunner(*module, antialiased(0.8f, 0x1, 3, 256));
        ASSERT_NE(runner, nullptr);
        const Streamed s = stream(*runner, in, 3, 300);
        ASSERT_EQ(s.out.size(), in.size());
        bool shaped = false;
        for (size_t f = 0; f < 2501; ++f) {
            ASSERT_EQ(bits(&s.out[f * 3 + 1], 2), bits(&in[f * 3 + 1], 2)) << "frame " << f;
            shaped = shaped || s.out[f * 3] != in[f * 3];
        }
        EXPECT_TRUE(shaped) << "channel 1 went through the effect";
    }
    {
        // At mix 0 the -6 dB gain changes nothing, since gain acts only on the wet side. The
        // output is the input bit for bit, even with blocks of 1000 frames against a maxFrames of
        // 512.
        RunnerSettings settings = antialiased(0.8f, 0xFFFF, 3, 512);
        settings.gain = klorfx::gainFromDecibels(-6.0f);
        auto runner = makeRunner(*module, settings);
        ASSERT_NE(runner, nullptr);
        const Streamed s = stream(*runner, in, 3, 1000, 0.0f);
        EXPECT_EQ(bits(s.out), bits(in)) << "mix 0";
    }
}

TEST(Antialias, AStreamShorterThanTheLatencyKeepsItsLength) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    // Streams of 0, 1 and 5 frames are shorter than the runner's latency. Their output still has
    // the input's length, nearly all of it delivered by drain(); with 0 frames only the drains
    // run.
    for (size_t frames : {size_t{0}, size_t{1}, size_t{5}}) {
        auto runner = makeRunner(*module, antialiased(0.0f, 0xFFFF, 2, 64));
        ASSERT_NE(runner, nullptr);
        std::vector<float> in(frames * 2, 0.25f);
        const Streamed s = stream(*runner, in, 2, 2);
        EXPECT_EQ(s.out.size(), in.size()) << frames << " frames";
        EXPECT_EQ(bits(s.in), bits(in));
    }
}

// The effect writes into the output buffer itself, which the mix then
// reads as its wet side: in place, and with a dry side mixed in or a gain,
// the samples are those of separate buffers, at 2x (its own stage 1) and 4x.
TEST(Antialias, InPlaceGivesTheSamplesOfSeparateBuffers) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    const std::vector<float> in = fxtest::testSignal(1500, 2, 0.95f);
    const unsigned frames = 1500;
    for (unsigned factor : {2u, 4u}) {
        for (float mix : {1.0f, 0.5f}) {
            SCOPED_TRACE("factor " + std::to_string(factor) + ", mix " + std::to_string(mix));
            RunnerSettings settings = antialiased(0.8f, 0xFFFF, 2, 512);
            settings.oversample = factor;
            // At mix 1 the gain stays 1; at mix 0.5 it is -3 dB, so the in-place path is tried
            // with both a dry side and a gain.
            settings.gain = mix == 1.0f ? 1.0f : klorfx::gainFromDecibels(-3.0f);
            auto apart = makeRunner(*module, settings);
            // Two runners with identical settings, so neither comparison depends on state left by
            // the other run.
            auto together = makeRunner(*module, settings);
            ASSERT_NE(apart, nullptr);
            ASSERT_NE(together, nullptr);
            std::vector<float> out(in.size());
            ASSERT_TRUE(apart->process(in.data(), out.data(), frames, 2, mix).ok());
            std::vector<float> inPlace = in;
            ASSERT_TRUE(together->process(inPlace.data(), inPlace.data(), frames, 2, mix).ok());
            EXPECT_EQ(bits(inPlace), bits(out));
            EXPECT_NE(bits(out), bits(in)) << "the effect ran";
        }
    }
}

// A plain runner hands back its own `in` unless made without alignedInput.
TEST(Antialias, APlainRunnerHandsBackItsInputOnlyWhenAsked) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    RunnerSettings settings;
    // Default settings, so this runner's alignedInput keeps its default.
    auto withInput = makeRunner(*module, settings);
    settings.alignedInput = false;
    auto without = makeRunner(*module, settings);
    ASSERT_NE(withInput, nullptr);
    ASSERT_NE(without, nullptr);
    EXPECT_TRUE(withInput->handsBackInput());
    EXPECT_FALSE(without->handsBackInput());
    std::vector<float> in = fxtest::testSignal(64, 2, 0.9f), out(in.size());
    AlignedFrames a;
    ASSERT_TRUE(withInput->stream(in.data(), out.data(), 64, 2, 1.0f, &a).ok());
    // The plain runner hands back the caller's own input pointer, not a copy.
    EXPECT_EQ(a.in, in.data());
    ASSERT_TRUE(without->stream(in.data(), in.data(), 64, 2, 1.0f, &a).ok());
    EXPECT_EQ(a.in, nullptr);
    // `without` ran in place, so `in` now holds its output, which must equal `withInput`'s
    // separate output.
    EXPECT_EQ(bits(in), bits(out)) << "in place, the same samples";
}

// A run that reads no input back (klor-fx -q without a picture) makes a
// runner without alignedInput: it hands back no input, and at mix 1 with
// every channel shaped it keeps no delayed copy. Its samples are the other
// runner's bit for bit: mix 1 then 0.5 then 0 on one stream (the delay is
// fed all along, so the dry side comes back in time), a channel the mask
// leaves out (copied from the delayed input), at 2x and 4x.
TEST(Antialias, ARunnerWithoutTheInputBackGivesTheSameSamples) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    const std::vector<float> in = fxtest::testSignal(3000, 2, 0.95f);
    for (unsigned factor : {2u, 4u}) {
        for (uint16_t mask : {uint16_t{0xFFFF}, uint16_t{0x2}}) {
            SCOPED_TRACE("factor " + std::to_string(factor) + ", mask " + std::to_string(mask));
            RunnerSettings settings = antialiased(0.8f, mask, 2, 256);
            settings.oversample = factor;
            auto withInput = makeRunner(*module, settings);
            settings.alignedInput = false;
            auto without = makeRunner(*module, settings);
            ASSERT_NE(withInput, nullptr);
            ASSERT_NE(without, nullptr);
            // Under --antialias even the runner made with alignedInput is expected to report false
            // here.
            EXPECT_FALSE(withInput->handsBackInput()) << "its input comes back from the delay";
            EXPECT_FALSE(without->handsBackInput());
            std::vector<float> want(in.size()), got(in.size());
            // One stream in four 750-frame parts with changing mixes. Each index `at` is counted
            // in samples, so part 1 starts at 1500.
            const float mixes[] = {1.0f, 0.5f, 0.0f, 1.0f};
            for (size_t part = 0; part < 4; ++part) {
                const size_t at = part * 750 * 2;
                AlignedFrames a, b;
                ASSERT_TRUE(withInput->stream(&in[at], &want[at], 750, 2, mixes[part], &a).ok());
                ASSERT_TRUE(without->stream(&in[at], &got[at], 750, 2, mixes[part], &b).ok());
                EXPECT_NE(a.in, nullptr);
                EXPECT_EQ(b.in, nullptr) << "part " << part;
                EXPECT_EQ(b.frames, a.frames);
                // Each part's 1500 samples must be identical whether or not the runner returns its
                // input.
                EXPECT_EQ(bits(got.data() + at, 1500), bits(want.data() + at, 1500)) << "part " << part;
            }
            AlignedFrames a, b;
            // Both runners drain at mix 1, and their tails must match in length and bits.
            ASSERT_TRUE(withInput->drain(2, 1.0f, &a).ok());
            ASSERT_TRUE(without->drain(2, 1.0f, &b).ok());
            EXPECT_EQ(b.in, nullptr);
            ASSERT_EQ(b.frames, a.frames);
            EXPECT_EQ(bits(b.out, b.frames * 2), bits(a.out, a.frames * 2)) << "the tail";
        }
    }
}

TEST(Antialias, TheRunnerKeepsItsChannelCount) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    auto runner = makeRunner(*module, antialiased(0.5f, 0xFFFF, 2, 64));
    ASSERT_NE(runner, nullptr);
    // Two frames of three channels, given to a runner made for two channels: the call must fail
    // with kExitFailure.
    float block[6] = {};
    EXPECT_EQ(runner->process(block, block, 2, 3, 1.0f).exitCode, klorfx::kExitFailure);
}

// Power below 20 kHz that is not a harmonic of `hertz` (those below half
// the rate are the effect itself): what folded down. Blackman-Harris
// window over `samples` frames from `start`, 48 kHz.
double foldedPower(const std::vector<float>& signal, size_t start, size_t samples, double hertz) {
    // Four-term Blackman-Harris window, then an FFT over `samples` points. Bin 0 (DC) is skipped.
    // A bin is left out if it lies within 8 bins of any multiple of `hertz` below 24 kHz.
    std::vector<std::complex<double>> spectrum(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double x = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(samples);
        const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        spectrum[i] = w * signal[start + i];
    }
    klor::antialias_measure::fft(spectrum);
    // At 32768 points a bin is 48000 / 32768 ≈ 1.46 Hz, so 8 bins is about 11.7 Hz.
    const double binHz = 48000.0 / static_cast<double>(samples);
    double power = 0.0;
    for (size_t bin = 1; bin * binHz < 20000.0; ++bin) {
        bool harmonic = false;
        // For 4900.3 Hz, harmonics 1 to 4 are excluded. The 6th, 29401.8 Hz, folds to 48000 -
        // 29401.8 = 18598.2 Hz, which is below 20 kHz and not excluded, so it counts as folded
        // power.
        for (int h = 1; h * hertz < 24000.0; ++h) {
            harmonic = harmonic || std::fabs(static_cast<double>(bin) * binHz - h * hertz) < 8 * binHz;
        }
        if (!harmonic) power += std::norm(spectrum[bin]);
    }
    return power;
}

// At least 20 dB less folded power; the filters themselves are measured by
// the engine's own tests.
TEST(Antialias, LessAliasingOnA4900HzSineAtLevel08) {
    auto module = loadModule();
    ASSERT_NE(module, nullptr);
    const size_t frames = 40000;
    const std::vector<float> in = sines(frames, 1, {4900.3}, 0.9);
    RunnerSettings plainSettings;
    plainSettings.level = 0.8f;
    auto plain = makeRunner(*module, plainSettings);
    auto smooth = makeRunner(*module, antialiased(0.8f, 0xFFFF, 1, 512));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(smooth, nullptr);
    const Streamed a = stream(*plain, in, 1, 512);
    const Streamed b = stream(*smooth, in, 1, 512);
    // The window starts at frame 4096, past the fade-in and the filters' latency. It ends at frame
    // 36864, before the fade-out starts at 39744.
    const double folded = foldedPower(a.out, 4096, 32768, 4900.3);
    const double filtered = foldedPower(b.out, 4096, 32768, 4900.3);
    // A power ratio of 0.01 is the 20 dB the comment above asks for.
    EXPECT_LT(filtered, folded * 0.01) << "folded power " << filtered << " with --antialias, " << folded
                                      << " without";
}

// ---------------------------------------------------------------------------
// Through the program.

TEST(SoundCli, HelpDocumentsBothOptions) {
    const fxtest::RunResult run = fxtest::runFx({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // The help text must name both options, and the gain's range in the same words the parse
    // errors use.
    EXPECT_NE(run.out.find("--gain DB"), std::string::npos);
    EXPECT_NE(run.out.find("-60 to +24 dB"), std::string::npos);
    EXPECT_NE(run.out.find("--antialias"), std::string::npos);
}

TEST(SoundCli, GainOutsideTheRangeIsAUsageError) {
    for (const char* value : {"25", "-61", "nan", "inf", "loud"}) {
        const fxtest::RunResult run = fxtest::runFx({"in.wav", "out.wav", "--gain", value});
        // Exit status 2 for each value, with the accepted range in the error text.
        EXPECT_EQ(run.exitCode, 2) << value;
        EXPECT_NE(run.err.find("-60 to +24 dB"), std::string::npos) << run.err;
    }
}

TEST(SoundCli, AntialiasedFileKeepsLengthAndGainScalesIt) {
    fxtest::TempDir dir;
    fxtest::Audio input;
    // 32-bit float WAV, so the samples written back are the floats computed, with no rounding to
    // integers.
    input.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    input.channels = 2;
    input.sampleRate = 48000;
    input.samples = sines(4801, 2, {330.0, 1200.0}, 0.5);
    fxtest::writeAudio(dir.file("in.wav"), input);

    // Blocks of 100 frames through the file path, with level 0, so the output should be the input
    // within the filters' ripple.
    fxtest::RunResult run = fxtest::runFx({dir.file("in.wav"), dir.file("aa.wav"), "--antialias", "--level", "0",
                                           "--block", "100"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The summary on standard output marks the run as anti-aliased.
    EXPECT_NE(run.out.find("anti-aliased"), std::string::npos) << run.out;
    const fxtest::Audio aa = fxtest::readAudio(dir.file("aa.wav"));
    ASSERT_EQ(aa.samples.size(), input.samples.size());
    double worst = 0.0;
    for (size_t i = 0; i < aa.samples.size(); ++i) {
        worst = std::max(worst, std::fabs(double(aa.samples[i]) - input.samples[i]));
    }
    EXPECT_LT(worst, 0.01);

    run = fxtest::runFx({dir.file("in.wav"), dir.file("quiet.wav"), "--level", "0", "--gain", "-20"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The summary prints the gain with two decimals.
    EXPECT_NE(run.out.find("gain -20.00 dB"), std::string::npos) << run.out;
    const fxtest::Audio quiet = fxtest::readAudio(dir.file("quiet.wav"));
    ASSERT_EQ(quiet.samples.size(), input.samples.size());
    const float g = klorfx::gainFromDecibels(-20.0f);
    for (size_t i = 0; i < quiet.samples.size(); ++i) {
        ASSERT_EQ(quiet.samples[i], g * input.samples[i]) << i;
    }
}

}  // namespace
