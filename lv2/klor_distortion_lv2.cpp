// The LV2 face of KLOR Distortion: a wrapper module that loads the KLOR
// plug-in module shipped inside the same bundle and drives it through its
// entry point and callbacks, as the reference host does. Two plug-ins share
// it, a stereo one and a mono one; the audio path is in wrapper_chunk.cpp.
//
// Ports (indices are fixed by klor-distortion.ttl and klor-distortion-mono.ttl;
// ports added later get new indices, so saved sessions keep their values):
//
//   stereo  mono  symbol     kind
//   ------  ----  ---------  ---------------------------------------------
//        0     0  in_l / in  audio in (left)
//        1     -  in_r       audio in, right
//        2     1  out_l/out  audio out (left)
//        3     -  out_r      audio out, right
//        4     2  level      control in, "Level", 0..1, default 0.5
//        5     3  enabled    control in, lv2:enabled (> 0 on), default 1
//        6     4  output     control in, output gain in dB, -24..12, default 0
//        7     5  mix        control in, dry/wet, 0..1, default 1
//        8     6  antialias  control in, toggle, default 0
//        9     7  latency    control out, lv2:reportsLatency, frames
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "shared_module.h"
#include "wrapper.h"

namespace klor {
namespace lv2 {

Wrapper::~Wrapper() {
    effect.reset();  // released before the module it came from
    if (module != nullptr) releaseModule(module);
}

namespace {

constexpr char kStereoUri[] = KLOR_LV2_URI;
constexpr char kMonoUri[] = KLOR_LV2_MONO_URI;
constexpr char kModuleFile[] = "libklor_distortion.so";

// Chunk length when the host states no maximum block length; a stated
// maximum above kLargestChunkFrames is also served in chunks of that size.
constexpr uint32_t kDefaultChunkFrames = 512;
constexpr uint32_t kLargestChunkFrames = 16384;

enum class Role { InLeft, InRight, OutLeft, OutRight, Level, Enabled, Output, Mix, Antialias, Latency };

constexpr Role kStereoPorts[] = {Role::InLeft, Role::InRight, Role::OutLeft, Role::OutRight, Role::Level,
                                 Role::Enabled, Role::Output, Role::Mix, Role::Antialias, Role::Latency};
constexpr Role kMonoPorts[] = {Role::InLeft, Role::OutLeft, Role::Level, Role::Enabled,
                               Role::Output, Role::Mix, Role::Antialias, Role::Latency};

// A control kept inside the port's declared range; NaN (or no port) keeps
// `current`. The effect itself takes any level (a negative one can make it
// output infinities), so a careful host clamps.
float clampedControl(const float* port, float current, float minimum, float maximum) {
    if (port == nullptr) return current;
    const float value = *port;
    if (std::isnan(value)) return current;
    return std::min(maximum, std::max(minimum, value));
}

// An LV2 toggle: any value above 0 is on, 0 and below off; NaN (or no
// port) keeps `current`.
bool toggleControl(const float* port, bool current) {
    if (port == nullptr) return current;
    const float value = *port;
    if (std::isnan(value)) return current;
    return value > 0.0f;
}

// The output port in dB as a linear factor: 0 dB is 1 exactly.
float outputGain(const Wrapper& w) {
    // NaN comes back only for no port or a NaN one (the clamp never makes
    // NaN): the target in force is kept, as a linear factor already.
    const float db =
        clampedControl(w.outputPort, std::numeric_limits<float>::quiet_NaN(), kMinOutputDb, kMaxOutputDb);
    if (std::isnan(db)) return w.gain.target();
    if (db == 0.0f) return 1.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}

// The host's maximum block length from the options feature, or 0.
uint32_t statedMaxBlockLength(const LV2_Options_Option* options, LV2_URID_Map* map) {
    if (options == nullptr || map == nullptr) return 0;
    const LV2_URID maxBlock = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID atomInt = map->map(map->handle, LV2_ATOM__Int);
    const LV2_URID atomLong = map->map(map->handle, LV2_ATOM__Long);
    for (const LV2_Options_Option* o = options; o->key != 0 || o->value != nullptr; ++o) {
        if (o->key != maxBlock || o->value == nullptr) continue;
        if (o->type == atomInt && o->size == sizeof(int32_t)) {
            const int32_t v = *static_cast<const int32_t*>(o->value);
            return v > 0 ? static_cast<uint32_t>(v) : 0;
        }
        if (o->type == atomLong && o->size == sizeof(int64_t)) {
            const int64_t v = *static_cast<const int64_t*>(o->value);
            return v > 0 ? static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX)) : 0;
        }
    }
    return 0;
}

std::string moduleInBundle(const char* bundlePath) {
    std::string path = bundlePath != nullptr ? bundlePath : "";
    if (!path.empty() && path.back() != '/') path += '/';
    return path + kModuleFile;
}

// Instantiation class: may allocate, lock and load.
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    LV2_Log_Log* log = nullptr;
    const LV2_Options_Option* options = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        const LV2_Feature* f = features[i];
        if (std::strcmp(f->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>(f->data);
        if (std::strcmp(f->URI, LV2_LOG__log) == 0) log = static_cast<LV2_Log_Log*>(f->data);
        if (std::strcmp(f->URI, LV2_OPTIONS__options) == 0)
            options = static_cast<const LV2_Options_Option*>(f->data);
    }
    LV2_Log_Logger logger;
    lv2_log_logger_init(&logger, map, log);

    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        lv2_log_error(&logger, "KLOR Distortion: unusable sample rate %f\n", sampleRate);
        return nullptr;
    }

    std::unique_ptr<Wrapper> w(new (std::nothrow) Wrapper());
    if (!w) return nullptr;
    w->channels = std::strcmp(descriptor->URI, kMonoUri) == 0 ? 1 : 2;

    const uint32_t stated = statedMaxBlockLength(options, map);
    w->chunkFrames = stated > 0 ? std::min(stated, kLargestChunkFrames) : kDefaultChunkFrames;
    const size_t frames = w->chunkFrames;
    w->scratch.reset(new (std::nothrow) float[frames * Wrapper::kScratchBuffers]());
    if (!w->scratch) {
        lv2_log_error(&logger, "KLOR Distortion: no memory for %u-frame buffers\n", w->chunkFrames);
        return nullptr;
    }
    float* next = w->scratch.get();
    for (float** buffer : {&w->dry[0], &w->dry[1], &w->antialiased, &w->delayed, &w->gains, &w->mixes,
                           &w->fades, &w->switches}) {
        *buffer = next;
        next += frames;
    }

    const uint32_t latency = klor::host::AntialiasShaper::latencyFrames();
    try {
        for (int c = 0; c < w->channels; ++c) {
            w->shapers[c].reset(new klor::host::AntialiasShaper(w->chunkFrames));
            w->delays[c] = DryDelay(latency);
        }
    } catch (const std::bad_alloc&) {
        lv2_log_error(&logger, "KLOR Distortion: no memory for the anti-aliased mode\n");
        return nullptr;
    }

    std::string error;
    w->module = acquireModule(moduleInBundle(bundlePath), &error);
    if (w->module == nullptr) {
        lv2_log_error(&logger, "KLOR Distortion: %s\n", error.c_str());
        return nullptr;
    }
    KLOR_RESULT created = KLOR_OK;
    w->effect = klor::host::Instance::create(*w->module, &created);
    if (!w->effect) {
        lv2_log_error(&logger, "KLOR Distortion: create failed with result %d\n",
                      static_cast<int>(created));
        return nullptr;
    }
    w->effect->setChannelMask(0x1);
    w->read = w->effect->description().readFn;
    w->readState = w->effect->state();

    w->ramp = LevelRamp(rampSteps(sampleRate));
    w->fade = BypassFade(fadeFrames(sampleRate));
    w->gain = LinearGlide(glideFrames(sampleRate));
    w->mix = LinearGlide(glideFrames(sampleRate));
    w->antialias = AntialiasSwitch(antialiasWarmFrames(latency), antialiasFadeFrames(sampleRate));
    w->ramp.snap(kDefaultLevel);
    w->fade.snap(true);
    w->gain.snap(1.0f);
    w->mix.snap(kDefaultMix);
    w->antialias.snap(false);
    return w.release();
}

// Audio class (any thread the host runs audio on); only stores the pointer.
void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    Wrapper* w = static_cast<Wrapper*>(handle);
    const Role* roles = w->channels == 1 ? kMonoPorts : kStereoPorts;
    const uint32_t count = w->channels == 1 ? sizeof kMonoPorts / sizeof kMonoPorts[0]
                                            : sizeof kStereoPorts / sizeof kStereoPorts[0];
    if (port >= count) return;
    float* p = static_cast<float*>(data);
    switch (roles[port]) {
        case Role::InLeft: w->inputs[0] = p; break;
        case Role::InRight: w->inputs[1] = p; break;
        case Role::OutLeft: w->outputs[0] = p; break;
        case Role::OutRight: w->outputs[1] = p; break;
        case Role::Level: w->levelPort = p; break;
        case Role::Enabled: w->enabledPort = p; break;
        case Role::Output: w->outputPort = p; break;
        case Role::Mix: w->mixPort = p; break;
        case Role::Antialias: w->antialiasPort = p; break;
        case Role::Latency: w->latencyPort = p; break;
    }
}

// Instantiation class: the next run starts a fresh stream, with no ramp,
// glide or crossfade from whatever the ports said before.
void activate(LV2_Handle handle) {
    Wrapper* w = static_cast<Wrapper*>(handle);
    w->effect->reset();
    w->startOfStream = true;
}

// Reads the control ports into the ramp, glides, crossfade and switch;
// skipped while the ports hold the values they held at the last run.
void readControls(Wrapper& w) {
    // Compared one value at a time: a wide compare of values just stored
    // one by one would stall on store forwarding, on every run.
    const float* ports[Wrapper::kControls] = {w.levelPort, w.enabledPort, w.outputPort, w.mixPort,
                                              w.antialiasPort};
    bool moved = w.startOfStream;
    for (int i = 0; i < Wrapper::kControls; ++i) {
        const float value = ports[i] != nullptr ? *ports[i] : NAN;
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        moved = moved || bits != w.controlsSeen[i];
        w.controlsSeen[i] = bits;
    }
    if (!moved) return;

    const float level = clampedControl(w.levelPort, w.ramp.target(), 0.0f, 1.0f);
    const bool enabled = toggleControl(w.enabledPort, w.fade.enabled());
    const float gain = outputGain(w);
    const float mix = clampedControl(w.mixPort, w.mix.target(), 0.0f, 1.0f);
    const bool antialias = toggleControl(w.antialiasPort, w.antialias.requested());
    if (w.startOfStream) {
        w.ramp.snap(level);
        w.fade.snap(enabled);
        w.gain.snap(gain);
        w.mix.snap(mix);
        w.antialias.snap(antialias);
        w.startOfStream = false;
    } else {
        w.ramp.retarget(level);
        w.fade.setEnabled(enabled);
        w.gain.retarget(gain);
        w.mix.retarget(mix);
        w.antialias.setRequested(antialias);
    }
    // The delay is reported while the mode is asked for, from the run that
    // sees the request on.
    w.reportedLatency = w.antialias.requested()
                            ? static_cast<float>(klor::host::AntialiasShaper::latencyFrames())
                            : 0.0f;
    refreshSettled(w);
}

// Audio class. Allocates nothing, takes no lock, calls no system service;
// inputs and outputs may share buffers in any combination; any frame
// count, 0 and 1 included.
void run(LV2_Handle handle, uint32_t frames) {
    Wrapper* w = static_cast<Wrapper*>(handle);
    readControls(*w);
    if (w->latencyPort != nullptr) *w->latencyPort = w->reportedLatency;
    for (int c = 0; c < w->channels; ++c) {
        if (w->inputs[c] == nullptr || w->outputs[c] == nullptr) return;
    }
    if (processSettled(*w, frames)) return;

    uint32_t done = 0;
    while (done < frames) {
        const uint32_t n = std::min({frames - done, w->chunkFrames, w->ramp.framesHeld()});
        processChunk(*w, done, n);
        w->ramp.advance(n);
        done += n;
    }
    refreshSettled(*w);
}

// Instantiation class: nothing to stop.
void deactivate(LV2_Handle) {}

// Instantiation class: releases the effect, then this instance's share of
// the module.
void cleanup(LV2_Handle handle) { delete static_cast<Wrapper*>(handle); }

// Discovery class: no extension interfaces.
const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kDescriptors[] = {
    {kStereoUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData},
    {kMonoUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData},
};

}  // namespace
}  // namespace lv2
}  // namespace klor

// The bundle's one exported symbol: 0 is the stereo plug-in, 1 the mono one.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < 2 ? &klor::lv2::kDescriptors[index] : nullptr;
}
