// The presets in the bundle as a host finds them through lilv: named, for
// both plug-ins, every value on a port that exists and inside its range,
// and each keeping the loudness of the signal it was measured on.
#include <gtest/gtest.h>
#include <lv2/presets/presets.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lv2_lilv_host.h"

namespace {

using lv2test::Lv2Instance;
using lv2test::Lv2World;
using lv2test::Stereo;

struct Preset {
    std::string label;
    std::map<std::string, float> values;  // by port symbol
};

void collectValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
    auto* context = static_cast<std::pair<Preset*, LV2_URID>*>(user);
    ASSERT_EQ(type, context->second) << symbol << " is not a float";
    ASSERT_EQ(size, sizeof(float)) << symbol;
    context->first->values[symbol] = *static_cast<const float*>(value);
}

std::vector<Preset> presetsOf(const Lv2World& world, lv2test::UridMap& map) {
    std::vector<Preset> presets;
    LilvWorld* w = world.world();
    LilvNode* presetClass = lilv_new_uri(w, LV2_PRESETS__Preset);
    LilvNodes* related = lilv_plugin_get_related(world.plugin(), presetClass);
    LILV_FOREACH (nodes, i, related) {
        const LilvNode* uri = lilv_nodes_get(related, i);
        EXPECT_GE(lilv_world_load_resource(w, uri), 0) << lilv_node_as_uri(uri);  // files read, or -1
        LilvState* state = lilv_state_new_from_world(w, map.lv2Map(), uri);
        EXPECT_NE(state, nullptr) << lilv_node_as_uri(uri);
        if (state == nullptr) continue;
        Preset preset;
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
    EXPECT_EQ(labels, (std::set<std::string>{"Warmth", "Crunch", "Fuzz"}));
    EXPECT_EQ(presets.size(), labels.size()) << "two presets share a name";
}

// The presets' Output is the loudness the curve adds to a -12 dBFS sine,
// taken back: that sine must come out within half a decibel of its own RMS.
TEST_P(Lv2Presets, KeepTheLoudnessOfAMinusTwelveDbfsSine) {
    Lv2World world(GetParam());
    ASSERT_NE(world.plugin(), nullptr);
    lv2test::UridMap map;
    const std::vector<Preset> presets = presetsOf(world, map);
    ASSERT_FALSE(presets.empty());

    const size_t frames = 48000;
    const double amplitude = std::pow(10.0, -12.0 / 20.0);
    Stereo in;
    for (size_t f = 0; f < frames; ++f) {
        const float x = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 220.0 * f / lv2test::kRate));
        in.left.push_back(x);
        in.right.push_back(x);
    }
    auto rmsDb = [](const std::vector<float>& v, size_t from) {
        double sum = 0.0;
        for (size_t f = from; f < v.size(); ++f) sum += double(v[f]) * v[f];
        return 10.0 * std::log10(sum / double(v.size() - from));
    };
    const double inputDb = rmsDb(in.left, frames / 2);
    for (const Preset& preset : presets) {
        SCOPED_TRACE(preset.label);
        Lv2Instance host(world);
        ASSERT_TRUE(host.ok());
        for (const auto& [symbol, value] : preset.values) {
            if (symbol == "level") host.level = value;
            if (symbol == "output") host.output = value;
            if (symbol == "mix") host.mix = value;
            if (symbol == "antialias") host.antialias = value;
        }
        const Stereo out = host.stream(in, 1024);
        EXPECT_NEAR(rmsDb(out.left, frames / 2), inputDb, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(StereoAndMono, Lv2Presets, ::testing::Values(lv2test::kPluginUri, lv2test::kMonoPluginUri),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == lv2test::kPluginUri ? "stereo" : "mono";
                         });

}  // namespace
