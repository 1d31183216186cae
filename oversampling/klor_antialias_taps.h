// The filters of the anti-aliased mode, as fixed tables made offline by
// bench/antialias_design.py --tables (double-precision minimax designs,
// rounded to float). Every filter is linear phase with an odd number of taps
// N = 2c + 1 around a centre c, so its delay is c samples of its own rate.
//
//   stage 1, base <-> 2x:  79 taps, pass to 20 kHz (+-0.04 dB), stop from
//                          24 kHz (-71 dB), at 96 kHz for a 48 kHz base rate
//   stage 2, 2x <-> 4x:    half-band, 19 taps, pass to 24 kHz, stop from
//                          72 kHz (-89 dB)
//   stage 3, 4x <-> 8x:    half-band, 11 taps, stop from 168 kHz (-94 dB)
//   stage 4, 8x <-> 16x:   half-band,  7 taps, stop from 360 kHz (-89 dB)
//   stage 1 of factor 2:   55 taps, pass to 20 kHz (+-0.03 dB), stop from
//                          24 kHz (-39 dB)
//
// Stage 1 stops from the base rate's Nyquist, not from a half-band's mirror
// (which would leave 24..28 kHz to fold onto 20..24 kHz): nothing that would
// fold anywhere below Nyquist passes its decimator. A half-band at rate R
// stops from R/2 - 24 kHz, all that would fold onto 0..24 kHz as it
// decimates to R/2; what its wide transition passes lands at 24 kHz or above
// at R/2, where the stages below it stop it. Factor 2^S runs stages 1..S.
//
// Factor 2 runs a stage 1 of its own, shorter: there the curve's harmonics
// above 48 kHz fold at the 2x rate itself (the ideal oversampler's own
// aliasing, -32.7 dB for 4900.3 Hz), and what a -39 dB stopband lets fold at
// the decimator adds nothing measurable to that, so its taps go to the
// passband. Its latency is 27 frames, not 39.
#pragma once

#include <cstdint>

namespace klor {
namespace host {
namespace antialias {

// Stage 1: tap c + j (and c - j) for j = 0..39; c = 39.
constexpr uint32_t kStage1HalfTaps = 40;
constexpr float kStage1[kStage1HalfTaps] = {
    0.45224705f,     0.31430066f,    0.046785235f,   -0.09435338f,    -0.043970972f,
    0.044973683f,    0.03956484f,    -0.02108612f,   -0.033956394f,   0.006827903f,
    0.02762213f,     0.0020639894f,  -0.021069637f,  -0.0073044696f,  0.014779915f,
    0.009854279f,    -0.009157645f,  -0.010420224f,  0.0044939187f,   0.0096064955f,
    -0.0009473983f,  -0.007949881f,  -0.0014567829f, 0.0059125484f,   0.0028102137f,
    -0.0038650327f,  -0.0032924868f, 0.0020721285f,  0.0031345089f,   -0.0006898683f,
    -0.0025823095f,  -0.00022681594f, 0.0018667927f, 0.000707985f,    -0.0011932992f,
    -0.00087135186f, 0.00080453925f, 0.0014498231f,  0.0007823147f,   4.3987357e-06f,
};

// Stage 1 of factor 2: tap c + j (and c - j) for j = 0..27; c = 27.
constexpr uint32_t kStage1For2xHalfTaps = 28;
constexpr float kStage1For2x[kStage1For2xHalfTaps] = {
    0.46181566f,    0.31544253f,   0.037536576f,   -0.097678274f,  -0.035650536f,
    0.050194837f,   0.032684214f,  -0.02776253f,   -0.028881146f,  0.014414749f,
    0.024542205f,   -0.0058480883f, -0.019987065f, 0.00036703004f, 0.015524324f,
    0.0029118913f,  -0.011417422f, -0.0045754933f, 0.007860984f,   0.00508245f,
    -0.0049556806f, -0.004860186f, 0.002819951f,   0.0039573535f,  -0.00044240383f,
    -0.005244281f,  0.0030648382f, 0.0016558309f,
};

// Half-bands of M pairs: 4M - 1 taps, centre c = 2M - 1 is exactly 1/2,
// tap c +- (2j + 1) is g[j], every other tap is zero.
constexpr uint32_t kHalfBand4xPairs = 5;
constexpr float kHalfBand4x[kHalfBand4xPairs] = {
    0.30776545f, -0.0779572f, 0.02620282f, -0.007115523f, 0.0011229464f,
};
constexpr uint32_t kHalfBand8xPairs = 3;
constexpr float kHalfBand8x[kHalfBand8xPairs] = {0.29520413f, -0.052312005f, 0.007117571f};
constexpr uint32_t kHalfBand16xPairs = 2;
constexpr float kHalfBand16x[kHalfBand16xPairs] = {0.2821515f, -0.03216913f};

}  // namespace antialias
}  // namespace host
}  // namespace klor
