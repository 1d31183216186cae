// The plug-in core's life: create (buffers, the mode's paths, the effect),
// the controls, activate, and run()'s one route decision. The routes
// themselves are in plugin_core_routes.cpp.
#include "plugin_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "shared_module.h"

namespace klor {
namespace chain {

namespace {

// A control kept inside the port's declared range; NaN (or no port) keeps
// `current`. The effect itself takes any level (a negative one can make it
// output infinities), so a careful host clamps.
float clampedControl(const float* port, float current, float minimum, float maximum) {
    if (port == nullptr) return current;
    const float value = *port;
    if (std::isnan(value)) return current;
    return std::min(maximum, std::max(minimum, value));
}

// A toggle: any value above 0 is on, 0 and below off; NaN (or no port)
// keeps `current`.
bool toggleControl(const float* port, bool current) {
    if (port == nullptr) return current;
    const float value = *port;
    if (std::isnan(value)) return current;
    return value > 0.0f;
}

// The output port in dB as a linear factor: 0 dB is 1 exactly; NaN (or no
// port) keeps `current`, a linear factor already.
float outputGain(const float* port, float current) {
    const float db = clampedControl(port, NAN, kMinOutputDb, kMaxOutputDb);
    if (std::isnan(db)) return current;
    if (db == 0.0f) return 1.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}

}  // namespace

uint32_t factorOfControl(float value, uint32_t current) {
    if (std::isnan(value)) return current;
    uint32_t nearest = kFactors[0];
    const double wanted = std::log2(std::max(static_cast<double>(value), 1.0));
    for (uint32_t f : kFactors) {
        if (std::fabs(std::log2(f) - wanted) < std::fabs(std::log2(nearest) - wanted)) nearest = f;
    }
    return supportedFactor(nearest);
}

std::unique_ptr<PluginCore> PluginCore::create(const std::string& modulePath, int channels, double sampleRate,
                                               uint32_t maxBlock, std::string* error) {
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        *error = "unusable sample rate " + std::to_string(sampleRate);
        return nullptr;
    }
    std::unique_ptr<PluginCore> core(new (std::nothrow) PluginCore());
    if (!core) {
        *error = "no memory";
        return nullptr;
    }
    core->channels_ = channels == 1 ? 1 : 2;
    if (!core->makeBuffers(maxBlock, error) || !core->makeModeBuffers(error) ||
        !core->makeEffect(modulePath, error)) {
        return nullptr;
    }
    core->startControls(sampleRate);
    return core;
}

PluginCore::~PluginCore() {
    effect_.reset();  // released before the module it came from
    if (module_ != nullptr) releaseModule(module_);
}

bool PluginCore::makeBuffers(uint32_t maxBlock, std::string* error) {
    chunkFrames_ = maxBlock > 0 ? std::min(maxBlock, kLargestChunkFrames) : kDefaultChunkFrames;
    const size_t frames = chunkFrames_;
    scratch_.reset(new (std::nothrow) float[frames * kScratchBuffers]());
    if (!scratch_) {
        *error = "no memory for " + std::to_string(chunkFrames_) + "-frame buffers";
        return false;
    }
    float* next = scratch_.get();
    for (float** buffer : {&dry_[0], &dry_[1], &held_[0], &held_[1], &plainIn_, &oversampled_, &delayed_, &gains_, &mixes_, &fades_,
                           &shares_, &envelopes_, &delays_}) {
        *buffer = next;
        next += frames;
    }
    return true;
}

// Every supported factor is prepared, so that a change of factor during
// playback allocates nothing.
bool PluginCore::makeModeBuffers(std::string* error) {
    const std::vector<uint32_t> factors(std::begin(kFactors), std::end(kFactors));
    try {
        for (int c = 0; c < channels_; ++c) {
            paths_[c].reset(new OversampledPath(1, chunkFrames_, 0x1, factors, kDefaultFactor));
            plainDelays_[c].reset(new GlidingDelay(largestLatency()));
        }
    } catch (const std::bad_alloc&) {
        *error = "no memory for the anti-aliased mode";
        return false;
    }
    return true;
}

bool PluginCore::makeEffect(const std::string& modulePath, std::string* error) {
    module_ = acquireModule(modulePath, error);
    if (module_ == nullptr) return false;
    KLOR_RESULT created = KLOR_OK;
    effect_ = klor::host::Instance::create(*module_, &created);
    if (!effect_) {
        *error = "create failed with result " + std::to_string(static_cast<int>(created));
        return false;
    }
    effect_->setChannelMask(0x1);
    read_ = effect_->description().readFn;
    readState_ = effect_->state();
    return true;
}

void PluginCore::startControls(double sampleRate) {
    ramp_ = LevelRamp(rampSteps(sampleRate));
    fade_ = BypassFade(fadeFrames(sampleRate));
    gain_ = LinearGlide(glideFrames(sampleRate));
    mix_ = LinearGlide(glideFrames(sampleRate));
    mode_ = ModeSwitch(modeGlideFrames(sampleRate), framesOf(sampleRate, kModeFadeSeconds));
    ramp_.snap(kDefaultLevel);
    fade_.snap(true);
    gain_.snap(1.0f);
    mix_.snap(kDefaultMix);
    mode_.snap(false, kDefaultFactor);
}

void PluginCore::activate() {
    effect_->reset();
    startOfStream_ = true;
}

// Reads the control ports into the ramp, glides, crossfade and switch, and
// keeps their bits for the next run's compare.
void PluginCore::takeControls() {
    for (int i = 0; i < kControls; ++i) std::memcpy(&controlsSeen_[i], controls_[i], sizeof controlsSeen_[i]);

    const auto port = [this](Control c) { return controls_[static_cast<int>(c)]; };
    const float level = clampedControl(port(Control::Level), ramp_.target(), 0.0f, 1.0f);
    const bool enabled = toggleControl(port(Control::Enabled), fade_.enabled());
    const float gain = outputGain(port(Control::Output), gain_.target());
    const float mix = clampedControl(port(Control::Mix), mix_.target(), 0.0f, 1.0f);
    const bool antialias = toggleControl(port(Control::Antialias), mode_.requested());
    const uint32_t factor = factorOfControl(*port(Control::Oversampling), mode_.wantedFactor());
    if (startOfStream_) {
        ramp_.snap(level);
        fade_.snap(enabled);
        gain_.snap(gain);
        mix_.snap(mix);
        mode_.snap(antialias, factor);
        startOfStream_ = false;
    } else {
        ramp_.retarget(level);
        fade_.setEnabled(enabled);
        gain_.retarget(gain);
        mix_.retarget(mix);
        mode_.setFactor(factor);
        mode_.setRequested(antialias);
    }
    refreshPass();
}

PluginCore::Route PluginCore::route() const {
    const bool atRest = !gain_.gliding() && !mix_.gliding() && (fade_.fullyEnabled() || fade_.fullyBypassed()) &&
                        (mode_.idle() || mode_.settledOn());
    return atRest ? Route::Steady : Route::Blend;
}

bool PluginCore::passOnly() const {
    return fade_.fullyBypassed() || mix_.value() == 0.0f || (gain_.value() == 1.0f && mix_.value() == 1.0f);
}

// Cached after every run that was not the pass and every control change,
// so that the pass costs one byte to recognise; the level it shapes at is
// handed to the effect here, once.
void PluginCore::refreshPass() {
    pass_ = !ramp_.ramping() && route() == Route::Steady && mode_.idle() && passOnly();
    passShapes_ = pass_ && !fade_.fullyBypassed() && mix_.value() != 0.0f;
    if (passShapes_) applyLevel();
    reportedLatency_ = mode_.idle() ? 0.0f : static_cast<float>(mode_.latency());
}

void PluginCore::passCopy(uint32_t frames) {
    for (int c = 0; c < channels_; ++c) {
        if (inputs_[c] != outputs_[c]) {
            std::memcpy(outputs_[c], inputs_[c], static_cast<size_t>(frames) * sizeof(float));
        }
    }
}

// Every run the pass does not serve: unconnected buffers (nothing is
// written), buffers not yet checked for a block this long, and every route
// but the pass. Buffers found fit for the pass are remembered for this
// length, so that the next run of this length or shorter takes it.
void PluginCore::runOtherwise(uint32_t frames) {
    bool connected = true;
    for (int c = 0; c < channels_; ++c) connected = connected && inputs_[c] != nullptr && outputs_[c] != nullptr;
    if (!connected) return;
    const ChannelPlan plan = planChannels(inputs_, outputs_, channels_, frames);
    const bool plain = !plan.saves() && !plan.rightFirst;
    if (plain) passFrames_ = std::max(passFrames_, frames);
    if (pass_ && plain) {
        passBlock(frames);
        return;
    }
    runConnected(frames, plan);
    refreshPass();
}

void PluginCore::runConnected(uint32_t frames, ChannelPlan plan) {
    // A partly overlapping block is set aside whole before anything is
    // written, or, longer than the room for that, not served (see
    // channel_plan.h): cut in chunks, it would read outputs as inputs.
    const float* hostInputs[kMaxChannels] = {inputs_[0], inputs_[1]};
    if (partlyOverlapping(inputs_, outputs_, channels_, frames)) {
        if (frames > chunkFrames_) {
            silence(frames);
            return;
        }
        for (int c = 0; c < channels_; ++c) {
            std::memcpy(held_[c], inputs_[c], frames * sizeof(float));
            inputs_[c] = held_[c];
        }
        plan = planChannels(inputs_, outputs_, channels_, frames);
    }
    const Route way = route();
    // The steady pass of a block with nothing to set aside needs no
    // scratch, so it is not cut at chunkFrames.
    const bool whole = way == Route::Steady && !plan.saves() && mode_.idle() && passOnly();
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min({frames - done, whole ? frames : chunkFrames_, ramp_.framesHeld()});
        if (way == Route::Steady) {
            steadyChunk(done, n, plan);
        } else {
            blendChunk(done, n);
        }
        ramp_.advance(n);
        done += n;
    }
    inputs_[0] = hostInputs[0];
    inputs_[1] = hostInputs[1];
}

}  // namespace chain
}  // namespace klor
