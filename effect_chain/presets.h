// The named settings every face offers, in one table: the LV2 bundle's
// presets.ttl and manifest entries are generated from it at build time
// (lv2/ttl_generator.cpp), and klor-fx's --preset reads it.
//
// Each `outputDb` takes back the loudness the curve adds, measured on pink
// noise at -18 dBFS RMS (tests/lv2_presets_test.cpp prints the figures):
// with the preset on, such noise comes out within 1 dB RMS of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace klor {
namespace chain {

struct Preset {
    const char* name;     // lower case; the LV2 URI fragment is "preset-" + name
    const char* label;    // what hosts show
    const char* comment;
    float level;
    float outputDb;
    float mix;
    bool antialias;
    uint32_t oversampling;  // the factor when antialias is on
};

// The table, in the order hosts list it.
const Preset* presets();
size_t presetCount();

// The preset called `name` (its name or its label, any case), or null.
const Preset* findPreset(const std::string& name);

}  // namespace chain
}  // namespace klor
