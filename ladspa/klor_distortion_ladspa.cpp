// The LADSPA face of KLOR Distortion: a thin mapping of LADSPA ports onto
// the plug-in core (effect_chain/plugin_core.h), which loads the KLOR
// plug-in module (module_location.h says from where) and drives it. Two
// plug-ins share this object, a stereo one and a mono one.
//
// Ports (indices and names are what hosts save and show; ports added later
// get new indices):
//
//   stereo  mono  name               kind, range, default
//   ------  ----  -----------------  ----------------------------------------
//        0     0  Input L / Input    audio in (left)
//        1     -  Input R            audio in, right
//        2     1  Output L / Output  audio out (left)
//        3     -  Output R           audio out, right
//        4     2  Level              control in, 0..1, middle (0.5)
//        5     3  Output gain (dB)   control in, -24..12, 0
//        6     4  Mix                control in, 0..1, 1
//        7     5  Anti-aliasing      control in, toggled, 0 (off)
//        8     6  latency            control out, frames (0 while off)
//
// The controls' ranges and defaults are the LV2 ports'; the LV2 bypass
// (`enabled`) and oversampling factor have no port here: LADSPA hosts
// bypass by themselves, and the anti-aliased mode runs at the core's
// default factor. At the defaults the output is the module's own, bit for
// bit: the core's pass, one read per channel per run().
//
// What LADSPA hosts do, and what the core makes of it: run() without
// activate() (a fresh core starts a fresh stream), any block length (the
// core cuts in chunks where it needs scratch), ports connected in any order
// or not at all (an unconnected control keeps its default, unconnected
// audio makes run() write nothing), and input == output (sox, ffmpeg).
#include <ladspa.h>

#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "module_location.h"
#include "oversampler_factor.h"
#include "plugin_core.h"

namespace klor {
namespace ladspa {

namespace {

using klor::chain::Control;
using klor::chain::PluginCore;

constexpr char kMaker[] = "KLOR developers";
constexpr char kCopyright[] = "Copyright (c) 2026 KLOR developers, ISC License";

// What a port is connected to in the core: an audio channel, a control,
// or the latency report.
enum class Target { Input, Output, Control, Latency };

struct Port {
    Target target;
    int index;  // the channel, or the Control; unused for Latency
    LADSPA_PortDescriptor kind;
    const char* name;
    LADSPA_PortRangeHint hint;
};

constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kControlOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortRangeHintDescriptor kBounded = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;

constexpr LADSPA_PortRangeHint kNoHint = {0, 0.0f, 0.0f};
constexpr LADSPA_PortRangeHint kLevelHint = {kBounded | LADSPA_HINT_DEFAULT_MIDDLE, 0.0f, 1.0f};
constexpr LADSPA_PortRangeHint kOutputHint = {kBounded | LADSPA_HINT_DEFAULT_0, klor::chain::kMinOutputDb,
                                              klor::chain::kMaxOutputDb};
constexpr LADSPA_PortRangeHint kMixHint = {kBounded | LADSPA_HINT_DEFAULT_1, 0.0f, 1.0f};
constexpr LADSPA_PortRangeHint kToggleHint = {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0.0f, 0.0f};
// Frames, from 0 to the most any oversampling factor adds (asked of the
// shaper when the object is loaded: latencies change with the filters).
const LADSPA_PortRangeHint kLatencyHint = {kBounded | LADSPA_HINT_INTEGER, 0.0f,
                                           static_cast<float>(klor::chain::largestLatency())};

constexpr int kLevel = static_cast<int>(Control::Level);
constexpr int kOutput = static_cast<int>(Control::Output);
constexpr int kMix = static_cast<int>(Control::Mix);
constexpr int kAntialias = static_cast<int>(Control::Antialias);

const Port kStereoAudio[] = {
    {Target::Input, 0, kAudioIn, "Input L", kNoHint},
    {Target::Input, 1, kAudioIn, "Input R", kNoHint},
    {Target::Output, 0, kAudioOut, "Output L", kNoHint},
    {Target::Output, 1, kAudioOut, "Output R", kNoHint},
};
const Port kMonoAudio[] = {
    {Target::Input, 0, kAudioIn, "Input", kNoHint},
    {Target::Output, 0, kAudioOut, "Output", kNoHint},
};
// After the audio ports, in both plug-ins. "latency" is LADSPA's name for
// the port that reports delay (ffmpeg's `latency` option and other hosts
// look it up by that name).
const Port kControlPorts[] = {
    {Target::Control, kLevel, kControlIn, "Level", kLevelHint},
    {Target::Control, kOutput, kControlIn, "Output gain (dB)", kOutputHint},
    {Target::Control, kMix, kControlIn, "Mix", kMixHint},
    {Target::Control, kAntialias, kControlIn, "Anti-aliasing", kToggleHint},
    {Target::Latency, 0, kControlOut, "latency", kLatencyHint},
};

// One plug-in's ports: the table the face reads, and the three arrays a
// LADSPA descriptor points to.
template <size_t N>
struct Layout {
    static constexpr size_t kCount = N;
    Port ports[N];
    LADSPA_PortDescriptor kinds[N];
    const char* names[N];
    LADSPA_PortRangeHint hints[N];
};

template <size_t A, size_t C>
Layout<A + C> layoutOf(const Port (&audio)[A], const Port (&controls)[C]) {
    Layout<A + C> layout{};
    for (size_t i = 0; i < A + C; ++i) {
        const Port& port = i < A ? audio[i] : controls[i - A];
        layout.ports[i] = port;
        layout.kinds[i] = port.kind;
        layout.names[i] = port.name;
        layout.hints[i] = port.hint;
    }
    return layout;
}

const auto kStereo = layoutOf(kStereoAudio, kControlPorts);
const auto kMono = layoutOf(kMonoAudio, kControlPorts);

// Instantiation class: may allocate, lock and load. Null (with the reason
// on stderr, LADSPA having no log) when the module cannot be loaded.
LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long sampleRate) {
    const int channels = descriptor->PortCount == kMono.kCount ? 1 : 2;
    const std::string module = modulePath();
    std::string error;
    std::unique_ptr<PluginCore> core =
        PluginCore::create(module, channels, static_cast<double>(sampleRate), 0, &error);
    if (!core) {
        std::fprintf(stderr, "KLOR Distortion (LADSPA): %s (looked beside the plug-in and one directory up)\n",
                     error.c_str());
        return nullptr;
    }
    return core.release();
}

// Audio class (any thread, before or between runs); only stores the pointer.
void connectPort(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) {
    PluginCore* core = static_cast<PluginCore*>(handle);
    const bool mono = core->channels() == 1;
    if (port >= (mono ? kMono.kCount : kStereo.kCount)) return;
    const Port& p = mono ? kMono.ports[port] : kStereo.ports[port];
    switch (p.target) {
        case Target::Input: core->connectInput(p.index, data); break;
        case Target::Output: core->connectOutput(p.index, data); break;
        case Target::Control: core->connectControl(static_cast<Control>(p.index), data); break;
        case Target::Latency: core->connectLatency(data); break;
    }
}

// Instantiation class: the next run starts a fresh stream.
void activate(LADSPA_Handle handle) { static_cast<PluginCore*>(handle)->activate(); }

// Audio class. Allocates nothing, takes no lock, calls no system service;
// any frame count, 0 and 1 included; input and output may be one buffer.
void run(LADSPA_Handle handle, unsigned long frames) {
    PluginCore* core = static_cast<PluginCore*>(handle);
    // A LADSPA count is an unsigned long, the core's 32 bits: a block of
    // 2^32 frames or more (no host sends one) has its first 2^32 - 1 served.
    core->run(frames > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frames));
}

// Instantiation class: nothing to stop.
void deactivate(LADSPA_Handle) {}

// Instantiation class: releases the effect, then this instance's share of
// the module.
void cleanup(LADSPA_Handle handle) { delete static_cast<PluginCore*>(handle); }

LADSPA_Descriptor describe(unsigned long id, const char* label, const char* name, unsigned long count,
                           const LADSPA_PortDescriptor* kinds, const char* const* names,
                           const LADSPA_PortRangeHint* hints) {
    return {id,    label,       LADSPA_PROPERTY_HARD_RT_CAPABLE, name,        kMaker,  kCopyright, count, kinds,
            names, hints,       nullptr,                         instantiate, connectPort, activate, run,  nullptr,
            nullptr, deactivate, cleanup};
}

const LADSPA_Descriptor kDescriptors[] = {
    describe(KLOR_LADSPA_STEREO_ID, "klor_distortion", "KLOR Distortion", kStereo.kCount, kStereo.kinds,
             kStereo.names, kStereo.hints),
    describe(KLOR_LADSPA_MONO_ID, "klor_distortion_mono", "KLOR Distortion (mono)", kMono.kCount, kMono.kinds,
             kMono.names, kMono.hints),
};

}  // namespace
}  // namespace ladspa
}  // namespace klor

// The object's one exported symbol: 0 is the stereo plug-in, 1 the mono one.
extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
    return index < 2 ? &klor::ladspa::kDescriptors[index] : nullptr;
}
