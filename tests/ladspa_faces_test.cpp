// klor-fx's runner and the LADSPA plug-ins run one effect chain, so the
// same settings give the same samples, bit for bit: output gain, mix and the
// anti-aliased mode (both start its filters from silence and report the
// same delay), on the stereo and the mono plug-in, at block lengths that
// differ between the two.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fx_effect.h"
#include "ladspa_host.h"
#include "lv2_test_support.h"

namespace {

std::vector<float> tone(size_t frames, double hz) {
    std::vector<float> v(frames);
    for (size_t f = 0; f < frames; ++f) {
        v[f] = float(0.8 * std::sin(2.0 * M_PI * hz * f / 48000.0) + 0.3 * std::sin(2.0 * M_PI * 7100.0 * f / 48000.0));
    }
    return v;
}

struct Setting {
    float level, db, mix;
    bool antialias;
};

TEST(LadspaFaces, KlorFxAndTheLadspaPluginsGiveTheSameSamples) {
    std::unique_ptr<klorfx::EffectModule> module;
    ASSERT_TRUE(klorfx::EffectModule::load(KLOR_PLUGIN_PATH, false, &module).ok());
    ladspatest::LadspaLibrary library(KLOR_LADSPA_PATH);
    ASSERT_TRUE(library.ok()) << library.error();
    const size_t frames = 6000;
    const std::vector<float> left = tone(frames, 330.0), right = tone(frames, 97.0);

    for (const Setting& s : {Setting{0.8f, 0.0f, 1.0f, false}, Setting{0.3f, -6.0f, 1.0f, false},
                             Setting{0.9f, 4.5f, 0.5f, false}, Setting{0.7f, -24.0f, 0.0f, false},
                             Setting{0.8f, 0.0f, 1.0f, true}, Setting{0.6f, -3.0f, 0.7f, true}}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE("level " + std::to_string(s.level) + ", " + std::to_string(s.db) + " dB, mix " +
                         std::to_string(s.mix) + (s.antialias ? ", anti-aliased" : "") + ", channels " +
                         std::to_string(channels));
            // Each runner is built fresh, so its filters start from silence like a new LADSPA
            // instance; maxFrames of 256 matches the chunk length used below.
            klorfx::RunnerSettings settings;
            settings.level = s.level;
            settings.gain = klorfx::gainFromDecibels(s.db);
            settings.mix = s.mix;
            settings.antialias = s.antialias;
            settings.channels = channels;
            settings.maxFrames = 256;
            std::unique_ptr<klorfx::EffectRunner> runner;
            ASSERT_TRUE(module->makeRunner(settings, &runner).ok());
            // Runner buffers are interleaved, with frame f of channel c at f * channels + c; mono
            // fills only the left signal.
            std::vector<float> interleaved(frames * channels), fx(frames * channels);
            for (size_t f = 0; f < frames; ++f) {
                interleaved[f * channels] = left[f];
                if (channels == 2) interleaved[f * channels + 1] = right[f];
            }
            // The runner gets 256-frame chunks: 23 full ones, then 6000 - 5888 = 112 frames.
            for (size_t at = 0; at < frames; at += 256) {
                const unsigned n = unsigned(std::min<size_t>(256, frames - at));
                // The mix is passed again per call as well as in the settings.
                ASSERT_TRUE(runner->process(&interleaved[at * channels], &fx[at * channels], n, channels, s.mix).ok());
            }

            // A new instance on a fresh stream, with every control at its hinted default until the
            // four lines below set them.
            ladspatest::LadspaInstance host(library.byLabel(channels == 2 ? "klor_distortion" : "klor_distortion_mono"));
            ASSERT_TRUE(host.ok());
            host.control("Level") = s.level;
            // The LADSPA port takes decibels directly, while the runner was given the gain
            // converted by gainFromDecibels.
            host.control("Output gain (dB)") = s.db;
            host.control("Mix") = s.mix;
            host.control("Anti-aliasing") = s.antialias ? 1.0f : 0.0f;
            const std::vector<std::vector<float>> in =
                channels == 2 ? std::vector<std::vector<float>>{left, right} : std::vector<std::vector<float>>{left};
            // The plug-in gets planar channels in six 1000-frame runs, so its block edges differ
            // from the runner's 256-frame ones.
            const std::vector<std::vector<float>> out = host.stream(in, 1000);
            // The plug-in writes the latency output control during run(), so it is read after the
            // whole stream.
            EXPECT_EQ(host.control("latency"), float(runner->latencyFrames()));
            for (int c = 0; c < channels; ++c) {
                std::vector<float> expected(frames);
                // The runner's interleaved output is split back into one channel, to compare bit
                // for bit with the plug-in's planar buffer.
                for (size_t f = 0; f < frames; ++f) expected[f] = fx[f * channels + c];
                EXPECT_TRUE(lv2test::sameBits(out[c], expected)) << "channel " << c;
            }
        }
    }
}

}  // namespace
