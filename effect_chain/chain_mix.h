// The output gain and dry/wet mix, written once for every face (klor-fx,
// the LV2 plug-ins), so that their outputs are equal by construction:
//
//   out = dry * (1 - mix) + (wet * gain) * mix
//
// with the ends exact: mix 0 is the dry sample and mix 1 at gain 1 the wet
// sample, bit for bit, whatever the other side holds (an infinite or NaN
// sample of the unused side cannot leak through); at gain 1 no multiply by
// the gain is made at all. Float products commute, so the order of the two
// factors in each product does not change a bit.
#pragma once

#include <cstddef>
#include <cstring>

namespace klor {
namespace chain {

inline float mixFrame(float dry, float wet, float gain, float mix) {
    if (mix <= 0.0f) return dry;
    const float shaped = gain == 1.0f ? wet : wet * gain;
    if (mix >= 1.0f) return shaped;
    return dry * (1.0f - mix) + shaped * mix;
}

// mixFrame over a block with constant gain and mix; the branches are taken
// once for the block, the arithmetic is mixFrame's. `wet` or `dry` may be
// `out`.
inline void mixBlock(const float* dry, const float* wet, float* out, size_t samples, float gain, float mix) {
    if (mix <= 0.0f) {
        if (dry != out && samples > 0) std::memmove(out, dry, samples * sizeof(float));
        return;
    }
    if (mix >= 1.0f) {
        if (gain != 1.0f) {
            for (size_t i = 0; i < samples; ++i) out[i] = wet[i] * gain;
        } else if (wet != out && samples > 0) {
            std::memmove(out, wet, samples * sizeof(float));
        }
        return;
    }
    const float drySide = 1.0f - mix;
    if (gain == 1.0f) {
        for (size_t i = 0; i < samples; ++i) out[i] = dry[i] * drySide + wet[i] * mix;
    } else {
        for (size_t i = 0; i < samples; ++i) out[i] = dry[i] * drySide + (wet[i] * gain) * mix;
    }
}

// Crossfade of one frame with share g of `to`: g 0 is `from` and g 1 is
// `to`, bit for bit.
inline float crossfade(float from, float to, float g) {
    if (g <= 0.0f) return from;
    if (g >= 1.0f) return to;
    return from * (1.0f - g) + to * g;
}

}  // namespace chain
}  // namespace klor
