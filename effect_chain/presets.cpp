/*
 * Holds a fixed table of presets and looks one up by its name or label, ignoring case; presets()
 * and presetCount() expose the same table.
 */
#include "presets.h"

#include <cctype>

namespace klor {
namespace chain {

namespace {

const Preset kPresets[] = {
    {"warmth", "Warmth", "Gentle rounding of peaks; Output takes back the loudness the curve adds to music.", 0.25f,
     -3.4f, 1.0f, false, 4},
    {"crunch", "Crunch", "Clearly driven, still open; Output takes back the loudness the curve adds to music.", 0.6f,
     -8.3f, 1.0f, false, 4},
    {"fuzz", "Fuzz",
     "Close to hard clipping, anti-aliased so that its dense harmonics do not fold back; Output takes back the "
     "loudness the curve adds to music.",
     0.9f, -14.0f, 1.0f, true, 4},
};

// Compares each byte lowercased via unsigned char, since std::tolower of a negative char is
// undefined; both must end together, so "warm" does not match "warmth".
bool sameWord(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

}  // namespace

const Preset* presets() { return kPresets; }

// Follows the table's length through sizeof, so adding an entry needs no other change.
size_t presetCount() { return sizeof kPresets / sizeof kPresets[0]; }

const Preset* findPreset(const std::string& name) {
    for (const Preset& p : kPresets) {
        // The first entry whose name or label matches wins; no match returns null.
        if (sameWord(name, p.name) || sameWord(name, p.label)) return &p;
    }
    return nullptr;
}

}  // namespace chain
}  // namespace klor
