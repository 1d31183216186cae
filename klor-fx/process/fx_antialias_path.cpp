/*
 * Builds the anti-aliased path: it checks the factor, makes one plug-in instance limited to
 * channel mask 1, and wraps an OversampledPath that calls shapeMono with each oversampled block. A
 * callback cannot return a Status, so the first failure inside it is recorded and turned into one
 * after the block.
 */
#include "fx_antialias_path.h"

#include <string>

namespace klorfx {

Status AntialiasPath::create(klor::host::Plugin& plugin, uint16_t mask, int channels, unsigned maxFrames,
                             unsigned factor, std::unique_ptr<AntialiasPath>* out) {
    // Checked before any instance is made, so an unsupported factor allocates nothing.
    if (!klor::chain::factorSupported(factor)) {
        return Status::failure(kExitUsage, "the oversampler offers no factor " + std::to_string(factor));
    }
    std::unique_ptr<AntialiasPath> path(new AntialiasPath());
    KLOR_RESULT result = KLOR_OK;
    path->mono_ = klor::host::Instance::create(plugin, &result);
    if (!path->mono_) {
        return Status::failure(kExitPlugin, "the plug-in could not create an instance (result " +
                                                std::to_string(result) + ")");
    }
    path->mono_->setChannelMask(0x1);
    path->path_.reset(new klor::chain::OversampledPath(static_cast<uint32_t>(channels), maxFrames, mask, {factor},
                                                       factor));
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
    // Only the first refusal is kept; the remaining blocks of the same call still run through the
    // module.
    if (result != KLOR_OK && self->refused_ == KLOR_OK) self->refused_ = result;
}

Status AntialiasPath::process(const float* in, float* delayedIn, float* wet, unsigned frames) {
    path_->process(in, delayedIn, wet, frames, &AntialiasPath::shapeMono, this);
    // refused_ is never reset, so once a refusal is recorded every later process call reports it
    // too.
    if (refused_ != KLOR_OK) {
        return Status::failure(kExitFailure, "the effect refused an oversampled block (result " +
                                                 std::to_string(refused_) + ")");
    }
    return Status::success();
}

}  // namespace klorfx
