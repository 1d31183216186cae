// The audio path of one chunk, or of a whole settled block. Three ways through:
//
//   fast    nothing ramps, glides or fades, the mode is off, and the output
//           is either the effect's (gain 1, mix 1) or the input's (bypassed
//           or mix 0): each channel goes from the host's input buffer
//           straight to its output buffer, in the order channel_plan.h works
//           out, with no copy unless the host crossed its buffers (then in
//           chunks, through the set-aside buffer)
//   steady  nothing glides, fades or switches, but the output needs more
//           than the effect (gain, mix, or the anti-aliased mode): each
//           channel is blended with constant gains, from the host's buffers
//           in the plan's order, or from inputs set aside when it needs that
//   blend   anything else: every input is set aside first, the per-frame
//           gains are worked out once for all channels, and each output
//           frame is blended from the set-aside dry and the wet signals
//
// Fast path budget: one read call per channel per run() and nothing else
// per sample; a few nanoseconds per run() for the checks around it.
#include <algorithm>
#include <cstring>

#include "wrapper.h"

namespace klor {
namespace lv2 {

namespace {

void applyLevel(Wrapper& w) {
    const float level = w.ramp.level();
    if (w.levelApplied && level == w.appliedLevel) return;
    w.effect->setParameter(0, level);
    w.appliedLevel = level;
    w.levelApplied = true;
}

// One channel through the module's read; in may equal out.
inline void shapeMono(Wrapper& w, const float* in, float* out, uint32_t frames) {
    w.read(w.readState, const_cast<float*>(in), out, frames, 1, 1);
}

// Runs the effect on one mono block at the oversampled rate.
void shapeOversampled(void* context, const float* in, float* out, uint32_t frames) {
    shapeMono(*static_cast<Wrapper*>(context), in, out, frames);
}

enum class Pass { Shape, Copy };

void passChannels(Wrapper& w, uint32_t offset, uint32_t frames, Pass pass) {
    const float* in[kMaxChannels] = {nullptr, nullptr};
    float* out[kMaxChannels] = {nullptr, nullptr};
    for (int c = 0; c < w.channels; ++c) {
        in[c] = w.inputs[c] + offset;
        out[c] = w.outputs[c] + offset;
    }
    const ChannelPlan plan = planChannels(in, out, w.channels, frames);
    for (int c = 0; c < w.channels; ++c) {
        if (!plan.save(c)) continue;
        std::memcpy(w.dry[c], in[c], frames * sizeof(float));
        in[c] = w.dry[c];
    }
    for (int k = 0; k < w.channels; ++k) {
        const int c = plan.channel(k);
        if (pass == Pass::Shape) {
            shapeMono(w, in[c], out[c], frames);
        } else if (in[c] != out[c]) {
            std::memcpy(out[c], in[c], frames * sizeof(float));
        }
    }
}

// Output gain and mix of one frame; mix 1 with gain 1 is the wet sample and
// mix 0 the dry sample, bit for bit, whatever the other side holds.
inline float mixFrame(float dry, float wet, float gain, float mix) {
    if (mix <= 0.0f) return dry;
    const float shaped = gain == 1.0f ? wet : wet * gain;
    if (mix >= 1.0f) return shaped;
    return dry * (1.0f - mix) + shaped * mix;
}

// The anti-aliased path starts from silence after a cold start.
void resetAfterColdStart(Wrapper& w) {
    if (!w.antialias.takeReset()) return;
    for (int c = 0; c < w.channels; ++c) {
        w.shapers[c]->reset();
        w.delays[c].clear();
    }
}

// Every input set aside (outputs may then be written in any order).
void setInputsAside(Wrapper& w, uint32_t offset, uint32_t frames) {
    for (int c = 0; c < w.channels; ++c) {
        std::memcpy(w.dry[c], w.inputs[c] + offset, frames * sizeof(float));
    }
    resetAfterColdStart(w);
}

// Nothing moves but the level, which holds within the chunk: the gains are
// constants and the anti-aliased mode is either off or fully on.
bool steadyChunk(const Wrapper& w) {
    return !w.gain.gliding() && !w.mix.gliding() && (w.fade.fullyEnabled() || w.fade.fullyBypassed()) &&
           (w.antialias.idle() || w.antialias.settledOn());
}

void steadyChannels(Wrapper& w, uint32_t offset, uint32_t frames) {
    const bool oversampled = w.antialias.settledOn();
    const bool bypassed = w.fade.fullyBypassed();
    const float gain = w.gain.value();
    const float mix = w.mix.value();
    const bool wetOnly = !bypassed && gain == 1.0f && mix == 1.0f;
    // Inputs are read in place where the host's buffers allow it (then the
    // oversampled path copies nothing but the delay's few frames), else
    // set aside first.
    const float* in[kMaxChannels] = {nullptr, nullptr};
    float* out[kMaxChannels] = {nullptr, nullptr};
    for (int c = 0; c < w.channels; ++c) {
        in[c] = w.inputs[c] + offset;
        out[c] = w.outputs[c] + offset;
    }
    const ChannelPlan plan = planChannels(in, out, w.channels, frames);
    if (plan.saves()) {
        setInputsAside(w, offset, frames);
        for (int c = 0; c < w.channels; ++c) in[c] = w.dry[c];
    } else {
        resetAfterColdStart(w);
    }
    applyLevel(w);
    for (int k = 0; k < w.channels; ++k) {
        const int c = plan.channel(k);
        const float* dry = in[c];
        // The oversampled path runs even while bypassed or at mix 0, so that
        // it is warm, and aligned, the moment it is heard again. The delay
        // is fed before the shaper may overwrite an in-place input.
        if (oversampled) {
            if (wetOnly) {
                w.delays[c].push(dry, frames);
            } else {
                w.delays[c].process(dry, w.delayed, frames);
            }
            w.shapers[c]->process(dry, out[c], frames, &shapeOversampled, &w);
            dry = w.delayed;
        } else if (!bypassed && mix != 0.0f) {
            // Shaping in place would overwrite the input the mix still
            // needs: that input is copied aside first.
            if (!wetOnly && dry == out[c]) {
                std::memcpy(w.delayed, dry, frames * sizeof(float));
                dry = w.delayed;
            }
            shapeMono(w, in[c], out[c], frames);
        }
        if (wetOnly) continue;
        float* o = out[c];
        if (bypassed || mix == 0.0f) {
            if (dry != o) std::memcpy(o, dry, frames * sizeof(float));
        } else {
            for (uint32_t f = 0; f < frames; ++f) o[f] = mixFrame(dry[f], o[f], gain, mix);
        }
    }
}

void blendChannels(Wrapper& w, uint32_t offset, uint32_t frames) {
    const bool shaperRuns = w.antialias.running();
    setInputsAside(w, offset, frames);
    bool plainHeard = false;
    for (uint32_t f = 0; f < frames; ++f) {
        w.gains[f] = w.gain.next();
        w.mixes[f] = w.mix.next();
        w.fades[f] = w.fade.nextGain();
        w.switches[f] = w.antialias.nextGain();
        plainHeard = plainHeard || w.switches[f] < 1.0f;
    }
    applyLevel(w);

    for (int c = 0; c < w.channels; ++c) {
        const float* dry = w.dry[c];
        float* out = w.outputs[c] + offset;
        if (plainHeard) {
            shapeMono(w, dry, out, frames);
        } else {
            std::fill(out, out + frames, 0.0f);
        }
        if (shaperRuns) {
            w.shapers[c]->process(dry, w.antialiased, frames, &shapeOversampled, &w);
            w.delays[c].process(dry, w.delayed, frames);
            for (uint32_t f = 0; f < frames; ++f) {
                const float a = w.switches[f];
                const float wet = crossfade(out[f], w.antialiased[f], a);
                const float aligned = crossfade(dry[f], w.delayed[f], a);
                out[f] = crossfade(aligned, mixFrame(aligned, wet, w.gains[f], w.mixes[f]), w.fades[f]);
            }
        } else {
            for (uint32_t f = 0; f < frames; ++f) {
                out[f] = crossfade(dry[f], mixFrame(dry[f], out[f], w.gains[f], w.mixes[f]), w.fades[f]);
            }
        }
    }
}

// What a chunk of one level can do without blending: everything but the
// level must be at rest.
SettledPass passOfChunk(const Wrapper& w) {
    if (w.gain.gliding() || w.mix.gliding() || !w.antialias.idle()) return SettledPass::None;
    if (w.fade.fullyBypassed()) return SettledPass::Copy;
    if (!w.fade.fullyEnabled()) return SettledPass::None;
    if (w.mix.value() == 0.0f) return SettledPass::Copy;
    if (w.gain.value() == 1.0f && w.mix.value() == 1.0f) return SettledPass::Shape;
    return SettledPass::None;
}

}  // namespace

void refreshSettled(Wrapper& w) {
    w.settled = w.ramp.ramping() ? SettledPass::None : passOfChunk(w);
}

bool processSettled(Wrapper& w, uint32_t frames) {
    const SettledPass pass = w.settled;
    if (pass == SettledPass::None) return false;
    const ChannelPlan plan = planChannels(w.inputs, w.outputs, w.channels, frames);
    if (plan.saves()) return false;
    if (pass == SettledPass::Shape) applyLevel(w);
    // Channels named one by one, no index into an array: this runs on every
    // run() call and stays in registers.
    const auto one = [&w, pass, frames](const float* in, float* out) {
        if (pass == SettledPass::Shape) {
            shapeMono(w, in, out, frames);
        } else if (in != out) {
            std::memcpy(out, in, static_cast<size_t>(frames) * sizeof(float));
        }
    };
    if (w.channels == 1) {
        one(w.inputs[0], w.outputs[0]);
    } else if (plan.rightFirst) {
        one(w.inputs[1], w.outputs[1]);
        one(w.inputs[0], w.outputs[0]);
    } else {
        one(w.inputs[0], w.outputs[0]);
        one(w.inputs[1], w.outputs[1]);
    }
    return true;
}

void processChunk(Wrapper& w, uint32_t offset, uint32_t frames) {
    switch (passOfChunk(w)) {
        case SettledPass::Copy: passChannels(w, offset, frames, Pass::Copy); return;
        case SettledPass::Shape:
            applyLevel(w);
            passChannels(w, offset, frames, Pass::Shape);
            return;
        case SettledPass::None:
            if (steadyChunk(w)) {
                steadyChannels(w, offset, frames);
            } else {
                blendChannels(w, offset, frames);
            }
            return;
    }
}

}  // namespace lv2
}  // namespace klor
