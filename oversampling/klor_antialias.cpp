#include "klor_antialias.h"

#include <cstdint>
#include <cstring>

#include "klor_antialias_kernels.h"

namespace klor {
namespace host {

namespace antialias {

constexpr const Kernels* kTables[cpu::kIsaCount] = {nullptr, &kSse2Kernels, &kAvx2Kernels,
                                                    &kAvx512Kernels};
cpu::KernelFamily<Kernels> gKernels{kTables};

}  // namespace antialias

namespace {

using namespace antialias;

// After every block: room for the passes' whole vectors, rounded to a line
// so that every block starts on one.
constexpr uint32_t kSlack = 128;
static_assert(kSlack >= kPassOvershoot && kSlack >= kDecimateReadsPast,
              "slack covers what a pass runs past its block");
constexpr size_t kLineFloats = 64 / sizeof(float);

size_t roundUp(size_t n, size_t step) { return (n + step - 1) / step * step; }

// Room before a block: its history and what decimate() reads below it,
// whole lines.
size_t headroom(size_t history) { return roundUp(history + 2, 2 * kLineFloats); }

// The history head of an array [history | block of n] becomes its last
// `history` samples. Ascending copy: the source never lies below the target
// (n = 1, history 9 -> samples 1..9 move to 0..8).
inline void keepLast(float* array, uint32_t n, uint32_t history) {
    for (uint32_t i = 0; i < history; ++i) array[i] = array[n + i];
}

const Plan* planFor(uint32_t factor) {
    for (const Plan& plan : kPlans) {
        if ((1u << plan.stages) == factor) return &plan;
    }
    return nullptr;
}

}  // namespace

// All working memory of one channel, in one zeroed allocation. For a plan
// of S stages (factor 2^S) and blocks of at most n base frames, each array
// is [history | block | slack], its block on a 64-byte line:
//
//   upIn[s]    s < S   [upHistory(s)   | n 2^s ]  input of up stage s, rate 2^s
//   wide               [               | n 2^S ]  shaped in place
//   downEv[s]  s < S   [downHistory(s) | n 2^s ]  even samples of the rate
//   downOd[s]  s < S   [downHistory(s) | n 2^s ]  2^(s+1) signal, and odd
//   result             [               | n     ]  base rate, before the copy out
//   scratch            decimate()'s quarter-rate arrays (decimateScratchFloats)
//
// Between calls each history head holds the last samples of its array (with
// a block shorter than its history or not: keepLast moves them from the end
// of history + block); the rest is scratch.
struct AntialiasShaper::State {
    std::unique_ptr<float[]> memory;
    size_t floats = 0;
    const Plan* plan = nullptr;
    float* upIn[kMaxStages] = {};
    float* wide = nullptr;
    float* downEv[kMaxStages] = {};
    float* downOd[kMaxStages] = {};
    float* result = nullptr;
    float* scratch = nullptr;

    // Up through every stage, shape, down: upIn[0]'s block (filled) ->
    // result, `shape` called once on n 2^S samples.
    void chunk(const Kernels& k, uint32_t n, ShapeFn shape, void* context) {
        const uint32_t stages = plan->stages;
        for (uint32_t s = 0; s < stages; ++s) {
            float* to = s + 1 < stages ? upIn[s + 1] + plan->stage[s + 1].upHistory : wide;
            k.upsample(upIn[s] + plan->stage[s].upHistory, to, n << s, plan->stage[s].up);
        }
        shape(context, wide, wide, n << stages);
        const uint32_t last = stages - 1;
        k.splitPhases(wide, downEv[last] + plan->stage[last].downHistory,
                      downOd[last] + plan->stage[last].downHistory, n << last);
        for (uint32_t s = last; s > 0; --s) {
            const uint32_t from = plan->stage[s].downHistory;
            const uint32_t to = plan->stage[s - 1].downHistory;
            k.decimateSplit(downEv[s] + from, downOd[s] + from, downEv[s - 1] + to,
                            downOd[s - 1] + to, n << s, plan->stage[s].down);
        }
        const uint32_t from = plan->stage[0].downHistory;
        k.decimate(downEv[0] + from, downOd[0] + from, result, n, plan->stage[0].down, scratch);
    }

    void keepHistories(uint32_t n) {
        for (uint32_t s = 0; s < plan->stages; ++s) {
            keepLast(upIn[s], n << s, plan->stage[s].upHistory);
            keepLast(downEv[s], n << s, plan->stage[s].downHistory);
            keepLast(downOd[s], n << s, plan->stage[s].downHistory);
        }
    }

    // Runs `frames` frames through in pieces of at most `maxFrames`: `fill`
    // puts a piece's input at upIn[0]'s block, `drain` takes it from result.
    template <typename Fill, typename Drain>
    void run(uint32_t frames, uint32_t maxFrames, Fill fill, Drain drain, ShapeFn shape,
             void* context) {
        const Kernels& k = gKernels.chosen();
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = frames - done < maxFrames ? frames - done : maxFrames;
            fill(k, done, n, upIn[0] + plan->stage[0].upHistory);
            chunk(k, n, shape, context);
            // The piece's input was read in full above: output may overwrite it.
            drain(k, done, n, result);
            keepHistories(n);
            done += n;
        }
    }

    void allocate(uint32_t maxFrames);
};

void AntialiasShaper::State::allocate(uint32_t maxFrames) {
    const size_t n = roundUp(maxFrames, 16);
    struct Shape {
        float** slot;
        size_t history, block;
    };
    Shape shapes[3 * kMaxStages + 3] = {};
    size_t count = 0;
    const uint32_t stages = plan->stages;
    for (uint32_t s = 0; s < stages; ++s) {
        const StagePlan& stage = plan->stage[s];
        shapes[count++] = {&upIn[s], stage.upHistory, n << s};
        shapes[count++] = {&downEv[s], stage.downHistory, n << s};
        shapes[count++] = {&downOd[s], stage.downHistory, n << s};
    }
    shapes[count++] = {&wide, 0, n << stages};
    shapes[count++] = {&result, 0, n};
    shapes[count++] = {&scratch, 0, decimateScratchFloats(static_cast<uint32_t>(n), plan->stage[0].downHistory)};

    size_t total = kLineFloats;  // room to align the start
    for (size_t i = 0; i < count; ++i) {
        total += headroom(shapes[i].history) + shapes[i].block + kSlack;
    }
    memory.reset(new float[total]());
    floats = total;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(memory.get());
    float* p = memory.get() + (roundUp(raw, 64) - raw) / sizeof(float);
    for (size_t i = 0; i < count; ++i) {
        float* block = p + headroom(shapes[i].history);
        *shapes[i].slot = block - shapes[i].history;
        p = block + shapes[i].block + kSlack;
    }
}

bool AntialiasShaper::factorSupported(uint32_t factor) { return planFor(factor) != nullptr; }

AntialiasShaper::AntialiasShaper(uint32_t maxFrames, uint32_t factor)
    : maxFrames_(maxFrames == 0 ? 1 : maxFrames),
      factor_(factorSupported(factor) ? factor : kDefaultFactor),
      state_(new State) {
    state_->plan = planFor(factor_);
    state_->allocate(maxFrames_);
    // The family's first choice runs the CPU probe (CPUID, XGETBV): here,
    // not on the audio thread's first block.
    (void)gKernels.chosen();
}

AntialiasShaper::~AntialiasShaper() = default;

uint32_t AntialiasShaper::latencyFrames(uint32_t factor) {
    const Plan* plan = planFor(factor);
    return plan ? plan->latencyFrames : 0;
}

uint32_t AntialiasShaper::maxLatencyFrames() {
    uint32_t most = 0;
    for (const Plan& plan : kPlans) most = plan.latencyFrames > most ? plan.latencyFrames : most;
    return most;
}

void AntialiasShaper::reset() {
    std::memset(state_->memory.get(), 0, state_->floats * sizeof(float));
}

void AntialiasShaper::process(const float* in, float* out, uint32_t frames, ShapeFn shape,
                              void* context) {
    state_->run(
        frames, maxFrames_,
        [in](const Kernels&, uint32_t at, uint32_t n, float* block) {
            std::memcpy(block, in + at, n * sizeof(float));
        },
        [out](const Kernels&, uint32_t at, uint32_t n, const float* block) {
            std::memcpy(out + at, block, n * sizeof(float));
        },
        shape, context);
}

void AntialiasShaper::processChannel(const float* in, float* out, uint32_t frames,
                                     uint32_t channels, uint32_t channel, ShapeFn shape,
                                     void* context) {
    if (channel >= channels) return;
    if (channels == 1) {
        process(in, out, frames, shape, context);
        return;
    }
    if (channels == 2) {
        state_->run(
            frames, maxFrames_,
            [in, channel](const Kernels& k, uint32_t at, uint32_t n, float* block) {
                k.gatherStereo(in + 2 * size_t(at), channel, block, n);
            },
            [out, channel](const Kernels& k, uint32_t at, uint32_t n, const float* block) {
                k.scatterStereo(block, channel, out + 2 * size_t(at), n);
            },
            shape, context);
        return;
    }
    state_->run(
        frames, maxFrames_,
        [in, channels, channel](const Kernels&, uint32_t at, uint32_t n, float* block) {
            const float* from = in + size_t(at) * channels + channel;
            for (uint32_t f = 0; f < n; ++f) block[f] = from[size_t(f) * channels];
        },
        [out, channels, channel](const Kernels&, uint32_t at, uint32_t n, const float* block) {
            float* to = out + size_t(at) * channels + channel;
            for (uint32_t f = 0; f < n; ++f) to[size_t(f) * channels] = block[f];
        },
        shape, context);
}

}  // namespace host
}  // namespace klor
