// Prints the tables of docs/antialias.md, measured on the built module
// through the reference host exactly as tests/antialias_test.cpp measures:
// aliasing per factor and tone (full band, 0-20 kHz, 20 kHz-Nyquist) beside
// the plain module, the passband at 48 and 44.1 kHz, the latency per factor.
//
//   build/bench/antialias_figures       (about a minute)
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "antialias_measure.h"
#include "klor_antialias.h"
#include "klor_host.h"

namespace {

using klor::host::AntialiasShaper;
using klor::host::Instance;
using klor::host::Plugin;
namespace measure = klor::antialias_measure;

// Factor 1 is not listed here; run() treats it as the plain module, and the aliasing table adds it
// as its first column.
constexpr uint32_t kFactors[] = {2, 4, 8, 16};
// Each aliasing input is kWarmUp + kMeasured = 69632 frames, and only the last 65536 are analysed,
// so the filters' start-up transient stays out of the figures.
constexpr size_t kWarmUp = 4096, kMeasured = 65536;

void runModule(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<Instance*>(context)->process(in, out, frames, 1);
}

// A fresh mono instance (channel mask 1, parameter 0 at `level`) for every run, so no module or
// filter state carries over from one measurement to the next.
std::unique_ptr<Instance> effect(Plugin& plugin, float level) {
    auto instance = Instance::create(plugin, nullptr);
    instance->setChannelMask(1);
    instance->setParameter(0, level);
    return instance;
}

// factor 1: the plain module.
std::vector<float> run(Plugin& plugin, const std::vector<float>& input, float level, uint32_t factor) {
    auto instance = effect(plugin, level);
    std::vector<float> out(input.size());
    if (factor == 1) {
        instance->process(input.data(), out.data(), static_cast<unsigned>(input.size()), 1);
        return out;
    }
    // The shaper is built for blocks of 512 frames, so the input is fed in chunks of at most 512;
    // with 69632 or 16384 frames every chunk is full (136 or 32 chunks).
    AntialiasShaper shaper(512, factor);
    for (size_t at = 0; at < input.size(); at += 512) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(512, input.size() - at));
        shaper.process(input.data() + at, out.data() + at, n, &runModule, instance.get());
    }
    return out;
}

void aliasingTable(Plugin& plugin) {
    std::printf("Aliasing, sine of 0.9 at level 0.8, 48 kHz: full band / 0-20 kHz / 20 kHz-Nyquist, dB\n");
    std::printf("%10s %24s", "tone Hz", "plain");
    for (uint32_t m : kFactors) std::printf(" %22ux", m);
    std::printf("\n");
    for (double hz : {1000.7, 4900.3, 9300.1, 12000.7}) {
        const std::vector<float> input = measure::sine(kWarmUp + kMeasured, hz, 0.9, 48000.0);
        std::printf("%10.1f", hz);
        // 1u comes first so each row shows the plain module before factors 2 to 16, matching the
        // header printed above.
        for (uint32_t m : {1u, 2u, 4u, 8u, 16u}) {
            const std::vector<float> out = run(plugin, input, 0.8f, m);
            const measure::Aliasing a = measure::aliasing(out.data() + kWarmUp, kMeasured, hz, 48000.0);
            std::printf(" %7.1f /%6.1f /%6.1f", a.fullDb, a.lowDb, a.highDb);
        }
        std::printf("\n");
    }
}

void passbandTable(Plugin& plugin, double rate) {
    const double tones[] = {20, 100, 1000, 5000, 10000, 15000, 17000, 18000, 19000, 20000, 21000, 22000};
    std::printf("\nLevel 0 response at %.1f kHz, dB\n%6s", rate / 1000, "factor");
    for (double hz : tones) std::printf(" %7.0f", hz);
    std::printf("\n");
    // The first 1024 frames of both input and output are skipped before the amplitudes are
    // compared, keeping the filters' settling out of the response.
    const size_t frames = 16384, skip = 1024;
    for (uint32_t m : kFactors) {
        std::printf("%5ux ", m);
        for (double hz : tones) {
            // Tones at or above Nyquist print a dash: at 44.1 kHz the limit is 22050 Hz.
            if (hz >= rate / 2) {
                std::printf(" %7s", "-");
                continue;
            }
            const std::vector<float> input = measure::sine(frames, hz, 0.5, rate);
            const std::vector<float> out = run(plugin, input, 0.0f, m);
            const double in = measure::toneAmplitude(input.data() + skip, frames - skip, hz, rate);
            const double got = measure::toneAmplitude(out.data() + skip, frames - skip, hz, rate);
            // Output over input amplitude in dB, so a tone halved by the filters prints -6.021.
            std::printf(" %+7.3f", 20.0 * std::log10(got / in));
        }
        std::printf("\n");
    }
}

}  // namespace

int main() {
    std::string error;
    auto plugin = Plugin::load(KLOR_PLUGIN_PATH, &error);
    if (!plugin) {
        std::fprintf(stderr, "cannot load %s: %s\n", KLOR_PLUGIN_PATH, error.c_str());
        return 1;
    }
    aliasingTable(*plugin);
    passbandTable(*plugin, 48000.0);
    passbandTable(*plugin, 44100.0);
    std::printf("\nLatency, base-rate frames (ms at 48 kHz):");
    for (uint32_t m : kFactors) {
        // latencyFrames gives the delay in base-rate frames; dividing by 48 turns it into
        // milliseconds at 48 kHz, e.g. 96 frames print as 2.00.
        const uint32_t frames = AntialiasShaper::latencyFrames(m);
        std::printf("  %ux %u (%.2f)", m, frames, frames / 48.0);
    }
    std::printf("\n");
    return 0;
}
