#include "fx_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fx_audio_sink.h"
#include "fx_audio_source.h"
#include "fx_effect.h"
#include "fx_formats.h"
#include "fx_operand_check.h"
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
    return openFileSink(o.output, format, input.channels, input.sampleRate, o.dither, sink);
}

// Working memory, sized per stream:
//   file I/O     ioFrames frames per read and per write, about
//                kIoBytes of floats and at least kMinIoFrames frames
//   the effect   --block frames per call, ioFrames / block calls per read
//   cap          no buffer above kMaxBufferBytes: wide files get fewer
//                frames per read and, if need be, a smaller block
// Four buffers of ioFrames frames live at once (input, effect output,
// output waiting to be written, the sink's integers).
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

}  // namespace

Status runFile(const Options& o) {
    const auto started = std::chrono::steady_clock::now();
    Status status = checkOperands(o);
    if (!status.ok()) return status;

    std::unique_ptr<AudioSource> source;
    if (!o.input.empty()) {
        status = openSource(o.input, o.raw, o.rawChannels, o.rawRate, &source);
        if (!status.ok()) return status;
    }

    std::unique_ptr<EffectModule> module;
    status = EffectModule::load(o.plugin.empty() ? defaultPluginPath() : o.plugin, o.plugin.empty(), &module);
    if (!status.ok()) return status;

    PlotData plot;
    if (!o.plotPath.empty()) {
        status = sampleTransferCurves(*module, o.level, &plot);
        if (!status.ok()) return status;
    }
    if (!source) return writePlot(o.plotPath, plot);

    const StreamInfo input = source->info();
    std::unique_ptr<EffectRunner> runner;
    RunnerSettings settings;
    settings.level = o.level;
    settings.mask = o.mask;
    settings.gain = gainFromDecibels(o.gainDb);
    settings.antialias = o.antialias;
    settings.channels = input.channels;
    const WorkSize work = workSize(o.block, input.channels);
    settings.maxFrames = static_cast<unsigned>(work.block);
    status = module->makeRunner(settings, &runner);
    if (!status.ok()) return status;
    std::unique_ptr<AudioSink> sink;
    status = openSink(o, input, &sink);
    if (!status.ok()) return status;

    // Allocated after the output is open, so that running out of memory
    // here still removes it.
    const size_t channels = static_cast<size_t>(input.channels);
    std::vector<float> in(work.ioFrames * channels), out(work.ioFrames * channels);
    std::vector<float> ready(work.ioFrames * channels);
    size_t readyFrames = 0;
    WaveformCapture capture(input.channels, input.sampleRate, o.mask);
    RunReport report;
    Progress progress(o.quiet, input.frames, input.sampleRate);

    // Peak and RMS only feed the summary: no pass over the samples without it.
    const bool summarised = !o.quiet && o.mode == Mode::Process;
    // Output frames gather in `ready` and go to the sink an I/O block at a
    // time; a latency may hand them out in other counts than they came in.
    auto emit = [&](const AlignedFrames& block) -> Status {
        // Nothing ready (a latency still filling, or no tail to drain): the
        // pointers may then be null.
        if (block.frames == 0) return Status::success();
        const size_t samples = block.frames * channels;
        if (summarised) {
            report.in.add(block.in, samples);
            report.out.add(block.out, samples);
        }
        if (!capture.full()) capture.add(block.in, block.out, block.frames);
        report.frames += static_cast<int64_t>(block.frames);
        if (readyFrames + block.frames > work.ioFrames) {
            const Status written = sink->write(ready.data(), readyFrames);
            if (!written.ok()) return written;
            readyFrames = 0;
        }
        if (block.frames > work.ioFrames) return sink->write(block.out, block.frames);
        std::memcpy(&ready[readyFrames * channels], block.out, samples * sizeof(float));
        readyFrames += block.frames;
        return Status::success();
    };

    for (bool more = true; more;) {
        if (o.mode == Mode::PlotOnly && capture.full()) break;
        size_t frames = 0;
        status = source->read(in.data(), work.ioFrames, &frames);
        if (!status.ok()) return status;
        more = frames > 0;
        for (size_t done = 0; done < frames; done += work.block) {
            const size_t n = std::min(work.block, frames - done);
            // Output and input in step: a latency's first frames are
            // dropped and, after the last block, drained.
            AlignedFrames block;
            status = runner->stream(&in[done * channels], &out[done * channels], static_cast<unsigned>(n),
                                    input.channels, o.mix, &block);
            if (!status.ok()) return status;
            status = emit(block);
            if (!status.ok()) return status;
        }
        if (!more) {
            AlignedFrames block;
            status = runner->drain(input.channels, o.mix, &block);
            if (!status.ok()) return status;
            status = emit(block);
            if (!status.ok()) return status;
        }
        if (readyFrames > 0) {
            status = sink->write(ready.data(), readyFrames);
            if (!status.ok()) return status;
            readyFrames = 0;
        }
        progress.update(report.frames);
    }
    progress.finish();

    // The picture first: if it fails, the audio output is discarded too,
    // so an error never leaves a run half done.
    if (!o.plotPath.empty()) {
        capture.moveInto(&plot, o.input == kStdStream ? "standard input" : baseName(o.input), afterLabel(o));
        status = writePlot(o.plotPath, plot);
        if (!status.ok()) return status;
    }
    status = sink->finish();
    if (!status.ok()) return status;

    if (o.mode == Mode::Process) {
        const std::string warning = source->shortfallWarning();
        if (!warning.empty()) std::fprintf(stderr, "klor-fx: warning: %s\n", warning.c_str());
    }

    if (summarised) {
        report.input = input;
        report.output = sink->info();
        report.outputClips = sink->clips();
        report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::FILE* out = standardOutputCarriesData(o) ? stderr : stdout;
        printSummary(out, o, report);
        std::fflush(out);
    }
    return Status::success();
}

}  // namespace klorfx
