// The two routes of a run() (see the table in plugin_core.h):
//
//   steady  nothing glides, fades or switches: each channel is made with
//           constant gains, from the host's buffers in the plan's order,
//           in place where the host shares them, with inputs set aside only
//           where the plan says so. At the defaults this is the pass: one
//           read per channel and nothing else per sample.
//   blend   anything else: every input is set aside first, the per-frame
//           gains are worked out once for all channels, and each output
//           frame is blended from the set-aside dry and the wet signals.
#include <algorithm>
#include <cstring>

#include "chain_mix.h"
#include "plugin_core.h"

namespace klor {
namespace chain {

void PluginCore::applyLevel() {
    const float level = ramp_.level();
    if (levelApplied_ && level == appliedLevel_) return;
    effect_->setParameter(0, level);
    appliedLevel_ = level;
    levelApplied_ = true;
}

void PluginCore::shapeOversampled(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<PluginCore*>(context)->shapeMono(in, out, frames);
}

// The oversampled path starts from silence after a cold start or a new
// factor. The plain delay keeps its history unless it is at 0 (then the
// history is not read, and a glide from 0 starts on fresh samples).
void PluginCore::resetAfterColdStart() {
    if (!mode_.takeReset()) return;
    for (int c = 0; c < channels_; ++c) {
        paths_[c]->select(mode_.factor());
        if (mode_.latency() == 0) plainDelays_[c]->clear();
    }
}

void PluginCore::silence(uint32_t frames) {
    for (int c = 0; c < channels_; ++c) std::fill(outputs_[c], outputs_[c] + frames, 0.0f);
}

void PluginCore::steadyChunk(uint32_t offset, uint32_t frames, const ChannelPlan& plan) {
    const float* in[kMaxChannels] = {nullptr, nullptr};
    float* out[kMaxChannels] = {nullptr, nullptr};
    for (int c = 0; c < channels_; ++c) {
        in[c] = inputs_[c] + offset;
        out[c] = outputs_[c] + offset;
        if (!plan.save(c)) continue;
        std::memcpy(dry_[c], in[c], frames * sizeof(float));
        in[c] = dry_[c];
    }
    resetAfterColdStart();
    applyLevel();
    for (int k = 0; k < channels_; ++k) {
        const int c = plan.channel(k);
        steadyChannel(in[c], out[c], c, frames);
    }
}

void PluginCore::steadyChannel(const float* in, float* out, int c, uint32_t frames) {
    const bool bypassed = fade_.fullyBypassed();
    const float gain = gain_.value();
    const float mix = mix_.value();
    const bool wetOnly = !bypassed && gain == 1.0f && mix == 1.0f;
    const float* dry = in;
    if (mode_.settledOn()) {
        // The oversampled path runs even while bypassed or at mix 0, so that
        // it is warm, and aligned, the moment it is heard again; the plain
        // delay is fed for the moment the mode turns off. Both delays read
        // the input before the shaper may overwrite it in place.
        plainDelays_[c]->push(in, frames);
        paths_[c]->process(in, wetOnly ? nullptr : delayed_, out, frames, &shapeOversampled, this);
        dry = delayed_;
    } else if (!bypassed && mix != 0.0f) {
        // Shaping in place would overwrite the input the mix still needs:
        // that input is copied aside first.
        if (!wetOnly && dry == out) {
            std::memcpy(delayed_, dry, frames * sizeof(float));
            dry = delayed_;
        }
        shapeMono(in, out, frames);
    }
    if (wetOnly) return;
    if (bypassed || mix == 0.0f) {
        if (dry != out) std::memcpy(out, dry, frames * sizeof(float));
    } else {
        mixBlock(dry, out, out, frames, gain, mix);
    }
}

void PluginCore::blendChunk(uint32_t offset, uint32_t frames) {
    for (int c = 0; c < channels_; ++c) std::memcpy(dry_[c], inputs_[c] + offset, frames * sizeof(float));
    for (uint32_t done = 0; done < frames;) {
        resetAfterColdStart();
        const bool modeRuns = mode_.running();
        const bool delayed = !mode_.idle();
        const uint32_t n = blendGains(frames - done);
        applyLevel();
        for (int c = 0; c < channels_; ++c) {
            blendChannel(c, dry_[c] + done, outputs_[c] + offset + done, n, modeRuns, delayed);
        }
        done += n;
    }
}

// The per-frame gains of up to `frames` frames; stops early after a frame
// that lands on a new factor, whose shaper must be reset before the next.
uint32_t PluginCore::blendGains(uint32_t frames) {
    plainHeard_ = false;
    shaped_ = false;
    for (uint32_t f = 0; f < frames; ++f) {
        gains_[f] = gain_.next();
        mixes_[f] = mix_.next();
        fades_[f] = fade_.nextGain();
        const ModeFrame m = mode_.next();
        shares_[f] = m.share;
        envelopes_[f] = m.envelope;
        delays_[f] = m.delay;
        plainHeard_ = plainHeard_ || m.share < 1.0f;
        shaped_ = shaped_ || m.envelope < 1.0f;
        if (mode_.resetPending()) return f + 1;
    }
    return frames;
}

void PluginCore::blendChannel(int c, const float* in, float* out, uint32_t frames, bool modeRuns, bool delayed) {
    const float* dry = in;
    if (delayed) {
        plainDelays_[c]->process(in, plainIn_, frames, delays_);
        dry = plainIn_;
    }
    if (plainHeard_) {
        shapeMono(dry, out, frames);
    } else {
        std::fill(out, out + frames, 0.0f);
    }
    if (modeRuns) {
        paths_[c]->process(in, delayed_, oversampled_, frames, &shapeOversampled, this);
        for (uint32_t f = 0; f < frames; ++f) {
            const float a = shares_[f];
            const float wet = crossfade(out[f], oversampled_[f], a);
            const float aligned = crossfade(dry[f], delayed_[f], a);
            out[f] = crossfade(aligned, mixFrame(aligned, wet, gains_[f], mixes_[f]), fades_[f]);
        }
    } else {
        for (uint32_t f = 0; f < frames; ++f) {
            out[f] = crossfade(dry[f], mixFrame(dry[f], out[f], gains_[f], mixes_[f]), fades_[f]);
        }
    }
    if (!shaped_) return;
    for (uint32_t f = 0; f < frames; ++f) out[f] *= envelopes_[f];
}

}  // namespace chain
}  // namespace klor
