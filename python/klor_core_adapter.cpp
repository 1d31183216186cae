#include "klor_core_adapter.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <new>
#include <vector>

#include "fx_antialias_path.h"
#include "klor_antialias.h"
#include "fx_effect.h"
#include "fx_options.h"
#include "fx_run.h"

namespace klorpy {

namespace {

// Frames per call into the runner: about 64 KiB of samples, so the mix's
// wet buffer and the oversampler's work stay in the cache however long the
// caller's array is. The result does not depend on it (klor-fx's --block).
//   2 channels -> 8192 frames; 1024 channels -> 16 frames
constexpr size_t kChunkSamples = 16384;

// The oversampling factors the Python side accepts, and the ones this core
// runs: klor-fx has only --antialias (4x) so far.
bool knownFactor(int factor) {
    return factor == 1 || factor == 2 || factor == 4 || factor == 8 || factor == 16;
}
bool runnableFactor(int factor) { return factor == 1 || factor == 4; }

void check(const klorfx::Status& status) {
    if (!status.ok()) throw Failure(status.exitCode, status.message);
}

// The shortest decimal text that reads back as `value` ("0.7", "30", not
// "0.69999999999999996"), so that klor-fx's parsers see what a user would
// have typed, and quote it in their messages.
std::string decimal(double value) {
    char text[40];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// klor-fx names its options "--level"; the Python keywords are "level",
// and "gain_db" for "--gain".
Failure keywordFailure(const klorfx::Status& status) {
    std::string text = status.message;
    if (text.compare(0, 7, "--gain:") == 0) text.replace(0, 6, "gain_db");
    if (text.compare(0, 2, "--") == 0 && text.find(':') != std::string::npos) text.erase(0, 2);
    return Failure(status.exitCode, text);
}

struct ParsedSettings {
    float level;
    uint16_t mask;
    float gainDb;
    float mix;
};

ParsedSettings parse(const EffectSettings& s) {
    ParsedSettings parsed{};
    klorfx::Status status = klorfx::parseLevel(decimal(s.level), &parsed.level);
    if (status.ok()) status = klorfx::parseMask(std::to_string(s.mask), &parsed.mask);
    if (status.ok()) status = klorfx::parseGain(decimal(s.gainDb), &parsed.gainDb);
    if (status.ok()) status = klorfx::parseMix(decimal(s.mix), &parsed.mix);
    if (!status.ok()) throw keywordFailure(status);
    if (!knownFactor(s.oversample)) {
        throw Failure(klorfx::kExitUsage, "oversample: " + std::to_string(s.oversample) + " is not one of 1, 2, 4, 8, 16");
    }
    if (!runnableFactor(s.oversample)) {
        throw Failure(klorfx::kExitUsage, "oversample: " + std::to_string(s.oversample) +
                                  " is not available in this build (it oversamples by 4 only)");
    }
    return parsed;
}

}  // namespace

int maxChannels() { return klorfx::kMaxChannels; }

EffectSettings presetSettings(const std::string& name) {
    throw Failure(klorfx::kExitUsage, "preset '" + name + "': this build of klor has no preset table");
}

void checkSettings(const EffectSettings& settings) { parse(settings); }

struct Module::Core {
    std::unique_ptr<klorfx::EffectModule> effect;
};

Module::Module(const std::string& path) : path_(path), core_(new Core) {
    check(klorfx::EffectModule::load(path, false, &core_->effect));
}

Module::~Module() = default;

struct Effect::Runner {
    std::unique_ptr<klorfx::EffectRunner> runner;
    int channels;
    float mix;
};

Effect::Effect(std::shared_ptr<Module> module, const EffectSettings& settings)
    : module_(std::move(module)), settings_(settings) {
    checkSettings(settings_);
}

Effect::~Effect() = default;

unsigned Effect::latency() const {
    return settings_.oversample == 4 ? klor::host::AntialiasShaper::latencyFrames() : 0;
}

void Effect::process(const float* in, float* out, size_t frames, int channels) {
    if (channels < 1 || channels > klorfx::kMaxChannels) {
        throw Failure(klorfx::kExitUsage, "channels: " + std::to_string(channels) + " is not 1 to " +
                                  std::to_string(klorfx::kMaxChannels));
    }
    std::lock_guard<std::mutex> hold(lock_);
    const size_t chunk = std::max<size_t>(1, kChunkSamples / static_cast<size_t>(channels));
    if (!runner_) {
        const ParsedSettings parsed = parse(settings_);
        klorfx::RunnerSettings made;
        made.level = parsed.level;
        made.mask = parsed.mask;
        made.gain = klorfx::gainFromDecibels(parsed.gainDb);
        made.antialias = settings_.oversample == 4;
        made.channels = channels;
        made.maxFrames = static_cast<unsigned>(chunk);
        std::unique_ptr<Runner> fresh(new Runner{nullptr, channels, parsed.mix});
        check(module_->core().effect->makeRunner(made, &fresh->runner));
        runner_ = std::move(fresh);
    } else if (runner_->channels != channels) {
        throw Failure(klorfx::kExitUsage, "channels: this effect runs " + std::to_string(runner_->channels) +
                                  " channels; reset() it before giving it " + std::to_string(channels));
    }
    const size_t stride = static_cast<size_t>(channels);
    for (size_t done = 0; done < frames; done += chunk) {
        const size_t n = std::min(chunk, frames - done);
        check(runner_->runner->process(in + done * stride, out + done * stride, static_cast<unsigned>(n),
                                       channels, runner_->mix));
    }
}

void Effect::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    runner_.reset();
}

void runFile(const std::string& source, const std::string& destination, const std::string& plugin,
             const FileSettings& s) {
    const EffectSettings& e = s.effect;
    checkSettings(e);
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%llX", e.mask);
    std::vector<std::string> args = {"klor-fx", "-q", "--level", decimal(e.level), "--mask", mask,
                                      "--gain", decimal(e.gainDb), "--mix", decimal(e.mix),
                                      "--plugin", plugin};
    if (e.oversample == 4) args.push_back("--antialias");
    if (s.block != 0) args.insert(args.end(), {"--block", std::to_string(s.block)});
    if (!s.format.empty()) args.insert(args.end(), {"--format", s.format});
    if (s.bits != 0) args.insert(args.end(), {"--bits", std::to_string(s.bits)});
    if (s.floatOutput) args.push_back("--float");
    if (s.dither) args.push_back("--dither");
    if (s.rawChannels != 0 || s.rawRate != 0) {
        args.insert(args.end(), {"--raw", std::to_string(s.rawChannels) + ":" + std::to_string(s.rawRate)});
    }
    // After "--" the names are operands even when they start with '-'.
    args.insert(args.end(), {"--", source, destination});

    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    klorfx::Options options;
    const klorfx::Status parsed = klorfx::parseOptions(static_cast<int>(argv.size()), argv.data(), &options);
    if (!parsed.ok()) throw keywordFailure(parsed);
    klorfx::Status status;
    // Out of memory unwinds through the run, whose destructors remove the
    // temporary output, as in klor-fx's main.
    try {
        status = klorfx::runFile(options);
    } catch (const std::bad_alloc&) {
        status = klorfx::Status::failure(klorfx::kExitFailure, "out of memory");
    }
    check(status);
}

}  // namespace klorpy
