// The coefficient cache shared by every instance: k and gain must be the
// curve's, bit for bit, whatever level, MXCSR mode or other thread came
// before. Unit by unit through the static archive, then as a host uses it:
// many instances at different levels on several threads, each block checked
// against the scalar model.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsp_distortion/distortion_curve_cache.h"
#include "dsp_reference.h"
#include "kernel_test_effect.h"
#include "klor_host.h"

namespace {

using klortest::bits;
using klortest::fromBits;

const float kInf = std::numeric_limits<float>::infinity();

// Levels whose k differ in bits though some compare equal as floats (+0 and
// -0), compare unequal to themselves (NaNs, one payload each), or change
// with the flush mode (subnormals), and the saturated and negative cases.
const uint32_t kLevelBits[] = {
    0x00000000u, 0x80000000u,                            // +0, -0
    0x7FC00000u, 0x7FC01234u, 0xFFC00000u, 0x7F800001u,  // NaNs, one signalling
    0x00000001u, 0x000116C2u, 0x800116C2u,               // subnormals (1e-40)
    0x3DCCCCCDu, 0x3F333333u, 0x3F35C28Fu,               // 0.1, 0.7, 0.71
    0x3F7FF972u, 0x3F7FFFFFu,                            // 0.9999, below 1
    0x3F800000u, 0x40000000u, 0x7F800000u, 0xFF800000u,  // 1, 2, +Inf, -Inf
    0xBF000000u, 0xFF61B1E6u,                            // -0.5, -3e38
};

struct MxcsrMode {
    const char* name;
    uint32_t value;
};

const MxcsrMode kModes[] = {
    {"nearest", 0x1F80},     {"ftz+daz", 0x9FC0}, {"daz", 0x1FC0},
    {"ftz", 0x9F80},         {"down", 0x3F80},    {"up", 0x5F80},
    {"toward zero", 0x7F80}, {"up+ftz+daz", 0xDFC0},
};

class MxcsrScope {
public:
    explicit MxcsrScope(uint32_t mode) : saved_(_mm_getcsr()) { _mm_setcsr(mode); }
    ~MxcsrScope() { _mm_setcsr(saved_); }
    MxcsrScope(const MxcsrScope&) = delete;
    MxcsrScope& operator=(const MxcsrScope&) = delete;

private:
    uint32_t saved_;
};

double stressScale() {
    const char* text = std::getenv("KLOR_STRESS_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    return scale > 0.0 ? scale : 1.0;
}

// The cached curve under `mode`, twice (the first call may fill the word,
// the second reads it), against the model under the same mode.
::testing::AssertionResult cachedMatchesModel(uint32_t levelBits, const MxcsrMode& mode) {
    const float level = fromBits(levelBits);
    MxcsrScope scope(mode.value);
    const klortest::ReferenceCurve want = klortest::referenceCurve(level);
    for (int call = 0; call < 2; ++call) {
        const KLOR::distortion::Curve got = KLOR::distortion::cachedCurveForLevel(level);
        if (bits(got.k) != bits(want.k) || bits(got.gain) != bits(want.gain)) {
            std::ostringstream text;
            text << std::hex << "level 0x" << levelBits << " under " << mode.name << ", call "
                 << call << ": k 0x" << bits(got.k) << " gain 0x" << bits(got.gain)
                 << ", want k 0x" << bits(want.k) << " gain 0x" << bits(want.gain);
            return ::testing::AssertionFailure() << text.str();
        }
    }
    return ::testing::AssertionSuccess();
}

class CurveCache : public ::testing::Test {
protected:
    void SetUp() override { KLOR::distortion::clearCurveCacheForTesting(); }
    void TearDown() override { KLOR::distortion::clearCurveCacheForTesting(); }
};

TEST_F(CurveCache, EachLevelThroughEveryModeInTurn) {
    // One level through every mode back to back: a word keyed by the level
    // alone would hand one mode's k to the next.
    for (uint32_t level : kLevelBits) {
        for (const MxcsrMode& mode : kModes) {
            ASSERT_TRUE(cachedMatchesModel(level, mode));
        }
    }
}

TEST_F(CurveCache, EveryLevelAfterEveryOtherInOneMode) {
    // Every ordered pair of levels back to back: a word matched by value
    // would give -0 the k of +0 (and miss every NaN, harmlessly).
    for (const MxcsrMode& mode : kModes) {
        for (uint32_t first : kLevelBits) {
            for (uint32_t second : kLevelBits) {
                ASSERT_TRUE(cachedMatchesModel(first, mode));
                ASSERT_TRUE(cachedMatchesModel(second, mode)) << "after 0x" << std::hex << first;
            }
        }
    }
}

TEST_F(CurveCache, ManyLevelsOverflowTheWaysAndStayExact) {
    // More distinct levels than the table has ways per mode, revisited in
    // a shuffled order, so words are replaced and found again.
    std::vector<uint32_t> levels;
    for (int i = 0; i < 200; ++i) {
        levels.push_back(bits(static_cast<float>(i) / 199.0f));
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(levels.begin(), levels.end(), rng);
        for (uint32_t level : levels) {
            ASSERT_TRUE(cachedMatchesModel(level, kModes[round % 2]));
        }
    }
}

// ---------------------------------------------------------------------------
// Every MXCSR mode that can change a coefficient: the four rounding modes,
// each with and without flush-to-zero and denormals-are-zero.

std::vector<float> audio(size_t n, uint32_t seed);

struct FullMode {
    std::string name;
    uint32_t value;
    uint32_t roundingKey;  // what the cache's probe must say for it
};

std::vector<FullMode> everyMode() {
    const struct {
        const char* name;
        uint32_t bits;
        uint32_t key;
    } roundings[] = {{"nearest", 0x0000, 3}, {"down", 0x2000, 2}, {"up", 0x4000, 1},
                     {"toward zero", 0x6000, 0}};
    const struct {
        const char* name;
        uint32_t bits;
    } flushes[] = {{"", 0x0000}, {"+ftz", 0x8000}, {"+daz", 0x0040}, {"+ftz+daz", 0x8040}};
    std::vector<FullMode> modes;
    for (const auto& rounding : roundings) {
        for (const auto& flush : flushes) {
            modes.push_back({std::string(rounding.name) + flush.name,
                             0x1F80u | rounding.bits | flush.bits, rounding.key});
        }
    }
    return modes;
}

TEST(CurveCacheModeProbe, TellsTheRoundingModesApartAndIgnoresTheFlushModes) {
    // A probe the compiler folded would say "nearest" in every mode. The
    // read entries' one-compare form must agree with the key in all sixteen.
    for (const FullMode& mode : everyMode()) {
        MxcsrScope scope(mode.value);
        EXPECT_EQ(KLOR::distortion::roundingModeKey(), mode.roundingKey) << mode.name;
        EXPECT_EQ(KLOR::distortion::roundsToNearest(),
                  mode.roundingKey == KLOR::distortion::kNearestModeKey)
            << mode.name;
    }
}

// Levels whose k differs between the modes: by rounding (0.7, 0.1, -0.5,
// 0.9999), by flushing (subnormals of both signs, and the smallest
// normals, whose k must not), and one whose k is the same everywhere (0).
const uint32_t kModeSensitiveLevels[] = {
    0x3F333333u, 0x3DCCCCCDu, 0xBF000000u, 0x3F7FF972u, 0x000116C2u,
    0x800116C2u, 0x00000001u, 0x00800000u, 0x80800001u, 0x00000000u,
};

// One stereo block of 19 frames (a vector tail on every set) through the
// read callback under `mode`, against the model under the same mode.
::testing::AssertionResult blockMatchesModel(uint32_t levelBits, const FullMode& mode,
                                             const std::vector<float>& in) {
    const float level = fromBits(levelBits);
    constexpr unsigned kFrames = 19;
    std::vector<float> out(in.size());
    std::vector<float> want;
    {
        MxcsrScope scope(mode.value);
        klortest::KernelTestEffect effect;
        if (effect.read(in.data(), out.data(), kFrames, 2, 0x3, level) != KLOR_OK) {
            return ::testing::AssertionFailure() << "read failed under " << mode.name;
        }
        want = klortest::referenceBlock(in, kFrames, 2, 0x3, level);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (bits(out[i]) != bits(want[i])) {
            return ::testing::AssertionFailure()
                   << std::hex << "level 0x" << levelBits << " under " << mode.name
                   << ", sample " << std::dec << i << ": got 0x" << std::hex << bits(out[i])
                   << ", want 0x" << bits(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(CurveCache, EveryOrderedPairOfModesBetweenTwoBlocks) {
    // The first block fills the word for its level in its mode; the second,
    // in another mode, must not be served that k. Inputs include small
    // values, so a k rounded or flushed the other way shows in the output.
    const std::vector<FullMode> modes = everyMode();
    std::vector<float> in = audio(38, 5);
    in[0] = 1e-3f;
    in[1] = -2.5e-38f;
    for (uint32_t level : kModeSensitiveLevels) {
        for (const FullMode& first : modes) {
            for (const FullMode& second : modes) {
                KLOR::distortion::clearCurveCacheForTesting();
                ASSERT_TRUE(blockMatchesModel(level, first, in));
                ASSERT_TRUE(blockMatchesModel(level, second, in)) << "after " << first.name;
                ASSERT_TRUE(cachedMatchesModel(level, {second.name.c_str(), second.value}))
                    << "after " << first.name;
            }
        }
    }
}

TEST_F(CurveCache, BlocksAtAlternatingLevelsThroughTheRead) {
    // Two levels in turn through the read: the first is computed (and
    // becomes the word in front of the cache), the second is computed and
    // takes that place, so the first is found in its row from then on, and
    // a block at the second is served from the front. Each step against the
    // model, with a non-nearest block in between that must not disturb
    // either.
    const FullMode nearest = everyMode()[0];
    const FullMode up = everyMode()[8];
    ASSERT_EQ(up.roundingKey, 1u);
    std::vector<float> in = audio(38, 7);
    in[0] = 1e-3f;
    for (uint32_t first : kModeSensitiveLevels) {
        for (uint32_t second : kModeSensitiveLevels) {
            KLOR::distortion::clearCurveCacheForTesting();
            for (const FullMode* mode : {&nearest, &nearest, &up, &nearest}) {
                ASSERT_TRUE(blockMatchesModel(first, *mode, in));
                ASSERT_TRUE(blockMatchesModel(second, *mode, in)) << "after 0x" << std::hex << first;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// As a host: the built module through the reference host.

struct ThreadPlan {
    uint32_t mxcsr;
    std::vector<float> levels;  // one instance per level
};

std::vector<float> audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Runs `rounds` passes over the thread's instances. Every third pass each
// instance takes its neighbour's level, so levels keep moving between
// instances and words keep being replaced. Returns the first mismatch, or
// "" when every block matched the model.
std::string runInstances(const std::vector<std::unique_ptr<klor::host::Instance>>& instances,
                         const ThreadPlan& plan, int rounds, uint32_t seed) {
    const unsigned frameCounts[] = {1, 7, 32, 64, 67};
    const uint16_t masks[] = {0x3, 0x1, 0x2};
    MxcsrScope scope(plan.mxcsr);
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < instances.size(); ++i) {
            const float level = (round % 3 == 2) ? plan.levels[(i + 1) % plan.levels.size()]
                                                 : plan.levels[i];
            const unsigned frames = frameCounts[(round + i) % 5];
            const uint16_t mask = masks[(round / 5 + i) % 3];
            const std::vector<float> in = audio(frames * 2u, seed + round * 131u + i);
            std::vector<float> out(in.size());
            instances[i]->setParameter(0, level);
            instances[i]->setChannelMask(mask);
            if (instances[i]->process(in.data(), out.data(), frames, 2) != KLOR_OK) {
                return "process failed";
            }
            const std::vector<float> want = klortest::referenceBlock(in, frames, 2, mask, level);
            for (size_t s = 0; s < out.size(); ++s) {
                if (bits(out[s]) != bits(want[s])) {
                    std::ostringstream text;
                    text << "MXCSR 0x" << std::hex << plan.mxcsr << ", level 0x" << bits(level)
                         << ", round " << std::dec << round << ", instance " << i << ", sample "
                         << s << ": got 0x" << std::hex << bits(out[s]) << ", want 0x"
                         << bits(want[s]);
                    return text.str();
                }
            }
        }
    }
    return "";
}

TEST(CurveCacheThreads, ManyInstancesAtDifferentLevelsOnSeveralThreads) {
    std::string error;
    std::unique_ptr<klor::host::Plugin> plugin = klor::host::Plugin::load(KLOR_PLUGIN_PATH, &error);
    ASSERT_TRUE(plugin) << error;

    // Four threads, two sharing the default mode; their levels overlap, so
    // the same level is looked up in several modes at once, and together
    // they hold more levels than a mode has ways.
    const std::vector<float> levels = {0.0f,  -0.0f, 0.1f,  0.5f,  0.7f,   0.71f, 0.9f,
                                       0.99f, 1.0f,  2.0f,  kInf,  1e-40f, -0.5f, 0.33f,
                                       fromBits(0x7FC01234u), fromBits(0x3F7FFFFFu)};
    const ThreadPlan plans[] = {
        {0x1F80, {levels.begin(), levels.begin() + 8}},
        {0x1F80, {levels.begin() + 4, levels.begin() + 12}},
        {0x9FC0, {levels.begin() + 6, levels.end()}},
        {0x5F80, {levels.begin(), levels.end()}},
    };
    const int rounds = static_cast<int>(600 * stressScale()) + 10;
    constexpr size_t kThreads = sizeof plans / sizeof plans[0];

    // Created here, as a host creates on its main thread (create writes the
    // library's one Global pointer); each thread then owns its instances.
    std::vector<std::unique_ptr<klor::host::Instance>> instances[kThreads];
    for (size_t t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < plans[t].levels.size(); ++i) {
            instances[t].push_back(klor::host::Instance::create(*plugin, nullptr));
            ASSERT_TRUE(instances[t].back());
        }
    }
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const uint32_t seed = static_cast<uint32_t>(t) * 7919u;
            results[t] = runInstances(instances[t], plans[t], rounds, seed);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < results.size(); ++t) {
        EXPECT_EQ(results[t], "") << "thread " << t;
    }
}

}  // namespace
