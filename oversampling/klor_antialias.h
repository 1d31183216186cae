// The anti-aliased mode: a host-side wrapper that runs the effect at four
// times the base rate and brings the result back, so the harmonics the curve
// makes above half the base rate are filtered out instead of folding into
// the band. The module is untouched; it is called through `shape` on the
// oversampled mono block, so the curve is exactly the module's own.
//
//   klor::host::AntialiasShaper aa(maxFrames);          // allocates, once
//   aa.process(in, out, frames, &runModule, &instance); // audio thread
//   // output is delayed by AntialiasShaper::latencyFrames() base-rate frames
#pragma once

#include <cstdint>
#include <memory>

namespace klor {
namespace host {

// One mono channel of the anti-aliased mode: upsamples, lets `shape` run the
// effect at the higher rate, filters and decimates. Thread rule: one audio
// thread per object; process() allocates, locks and blocks nothing.
class AntialiasShaper {
public:
    // Shapes `frames` samples at the oversampled rate; `in` == `out` allowed.
    using ShapeFn = void (*)(void* context, const float* in, float* out, uint32_t frames);
    // Oversampled frames one base-rate frame becomes (the factor).
    static constexpr uint32_t kFactor = 4;
    // `maxFrames`: the most base-rate frames one process() call carries. Allocates here, only here.
    explicit AntialiasShaper(uint32_t maxFrames);
    ~AntialiasShaper();
    AntialiasShaper(const AntialiasShaper&) = delete;
    AntialiasShaper& operator=(const AntialiasShaper&) = delete;
    // Delay the mode adds, in base-rate frames; constant.
    static uint32_t latencyFrames();
    // Clears the filter histories, as if silence had been playing.
    void reset();
    // in and out may be the same buffer; frames <= maxFrames (frames == 0 is a no-op).
    // `shape` is called with at most kFactor * maxFrames samples per call.
    void process(const float* in, float* out, uint32_t frames, ShapeFn shape, void* context);

    // process() on channel `channel` of `channels` interleaved: its sample of
    // frame f is in[f * channels + channel]; the other channels of `out` keep
    // their samples. One shaper per channel, each with its own history; in ==
    // out allowed; channel >= channels is a no-op. Stereo takes vector paths
    // that read and write both channels of `out`, so every channel of one
    // interleaved buffer must be processed on the same thread.
    void processChannel(const float* in, float* out, uint32_t frames, uint32_t channels,
                        uint32_t channel, ShapeFn shape, void* context);

    uint32_t maxFrames() const { return maxFrames_; }

    // Lanes the filters run in. Every width gives the same samples, bit for
    // bit; the first constructor picks the widest this CPU and OS run.
    enum class VectorWidth : uint32_t { Sse2 = 4, Avx2 = 8, Avx512 = 16 };
    static VectorWidth widestVectorWidth();
    // For tests and benchmarks: a width wider than this machine runs is
    // narrowed to the widest it runs.
    AntialiasShaper(uint32_t maxFrames, VectorWidth width);
    VectorWidth vectorWidth() const { return width_; }

private:
    struct State;
    uint32_t maxFrames_;
    VectorWidth width_;
    std::unique_ptr<State> state_;
};

}  // namespace host
}  // namespace klor
