// klor-fx's runner and the LV2 plug-in run one effect chain, so the same
// settings give the same samples, bit for bit, with the anti-aliased mode
// on too (both start its filters from silence and report the same delay);
// and klor-fx's preset lookup gives the table's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fx_effect.h"
#include "lv2_lilv_host.h"
#include "oversampler_factor.h"
#include "presets.h"

namespace {

std::vector<float> tone(size_t frames) {
    std::vector<float> v(frames);
    for (size_t f = 0; f < frames; ++f) {
        v[f] = float(0.7 * std::sin(2.0 * M_PI * 330.0 * f / 48000.0) + 0.2 * std::sin(2.0 * M_PI * 7100.0 * f / 48000.0));
    }
    return v;
}

TEST(ChainFaces, PresetLookupGivesTheTableSettingsAndNamesTheKnownOnes) {
    klorfx::RunnerSettings settings;
    settings.mask = 0x3;
    ASSERT_TRUE(klorfx::presetSettings("Fuzz", &settings).ok());
    const klor::chain::Preset* fuzz = klor::chain::findPreset("fuzz");
    ASSERT_NE(fuzz, nullptr);
    EXPECT_EQ(settings.level, fuzz->level);
    EXPECT_EQ(settings.gain, klorfx::gainFromDecibels(fuzz->outputDb));
    EXPECT_EQ(klorfx::oversamplingFactor(settings), fuzz->oversampling);
    EXPECT_EQ(settings.mask, 0x3) << "the mask is not the preset's";
    ASSERT_TRUE(klorfx::presetSettings("warmth", &settings).ok());
    EXPECT_EQ(klorfx::oversamplingFactor(settings), 1u);
    const klorfx::Status unknown = klorfx::presetSettings("loud", &settings);
    EXPECT_EQ(unknown.exitCode, klorfx::kExitUsage);
    EXPECT_NE(unknown.message.find("warmth, crunch, fuzz"), std::string::npos) << unknown.message;
}

// The runner takes the factor klor-fx's --oversample gives it: the
// latency is that factor's, and a factor the oversampler lacks is a usage
// error, not a silent 4x.
TEST(ChainFaces, TheRunnerOversamplesByTheFactorItIsGiven) {
    std::unique_ptr<klorfx::EffectModule> module;
    ASSERT_TRUE(klorfx::EffectModule::load(KLOR_PLUGIN_PATH, false, &module).ok());
    for (unsigned factor : {1u, 2u, 4u, 8u, 16u, 3u}) {
        SCOPED_TRACE("factor " + std::to_string(factor));
        klorfx::RunnerSettings settings;
        settings.channels = 2;
        settings.maxFrames = 64;
        settings.oversample = factor;
        std::unique_ptr<klorfx::EffectRunner> runner;
        const klorfx::Status status = module->makeRunner(settings, &runner);
        if (factor == 1) {
            ASSERT_TRUE(status.ok());
            EXPECT_EQ(runner->latencyFrames(), 0u);
        } else if (klor::chain::factorSupported(factor)) {
            ASSERT_TRUE(status.ok()) << status.message;
            EXPECT_EQ(runner->latencyFrames(), klor::chain::latencyOf(factor));
        } else {
            EXPECT_EQ(status.exitCode, klorfx::kExitUsage);
        }
    }
}

// Every preset, and a half mix, through klor-fx's runner and through the
// mono LV2 plug-in: the same samples.
TEST(ChainFaces, KlorFxAndTheLv2PluginGiveTheSameSamples) {
    std::unique_ptr<klorfx::EffectModule> module;
    ASSERT_TRUE(klorfx::EffectModule::load(KLOR_PLUGIN_PATH, false, &module).ok());
    lv2test::Lv2World world(lv2test::kMonoPluginUri);
    ASSERT_NE(world.plugin(), nullptr);
    const size_t frames = 4096;
    const std::vector<float> in = tone(frames);
    for (size_t i = 0; i <= klor::chain::presetCount(); ++i) {
        const bool half = i == klor::chain::presetCount();
        const klor::chain::Preset& preset = klor::chain::presets()[half ? 2 : i];
        SCOPED_TRACE(std::string(preset.label) + (half ? ", mix 0.5" : ""));
        const float mix = half ? 0.5f : preset.mix;
        klorfx::RunnerSettings settings;
        settings.channels = 1;
        settings.maxFrames = 256;
        ASSERT_TRUE(klorfx::presetSettings(preset.name, &settings).ok());
        std::unique_ptr<klorfx::EffectRunner> runner;
        ASSERT_TRUE(module->makeRunner(settings, &runner).ok());
        std::vector<float> fx(frames);
        for (size_t at = 0; at < frames; at += 256) {
            ASSERT_TRUE(runner->process(&in[at], &fx[at], 256, 1, mix).ok());
        }

        lv2test::Lv2Instance host(world);
        ASSERT_TRUE(host.ok());
        host.level = preset.level;
        host.output = preset.outputDb;
        host.mix = mix;
        host.antialias = preset.antialias ? 1.0f : 0.0f;
        host.oversampling = float(preset.oversampling);
        lv2test::Stereo stream;
        stream.left = in;
        const lv2test::Stereo out = host.stream(stream, 256);
        EXPECT_EQ(host.latency, float(runner->latencyFrames()));
        EXPECT_TRUE(lv2test::sameBits(out.left, fx));
    }
}

}  // namespace
