// Integer outputs: klor-fx rounds every sample itself, the same way for
// every integer format (scale 2^(bits-1), round to nearest with ties to
// even, clip; NaN 0, infinities the extreme of their sign), and with
// --dither adds triangular noise of +-1 LSB first, at 8 and 16 bits only.
// Checked sample by sample against a model written here, through --mix 0,
// which hands the input to the output untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::RunResult;
using fxtest::TempDir;

// NaN and infinity are fed in to check how they are written, since casting them to an integer
// directly would be undefined.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Round half to even by floor and comparison, not by the library call
// klor-fx uses.
long double roundHalfEven(long double v) {
    // Worked by hand: 2.5 gives 2 because 2 is even, 3.5 gives 4, and -2.5 has floor -3, so fmod
    // gives -1 and the result is -2.
    const long double below = std::floor(v);
    const long double fraction = v - below;
    if (fraction < 0.5L) return below;
    if (fraction > 0.5L) return below + 1;
    return std::fmod(below, 2.0L) == 0 ? below : below + 1;
}

// The integer a `bits`-bit output must hold for x (without dither).
int64_t model(float x, int bits) {
    // For 16 bits the range is -32768 to 32767; for 8 bits, -128 to 127.
    const long double lowest = -std::ldexp(1.0L, bits - 1), highest = std::ldexp(1.0L, bits - 1) - 1;
    if (std::isnan(x)) return 0;
    if (std::isinf(x)) return x > 0 ? static_cast<int64_t>(highest) : static_cast<int64_t>(lowest);
    // Scaling by a power of two is exact, so only the rounding decides the code: for 8 bits, 0.5
    // gives 64, and 1.0 gives 128, which is then clipped to 127.
    long double v = roundHalfEven(static_cast<long double>(x) * std::ldexp(1.0L, bits - 1));
    if (v < lowest) v = lowest;
    if (v > highest) v = highest;
    return static_cast<int64_t>(v);
}

// The integers of a file at its own resolution.
std::vector<int64_t> codes(const std::string& path, int bits) {
    std::vector<int64_t> result;
    // readIntegers values are shifted down by 32 - bits to get codes at the file's depth: a 16-bit
    // code of 16384 read as 1073741824 becomes 16384 again; at 32 bits the shift is zero.
    for (int32_t v : fxtest::readIntegers(path)) result.push_back(static_cast<int64_t>(v) >> (32 - bits));
    return result;
}

// A mono float WAV holds every test value exactly, so what klor-fx reads is what the model is
// given.
Audio floatWav(std::vector<float> samples) {
    Audio audio;
    audio.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    audio.channels = 1;
    audio.sampleRate = 48000;
    audio.samples = std::move(samples);
    return audio;
}

// A fixed linear congruential step; unsigned arithmetic wraps modulo 2^32, so a given seed yields
// the same sequence on every run.
uint32_t nextRandom(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// Exact codes, the halfway points between them, the edges, values beyond
// full scale, non-finite values, and random values in between.
std::vector<float> awkwardSamples() {
    // These include the largest float below 1, the floats just past ±1, values near the float
    // limit, signed zeros and denormals.
    std::vector<float> s = {0.0f,    -0.0f,     1.0f,     -1.0f,    0.99999994f, -0.99999994f, 1.0000001f,
                            -1.0000001f, 1.5f,   -2.0f,    1e38f,    -1e38f,     3.4e38f,      -3.4e38f,
                            kNaN,    -kNaN,     kInf,     -kInf,    1e-40f,      -1e-40f,      1e-45f};
    for (int bits : {8, 16, 24}) {
        // lsb is one code step on the ±1 scale: 2^-15 for 16 bits.
        const float lsb = std::ldexp(1.0f, 1 - bits);
        // k from -260 to 260 covers every 8-bit code and its neighbours beyond full scale, and a
        // stretch around zero for 16 and 24 bits.
        for (int k = -260; k <= 260; ++k) {
            s.push_back(static_cast<float>(k) * lsb);
            s.push_back((static_cast<float>(k) + 0.5f) * lsb);   // ties: to even
            // A quarter step rounds down to k, and k - 0.75 rounds up to k - 1.
            s.push_back((static_cast<float>(k) + 0.25f) * lsb);
            s.push_back((static_cast<float>(k) - 0.75f) * lsb);
        }
        // For 16 bits, 1 - 0.5 lsb scales to 32767.5, which ties to the even 32768 and is then
        // clipped to 32767, while -1 + 0.5 lsb scales to -32767.5 and ties to -32768.
        for (float edge : {1.0f - lsb, 1.0f - 0.5f * lsb, 1.0f - 0.75f * lsb, -1.0f + 0.5f * lsb}) s.push_back(edge);
    }
    uint32_t state = 2024;
    for (int i = 0; i < 20000; ++i) {
        // The top 24 bits divided by 2^24 lie in [0, 1), giving values in [-1.2, 1.2), so some of
        // them clip.
        s.push_back(2.4f * (static_cast<float>(nextRandom(&state) >> 8) / 16777216.0f) - 1.2f);
    }
    // An even count: libsndfile reads an 8-bit AIFF's pad byte after an
    // odd count back as one more frame.
    if (s.size() % 2 != 0) s.push_back(0.0f);
    return s;
}

// outName's extension picks the container, options are appended to the run, and bits is the depth
// at which codes are compared.
struct DepthCase {
    const char* name;
    const char* outName;
    std::vector<std::string> options;
    int bits;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class Rounding : public ::testing::TestWithParam<DepthCase> {};

TEST_P(Rounding, EverySampleMatchesTheModel) {
    const DepthCase& c = GetParam();
    TempDir dir;
    const Audio in = floatWav(awkwardSamples());
    fxtest::writeAudio(dir.file("in.wav"), in);
    // --mix 0 sends the input through unchanged, so only the quantiser acts on the samples.
    std::vector<std::string> args = {dir.file("in.wav"), dir.file(c.outName), "--mix", "0", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = fxtest::runFx(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<int64_t> got = codes(dir.file(c.outName), c.bits);
    // Mono, so the count of codes equals the number of input samples.
    ASSERT_EQ(got.size(), in.samples.size());
    int mismatches = 0;
    // The report stops after ten mismatches so one systematic error does not flood the output.
    for (size_t i = 0; i < got.size() && mismatches < 10; ++i) {
        const int64_t expected = model(in.samples[i], c.bits);
        if (got[i] != expected) {
            ++mismatches;
            ADD_FAILURE() << "sample " << i << " = " << in.samples[i] << ": got " << got[i] << ", expected "
                          << expected;
        }
    }
}

// WAV stores 8-bit samples unsigned and AIFF signed, so both are checked; Flac24 passes no --bits
// and is still checked at 24 bits.
INSTANTIATE_TEST_SUITE_P(
    Depths, Rounding,
    ::testing::Values(DepthCase{"Wav8Unsigned", "out.wav", {"--bits", "8"}, 8},
                      DepthCase{"Aiff8Signed", "out.aiff", {"--bits", "8"}, 8},
                      DepthCase{"Wav16", "out.wav", {"--bits", "16"}, 16},
                      DepthCase{"Flac16", "out.flac", {"--bits", "16"}, 16},
                      DepthCase{"Wav24", "out.wav", {"--bits", "24"}, 24},
                      DepthCase{"Flac24", "out.flac", {}, 24},
                      DepthCase{"Wav32", "out.wav", {"--bits", "32"}, 32},
                      // Dither does nothing above 16 bits.
                      DepthCase{"Wav24WithDither", "out.wav", {"--bits", "24", "--dither"}, 24}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// Every 16-bit code, with its mirror -1 - code on the other channel; code / 32768 is exact in
// float, so scaling back and rounding must restore each code.
TEST(Rounding, SixteenBitInputComesBackBitForBit) {
    TempDir dir;
    Audio in;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.channels = 2;
    in.sampleRate = 44100;
    for (int code = -32768; code <= 32767; ++code) {
        in.samples.push_back(static_cast<float>(code) / 32768.0f);
        in.samples.push_back(static_cast<float>(-1 - code) / 32768.0f);
    }
    fxtest::writeAudio(dir.file("in.wav"), in);
    const std::vector<int32_t> original = fxtest::readIntegers(dir.file("in.wav"));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--level", "0"}, std::vector<std::string>{"--mix", "0", "--level", "0.9"}}) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = {dir.file("in.wav"), dir.file("out.wav"), "-q"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult run = fxtest::runFx(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(fxtest::readIntegers(dir.file("out.wav")), original);
    }
}

// ---------------------------------------------------------------------------
// Non-finite samples: never full-scale clicks, counted apart from clipping.

std::string summaryLine(const std::string& summary, const std::string& label) {
    // Returns the first summary line starting with two spaces and the label, or "" when there is
    // none, which is what the test for no "invalid" line relies on.
    for (const std::string& line : fxtest::lines(summary)) {
        if (line.find("  " + label) == 0) return line;
    }
    return "";
}

TEST(NonFinite, IntegerOutputsGetZeroOrTheExtremeAndTheSummarySaysSo) {
    TempDir dir;
    const Audio in = floatWav({kNaN, kInf, -kInf, 2.0f, -3.0f, 0.5f, -kNaN, 1e38f, 1.0f, -1.0f});
    fxtest::writeAudio(dir.file("in.wav"), in);
    const RunResult run = fxtest::runFx({dir.file("in.wav"), dir.file("out.wav"), "--mix", "0", "--bits", "16"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Traced through model: NaN and -NaN give 0, +inf 32767, -inf -32768, 2.0 and 1e38 clip to
    // 32767, -3.0 to -32768, 0.5 gives 16384, and 1.0 scales to 32768 and lands on 32767.
    EXPECT_EQ(codes(dir.file("out.wav"), 16),
              (std::vector<int64_t>{0, 32767, -32768, 32767, -32768, 16384, 0, 32767, 32767, -32768}));
    // The three are 2.0, -3.0 and 1e38; the 1.0 that lands one code above 32767 is not counted.
    EXPECT_EQ(summaryLine(run.out, "clipped"), "  clipped   3 samples") << run.out;
    // The four are NaN, -NaN, +inf and -inf.
    EXPECT_EQ(summaryLine(run.out, "invalid"),
              "  invalid   4 non-finite samples (NaN written as 0, infinity as full scale)")
        << run.out;
}

TEST(NonFinite, FloatOutputsKeepThem) {
    TempDir dir;
    const Audio in = floatWav({kNaN, kInf, -kInf, 2.0f, 0.5f});
    fxtest::writeAudio(dir.file("in.wav"), in);
    const RunResult run = fxtest::runFx({dir.file("in.wav"), dir.file("out.wav"), "--mix", "0"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<float> out = fxtest::readAudio(dir.file("out.wav")).samples;
    ASSERT_EQ(out.size(), in.samples.size());
    // memcmp compares bit patterns, since NaN never compares equal with ==.
    EXPECT_EQ(std::memcmp(out.data(), in.samples.data(), out.size() * sizeof(float)), 0);
    EXPECT_EQ(summaryLine(run.out, "invalid"), "  invalid   3 non-finite samples (kept by the float output)")
        << run.out;
    // 2.0 is the only finite value past full scale here.
    EXPECT_NE(run.out.find("1 beyond full scale kept by the float output"), std::string::npos) << run.out;
}

TEST(NonFinite, NoLineWhenThereAreNone) {
    TempDir dir;
    fxtest::writeAudio(dir.file("in.wav"), floatWav({0.25f, -0.5f}));
    const RunResult run = fxtest::runFx({dir.file("in.wav"), dir.file("out.wav"), "--bits", "16"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(summaryLine(run.out, "invalid"), "") << run.out;
}

// ---------------------------------------------------------------------------
// --dither: TPDF, reproducible, 8 and 16 bits only.

class Dither : public ::testing::TestWithParam<int> {};

// Checks dithered output both against the undithered model and by the statistics of its error.
TEST_P(Dither, ErrorIsTriangularNoiseOfOneLsbAndRunsRepeat) {
    const int bits = GetParam();
    TempDir dir;
    std::vector<float> samples;
    uint32_t state = 99;
    // Values stay inside ±0.9, so clipping never distorts the error statistics.
    for (int i = 0; i < 200000; ++i) {
        samples.push_back(1.8f * (static_cast<float>(nextRandom(&state) >> 8) / 16777216.0f) - 0.9f);
    }
    fxtest::writeAudio(dir.file("in.wav"), floatWav(samples));
    const std::string bitsText = std::to_string(bits);
    for (const char* name : {"a.wav", "b.wav"}) {
        const RunResult run =
            fxtest::runFx({dir.file("in.wav"), dir.file(name), "--mix", "0", "--bits", bitsText, "--dither", "-q"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    // Byte-identical output from two runs shows the dither noise is reproducible.
    EXPECT_EQ(fxtest::readBytes(dir.file("a.wav")), fxtest::readBytes(dir.file("b.wav"))) << "not reproducible";

    const std::vector<int64_t> got = codes(dir.file("a.wav"), bits);
    ASSERT_EQ(got.size(), samples.size());
    const double scale = std::ldexp(1.0, bits - 1);
    double sum = 0.0, sumSquares = 0.0;
    size_t beyondOne = 0, changed = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double v = static_cast<double>(samples[i]) * scale;
        const int64_t rounded = model(samples[i], bits);
        // Dither may move a sample by at most one code from the plain rounding.
        ASSERT_LE(std::llabs(got[i] - rounded), 1) << "sample " << i << " moved by more than 1 LSB";
        // The error is measured against the unrounded scaled value, so it includes the rounding as
        // well as the noise.
        const double error = static_cast<double>(got[i]) - v;
        sum += error;
        sumSquares += error * error;
        beyondOne += std::fabs(error) > 1.0 ? 1 : 0;
        changed += got[i] != rounded ? 1 : 0;
    }
    const double n = static_cast<double>(got.size());
    const double mean = sum / n, variance = sumSquares / n - mean * mean;
    // Triangular noise (variance 1/6) plus the rounding's own 1/12.
    EXPECT_NEAR(mean, 0.0, 0.01);
    // 1/6 + 1/12 = 0.25.
    EXPECT_NEAR(variance, 0.25, 0.02);
    // The total error spans (-1.5, 1.5); |e| > 1 has probability 1/24.
    EXPECT_NEAR(beyondOne / n, 1.0 / 24.0, 0.008);
    // More than a fifth of the samples must differ from plain rounding, which rules out dither
    // that is never applied.
    EXPECT_GT(changed, got.size() / 5) << "dither changed too few samples";
}

INSTANTIATE_TEST_SUITE_P(Depths, Dither, ::testing::Values(8, 16));

// For the float output and for 24 and 32 bits, --dither must leave the result exactly the same as
// a run without it.
TEST(Dither, NoEffectOnFloatOrDeepOutputs) {
    TempDir dir;
    fxtest::writeAudio(dir.file("in.wav"), floatWav(fxtest::testSignal(5000, 1, 0.8f)));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--bits", "24"},
          std::vector<std::string>{"--bits", "32"}}) {
        // Labels the iteration by its depth, or "float" when no options are given.
        SCOPED_TRACE(options.empty() ? "float" : options[1]);
        std::vector<std::string> plain = {dir.file("in.wav"), dir.file("plain.wav"), "-q"};
        plain.insert(plain.end(), options.begin(), options.end());
        std::vector<std::string> dithered = {dir.file("in.wav"), dir.file("dithered.wav"), "-q", "--dither"};
        dithered.insert(dithered.end(), options.begin(), options.end());
        ASSERT_EQ(fxtest::runFx(plain).exitCode, 0);
        ASSERT_EQ(fxtest::runFx(dithered).exitCode, 0);
        // The audio, not the file's bytes: a float WAV's PEAK chunk carries
        // the second it was written, so two runs may differ there.
        const fxtest::Audio a = fxtest::readAudio(dir.file("plain.wav"));
        const fxtest::Audio b = fxtest::readAudio(dir.file("dithered.wav"));
        EXPECT_EQ(a.format, b.format);
        ASSERT_EQ(a.samples.size(), b.samples.size());
        EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)), 0);
        // Integers are compared as well as floats, so a difference too small to show in the float
        // view would still be caught.
        EXPECT_EQ(fxtest::readIntegers(dir.file("plain.wav")), fxtest::readIntegers(dir.file("dithered.wav")));
    }
}

}  // namespace
