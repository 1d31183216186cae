// The one place where the Python package meets klor-fx's core
// (klor_fx_core): the module load, the effect runner, the option checks and
// the file run. Nothing here knows Python; klor_module.cpp binds it.
//
// Every refusal is a Failure carrying the exit code klor-fx would end with
// (fx_status.h) and its one-line message, so the Python side raises the
// klor.Error subclass of the same meaning. When klor-fx's run is restructured
// or gains options (an oversampling factor, presets), only klor_core_adapter.cpp
// changes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace klorpy {

// `exitCode` is klor-fx's (fx_status.h): the Python error is chosen by it.
struct Failure : std::runtime_error {
    Failure(int code, const std::string& text) : std::runtime_error(text), exitCode(code) {}
    int exitCode;
};

// The most channels klor-fx runs (its --raw limit); wider arrays are refused.
int maxChannels();

// What klor.Distortion(...) takes; the names and limits are klor-fx's
// options: --level, --mask, --gain, --mix, and the oversampling factor.
struct EffectSettings {
    double level = 0.5;
    long long mask = 0xFFFF;
    double gainDb = 0.0;
    double mix = 1.0;
    int oversample = 1;
};

// The settings of a named preset; a Failure (usage, exit 2) when there is none.
EffectSettings presetSettings(const std::string& name);

// Checked exactly as klor-fx checks the same values on its command line;
// a Failure (usage, exit 2) names the first one refused.
void checkSettings(const EffectSettings& settings);

// One load of the plug-in module through the reference host, shared by
// every Effect made from it (an Effect keeps its Module alive).
class Module {
public:
    // A Failure (plug-in, exit 5) when the module cannot be loaded.
    explicit Module(const std::string& path);
    ~Module();
    const std::string& path() const { return path_; }

    struct Core;  // klor-fx's EffectModule
    Core& core() { return *core_; }

private:
    std::string path_;
    std::unique_ptr<Core> core_;
};

// An effect instance that keeps its state across calls, so a stream cut
// into blocks anywhere gives the samples of one call. The first process()
// fixes the channel count until reset().
//
// Thread rule: any thread; calls on one Effect are serialised by its own
// lock, Effects on different threads run in parallel. process() takes no
// interpreter lock and must be called without it.
class Effect {
public:
    Effect(std::shared_ptr<Module> module, const EffectSettings& settings);
    ~Effect();

    // Frames of delay between input and output (0 without oversampling).
    unsigned latency() const;

    // `frames` interleaved frames of `channels` samples; `in` may equal
    // `out` but may not overlap it otherwise.
    void process(const float* in, float* out, size_t frames, int channels);

    // Forgets every filter state and the channel count.
    void reset();

    struct Runner;  // klor-fx's EffectRunner and what it was made for

private:
    std::shared_ptr<Module> module_;
    EffectSettings settings_;
    std::mutex lock_;
    std::unique_ptr<Runner> runner_;
};

// klor-fx's file options besides the effect's.
struct FileSettings {
    EffectSettings effect;    // a preset's, with the caller's changes
    unsigned block = 0;       // 0: klor-fx's default
    std::string format;       // empty: keep (or the extension's)
    int bits = 0;             // 0: keep
    bool floatOutput = false;
    bool dither = false;
    int rawChannels = 0;      // with rawRate: the input is raw float
    int rawRate = 0;
};

// klor-fx's own run of `source` into `destination` with `plugin`: formats,
// rounding and dither, the atomic commit, every file-safety rule. Prints
// nothing (a truncated input's warning aside); a Failure carries klor-fx's
// exit code and message.
void runFile(const std::string& source, const std::string& destination, const std::string& plugin,
             const FileSettings& settings);

}  // namespace klorpy
