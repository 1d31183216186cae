// klor-fx as users run it: the summary, the quiet and help texts, the
// picture, the demo, and finding the plug-in without being told where.
#include <cairo.h>
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::TempDir;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Summary

TEST(Summary, ReportsDurationLevelsAndClipping) {
    // A square wave and a silent channel make every figure in the summary computable by hand; the
    // expected dBFS values are 20·log10 of the linear ones, e.g. 20·log10(0.5) = -6.02 and
    // 20·log10(0.75) = -2.50.
    TempDir dir;
    // 0.1 s of stereo: channel 1 a +-0.5 square wave, channel 2 silent.
    // At level 0.5, 0.5 becomes exactly 0.75, so peak and RMS are known:
    // RMS in = sqrt(0.25 / 2) = 0.3536, out = sqrt(0.5625 / 2) = 0.5303.
    Audio in;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.channels = 2;
    in.sampleRate = 44100;
    for (int f = 0; f < 4410; ++f) {
        // (f / 50) % 2 flips every 50 frames: frames 0 to 49 are -0.5 and frames 50 to 99 are
        // +0.5, so 4410 frames hold 88.2 half-periods, and every left sample has magnitude 0.5
        // whatever the phase.
        in.samples.push_back((f / 50) % 2 ? 0.5f : -0.5f);
        in.samples.push_back(0.0f);
    }
    fxtest::writeAudio(dir.file("in.wav"), in);
    // Without -q the summary goes to stdout, which the checks below read; only --level is given,
    // so the other settings appear at their defaults.
    const fxtest::RunResult run = fxtest::runFx({dir.file("in.wav"), dir.file("out.wav"), "--level", "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "") << "no progress bar when stderr is not a terminal";
    EXPECT_TRUE(contains(run.out, "in.wav -> " + dir.file("out.wav"))) << run.out;
    // Mask, block and mix come from no option here, so this line pins the values the summary
    // reports when they are left out.
    EXPECT_TRUE(contains(run.out, "level 0.50, mask 0xFFFF, block 512, mix 1.00")) << run.out;
    EXPECT_TRUE(contains(run.out, "WAV (Microsoft), Signed 16 bit PCM, 2 ch, 44100 Hz")) << run.out;
    // 4410 frames at 44100 Hz give exactly 0.100 s.
    EXPECT_TRUE(contains(run.out, "duration  0.100 s (4410 frames)")) << run.out;
    EXPECT_TRUE(contains(run.out, "peak      in -6.02 dBFS (0.5000), out -2.50 dBFS (0.7500)")) << run.out;
    EXPECT_TRUE(contains(run.out, "rms       in -9.03 dBFS (0.3536), out -5.51 dBFS (0.5303)")) << run.out;
    // The trailing newline makes the count end the line, so a longer figure such as "0 samples of"
    // would not pass.
    EXPECT_TRUE(contains(run.out, "clipped   0 samples\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "x real time")) << run.out;
}

TEST(Summary, QuietPrintsNothing) {
    TempDir dir;
    Audio in;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.channels = 1;
    in.sampleRate = 8000;
    // 100 frames at 8000 Hz is a short run, yet -q must still silence both streams while the
    // output file is written.
    in.samples = fxtest::testSignal(100, 1, 0.5f);
    fxtest::writeAudio(dir.file("in.wav"), in);
    const fxtest::RunResult run = fxtest::runFx({dir.file("in.wav"), dir.file("out.wav"), "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fxtest::exists(dir.file("out.wav")));
}

// ---------------------------------------------------------------------------
// Help, version, formats

TEST(Help, ShowsUsageExamplesAndEveryExitCode) {
    // Both spellings must print the same help, with nothing on stderr and success as the exit
    // code.
    for (const char* option : {"--help", "-h"}) {
        const fxtest::RunResult run = fxtest::runFx({option});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        // rfind at position 0 is a starts-with test: the usage line must open the text.
        EXPECT_EQ(run.out.rfind("Usage: klor-fx", 0), 0u) << run.out;
        EXPECT_TRUE(contains(run.out, "\nExamples:\n"));
        // Each code is matched with a leading newline and two spaces, so it must begin a row of
        // the exit-code list rather than appear anywhere in the prose; "128+N" is the row for
        // death by signal N.
        for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  128+N "}) {
            EXPECT_TRUE(contains(run.out, code)) << "exit code line" << code;
        }
        for (const char* documented : {"--level", "--mask", "--block", "--mix", "--format", "--bits", "--float",
                                       "--raw", "--plot", "--demo", "--plugin", "--quiet", "--dither"}) {
            EXPECT_TRUE(contains(run.out, documented)) << documented;
        }
    }
}

TEST(Help, VersionAndFormatList) {
    const fxtest::RunResult version = fxtest::runFx({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Only the major version is fixed; anything after "1." is accepted.
    EXPECT_EQ(version.out.rfind("klor-fx 1.", 0), 0u) << version.out;

    const fxtest::RunResult formats = fxtest::runFx({"--list-formats"});
    EXPECT_EQ(formats.exitCode, 0);
    // A newline before and a space after each name means the format must start a row of the list
    // as a whole word.
    for (const char* row : {"\nwav ", "\nflac ", "\nogg ", "\naiff ", "\ncaf "}) {
        EXPECT_TRUE(contains(formats.out, row)) << row << " in\n" << formats.out;
    }
}

// ---------------------------------------------------------------------------
// Pictures

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB

    // Pixels are stored row by row, so (x, y) is at y · width + x; there is no bounds check, so
    // callers must keep x and y inside the picture.
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // Pixels in columns [x0, x1) that are not white.
    int inked(int x0, int x1) const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = x0; x < x1; ++x) n += (at(x, y) & 0xFFFFFF) != 0xFFFFFF;
        return n;
    }
    // Pixels in columns [x0, x1) near colour (r, g, b).
    int near(int x0, int x1, int r, int g, int b) const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = x0; x < x1; ++x) {
                const uint32_t p = at(x, y);
                const int pr = (p >> 16) & 0xFF, pg = (p >> 8) & 0xFF, pb = p & 0xFF;
                // Each channel must be within 23 of the target: for (0, 115, 179), a pixel (10,
                // 100, 190) counts and (30, 115, 179) does not.
                n += std::abs(pr - r) < 24 && std::abs(pg - g) < 24 && std::abs(pb - b) < 24;
            }
        return n;
    }
};

// On failure the test is marked failed and an empty 0 by 0 picture comes back, so a width check or
// a near() count of 0 fails next instead of reading memory.
Picture loadPng(const std::string& path) {
    Picture picture;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        ADD_FAILURE() << path << ": " << cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        return picture;
    }
    picture.width = cairo_image_surface_get_width(surface);
    picture.height = cairo_image_surface_get_height(surface);
    // The stride can exceed width · 4, so rows are copied one by one from stride offsets, dropping
    // any padding.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < picture.height; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
    }
    // The pixel data belongs to the surface, so it is copied into the vector before the surface is
    // destroyed.
    cairo_surface_destroy(surface);
    return picture;
}

// The current level's curve is black; the waveform "after" line is blue
// (0, 115, 179) and lives in the right panel, right of x = 620 only when
// there is a waveform.
constexpr int kRightStrip = 620;

TEST(Plot, CurvesOnlyWithoutInput) {
    TempDir dir;
    const fxtest::RunResult run = fxtest::runFx({"--plot", dir.file("curves.png"), "--level", "0.6"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With only --plot and no input, the picture is the single file written.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"curves.png"});
    const Picture picture = loadPng(dir.file("curves.png"));
    ASSERT_EQ(picture.width, 800);
    ASSERT_EQ(picture.height, 500);
    EXPECT_GT(picture.near(0, 800, 0, 0, 0), 500) << "the current level's curve";
    EXPECT_GT(picture.near(0, 800, 213, 94, 0), 300) << "the level 0.9 curve";
    // No ink at all in the right strip is how the absence of a waveform panel is detected.
    EXPECT_EQ(picture.inked(kRightStrip, 800), 0) << "no waveform panel without input";
}

TEST(Plot, InputAddsTheWaveformAndWritesNothingElse) {
    TempDir dir;
    Audio in;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.channels = 2;
    in.sampleRate = 48000;
    in.samples = fxtest::testSignal(48000, 2, 0.8f);
    fxtest::writeAudio(dir.file("in.wav"), in);
    // An input but no output name: the picture gains the waveform, and the listing below confirms
    // no audio file is written.
    const fxtest::RunResult run = fxtest::runFx({"--plot", dir.file("look.png"), dir.file("in.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", "look.png"}));
    const Picture picture = loadPng(dir.file("look.png"));
    ASSERT_EQ(picture.width, 800);
    ASSERT_EQ(picture.height, 500);
    EXPECT_GT(picture.near(kRightStrip, 800, 0, 115, 179), 200) << "the waveform after the effect";
}

TEST(Plot, AlongsideProcessing) {
    TempDir dir;
    Audio in;
    // Float samples keep the input unquantised, so the output can be compared with the reference
    // by exact equality.
    in.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    in.channels = 1;
    in.sampleRate = 44100;
    in.samples = fxtest::testSignal(30000, 1, 0.8f);
    fxtest::writeAudio(dir.file("in.wav"), in);
    const fxtest::RunResult run =
        fxtest::runFx({dir.file("in.wav"), dir.file("out.wav"), "--plot", dir.file("p.png"), "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // No --level is given, so the exact match with effectOutput at 0.5 pins 0.5 as the level used
    // when none is named.
    EXPECT_EQ(fxtest::readAudio(dir.file("out.wav")).samples, fxtest::effectOutput(in.samples, 1, 0.5f));
    EXPECT_GT(loadPng(dir.file("p.png")).near(kRightStrip, 800, 0, 115, 179), 200);
}

// ---------------------------------------------------------------------------
// Demo, and the default plug-in location (next to the executable in the
// build tree): these runs give no --plugin.

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    // If the path cannot be resolved it is returned as given, so the comparison still runs and
    // shows both strings on failure.
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

TEST(Demo, WritesTheTableWavsAndPicture) {
    TempDir dir;
    const std::string out = dir.file("demo");
    const fxtest::RunResult run = fxtest::runFx({"--demo", "--out-dir", out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The demo must name the plug-in it found by itself; both sides are compared in resolved form
    // so links or relative parts in the build path do not matter.
    EXPECT_TRUE(contains(run.out, "plug-in: " + realPath(KLOR_PLUGIN_PATH) + "\n")) << run.out;

    const char* levels[] = {"0.00", "0.25", "0.50", "0.75", "0.90"};
    for (const char* level : levels) {
        const std::string name = std::string("demo-level-") + level + ".wav";
        // Each fixed level needs both a table row, two spaces then the level then " |", and a WAV
        // file named after it.
        EXPECT_TRUE(contains(run.out, std::string("  ") + level + " |")) << "table row " << level;
        EXPECT_TRUE(fxtest::exists(out + "/" + name)) << name;
    }
    EXPECT_TRUE(contains(run.out, out + "/klor-demo.png")) << "says where the picture is";
    const Picture picture = loadPng(out + "/klor-demo.png");
    EXPECT_EQ(picture.width, 800);
    EXPECT_EQ(picture.height, 500);

    // Level 0 is the identity; level 0.5 is the effect, to the 16-bit step.
    const Audio input = fxtest::readAudio(out + "/demo-input.wav");
    EXPECT_EQ(input.sampleRate, 48000);
    EXPECT_EQ(input.channels, 2);
    // Comparing integer samples demands that level 0 leaves every 16-bit value unchanged, with no
    // tolerance.
    EXPECT_EQ(fxtest::readIntegers(out + "/demo-level-0.00.wav"), fxtest::readIntegers(out + "/demo-input.wav"));
    const std::vector<float> half = fxtest::readAudio(out + "/demo-level-0.50.wav").samples;
    const std::vector<float> expected = fxtest::effectOutput(input.samples, 2, 0.5f);
    // The size check must stop the test here, or the loop below could index past the end of
    // expected.
    ASSERT_EQ(half.size(), expected.size());
    // The demo shapes the float signal before it is stored, the reference
    // the stored input: two roundings, and the curve's slope (at most
    // k + 1 = 3 at level 0.5) stretches the first.
    for (size_t i = 0; i < half.size(); ++i) ASSERT_NEAR(half[i], expected[i], 3.5 / 32768) << i;
}

TEST(Demo, CurrentLevelJoinsTheTable) {
    TempDir dir;
    const fxtest::RunResult run = fxtest::runFx({"--demo", "--out-dir", dir.path(), "--level", "0.6"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // 0.60 is not among the fixed levels, so its row and file can only come from --level.
    EXPECT_TRUE(contains(run.out, "  0.60 |")) << run.out;
    EXPECT_TRUE(fxtest::exists(dir.file("demo-level-0.60.wav")));
}

TEST(Demo, OutDirThatIsAFile) {
    TempDir dir;
    fxtest::writeText(dir.file("taken"), "x");
    const fxtest::RunResult run = fxtest::runFx({"--demo", "--out-dir", dir.file("taken")});
    // An out-dir that names an existing file ends with exit code 4, the same code the run gives
    // when an output cannot be written.
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_TRUE(contains(run.err, "exists and is not a directory")) << run.err;
}

}  // namespace
