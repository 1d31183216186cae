// The LV2 bundle as a host runs it, against the module's own read on the
// same samples, side by side in one binary:
//
//   lv2/run/stereo_<n>          run() of the built bundle's stereo plug-in,
//                               planar buffers, out of place, level 0.5,
//                               enabled, output 0 dB, mix 1 (the defaults)
//   lv2/read/interleaved_<n>    the module's read callback through the
//                               reference host on the same samples
//                               interleaved, level 0.5, both channels
//   lv2/read/planar_<n>         the module's read on the same samples as two
//                               one-channel blocks: the floor of a wrapper
//                               that takes the host's planar buffers as they are
//   lv2/read/interleaving_<n>   the same two channels interleaved into one
//                               buffer, one read of both, and split back:
//                               what a wrapper would pay to make one read
//                               call of a planar block
//   lv2/antialias/stereo_512    run() as above with the anti-aliased mode on (4x)
//
// The wrapper is loaded with dlopen from the bundle in the build tree (or
// the bundle directory in KLOR_LV2_BENCH_BUNDLE, to time another build of
// it) and driven through its LV2 descriptor, as lilv would; the module is
// the bundle's own copy. bench/goals.py turns medians into L1 and AA.lv2.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <emmintrin.h>
#include <lv2/core/lv2.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "klor_host.h"

namespace {

constexpr float kLevel = 0.5f;
constexpr double kRate = 48000.0;

std::string bundleDir() {
    const char* chosen = std::getenv("KLOR_LV2_BENCH_BUNDLE");
    return chosen != nullptr && *chosen != '\0' ? chosen : KLOR_LV2_BUNDLE_DIR;
}

// 64-byte aligned, as a host's audio buffers usually are.
struct Buffer {
    explicit Buffer(size_t n)
        : data(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64))), size(n) {
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> audio(-1.0f, 1.0f);
        for (size_t i = 0; i < n; ++i) data[i] = audio(rng);
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    float* data;
    size_t size;
};

// One stereo instance of the bundle's plug-in with its ports connected.
class Lv2Stereo {
public:
    Lv2Stereo(unsigned frames, bool antialias)
        : inL_(frames), inR_(frames), outL_(frames), outR_(frames), antialias_(antialias ? 1.0f : 0.0f) {
        library_ = dlopen((bundleDir() + "/klor_distortion_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) return;
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library_, "lv2_descriptor"));
        descriptor_ = entry != nullptr ? entry(0) : nullptr;
        if (descriptor_ == nullptr) return;
        const LV2_Feature* none[] = {nullptr};
        handle_ = descriptor_->instantiate(descriptor_, kRate, (bundleDir() + "/").c_str(), none);
        if (handle_ == nullptr) return;
        float* ports[] = {inL_.data, inR_.data, outL_.data, outR_.data, &level_,   &enabled_,
                          &output_,  &mix_,    &antialias_, &latency_, &oversampling_};
        for (uint32_t i = 0; i < sizeof ports / sizeof ports[0]; ++i) descriptor_->connect_port(handle_, i, ports[i]);
        descriptor_->activate(handle_);
    }
    ~Lv2Stereo() {
        if (handle_ != nullptr) {
            descriptor_->deactivate(handle_);
            descriptor_->cleanup(handle_);
        }
        if (library_ != nullptr) dlclose(library_);
    }
    bool ok() const { return handle_ != nullptr; }
    void run(uint32_t frames) { descriptor_->run(handle_, frames); }
    const float* out() const { return outL_.data; }

private:
    Buffer inL_, inR_, outL_, outR_;
    float level_ = kLevel, enabled_ = 1.0f, output_ = 0.0f, mix_ = 1.0f, antialias_, latency_ = 0.0f;
    float oversampling_ = 4.0f;  // a bundle without the port (an older build) never reads it
    void* library_ = nullptr;
    const LV2_Descriptor* descriptor_ = nullptr;
    LV2_Handle handle_ = nullptr;
};

void runLv2(benchmark::State& state, unsigned frames, bool antialias) {
    Lv2Stereo plugin(frames, antialias);
    if (!plugin.ok()) {
        state.SkipWithError("cannot instantiate the bundle's plug-in");
        return;
    }
    for (auto _ : state) {
        plugin.run(frames);
        benchmark::DoNotOptimize(plugin.out());
        benchmark::ClobberMemory();
    }
}

// The bundle's own copy of the module with one instance at kLevel. ok() is
// false, and the benchmark already skipped, when either cannot be had.
class ModuleEffect {
public:
    explicit ModuleEffect(benchmark::State& state) {
        std::string error;
        module_ = klor::host::Plugin::load(bundleDir() + "/libklor_distortion.so", &error);
        if (!module_) {
            state.SkipWithError(error.c_str());
            return;
        }
        effect_ = klor::host::Instance::create(*module_, nullptr);
        if (!effect_) {
            state.SkipWithError("create failed");
            return;
        }
        effect_->setParameter(0, kLevel);
    }
    bool ok() const { return effect_ != nullptr; }
    klor::host::Instance& effect() { return *effect_; }

private:
    std::unique_ptr<klor::host::Plugin> module_;  // outlives effect_
    std::unique_ptr<klor::host::Instance> effect_;
};

void readModule(benchmark::State& state, unsigned frames) {
    ModuleEffect module(state);
    if (!module.ok()) return;
    klor::host::Instance& effect = module.effect();
    Buffer in(2 * frames), out(2 * frames);
    for (auto _ : state) {
        effect.process(in.data, out.data, frames, 2);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

void readPlanar(benchmark::State& state, unsigned frames) {
    ModuleEffect module(state);
    if (!module.ok()) return;
    klor::host::Instance& effect = module.effect();
    effect.setChannelMask(0x1);
    Buffer inL(frames), inR(frames), outL(frames), outR(frames);
    for (auto _ : state) {
        effect.process(inL.data, outL.data, frames, 1);
        effect.process(inR.data, outR.data, frames, 1);
        benchmark::DoNotOptimize(outL.data);
        benchmark::DoNotOptimize(outR.data);
        benchmark::ClobberMemory();
    }
}

// Interleaves and splits four frames per step with SSE2 (the x86-64
// baseline a wrapper is built for); `frames` is a multiple of four.
void interleave(const float* left, const float* right, float* both, unsigned frames) {
    for (unsigned f = 0; f < frames; f += 4) {
        const __m128 l = _mm_load_ps(left + f);
        const __m128 r = _mm_load_ps(right + f);
        _mm_store_ps(both + 2 * f, _mm_unpacklo_ps(l, r));
        _mm_store_ps(both + 2 * f + 4, _mm_unpackhi_ps(l, r));
    }
}

void split(const float* both, float* left, float* right, unsigned frames) {
    for (unsigned f = 0; f < frames; f += 4) {
        const __m128 a = _mm_load_ps(both + 2 * f);
        const __m128 b = _mm_load_ps(both + 2 * f + 4);
        _mm_store_ps(left + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_store_ps(right + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
}

void readInterleaving(benchmark::State& state, unsigned frames) {
    ModuleEffect module(state);
    if (!module.ok()) return;
    klor::host::Instance& effect = module.effect();
    effect.setChannelMask(0x3);
    Buffer inL(frames), inR(frames), outL(frames), outR(frames), both(2 * frames);
    for (auto _ : state) {
        interleave(inL.data, inR.data, both.data, frames);
        effect.process(both.data, both.data, frames, 2);
        split(both.data, outL.data, outR.data, frames);
        benchmark::DoNotOptimize(outL.data);
        benchmark::DoNotOptimize(outR.data);
        benchmark::ClobberMemory();
    }
}

void registerAll() {
    for (unsigned frames : {512u, 64u}) {
        const std::string size = std::to_string(frames);
        benchmark::RegisterBenchmark(("lv2/run/stereo_" + size).c_str(),
                                     [frames](benchmark::State& s) { runLv2(s, frames, false); });
        benchmark::RegisterBenchmark(("lv2/read/interleaved_" + size).c_str(),
                                     [frames](benchmark::State& s) { readModule(s, frames); });
        benchmark::RegisterBenchmark(("lv2/read/planar_" + size).c_str(),
                                     [frames](benchmark::State& s) { readPlanar(s, frames); });
        benchmark::RegisterBenchmark(("lv2/read/interleaving_" + size).c_str(),
                                     [frames](benchmark::State& s) { readInterleaving(s, frames); });
    }
    benchmark::RegisterBenchmark("lv2/antialias/stereo_512",
                                 [](benchmark::State& s) { runLv2(s, 512, true); });
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
