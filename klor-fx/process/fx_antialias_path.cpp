#include "fx_antialias_path.h"

#include <string>

namespace klorfx {

AntialiasPath::AntialiasPath(int channels, unsigned maxFrames)
    : channels_(channels),
      maxFrames_(maxFrames),
      delay_(latencyFrames(), channels) {}

Status AntialiasPath::create(klor::host::Plugin& plugin, uint16_t mask, int channels,
                             unsigned maxFrames, std::unique_ptr<AntialiasPath>* out) {
    std::unique_ptr<AntialiasPath> path(new AntialiasPath(channels, maxFrames));
    KLOR_RESULT result = KLOR_OK;
    path->mono_ = klor::host::Instance::create(plugin, &result);
    if (!path->mono_) {
        return Status::failure(kExitPlugin, "the plug-in could not create an instance (result " +
                                                std::to_string(result) + ")");
    }
    path->mono_->setChannelMask(0x1);
    path->shapers_.resize(static_cast<size_t>(channels));
    for (int c = 0; c < channels && c < 16; ++c) {
        if (mask & (1u << c)) {
            path->shapers_[static_cast<size_t>(c)].reset(new klor::host::AntialiasShaper(maxFrames));
        }
    }
    *out = std::move(path);
    return Status::success();
}

Status AntialiasPath::setLevel(float level) {
    const KLOR_RESULT result = mono_->setParameter(0, level);
    if (result != KLOR_OK) {
        return Status::failure(kExitPlugin, "the plug-in refused the level (result " +
                                                std::to_string(result) + ")");
    }
    return Status::success();
}

void AntialiasPath::shapeMono(void* context, const float* in, float* out, uint32_t frames) {
    AntialiasPath* self = static_cast<AntialiasPath*>(context);
    const KLOR_RESULT result = self->mono_->process(in, out, frames, 1);
    if (result != KLOR_OK && self->refused_ == KLOR_OK) self->refused_ = result;
}

Status AntialiasPath::process(const float* in, float* delayedIn, float* wet, unsigned frames) {
    const size_t stride = static_cast<size_t>(channels_);
    delay_.process(in, delayedIn, frames);
    // Shaped channels first: the stereo path of processChannel stores both
    // samples of each frame, so the plain copies come after it.
    for (size_t c = 0; c < stride; ++c) {
        klor::host::AntialiasShaper* shaper = shapers_[c].get();
        if (shaper == nullptr) continue;
        shaper->processChannel(in, wet, frames, static_cast<uint32_t>(stride), static_cast<uint32_t>(c),
                               &AntialiasPath::shapeMono, this);
    }
    for (size_t c = 0; c < stride; ++c) {
        if (shapers_[c]) continue;
        for (size_t f = 0; f < frames; ++f) wet[f * stride + c] = delayedIn[f * stride + c];
    }
    if (refused_ != KLOR_OK) {
        return Status::failure(kExitFailure, "the effect refused an oversampled block (result " +
                                                 std::to_string(refused_) + ")");
    }
    return Status::success();
}

}  // namespace klorfx
