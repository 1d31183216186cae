// The anti-aliased mode's cost against the plain read, per factor, side by
// side in one binary, through the built module loaded by the reference host:
//
//   antialias/plain/stereo_512            the module's read, mask 0b11, 512 frames
//   antialias/xM/oversampled/stereo_512   the same frames through the mode at
//                                         factor M: one shaper per channel
//                                         (processChannel on the interleaved
//                                         buffers), each running the module
//                                         (mask 0b1) at M times the rate
//   antialias/xM/planar/stereo_512        the same on two separate channel
//                                         buffers (process), as LV2 hands them
//   antialias/xM/filters_only/stereo_512  the same with a shaping callback that
//                                         does nothing: the filters' share
//   antialias/xM/module/stereo_512        the module alone on the M x samples
//   antialias/peak/widest                 the vector unit's peak (antialias_peak.h)
//                                         in the set the filters run
//   antialias/x4/filters_only/<isa>       filters_only at 4x forced to each set
//
// Counters (bench/goals.py reads them): filters_only carries aa_flops, the
// floating-point operations its filters make per iteration, and
// aa_stageS_macs, the multiplies (each with its add) stage S makes per base
// frame of one channel, up and down; peak carries aa_flops per iteration.
// goals.py: AA1 = oversampled / plain per factor; AA2 = the filters' rate of
// operations over the peak's.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "antialias_peak.h"
#include "klor_antialias.h"
#include "klor_antialias_kernels.h"
#include "klor_host.h"

namespace {

using klor::host::AntialiasShaper;
using klor::host::Instance;
using klor::host::Plugin;
namespace aa = klor::host::antialias;

constexpr uint32_t kFrames = 512;
constexpr float kLevel = 0.7f;
constexpr uint32_t kFactors[] = {2, 4, 8, 16};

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

// Two shapers of `factor`, one per channel of a stereo block, each running
// the mono instance; `planar`: separate channel buffers through process().
void twoShapers(benchmark::State& state, uint32_t factor, AntialiasShaper::ShapeFn shape,
                bool planar) {
    if (!ready(state)) return;
    const std::vector<float> in = audio(2 * kFrames);
    std::vector<float> out(2 * kFrames);
    AntialiasShaper left(kFrames, factor), right(kFrames, factor);
    AntialiasShaper* shapers[2] = {&left, &right};
    void* context = loaded()->mono.get();
    for (auto _ : state) {
        for (uint32_t c = 0; c < 2; ++c) {
            if (planar) {
                shapers[c]->process(in.data() + c * kFrames, out.data() + c * kFrames, kFrames,
                                    shape, context);
            } else {
                shapers[c]->processChannel(in.data(), out.data(), kFrames, 2, c, shape, context);
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Operations of one piece per output (klor_antialias_loops.h): an add to
// +0, then add, mul, add per pair and a mul and an add for an odd middle
// tap. Multiplies: one per pair and one for the middle.
struct Work {
    double flops = 0.0;
    double multiplies = 0.0;
};
Work pieceWork(const aa::PhaseTaps& piece, double outputs) {
    const double pairs = piece.count / 2, middle = piece.count % 2;
    return Work{outputs * (1.0 + 3.0 * pairs + 2.0 * middle), outputs * (pairs + middle)};
}

void filtersOnly(benchmark::State& state, uint32_t factor) {
    twoShapers(state, factor, &shapeNothing, false);
    const aa::Plan* plan = nullptr;
    for (const aa::Plan& p : aa::kPlans) {
        if ((1u << p.stages) == factor) plan = &p;
    }
    double flops = 0.0;
    for (uint32_t s = 0; s < plan->stages; ++s) {
        const double perFrame = static_cast<double>(1u << s);  // inputs up, outputs down
        Work w{};
        for (const aa::PhaseTaps* piece : {&plan->stage[s].up[0], &plan->stage[s].up[1],
                                           &plan->stage[s].down[0], &plan->stage[s].down[1]}) {
            const Work p = pieceWork(*piece, perFrame);
            w.flops += p.flops;
            w.multiplies += p.multiplies;
        }
        flops += w.flops * 2 * kFrames;
        state.counters["aa_stage" + std::to_string(s + 1) + "_macs"] = w.multiplies;
    }
    state.counters["aa_flops"] = flops;
}

void module(benchmark::State& state, uint32_t factor) {
    if (!ready(state)) return;
    const std::vector<float> in = audio(factor * kFrames);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        for (int channel = 0; channel < 2; ++channel) {
            runModule(loaded()->mono.get(), in.data(), out.data(), static_cast<uint32_t>(in.size()));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void peak(benchmark::State& state) {
    constexpr uint64_t kRounds = 4096;
    const klor::cpu::Isa isa = aa::gKernels.chosenIsa();
    const uint32_t lanes = isa == klor::cpu::Isa::Avx512 ? 16 : isa == klor::cpu::Isa::Avx2 ? 8 : 4;
    float (*run)(uint64_t) = lanes == 16 ? &antialias_peak::runAvx512
                             : lanes == 8 ? &antialias_peak::runAvx2
                                          : &antialias_peak::runSse2;
    for (auto _ : state) benchmark::DoNotOptimize(run(kRounds));
    state.counters["aa_flops"] = antialias_peak::flops(kRounds, lanes);
}

void registerAll() {
    benchmark::RegisterBenchmark("antialias/plain/stereo_512", plain);
    for (uint32_t m : kFactors) {
        const std::string x = "antialias/x" + std::to_string(m) + "/";
        benchmark::RegisterBenchmark((x + "oversampled/stereo_512").c_str(),
                                     [m](benchmark::State& s) { twoShapers(s, m, &runModule, false); });
        benchmark::RegisterBenchmark((x + "planar/stereo_512").c_str(),
                                     [m](benchmark::State& s) { twoShapers(s, m, &runModule, true); });
        benchmark::RegisterBenchmark((x + "filters_only/stereo_512").c_str(),
                                     [m](benchmark::State& s) { filtersOnly(s, m); });
        benchmark::RegisterBenchmark((x + "module/stereo_512").c_str(),
                                     [m](benchmark::State& s) { module(s, m); });
    }
    benchmark::RegisterBenchmark("antialias/peak/widest", peak);
    // The filters at 4x in each instruction set the machine runs.
    for (klor::cpu::Isa isa : {klor::cpu::Isa::Sse2, klor::cpu::Isa::Avx2, klor::cpu::Isa::Avx512}) {
        if (!aa::gKernels.has(isa)) continue;
        const std::string name = std::string("antialias/x4/filters_only/") + klor::cpu::isaName(isa);
        benchmark::RegisterBenchmark(name.c_str(), [isa](benchmark::State& s) {
            aa::gKernels.forceForTesting(isa);
            twoShapers(s, 4, &shapeNothing, false);
            aa::gKernels.clearForTesting();
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
