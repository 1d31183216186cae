#include "fx_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "fx_audio_sink.h"
#include "fx_audio_source.h"
#include "fx_effect.h"
#include "fx_formats.h"
#include "fx_operand_check.h"
#include "fx_plot.h"
#include "fx_plot_data.h"
#include "fx_plugin_path.h"
#include "fx_progress.h"
#include "fx_summary.h"

namespace klorfx {

namespace {

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string afterLabel(const Options& o) {
    char text[80];
    if (o.mix == 1.0f) {
        std::snprintf(text, sizeof text, "after: level %.2f", static_cast<double>(o.level));
    } else {
        std::snprintf(text, sizeof text, "after: level %.2f, mix %.2f", static_cast<double>(o.level),
                      static_cast<double>(o.mix));
    }
    return text;
}

Status openSink(const Options& o, const StreamInfo& input, std::unique_ptr<AudioSink>* sink) {
    if (o.mode == Mode::PlotOnly) {
        *sink = openNullSink(input.channels, input.sampleRate);
        return Status::success();
    }
    if (o.output == kStdStream) {
        *sink = openStdoutSink(input.channels, input.sampleRate);
        return Status::success();
    }
    InputFormat in;
    in.format = input.format;
    in.channels = input.channels;
    in.sampleRate = input.sampleRate;
    OutputRequest request;
    request.path = o.output;
    request.format = o.format;
    request.bits = o.bits;
    request.floatOutput = o.floatOutput;
    int format = 0;
    const Status status = chooseOutputFormat(in, request, &format);
    if (!status.ok()) return status;
    // The output is as long as the input: a latency is taken out.
    const int64_t frames = input.lengthKnown ? input.frames : -1;
    return openFileSink(o.output, format, input.channels, input.sampleRate, o.dither, frames, sink);
}

// Working memory, sized per stream:
//   file I/O     ioFrames frames per read and per write, about
//                kIoBytes of floats and at least kMinIoFrames frames
//   the effect   --block frames per call, ioFrames / block calls per read
//   cap          no buffer above kMaxBufferBytes: wide files get fewer
//                frames per read and, if need be, a smaller block
// Three buffers of ioFrames frames live at once (input, effect output,
// the sink's integers), two when the effect runs in place (nothing reads
// the input back from its buffer: see pump()); the effect's output goes to
// the sink from where the effect wrote it.
//   2 ch, block 512       -> 32768 frames per read (256 KiB), 64 calls
//   1024 ch, block 65536  -> block 2048, 2048 frames per read (8 MiB)
constexpr size_t kIoBytes = 256 * 1024;
constexpr size_t kMinIoFrames = 4096;
constexpr size_t kMaxBufferBytes = 8 * 1024 * 1024;

struct WorkSize {
    size_t block;
    size_t ioFrames;
};

WorkSize workSize(unsigned requestedBlock, int channels) {
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(channels);
    const size_t capFrames = std::max<size_t>(1, kMaxBufferBytes / frameBytes);
    WorkSize size;
    size.block = std::min<size_t>(requestedBlock, capFrames);
    const size_t wanted = std::max(kMinIoFrames, kIoBytes / frameBytes);
    size_t blocks = (wanted + size.block - 1) / size.block;
    blocks = std::max<size_t>(1, std::min(blocks, capFrames / size.block));
    size.ioFrames = blocks * size.block;
    return size;
}

// Output frames on their way to the sink. Frames the effect wrote one
// after another into the run's output buffer join into one span and go
// out in one write per read; frames elsewhere (a latency's tail, which
// the runner overwrites on its next call) go out at once.
class OutputSpan {
public:
    OutputSpan(AudioSink& sink, const float* buffer, size_t samples, int channels)
        : sink_(sink), begin_(buffer), end_(buffer + samples), channels_(channels) {}

    Status add(const float* frames, size_t count) {
        if (count_ > 0 && frames == start_ + count_ * channels_) {
            count_ += count;
            return Status::success();
        }
        Status status = flush();
        if (!status.ok()) return status;
        if (!inBuffer(frames)) return sink_.write(frames, count);
        start_ = frames;
        count_ = count;
        return Status::success();
    }

    Status flush() {
        const size_t count = count_;
        count_ = 0;
        return count > 0 ? sink_.write(start_, count) : Status::success();
    }

private:
    bool inBuffer(const float* p) const {
        const auto at = reinterpret_cast<uintptr_t>(p);
        return at >= reinterpret_cast<uintptr_t>(begin_) && at < reinterpret_cast<uintptr_t>(end_);
    }

    AudioSink& sink_;
    const float* begin_;
    const float* end_;
    size_t channels_;
    const float* start_ = nullptr;
    size_t count_ = 0;
};

// One file or stream through the effect: open() the source, the module,
// its runner and the sink; pump() every frame through; finish() draws,
// completes and publishes every output, and reports.
class FileRun {
public:
    explicit FileRun(const Options& o) : options_(o), o_(o), started_(std::chrono::steady_clock::now()) {}
    Status open();
    Status pump();
    Status finish();
    // Without IN: the curves are the whole run.
    bool curvesOnly() const { return !source_; }
    Status writeCurves() const { return writePlot(o_.plotPath, plot_); }

private:
    Status emit(const AlignedFrames& block, OutputSpan* span);

    const Options& options_;  // as given
    Options o_;               // as applied: a preset's level, gain, mix and factor
    const std::chrono::steady_clock::time_point started_;
    std::unique_ptr<AudioSource> source_;
    std::unique_ptr<EffectModule> module_;
    std::unique_ptr<EffectRunner> runner_;
    std::unique_ptr<AudioSink> sink_;
    WorkSize work_ = {0, 0};
    PlotData plot_;
    std::unique_ptr<WaveformCapture> capture_;  // with a picture only
    RunReport report_;
    // Peak and RMS only feed the summary: no pass over the samples without it.
    bool summarised_ = false;
};

// The runner's settings: the options, or the preset they name (which sets
// level, gain, mix and oversampling; the parser refuses those options
// beside it).
Status runnerSettings(const Options& o, RunnerSettings* settings) {
    settings->level = o.level;
    settings->mask = o.mask;
    settings->gain = gainFromDecibels(o.gainDb);
    settings->mix = o.mix;
    settings->oversample = o.oversample;
    return o.preset.empty() ? Status::success() : presetSettings(o.preset, settings);
}

// The options as the run applies them, for the picture and the summary.
Options applied(const Options& o, const RunnerSettings& settings) {
    Options result = o;
    result.level = settings.level;
    result.mix = settings.mix;
    result.oversample = oversamplingFactor(settings);
    if (!o.preset.empty()) result.gainDb = static_cast<float>(20.0 * std::log10(static_cast<double>(settings.gain)));
    return result;
}

Status FileRun::open() {
    RunnerSettings settings;
    Status status = runnerSettings(options_, &settings);
    if (!status.ok()) return status;
    o_ = applied(options_, settings);
    if (!o_.input.empty()) {
        status = openSource(o_.input, o_.raw, o_.rawChannels, o_.rawRate, &source_);
        if (!status.ok()) return status;
    }
    status = EffectModule::load(o_.plugin.empty() ? defaultPluginPath() : o_.plugin, o_.plugin.empty(), &module_);
    if (!status.ok()) return status;
    if (!o_.plotPath.empty()) {
        status = sampleTransferCurves(*module_, o_.level, &plot_);
        if (!status.ok()) return status;
    }
    if (!source_) return Status::success();

    const StreamInfo& input = source_->info();
    settings.channels = input.channels;
    work_ = workSize(o_.block, input.channels);
    settings.maxFrames = static_cast<unsigned>(work_.block);
    summarised_ = !o_.quiet && o_.mode == Mode::Process;
    // Only the summary and the picture read the input back.
    settings.alignedInput = summarised_ || !o_.plotPath.empty();
    status = module_->makeRunner(settings, &runner_);
    if (!status.ok()) return status;
    if (!o_.plotPath.empty()) capture_.reset(new WaveformCapture(input.channels, input.sampleRate, o_.mask));
    return openSink(o_, input, &sink_);
}

Status FileRun::emit(const AlignedFrames& block, OutputSpan* span) {
    // Nothing ready (a latency still filling, or no tail to drain): the
    // pointers may then be null.
    if (block.frames == 0) return Status::success();
    const size_t samples = block.frames * static_cast<size_t>(source_->info().channels);
    if (summarised_) {
        report_.in.add(block.in, samples);
        report_.out.add(block.out, samples);
    }
    if (capture_ && !capture_->full()) capture_->add(block.in, block.out, block.frames);
    report_.frames += static_cast<int64_t>(block.frames);
    return span->add(block.out, block.frames);
}

Status FileRun::pump() {
    const int channels = source_->info().channels;
    const size_t width = static_cast<size_t>(channels);
    // Allocated after the output is open, so that running out of memory
    // here still removes it. One buffer, the effect running in place, unless
    // the runner hands back frames of `in` itself, to be read after the
    // effect wrote `out`.
    const size_t samples = work_.ioFrames * width;
    std::vector<float> in(samples), apart(runner_->handsBackInput() ? samples : 0);
    float* const out = apart.empty() ? in.data() : apart.data();
    OutputSpan span(*sink_, out, samples, channels);
    Progress progress(o_.quiet, source_->info().frames, source_->info().sampleRate);
    for (bool more = true; more;) {
        if (o_.mode == Mode::PlotOnly && capture_ && capture_->full()) break;
        size_t frames = 0;
        Status status = source_->read(in.data(), work_.ioFrames, &frames);
        more = frames > 0;
        for (size_t done = 0; status.ok() && done < frames; done += work_.block) {
            const size_t n = std::min(work_.block, frames - done);
            // Output and input in step: a latency's first frames are
            // dropped and, after the last block, drained.
            AlignedFrames block;
            status = runner_->stream(&in[done * width], out + done * width, static_cast<unsigned>(n), channels,
                                     o_.mix, &block);
            if (status.ok()) status = emit(block, &span);
        }
        if (status.ok() && !more) {
            AlignedFrames block;
            status = runner_->drain(channels, o_.mix, &block);
            if (status.ok()) status = emit(block, &span);
        }
        if (status.ok()) status = span.flush();
        if (!status.ok()) return status;
        progress.update(report_.frames);
    }
    progress.finish();
    return Status::success();
}

Status FileRun::finish() {
    // Every output complete before any takes its name: a failure anywhere
    // leaves every existing file as it was.
    Status status = sink_->finish();
    if (!status.ok()) return status;
    std::unique_ptr<PendingFile> picture;
    if (!o_.plotPath.empty()) {
        capture_->moveInto(&plot_, o_.input == kStdStream ? "standard input" : baseName(o_.input), afterLabel(o_));
        status = preparePlot(o_.plotPath, plot_, &picture);
        if (!status.ok()) return status;
    }
    status = sink_->publish();
    if (status.ok() && picture) status = picture->publish();
    if (!status.ok()) return status;

    if (o_.mode == Mode::Process) {
        const std::string warning = source_->shortfallWarning();
        if (!warning.empty()) std::fprintf(stderr, "klor-fx: warning: %s\n", warning.c_str());
    }
    if (summarised_) {
        report_.input = source_->info();
        report_.output = sink_->info();
        report_.outputClips = sink_->clips();
        report_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::FILE* out = standardOutputCarriesData(o_) ? stderr : stdout;
        printSummary(out, o_, report_);
        std::fflush(out);
    }
    return Status::success();
}

}  // namespace

Status runFile(const Options& o) {
    Status status = checkOperands(o);
    if (!status.ok()) return status;
    FileRun run(o);
    status = run.open();
    if (!status.ok()) return status;
    if (run.curvesOnly()) return run.writeCurves();
    status = run.pump();
    if (!status.ok()) return status;
    return run.finish();
}

}  // namespace klorfx
