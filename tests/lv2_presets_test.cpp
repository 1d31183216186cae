// The presets in the bundle as a host finds them through lilv: named, for
// both plug-ins, every value on a port that exists and inside its range,
// the same as the table klor-fx reads, and each keeping the loudness of
// pink noise.
#include <gtest/gtest.h>
#include <lv2/presets/presets.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lv2_lilv_host.h"
#include "presets.h"

namespace {

using lv2test::Lv2Instance;
using lv2test::Lv2World;
using lv2test::Stereo;

struct Preset {
    std::string label;
    std::map<std::string, float> values;  // by port symbol
};

// Callback for lilv_state_emit_port_values. `user` carries the preset being filled and the URID of
// atom:Float. A failed ASSERT here only returns from this callback, so lilv still emits the
// remaining ports. A symbol that is emitted twice keeps its last value.
void collectValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
    auto* context = static_cast<std::pair<Preset*, LV2_URID>*>(user);
    ASSERT_EQ(type, context->second) << symbol << " is not a float";
    ASSERT_EQ(size, sizeof(float)) << symbol;
    context->first->values[symbol] = *static_cast<const float*>(value);
}

// Gathers every preset that lilv relates to the world's plug-in. The same UridMap must be used for
// building the state and for the Float URID, or the type check in collectValue fails. A preset
// whose state cannot be built is reported and left out, so the result can be shorter than the
// related set.
std::vector<Preset> presetsOf(const Lv2World& world, lv2test::UridMap& map) {
    std::vector<Preset> presets;
    LilvWorld* w = world.world();
    LilvNode* presetClass = lilv_new_uri(w, LV2_PRESETS__Preset);
    LilvNodes* related = lilv_plugin_get_related(world.plugin(), presetClass);
    LILV_FOREACH (nodes, i, related) {
        const LilvNode* uri = lilv_nodes_get(related, i);
        // Preset data is not loaded with the plug-in description, so its resource has to be read
        // into the world before the state is built from it.
        EXPECT_GE(lilv_world_load_resource(w, uri), 0) << lilv_node_as_uri(uri);  // files read, or -1
        LilvState* state = lilv_state_new_from_world(w, map.lv2Map(), uri);
        EXPECT_NE(state, nullptr) << lilv_node_as_uri(uri);
        if (state == nullptr) continue;
        Preset preset;
        // A missing label becomes empty, which the naming test then reports as a failure.
        preset.label = lilv_state_get_label(state) ? lilv_state_get_label(state) : "";
        std::pair<Preset*, LV2_URID> context(&preset, map.id(LV2_ATOM__Float));
        lilv_state_emit_port_values(state, &collectValue, &context);
        lilv_state_free(state);
        presets.push_back(preset);
    }
    lilv_nodes_free(related);
    lilv_node_free(presetClass);
    return presets;
}

// Each test runs once per plug-in URI given at instantiation.
class Lv2Presets : public ::testing::TestWithParam<const char*> {};

TEST_P(Lv2Presets, AreNamedAndSetOnlyExistingControlsWithinTheirRanges) {
    Lv2World world(GetParam());
    ASSERT_NE(world.plugin(), nullptr);
    lv2test::UridMap map;
    const std::vector<Preset> presets = presetsOf(world, map);
    std::set<std::string> labels;
    for (const Preset& preset : presets) {
        SCOPED_TRACE(preset.label);
        EXPECT_FALSE(preset.label.empty());
        labels.insert(preset.label);
        EXPECT_TRUE(preset.values.count("level")) << "a preset without a level is no setting";
        EXPECT_FALSE(preset.values.count("enabled")) << "choosing a preset must not bypass";
        for (const auto& [symbol, value] : preset.values) {
            LilvNode* node = lilv_new_string(world.world(), symbol.c_str());
            const LilvPort* port = lilv_plugin_get_port_by_symbol(world.plugin(), node);
            lilv_node_free(node);
            // This ASSERT ends the whole test at the first unknown symbol, because the range
            // lookup below needs a port.
            ASSERT_NE(port, nullptr) << "no port " << symbol;
            LilvNode* input = lilv_new_uri(world.world(), LV2_CORE__InputPort);
            LilvNode* control = lilv_new_uri(world.world(), LV2_CORE__ControlPort);
            EXPECT_TRUE(lilv_port_is_a(world.plugin(), port, input) && lilv_port_is_a(world.plugin(), port, control))
                << symbol << " is not a control input";
            lilv_node_free(input);
            lilv_node_free(control);
            LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
            lilv_port_get_range(world.plugin(), port, &def, &min, &max);
            EXPECT_GE(value, lilv_node_as_float(min)) << symbol;
            EXPECT_LE(value, lilv_node_as_float(max)) << symbol;
            lilv_node_free(def);
            lilv_node_free(min);
            lilv_node_free(max);
        }
    }
    // The set drops duplicate labels, so a bundle with two "Crunch" presets still passes this
    // check. The size comparison on the next line catches that case: 4 presets against 3 labels.
    EXPECT_EQ(labels, (std::set<std::string>{"Warmth", "Crunch", "Fuzz"}));
    EXPECT_EQ(presets.size(), labels.size()) << "two presets share a name";
}

// Pink noise (Paul Kellet's filter on seeded white noise), scaled to
// `rmsDbfs` dBFS RMS exactly, the same on both channels.
Stereo pinkNoise(size_t frames, double rmsDbfs) {
    // The fixed seed makes every call produce the same noise, so each preset and level is measured
    // on identical material.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double b[7] = {};
    std::vector<double> pink(frames);
    double sum = 0.0;
    for (size_t f = 0; f < frames; ++f) {
        const double w = white(rng);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        // b[6] still holds the term from the previous sample here, and is updated only afterwards,
        // which gives it a one-sample delay.
        pink[f] = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        b[6] = w * 0.115926;
        sum += pink[f] * pink[f];
    }
    // This is the target linear RMS divided by the measured RMS. For example, -18 dBFS needs a
    // linear RMS of about 0.126, so noise measured at 0.5 RMS is scaled by about 0.252.
    const double scale = std::pow(10.0, rmsDbfs / 20.0) / std::sqrt(sum / double(frames));
    Stereo s;
    for (double x : pink) s.left.push_back(static_cast<float>(x * scale));
    s.right = s.left;
    return s;
}

// Returns the mean square of the samples from `from` to the end, in dB. Ten times log10 of the
// power equals twenty times log10 of the RMS. `from` must be below v.size(), or the mean divides
// by zero.
double rmsDb(const std::vector<float>& v, size_t from) {
    double sum = 0.0;
    for (size_t f = from; f < v.size(); ++f) sum += double(v[f]) * v[f];
    return 10.0 * std::log10(sum / double(v.size() - from));
}

// Each preset's Output takes back the loudness the curve adds to program
// material: pink noise at -18 dBFS RMS comes out within 1 dB RMS of its
// input. The figures at -12 and -24 dBFS RMS are printed beside it (louder
// material gains less, quieter more; docs/lv2.md has them in LUFS too).
TEST_P(Lv2Presets, KeepPinkNoiseAtMinusEighteenDbfsRmsWithinOneDecibel) {
    Lv2World world(GetParam());
    ASSERT_NE(world.plugin(), nullptr);
    lv2test::UridMap map;
    const std::vector<Preset> presets = presetsOf(world, map);
    ASSERT_FALSE(presets.empty());
    // The signal is 5 s at 48 kHz, which is 240000 frames. The first 4800 frames (0.1 s) are left
    // out of both measurements, so the plug-in's start-up does not count.
    const size_t frames = 5 * 48000, settle = 4800;
    for (const Preset& preset : presets) {
        SCOPED_TRACE(preset.label);
        for (double level : {-12.0, -18.0, -24.0}) {
            const Stereo in = pinkNoise(frames, level);
            // A new instance for each level keeps filter state from the previous run out of the
            // measurement.
            Lv2Instance host(world);
            ASSERT_TRUE(host.ok());
            // Only these five symbols reach the host. Any other preset value is ignored here.
            for (const auto& [symbol, value] : preset.values) {
                if (symbol == "level") host.level = value;
                if (symbol == "output") host.output = value;
                if (symbol == "mix") host.mix = value;
                if (symbol == "antialias") host.antialias = value;
                if (symbol == "oversampling") host.oversampling = value;
            }
            // The input is processed in blocks of 1024 frames.
            const Stereo out = host.stream(in, 1024);
            const double change = rmsDb(out.left, settle) - rmsDb(in.left, settle);
            // The "curve alone" figure removes the preset's output gain. For example, a change of
            // +0.4 dB with output at -6 dB gives +6.4 dB. The call to .at() throws if a preset has
            // no "output" value.
            std::printf("%-7s pink noise at %.0f dBFS RMS: %+.2f dB (curve alone %+.2f dB)\n", preset.label.c_str(),
                        level, change, change - preset.values.at("output"));
            // Only -18 dBFS is asserted; the other two levels are printed for information. The
            // exact comparison holds because `level` is taken directly from the literal list.
            if (level == -18.0) {
                EXPECT_NEAR(change, 0.0, 1.0);
            }
        }
    }
}

// presets.ttl is generated from the table klor-fx reads: the two agree on
// every preset and value.
TEST_P(Lv2Presets, AgreeWithTheTableKlorFxReads) {
    Lv2World world(GetParam());
    ASSERT_NE(world.plugin(), nullptr);
    lv2test::UridMap map;
    const std::vector<Preset> loaded = presetsOf(world, map);
    // The counts must match first; otherwise the lookup by label below could miss presets that
    // appear only in the bundle.
    ASSERT_EQ(loaded.size(), klor::chain::presetCount());
    for (size_t i = 0; i < klor::chain::presetCount(); ++i) {
        const klor::chain::Preset& table = klor::chain::presets()[i];
        SCOPED_TRACE(table.label);
        auto found = std::find_if(loaded.begin(), loaded.end(), [&](const Preset& p) { return p.label == table.label; });
        ASSERT_NE(found, loaded.end());
        // Map equality demands exactly these five symbols. antialias is stored as 1 or 0, and
        // oversampling is compared as a float.
        EXPECT_EQ(found->values, (std::map<std::string, float>{{"level", table.level},
                                                               {"output", table.outputDb},
                                                               {"mix", table.mix},
                                                               {"antialias", table.antialias ? 1.0f : 0.0f},
                                                               {"oversampling", float(table.oversampling)}}));
        // findPreset must resolve both the short name and the label to the very same table entry,
        // not to a copy.
        EXPECT_EQ(klor::chain::findPreset(table.name), &table);
        EXPECT_EQ(klor::chain::findPreset(table.label), &table);
    }
    // Lookup ignores case. It does not match prefixes, and an empty name finds nothing.
    EXPECT_EQ(klor::chain::findPreset("FUZZ"), klor::chain::findPreset("fuzz"));
    EXPECT_EQ(klor::chain::findPreset("fuz"), nullptr);
    EXPECT_EQ(klor::chain::findPreset(""), nullptr);
}

// The generator gives "stereo" to the stereo URI and "mono" to any other parameter.
INSTANTIATE_TEST_SUITE_P(StereoAndMono, Lv2Presets, ::testing::Values(lv2test::kPluginUri, lv2test::kMonoPluginUri),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == lv2test::kPluginUri ? "stereo" : "mono";
                         });

}  // namespace
