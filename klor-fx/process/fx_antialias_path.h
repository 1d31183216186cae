// The anti-aliased effect over klor-fx's interleaved stream: the effect
// chain's OversampledPath (effect_chain/oversampled_path.h), the same path
// the LV2 plug-ins run, driven through one mono instance of the module
// (channel mask 1) at the run's level, with the module's refusals turned
// into a Status. Everything comes out latencyFrames() late, the input too.
#pragma once

#include <cstdint>
#include <memory>

#include "fx_status.h"
#include "klor_host.h"
#include "oversampled_path.h"

namespace klorfx {

class AntialiasPath {
public:
    // `maxFrames` frames at most per process() call at `factor` (2, 4, 8,
    // 16, as the oversampler supports); allocates here only. kExitPlugin
    // when the mono instance cannot be made, kExitUsage for a factor the
    // oversampler does not offer. The level is left to setLevel(), which
    // the caller runs before any process().
    static Status create(klor::host::Plugin& plugin, uint16_t mask, int channels, unsigned maxFrames,
                         unsigned factor, std::unique_ptr<AntialiasPath>* out);

    unsigned latencyFrames() const { return path_->latency(); }
    unsigned maxFrames() const { return path_->maxFrames(); }
    int channels() const { return static_cast<int>(path_->channels()); }

    Status setLevel(float level);

    // frames <= maxFrames(). `delayedIn` receives `in` delayed by
    // latencyFrames(), `wet` the effect's output delayed alike; all three
    // interleaved. `wet` may be `in`; neither may overlap `delayedIn`.
    // `delayedIn` null: the delay is fed, nothing written, and a channel the
    // mask leaves out gets nothing in `wet` either.
    // kExitFailure when the module refuses an oversampled block.
    Status process(const float* in, float* delayedIn, float* wet, unsigned frames);

private:
    AntialiasPath() = default;

    // The shaper's callback: the module at the oversampled rate, one channel.
    static void shapeMono(void* context, const float* in, float* out, uint32_t frames);

    std::unique_ptr<klor::host::Instance> mono_;
    std::unique_ptr<klor::chain::OversampledPath> path_;
    KLOR_RESULT refused_ = KLOR_OK;  // first failure inside shapeMono
};

}  // namespace klorfx
