// The anti-aliased mode's cost against the plain read, side by side in one
// binary, through the built module loaded by the reference host:
//
//   antialias/plain/stereo_512         the module's read, mask 0b11, 512 frames
//   antialias/oversampled/stereo_512   the same frames through the mode: one
//                                      shaper per channel (processChannel on
//                                      the interleaved buffers), each running
//                                      the module (mask 0b1) at 4x
//   antialias/planar/stereo_512        the same on two separate channel
//                                      buffers (process), as LV2 hands them
//   antialias/filters_only/stereo_512  the same with a shaping callback that
//                                      does nothing: the filters' share
//   antialias/module_4x/stereo_512     the module alone on the 4x samples
//
// bench/goals.py: AA1 = oversampled / plain, limit 12.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "klor_antialias.h"
#include "klor_host.h"

namespace {

using klor::host::AntialiasShaper;
using klor::host::Instance;
using klor::host::Plugin;

constexpr uint32_t kFrames = 512;
constexpr float kLevel = 0.7f;

void runModule(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<Instance*>(context)->process(in, out, frames, 1);
}
void shapeNothing(void*, const float*, float*, uint32_t) {}

struct Loaded {
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<Instance> stereo;  // mask 0b11
    std::unique_ptr<Instance> mono;    // mask 0b1
};

Loaded* loaded() {
    static Loaded* once = [] {
        auto* l = new Loaded;
        std::string error;
        l->plugin = Plugin::load(KLOR_PLUGIN_PATH, &error);
        if (!l->plugin) return l;
        l->stereo = Instance::create(*l->plugin, nullptr);
        l->mono = Instance::create(*l->plugin, nullptr);
        if (!l->stereo || !l->mono) return l;
        l->stereo->setChannelMask(0x3);
        l->stereo->setParameter(0, kLevel);
        l->mono->setChannelMask(0x1);
        l->mono->setParameter(0, kLevel);
        return l;
    }();
    return once;
}

std::vector<float> audio(size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (float& v : out) v = value(rng);
    return out;
}

bool ready(benchmark::State& state) {
    if (loaded()->mono) return true;
    state.SkipWithError("cannot load " KLOR_PLUGIN_PATH);
    return false;
}

void plain(benchmark::State& state) {
    if (!ready(state)) return;
    const std::vector<float> in = audio(2 * kFrames);
    std::vector<float> out(2 * kFrames);
    for (auto _ : state) {
        loaded()->stereo->process(in.data(), out.data(), kFrames, 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Two shapers, one per channel of a stereo block, each running the mono
// instance; perChannel(shaper, in, out, channel, context) makes one
// channel's call.
template <class PerChannel>
void twoShapers(benchmark::State& state, PerChannel perChannel) {
    if (!ready(state)) return;
    const std::vector<float> in = audio(2 * kFrames);
    std::vector<float> out(2 * kFrames);
    AntialiasShaper shapers[2] = {AntialiasShaper(kFrames), AntialiasShaper(kFrames)};
    void* context = loaded()->mono.get();
    for (auto _ : state) {
        for (uint32_t channel = 0; channel < 2; ++channel) {
            perChannel(shapers[channel], in.data(), out.data(), channel, context);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// What klor-fx does per interleaved block in the mode: each shaper reads and
// writes its own channel of the stereo buffers.
void oversampledWith(benchmark::State& state, AntialiasShaper::ShapeFn shape) {
    twoShapers(state, [shape](AntialiasShaper& shaper, const float* in, float* out, uint32_t channel,
                              void* context) {
        shaper.processChannel(in, out, kFrames, 2, channel, shape, context);
    });
}

// What an LV2 host's separate channel buffers take: process() on each.
void planar(benchmark::State& state) {
    twoShapers(state, [](AntialiasShaper& shaper, const float* in, float* out, uint32_t channel,
                         void* context) {
        shaper.process(in + channel * kFrames, out + channel * kFrames, kFrames, &runModule, context);
    });
}

void oversampled(benchmark::State& state) { oversampledWith(state, &runModule); }
void filtersOnly(benchmark::State& state) { oversampledWith(state, &shapeNothing); }

void module4x(benchmark::State& state) {
    if (!ready(state)) return;
    const std::vector<float> in = audio(AntialiasShaper::kFactor * kFrames);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        for (int channel = 0; channel < 2; ++channel) {
            runModule(loaded()->mono.get(), in.data(), out.data(),
                      static_cast<uint32_t>(in.size()));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(plain)->Name("antialias/plain/stereo_512");
BENCHMARK(oversampled)->Name("antialias/oversampled/stereo_512");
BENCHMARK(planar)->Name("antialias/planar/stereo_512");
BENCHMARK(filtersOnly)->Name("antialias/filters_only/stereo_512");
BENCHMARK(module4x)->Name("antialias/module_4x/stereo_512");

}  // namespace

BENCHMARK_MAIN();
