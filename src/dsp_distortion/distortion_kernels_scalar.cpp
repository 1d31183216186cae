// Portable kernels: unrolled by eight (samples in the flat case, frames in
// the per-channel case) with a scalar tail. The unrolling changes no result:
// every output sample depends only on the input sample at the same index.
#include <cstring>

#include "distortion_kernels.h"

namespace KLOR {
namespace distortion {

// Eight loads, then eight stores: in place is allowed because each output depends only on the
// input at its own index. The i + 8 <= count test cannot wrap below zero; with count 13 one pass
// covers samples 0..7 and the tail loop does 8..12.
KLOR_RESULT shapeAllScalar(const float* in, float* out, size_t count, float k) {
    const Curve curve{k, k + 1.0f};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const float x0 = in[i + 0], x1 = in[i + 1], x2 = in[i + 2], x3 = in[i + 3];
        const float x4 = in[i + 4], x5 = in[i + 5], x6 = in[i + 6], x7 = in[i + 7];
        out[i + 0] = shapeSample(x0, curve);
        out[i + 1] = shapeSample(x1, curve);
        out[i + 2] = shapeSample(x2, curve);
        out[i + 3] = shapeSample(x3, curve);
        out[i + 4] = shapeSample(x4, curve);
        out[i + 5] = shapeSample(x5, curve);
        out[i + 6] = shapeSample(x6, curve);
        out[i + 7] = shapeSample(x7, curve);
    }
    for (; i < count; ++i) {
        out[i] = shapeSample(in[i], curve);
    }
    return KLOR_OK;
}

// Copies through integer bits so that no float register can touch a
// signalling NaN on the way.
static inline void copySample(const float* in, float* out, size_t index) {
    uint32_t bits;
    std::memcpy(&bits, in + index, sizeof bits);
    std::memcpy(out + index, &bits, sizeof bits);
}

KLOR_RESULT shapeMaskedScalar(const float* in, float* out, size_t frames, int channels,
                              uint32_t selected, float k) {
    const Curve curve{k, k + 1.0f};
    const size_t stride = static_cast<size_t>(channels);
    // Channel by channel, each walking the frames with the stride, so one test per channel decides
    // shape or copy.
    for (int c = 0; c < channels; ++c) {
        // The c < 32 test keeps the shift within the width of uint32_t; channels from 32 up are
        // never shaped, and the contract leaves no selected bit at or above 16 anyway.
        const bool shaped = c < 32 && ((selected >> c) & 1u) != 0;
        size_t f = 0;
        if (shaped) {
            for (; f + 8 <= frames; f += 8) {
                for (size_t u = 0; u < 8; ++u) {
                    // Channel c of frame f sits at f * stride + c: with 6 channels, channel 2 of
                    // frame 3 is sample 20.
                    const size_t index = (f + u) * stride + static_cast<size_t>(c);
                    out[index] = shapeSample(in[index], curve);
                }
            }
            for (; f < frames; ++f) {
                const size_t index = f * stride + static_cast<size_t>(c);
                out[index] = shapeSample(in[index], curve);
            }
        } else if (in != out) {
            for (; f + 8 <= frames; f += 8) {
                for (size_t u = 0; u < 8; ++u) {
                    copySample(in, out, (f + u) * stride + static_cast<size_t>(c));
                }
            }
            for (; f < frames; ++f) {
                copySample(in, out, f * stride + static_cast<size_t>(c));
            }
        }
    }
    return KLOR_OK;
}

namespace {

KLOR_RESULT readAllScalar(const void*, const float* in, float* out, unsigned int frames,
                          int channels, uint32_t, float k) {
    // The sample count is formed in size_t, so frames times channels does not wrap at 32 bits.
    return shapeAllScalar(in, out, static_cast<size_t>(frames) * static_cast<unsigned>(channels), k);
}

KLOR_RESULT readMaskedScalar(const void*, const float* in, float* out, unsigned int frames,
                             int channels, uint32_t selected, float k) {
    return shapeMaskedScalar(in, out, frames, channels, selected, k);
}

}  // namespace

// The scalar set has no fast read entry of its own: its read is readGeneral for every block.
constexpr Kernels kScalarKernels{&readGeneral, {&readAllScalar, &readMaskedScalar}, KernelSet::Scalar};

}  // namespace distortion
}  // namespace KLOR
