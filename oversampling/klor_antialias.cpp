#include "klor_antialias.h"

#include <cstdint>
#include <cstring>

#include "klor_antialias_kernels.h"

namespace klor {
namespace host {

namespace {

using namespace antialias;

static_assert(AntialiasShaper::kFactor == 4, "two stages of two");

// Room past every block for the loops' whole vectors (up to 2 * 16 outputs
// at 4x, i.e. 32 samples past a block of the widest width) and the taps they
// then read (up to 2M past the last output). A multiple of a line, so every
// block start stays on one.
constexpr uint32_t kSlack = 96;
constexpr size_t kLineFloats = 64 / sizeof(float);

size_t roundUp(size_t n, size_t step) { return (n + step - 1) / step * step; }

// The history head of an array [history | block of n] becomes its last
// `history` samples. Ascending copy: the source never lies below the target
// (n = 1, history 9 -> samples 1..9 move to 0..8).
inline void keepLast(float* array, uint32_t n, uint32_t history) {
    for (uint32_t i = 0; i < history; ++i) array[i] = array[n + i];
}

const Kernels& kernelsFor(AntialiasShaper::VectorWidth width) {
    switch (width) {
        case AntialiasShaper::VectorWidth::Avx512: return kAvx512Kernels;
        case AntialiasShaper::VectorWidth::Avx2: return kAvx2Kernels;
        case AntialiasShaper::VectorWidth::Sse2: break;
    }
    return kSse2Kernels;
}

}  // namespace

// All working memory of one channel, in one zeroed allocation, in the order
// of antialias::Buffers; each array is preceded by padding that puts its
// block (not its history) at the start of a 64-byte line:
//
//   up1In    [kHistUp1   | block n  | slack]  base rate, stage 1 input
//   up2In    [kHistUp2   | block 2n | slack]  2x, stage 1 output
//   wide     [block 4n              | slack]  4x, shaped in place
//   down2Ev  [kHistDown2 | block 2n | slack]  4x, even phase
//   down2Od  [kHistDown2 | block 2n | slack]  4x, odd phase
//   down1Ev  [kHistDown1 | block n  | slack]  2x, even phase
//   down1Od  [kHistDown1 | block n  | slack]  2x, odd phase
//   result   [block n               | slack]  base rate, before the copy out
//
// Between calls each history head holds the last inputs of its stage (with
// n >= history or not: the heads are moved from the end of history + block);
// the rest is scratch.
struct AntialiasShaper::State {
    std::unique_ptr<float[]> memory;
    size_t floats = 0;
    Buffers buffers{};
    const Kernels* kernels = nullptr;

    // Runs `frames` frames through in pieces of at most `maxFrames`: `fill`
    // puts a piece's input at up1In's block, `drain` takes it from result.
    // Pieces longer than promised are cut rather than overrun; the samples
    // are the same as in one call.
    template <typename Fill, typename Drain>
    void run(uint32_t frames, uint32_t maxFrames, Fill fill, Drain drain, ShapeFn shape,
             void* context) {
        const Buffers& b = buffers;
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = frames - done < maxFrames ? frames - done : maxFrames;
            fill(done, n, b.up1In + kHistUp1);
            kernels->chunk(b, n, shape, context);
            // The piece's input was read in full above: output may overwrite it.
            drain(done, n, b.result);

            keepLast(b.up1In, n, kHistUp1);
            keepLast(b.up2In, 2 * n, kHistUp2);
            keepLast(b.down2Ev, 2 * n, kHistDown2);
            keepLast(b.down2Od, 2 * n, kHistDown2);
            keepLast(b.down1Ev, n, kHistDown1);
            keepLast(b.down1Od, n, kHistDown1);
            done += n;
        }
    }
};

AntialiasShaper::VectorWidth AntialiasShaper::widestVectorWidth() {
    __builtin_cpu_init();
    // The AVX-512 file is compiled with F, BW, DQ and VL, so all four.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
        return VectorWidth::Avx512;
    }
    if (__builtin_cpu_supports("avx2")) return VectorWidth::Avx2;
    return VectorWidth::Sse2;
}

AntialiasShaper::AntialiasShaper(uint32_t maxFrames)
    : AntialiasShaper(maxFrames, widestVectorWidth()) {}

AntialiasShaper::AntialiasShaper(uint32_t maxFrames, VectorWidth width)
    : maxFrames_(maxFrames == 0 ? 1 : maxFrames), state_(new State) {
    const VectorWidth widest = widestVectorWidth();
    width_ = static_cast<uint32_t>(width) > static_cast<uint32_t>(widest) ? widest : width;
    state_->kernels = &kernelsFor(width_);

    // Each array: [pad | history | block | slack], its block starting on a
    // 64-byte line, so every vector store of the passes is aligned (a store
    // split across two lines costs AVX-512 about twice).
    const size_t n = roundUp(maxFrames_, 16);
    struct Shape {
        size_t history, block;
    };
    const Shape shapes[] = {{kHistUp1, n},       {kHistUp2, 2 * n},   {0, 4 * n},
                            {kHistDown2, 2 * n}, {kHistDown2, 2 * n}, {kHistDown1, n},
                            {kHistDown1, n},     {0, n}};
    size_t total = kLineFloats;  // room to align the start
    for (const Shape& a : shapes) total += roundUp(a.history, kLineFloats) + a.block + kSlack;
    state_->memory.reset(new float[total]());
    state_->floats = total;

    Buffers& b = state_->buffers;
    float** slots[] = {&b.up1In,   &b.up2In,   &b.wide,    &b.down2Ev,
                       &b.down2Od, &b.down1Ev, &b.down1Od, &b.result};
    const uintptr_t raw = reinterpret_cast<uintptr_t>(state_->memory.get());
    float* p = state_->memory.get() + (roundUp(raw, 64) - raw) / sizeof(float);
    for (size_t i = 0; i < sizeof shapes / sizeof shapes[0]; ++i) {
        float* block = p + roundUp(shapes[i].history, kLineFloats);
        *slots[i] = block - shapes[i].history;
        p = block + shapes[i].block + kSlack;
    }
}

AntialiasShaper::~AntialiasShaper() = default;

uint32_t AntialiasShaper::latencyFrames() { return halfband::latencyFrames(kPairs1, kPairs2); }

void AntialiasShaper::reset() {
    std::memset(state_->memory.get(), 0, state_->floats * sizeof(float));
}

void AntialiasShaper::process(const float* in, float* out, uint32_t frames, ShapeFn shape,
                              void* context) {
    state_->run(
        frames, maxFrames_,
        [in](uint32_t at, uint32_t n, float* block) {
            std::memcpy(block, in + at, n * sizeof(float));
        },
        [out](uint32_t at, uint32_t n, const float* block) {
            std::memcpy(out + at, block, n * sizeof(float));
        },
        shape, context);
}

void AntialiasShaper::processChannel(const float* in, float* out, uint32_t frames,
                                     uint32_t channels, uint32_t channel, ShapeFn shape,
                                     void* context) {
    if (channel >= channels) return;
    if (channels == 1) {
        process(in, out, frames, shape, context);
        return;
    }
    const Kernels& k = *state_->kernels;
    if (channels == 2) {
        state_->run(
            frames, maxFrames_,
            [in, channel, &k](uint32_t at, uint32_t n, float* block) {
                k.gatherStereo(in + 2 * size_t(at), channel, block, n);
            },
            [out, channel, &k](uint32_t at, uint32_t n, const float* block) {
                k.scatterStereo(block, channel, out + 2 * size_t(at), n);
            },
            shape, context);
        return;
    }
    state_->run(
        frames, maxFrames_,
        [in, channels, channel](uint32_t at, uint32_t n, float* block) {
            const float* from = in + size_t(at) * channels + channel;
            for (uint32_t f = 0; f < n; ++f) block[f] = from[size_t(f) * channels];
        },
        [out, channels, channel](uint32_t at, uint32_t n, const float* block) {
            float* to = out + size_t(at) * channels + channel;
            for (uint32_t f = 0; f < n; ++f) to[size_t(f) * channels] = block[f];
        },
        shape, context);
}

}  // namespace host
}  // namespace klor
