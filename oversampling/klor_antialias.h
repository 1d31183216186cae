// The anti-aliased mode: a host-side wrapper that runs the effect at 2, 4,
// 8 or 16 times the base rate and brings the result back, so the harmonics
// the curve makes above half the base rate are filtered out instead of
// folding into the band. The module is untouched; it is called through
// `shape` on the oversampled mono block, so the curve is exactly the
// module's own.
//
//   klor::host::AntialiasShaper aa(maxFrames, 8);       // allocates, once
//   aa.process(in, out, frames, &runModule, &instance); // audio thread
//   // output is delayed by AntialiasShaper::latencyFrames(8) base-rate frames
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
    static constexpr uint32_t kDefaultFactor = 4;
    // 2, 4, 8 and 16 (1, no oversampling, is the caller's business).
    static bool factorSupported(uint32_t factor);
    // `maxFrames`: the most base-rate frames one process() call carries.
    // Allocates here, only here. `factor` must be supported: an unsupported
    // one is taken as kDefaultFactor.
    explicit AntialiasShaper(uint32_t maxFrames, uint32_t factor = kDefaultFactor);
    ~AntialiasShaper();
    AntialiasShaper(const AntialiasShaper&) = delete;
    AntialiasShaper& operator=(const AntialiasShaper&) = delete;

    uint32_t factor() const { return factor_; }
    // Delay the mode adds at `factor`, in whole base-rate frames; constant.
    // 0 for an unsupported factor.
    static uint32_t latencyFrames(uint32_t factor = kDefaultFactor);
    // The largest latencyFrames() over every supported factor.
    static uint32_t maxLatencyFrames();
    // Clears the filter histories, as if silence had been playing.
    void reset();
    // in and out may be the same buffer; frames == 0 is a no-op. A block
    // longer than maxFrames is done in pieces, with the same samples. `shape`
    // is called with at most factor() * maxFrames samples per call.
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

private:
    struct State;
    uint32_t maxFrames_;
    uint32_t factor_;
    std::unique_ptr<State> state_;
};

}  // namespace host
}  // namespace klor
