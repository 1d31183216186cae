// The two half-band filters of the anti-aliased mode, as fixed tables made
// offline by bench/antialias_design.py (--tables), and where their taps sit.
//
// A half-band filter of M pairs has 4M - 1 taps around a centre c = 2M - 1:
//
//   offset from c:  -(2M-1) ... -3  -2  -1   0   +1  +2  +3 ... +(2M-1)
//   tap:             g[M-1] ... g[1] 0  g[0] 1/2 g[0] 0  g[1] ... g[M-1]
//
// so every second output of an upsampler is the input delayed (the centre
// alone) and a decimator needs M multiply-adds of pair sums and the centre.
// Each filter is equiripple; 2 * sum(g) == 1/2 to within its pass-band
// ripple (the centre stays exactly 1/2, so the two phases of a decimator add
// up to one and every second upsampled sample is the input itself).
//
//   stage 1, 48 <-> 96 kHz:  M = 4, 15 taps, pass to 17 kHz, stop from 31 kHz
//                            (-44 dB)
//   stage 2, 96 <-> 192 kHz: M = 2,  7 taps, pass to 20 kHz, stop from 76 kHz
//                            (-46 dB)
//
// Stage 2 may be that short: what its wide transition lets through, 48..76
// kHz at 192 kHz, folds onto 20..48 kHz at 96 kHz, where stage 1 stops it
// (above 31 kHz) or leaves it above 17 kHz at 48 kHz.
#pragma once

#include <cstdint>

namespace klor {
namespace host {
namespace halfband {

// Stage 1: 15 taps at 96000 Hz
constexpr uint32_t kStage1PairCount = 4;
constexpr float kStage1Pairs[kStage1PairCount] = {
    0.31109774f, -0.08587605f, 0.034289338f, -0.01270731f,
};
// Stage 2: 7 taps at 192000 Hz
constexpr uint32_t kStage2PairCount = 2;
constexpr float kStage2Pairs[kStage2PairCount] = {
    0.29099578f, -0.043481827f,
};

// Delay of one filter in samples of its own rate: its centre.
constexpr uint32_t centre(uint32_t pairs) { return 2 * pairs - 1; }

// Delay of up, shape and down through both stages, in base-rate frames.
// Up: stage 1 delays c1 samples at 2x, stage 2 c2 at 4x: 2 c1 + c2 at 4x.
// Stage 2's decimator adds c2: 2 c1 + 2 c2, even, so it keeps the even
// phase and leaves c1 + c2 at 2x. Stage 1's adds c1: 2 c1 + c2, odd (c2 is
// odd), so it keeps the odd phase, one 2x sample earlier: (2 c1 + c2 - 1) / 2
// whole base frames. M1 = 4, M2 = 2 -> c1 = 7, c2 = 3 -> (14 + 3 - 1) / 2 = 8.
constexpr uint32_t latencyFrames(uint32_t pairs1, uint32_t pairs2) {
    return (2 * centre(pairs1) + centre(pairs2) - 1) / 2;
}

}  // namespace halfband
}  // namespace host
}  // namespace klor
