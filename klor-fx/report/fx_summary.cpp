/*
 * Prints the report after a run, one labelled line after another, from the options and the
 * RunReport. Levels show decibels and the linear amplitude side by side. The gain and oversampling
 * texts appear only when set. Duration, clipping, invalid samples and speed are derived from the
 * report's counts.
 */
#include "fx_summary.h"

#include <cinttypes>
#include <cmath>
#include <string>

#include "fx_formats.h"

namespace klorfx {

namespace {

// NaN is caught before toDecibels is called. A level whose decibels come out as negative infinity
// prints as "-inf dBFS" with its amplitude.
std::string level(double amplitude) {
    char text[64];
    if (std::isnan(amplitude)) return "nan";
    const double db = toDecibels(amplitude);
    if (std::isinf(db) && db < 0) {
        std::snprintf(text, sizeof text, "-inf dBFS (%.4f)", amplitude);
    } else {
        std::snprintf(text, sizeof text, "%.2f dBFS (%.4f)", db, amplitude);
    }
    return text;
}

// Shown only when set, so a default run's line stays as it always was.
std::string gainText(float decibels) {
    if (decibels == 0.0f) return std::string();
    char text[32];
    // The + flag prints the sign both ways: -6 gives ", gain -6.00 dB" and 3 gives ", gain +3.00
    // dB".
    std::snprintf(text, sizeof text, ", gain %+.2f dB", static_cast<double>(decibels));
    return text;
}

}  // namespace

void printSummary(std::FILE* out, const Options& options, const RunReport& report) {
    std::fprintf(out, "%s -> %s\n", report.input.name.c_str(), report.output.name.c_str());
    // --antialias is 4x; other factors are named.
    char factor[32] = "";
    if (options.oversample > 1) {
        // For 4 the format has no %u, so the extra argument is ignored; 8 gives ", anti-aliased at
        // 8x".
        std::snprintf(factor, sizeof factor, options.oversample == 4 ? ", anti-aliased" : ", anti-aliased at %ux",
                      options.oversample);
    }
    std::fprintf(out, "  effect    level %.2f, mask 0x%04X, block %u, mix %.2f%s%s\n", options.level,
                 options.mask, options.block, options.mix, gainText(options.gainDb).c_str(), factor);
    std::fprintf(out, "  input     %s, %d ch, %d Hz\n", describeFormat(report.input.format).c_str(),
                 report.input.channels, report.input.sampleRate);
    std::fprintf(out, "  output    %s\n", describeFormat(report.output.format).c_str());
    // A sample rate of 0 or less gives 0 s; 144000 frames at 48000 Hz give 3.000 s.
    const double duration =
        report.input.sampleRate > 0 ? static_cast<double>(report.frames) / report.input.sampleRate : 0.0;
    std::fprintf(out, "  duration  %.3f s (%" PRId64 " frames)\n", duration, report.frames);
    std::fprintf(out, "  peak      in %s, out %s\n", level(report.in.peak()).c_str(),
                 level(report.out.peak()).c_str());
    std::fprintf(out, "  rms       in %s, out %s\n", level(report.in.rms()).c_str(),
                 level(report.out.rms()).c_str());
    // out.beyondFullScale() counts NaN too; the clip is for finite samples.
    const uint64_t nonFinite = report.out.nonFinite();
    // The subtraction cannot wrap, because each non-finite sample also fails |x| <= 1. For
    // example, 5 beyond with 2 non-finite leaves 3 clipped.
    const uint64_t beyond = report.out.beyondFullScale() - nonFinite;
    if (report.outputClips) {
        std::fprintf(out, "  clipped   %" PRIu64 " samples\n", beyond);
    } else if (beyond > 0) {
        std::fprintf(out, "  clipped   0 samples (%" PRIu64 " beyond full scale kept by the float output)\n",
                     beyond);
    } else {
        std::fprintf(out, "  clipped   0 samples\n");
    }
    if (nonFinite > 0) {
        std::fprintf(out, "  invalid   %" PRIu64 " non-finite samples (%s)\n", nonFinite,
                     integerBits(report.output.format) > 0 ? "NaN written as 0, infinity as full scale"
                                                           : "kept by the float output");
    }
    // Needs both times positive; 3 s of audio processed in 0.003 s prints 1000x.
    if (report.seconds > 0.0 && duration > 0.0) {
        std::fprintf(out, "  speed     %.4gx real time\n", duration / report.seconds);
    } else {
        std::fprintf(out, "  speed     -\n");
    }
}

}  // namespace klorfx
