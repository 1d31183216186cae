/*
 * Loads the effect plug-in through the host, turns presets and options into RunnerSettings, and
 * builds EffectRunners that wrap one plug-in instance with gain and dry/wet mix. A runner with an
 * oversampling factor above 1 also owns an AntialiasPath, whose latency makes process() delay dry
 * and wet alike. stream() then drops the first latencyFrames() output frames, and drain(), after
 * the last block, pushes silence through to release the held-back tail, so the output is as long
 * as the input. setLevel keeps the main instance and the path at one level.
 */
#include "fx_effect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chain_mix.h"
#include "fx_antialias_path.h"
#include "presets.h"

namespace klorfx {

// Exactly 1 at 0 dB, so a unity gain stays bit-exact; otherwise 10^(dB/20) is computed in double,
// e.g. -6 dB gives about 0.501.
float gainFromDecibels(float decibels) {
    if (decibels == 0.0f) return 1.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(decibels) / 20.0));
}

// An explicit factor above 1 wins over the antialias flag; the flag alone takes the chain's
// default factor.
unsigned oversamplingFactor(const RunnerSettings& settings) {
    if (settings.oversample > 1) return settings.oversample;
    return settings.antialias ? klor::chain::kDefaultFactor : 1;
}

// On an unknown name the error lists every preset's name, comma-separated, in table order; on
// success only level, gain, mix, antialias and oversample are overwritten.
Status presetSettings(const std::string& name, RunnerSettings* settings) {
    const klor::chain::Preset* preset = klor::chain::findPreset(name);
    if (preset == nullptr) {
        std::string known;
        for (size_t i = 0; i < klor::chain::presetCount(); ++i) {
            known += std::string(i == 0 ? "" : ", ") + klor::chain::presets()[i].name;
        }
        return Status::failure(kExitUsage, "no preset '" + name + "' (there are " + known + ")");
    }
    settings->level = preset->level;
    settings->gain = gainFromDecibels(preset->outputDb);
    settings->mix = preset->mix;
    settings->antialias = preset->antialias;
    // A preset without anti-aliasing runs plain, whatever oversampling factor it lists.
    settings->oversample = preset->antialias ? preset->oversampling : 1;
    return Status::success();
}

Status EffectModule::load(const std::string& path, bool defaultPath, std::unique_ptr<EffectModule>* out) {
    std::string error;
    std::unique_ptr<klor::host::Plugin> plugin = klor::host::Plugin::load(path, &error);
    if (!plugin) {
        // The host's text and the loader's both start with the path; the
        // message names it once, up front.
        const std::string prefix = path + ": ";
        // Removes every copy of the prefix, so a message like 'p: p: reason' becomes 'reason'
        // before the path is put back once.
        for (size_t at = error.find(prefix); at != std::string::npos; at = error.find(prefix)) {
            error.erase(at, prefix.size());
        }
        return Status::failure(kExitPlugin, "cannot load the plug-in '" + path + "': " + error +
                                                (defaultPath ? " (give its path with --plugin)" : ""));
    }
    out->reset(new EffectModule());
    (*out)->plugin_ = std::move(plugin);
    return Status::success();
}

Status EffectModule::makeRunner(float level, uint16_t mask, std::unique_ptr<EffectRunner>* out) {
    RunnerSettings settings;
    settings.level = level;
    settings.mask = mask;
    return makeRunner(settings, out);
}

Status EffectModule::makeRunner(const RunnerSettings& settings, std::unique_ptr<EffectRunner>* out) {
    KLOR_RESULT result = KLOR_OK;
    // Each runner gets its own instance, and the mask is set on it before any block can run.
    std::unique_ptr<klor::host::Instance> instance = klor::host::Instance::create(*plugin_, &result);
    if (!instance) {
        return Status::failure(kExitPlugin, "the plug-in could not create an instance (result " +
                                                std::to_string(result) + ")");
    }
    instance->setChannelMask(settings.mask);
    std::unique_ptr<EffectRunner> runner(new EffectRunner(std::move(instance)));
    runner->gain_ = settings.gain;
    runner->alignedInput_ = settings.alignedInput;
    const unsigned factor = oversamplingFactor(settings);
    if (factor > 1) {
        // Its level is set by runner->setLevel below, with the main instance's.
        const Status status = AntialiasPath::create(*plugin_, settings.mask, settings.channels,
                                                    std::max(settings.maxFrames, 1u), factor, &runner->antialias_);
        if (!status.ok()) return status;
        // silence_ and tail_ each hold one latency of interleaved frames for drain(); toDrop_
        // starts at the latency, so stream() discards the output frames that come before the first
        // real one.
        const size_t held = static_cast<size_t>(runner->latencyFrames()) * static_cast<size_t>(settings.channels);
        runner->silence_.assign(held, 0.0f);
        runner->tail_.assign(held, 0.0f);
        runner->toDrop_ = runner->latencyFrames();
        // The path copies an unselected channel from the delayed input.
        const uint32_t every = settings.channels >= 16 ? 0xFFFFu : (1u << settings.channels) - 1u;
        runner->shapesEveryChannel_ = settings.channels <= 16 && (settings.mask & every) == every;
    }
    // Set last, once the path exists, so that both the main instance and the path receive the
    // level.
    const Status status = runner->setLevel(settings.level);
    if (!status.ok()) return status;
    *out = std::move(runner);
    return Status::success();
}

EffectRunner::EffectRunner(std::unique_ptr<klor::host::Instance> instance) : instance_(std::move(instance)) {}

EffectRunner::~EffectRunner() = default;

unsigned EffectRunner::latencyFrames() const { return antialias_ ? antialias_->latencyFrames() : 0; }

Status EffectRunner::setLevel(float level) {
    // Parameter 0 is the level; the path is updated only if the main instance accepted it.
    const KLOR_RESULT result = instance_->setParameter(0, level);
    if (result != KLOR_OK) {
        return Status::failure(kExitPlugin, "the plug-in refused the level (result " +
                                                std::to_string(result) + ")");
    }
    return antialias_ ? antialias_->setLevel(level) : Status::success();
}

Status EffectRunner::process(const float* in, float* out, unsigned frames, int channels, float mix) {
    if (antialias_) return processAntialiased(in, out, frames, channels, mix);
    const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    // At mix 0 the instance is never called, so it does not process this block at all.
    if (mix == 0.0f) {
        if (in != out) std::memcpy(out, in, samples * sizeof(float));
        return Status::success();
    }
    float* wet = out;
    // Below mix 1 the wet signal goes to the grow-only scratch wet_, because mixBlock still reads
    // the untouched input, which may share its buffer with `out`.
    if (mix != 1.0f) {
        if (wet_.size() < samples) wet_.resize(samples);
        wet = wet_.data();
    }
    const KLOR_RESULT result = instance_->process(in, wet, frames, channels);
    if (result != KLOR_OK) {
        return Status::failure(kExitFailure, "the effect refused a block (result " +
                                                 std::to_string(result) + ")");
    }
    klor::chain::mixBlock(in, wet, out, samples, gain_, mix);
    return Status::success();
}

// The effect writes into `out` itself, which the mix then reads as its wet
// side (mix 1 at gain 1: nothing left to do). Chunk by chunk, a chunk of
// `in` is read whole before the same frames of `out` are written, so the
// two may be the same buffer here too.
Status EffectRunner::processAntialiased(const float* in, float* out, unsigned frames, int channels, float mix) {
    if (channels != antialias_->channels()) {
        return Status::failure(kExitFailure, "the anti-aliased effect was set up for " +
                                                 std::to_string(antialias_->channels()) + " channels, not " +
                                                 std::to_string(channels));
    }
    const size_t stride = static_cast<size_t>(channels);
    const size_t samples = static_cast<size_t>(frames) * stride;
    // Without it the delay is only fed (AntialiasPath::process, null).
    const bool delayed = delaysInput(mix);
    if (delayed && delayedIn_.size() < samples) delayedIn_.resize(samples);
    // Chunks of at most maxFrames(), the size the path was created for.
    for (unsigned done = 0; done < frames;) {
        const unsigned n = std::min(frames - done, antialias_->maxFrames());
        const size_t at = static_cast<size_t>(done) * stride;
        const Status status = antialias_->process(in + at, delayed ? delayedIn_.data() + at : nullptr, out + at, n);
        if (!status.ok()) return status;
        done += n;
    }
    // Unlike the plain path, the effect has still run here; the output is the input delayed by the
    // latency, taken from delayedIn_.
    if (mix == 0.0f) {
        if (samples > 0) std::memcpy(out, delayedIn_.data(), samples * sizeof(float));
        return Status::success();
    }
    // Mix 1: the dry side is never read (null without the delayed input).
    klor::chain::mixBlock(delayed ? delayedIn_.data() : nullptr, out, out, samples, gain_, mix);
    return Status::success();
}

Status EffectRunner::stream(const float* in, float* out, unsigned frames, int channels, float mix,
                            AlignedFrames* aligned) {
    const Status status = process(in, out, frames, channels, mix);
    if (!status.ok()) return status;
    if (!antialias_) {
        aligned->in = alignedInput_ ? in : nullptr;
        aligned->out = out;
        aligned->frames = frames;
        return Status::success();
    }
    // Example: with latency 10, a first block of 4 frames hands out none and leaves toDrop_ at 6;
    // a following block of 8 frames drops 6 and hands out its last 2.
    const size_t drop = std::min<size_t>(toDrop_, frames);
    toDrop_ -= drop;
    const size_t at = drop * static_cast<size_t>(channels);
    aligned->in = alignedIn(at);
    aligned->out = out + at;
    aligned->frames = frames - drop;
    return Status::success();
}

Status EffectRunner::drain(int channels, float mix, AlignedFrames* aligned) {
    *aligned = AlignedFrames();
    const unsigned latency = latencyFrames();
    // drained_ makes any second call return the empty block set above.
    if (latency == 0 || drained_) return Status::success();
    drained_ = true;
    const Status status = process(silence_.data(), tail_.data(), latency, channels, mix);
    if (!status.ok()) return status;
    // A stream shorter than the latency still owes frames to drop.
    const size_t drop = std::min<size_t>(toDrop_, latency);
    toDrop_ -= drop;
    const size_t at = drop * static_cast<size_t>(channels);
    aligned->in = alignedIn(at);
    aligned->out = tail_.data() + at;
    aligned->frames = latency - drop;
    return Status::success();
}

}  // namespace klorfx
