// The LV2 face of KLOR Distortion: a thin mapping of LV2 ports and
// features onto the plug-in core (effect_chain/plugin_core.h), which loads
// the KLOR plug-in module shipped inside the same bundle and drives it.
// Two plug-ins share it, a stereo one and a mono one.
//
// Ports (indices are fixed by klor-distortion.ttl and klor-distortion-mono.ttl;
// ports added later get new indices, so saved sessions keep their values):
//
//   stereo  mono  symbol        kind
//   ------  ----  ------------  ---------------------------------------------
//        0     0  in_l / in     audio in (left)
//        1     -  in_r          audio in, right
//        2     1  out_l/out     audio out (left)
//        3     -  out_r         audio out, right
//        4     2  level         control in, "Level", 0..1, default 0.5
//        5     3  enabled       control in, lv2:enabled (> 0 on), default 1
//        6     4  output        control in, output gain in dB, -24..12, default 0
//        7     5  mix           control in, dry/wet, 0..1, default 1
//        8     6  antialias     control in, toggle, default 0
//        9     7  latency       control out, lv2:reportsLatency, frames
//       10     8  oversampling  control in, enumeration 2, 4, 8, 16, default 4
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "plugin_core.h"

namespace klor {
namespace lv2 {

namespace {

using klor::chain::Control;
using klor::chain::PluginCore;

constexpr char kStereoUri[] = KLOR_LV2_URI;
constexpr char kMonoUri[] = KLOR_LV2_MONO_URI;
constexpr char kModuleFile[] = "libklor_distortion.so";

enum class Role {
    InLeft, InRight, OutLeft, OutRight, Level, Enabled, Output, Mix, Antialias, Latency, Oversampling
};

constexpr Role kStereoPorts[] = {Role::InLeft, Role::InRight, Role::OutLeft, Role::OutRight,
                                 Role::Level, Role::Enabled, Role::Output, Role::Mix,
                                 Role::Antialias, Role::Latency, Role::Oversampling};
constexpr Role kMonoPorts[] = {Role::InLeft, Role::OutLeft, Role::Level, Role::Enabled, Role::Output,
                               Role::Mix, Role::Antialias, Role::Latency, Role::Oversampling};

// The features this plug-in uses, each null when the host does not offer it.
struct Features {
    LV2_URID_Map* map = nullptr;
    LV2_Log_Log* log = nullptr;
    const LV2_Options_Option* options = nullptr;
};

Features featuresOf(const LV2_Feature* const* features) {
    Features found;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        const LV2_Feature* f = features[i];
        if (std::strcmp(f->URI, LV2_URID__map) == 0) found.map = static_cast<LV2_URID_Map*>(f->data);
        if (std::strcmp(f->URI, LV2_LOG__log) == 0) found.log = static_cast<LV2_Log_Log*>(f->data);
        if (std::strcmp(f->URI, LV2_OPTIONS__options) == 0) {
            found.options = static_cast<const LV2_Options_Option*>(f->data);
        }
    }
    return found;
}

// The host's maximum block length from the options feature, or 0.
uint32_t statedMaxBlockLength(const Features& features) {
    LV2_URID_Map* map = features.map;
    if (features.options == nullptr || map == nullptr) return 0;
    const LV2_URID maxBlock = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID atomInt = map->map(map->handle, LV2_ATOM__Int);
    const LV2_URID atomLong = map->map(map->handle, LV2_ATOM__Long);
    for (const LV2_Options_Option* o = features.options; o->key != 0 || o->value != nullptr; ++o) {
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
    const Features found = featuresOf(features);
    LV2_Log_Logger logger;
    lv2_log_logger_init(&logger, found.map, found.log);
    const int channels = std::strcmp(descriptor->URI, kMonoUri) == 0 ? 1 : 2;
    std::string error;
    std::unique_ptr<PluginCore> core =
        PluginCore::create(moduleInBundle(bundlePath), channels, sampleRate, statedMaxBlockLength(found), &error);
    if (!core) {
        lv2_log_error(&logger, "KLOR Distortion: %s\n", error.c_str());
        return nullptr;
    }
    return core.release();
}

// Audio class (any thread the host runs audio on); only stores the pointer.
void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    PluginCore* core = static_cast<PluginCore*>(handle);
    const bool mono = core->channels() == 1;
    const Role* roles = mono ? kMonoPorts : kStereoPorts;
    const uint32_t count = mono ? sizeof kMonoPorts / sizeof kMonoPorts[0] : sizeof kStereoPorts / sizeof kStereoPorts[0];
    if (port >= count) return;
    float* p = static_cast<float*>(data);
    switch (roles[port]) {
        case Role::InLeft: core->connectInput(0, p); break;
        case Role::InRight: core->connectInput(1, p); break;
        case Role::OutLeft: core->connectOutput(0, p); break;
        case Role::OutRight: core->connectOutput(1, p); break;
        case Role::Level: core->connectControl(Control::Level, p); break;
        case Role::Enabled: core->connectControl(Control::Enabled, p); break;
        case Role::Output: core->connectControl(Control::Output, p); break;
        case Role::Mix: core->connectControl(Control::Mix, p); break;
        case Role::Antialias: core->connectControl(Control::Antialias, p); break;
        case Role::Oversampling: core->connectControl(Control::Oversampling, p); break;
        case Role::Latency: core->connectLatency(p); break;
    }
}

// Instantiation class: the next run starts a fresh stream.
void activate(LV2_Handle handle) { static_cast<PluginCore*>(handle)->activate(); }

// Audio class. Allocates nothing, takes no lock, calls no system service;
// any frame count, 0 and 1 included; buffers as plugin_core.h allows.
void run(LV2_Handle handle, uint32_t frames) { static_cast<PluginCore*>(handle)->run(frames); }

// Instantiation class: nothing to stop.
void deactivate(LV2_Handle) {}

// Instantiation class: releases the effect, then this instance's share of
// the module.
void cleanup(LV2_Handle handle) { delete static_cast<PluginCore*>(handle); }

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
