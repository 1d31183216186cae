// What every encoding libsndfile writes makes of audio driven beyond full
// scale, and what a container cannot hold at all: a rate it stores another
// way, or an empty stream.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::RunResult;
using fxtest::TempDir;

constexpr int kRate = 8000;
constexpr int kFrames = 8000;

std::vector<int> formatList(int countCommand, int itemCommand) {
    int count = 0;
    sf_command(nullptr, countCommand, &count, sizeof count);
    std::vector<int> formats;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info = {};
        info.format = i;
        if (sf_command(nullptr, itemCommand, &info, sizeof info) == 0) formats.push_back(info.format);
    }
    return formats;
}

std::string formatName(int format) {
    SF_FORMAT_INFO major = {}, sub = {};
    major.format = format & SF_FORMAT_TYPEMASK;
    sub.format = format & SF_FORMAT_SUBMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub);
    return std::string(major.name ? major.name : "?") + ", " + (sub.name ? sub.name : "?");
}

// Encoders that delay the signal (MPEG's padding); compared at the best lag.
bool delays(int format) { return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG; }

// Encodings that store an approximation: adaptive and perceptual codecs.
// Their adaptation may lag a clipped edge for a sample or two (MS ADPCM at
// each block start), so they may miss a few samples; a wrap turns whole
// half-waves over.
bool approximates(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
        case SF_FORMAT_NMS_ADPCM_16:
        case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
        case SF_FORMAT_GSM610:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
            return true;
        default:
            return false;
    }
}

// The input: 300 Hz at 0.9 of full scale. Through klor-fx at level 0 (the
// curve passes audio unchanged) and --gain 9.5 dB (x 2.985) every peak is
// driven to nearly three times full scale.
std::vector<float> sine() {
    std::vector<float> samples(kFrames);
    for (int i = 0; i < kFrames; ++i) samples[i] = 0.9f * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * i / kRate));
    return samples;
}

struct SignCount {
    int clipped = 0;  // samples well beyond full scale
    int wrong = 0;    // of those, the ones back with the wrong sign or almost nothing
};

SignCount countSigns(const std::vector<float>& driven, const std::vector<float>& out, int lag) {
    SignCount count;
    for (size_t i = 1000; i + static_cast<size_t>(lag) < out.size() && i < driven.size(); ++i) {
        if (std::fabs(driven[i]) < 1.5f) continue;
        const float got = out[i + static_cast<size_t>(lag)];
        ++count.clipped;
        if ((got > 0.0f) != (driven[i] > 0.0f) || std::fabs(got) < 0.5f) ++count.wrong;
    }
    return count;
}

SignCount bestLag(const std::vector<float>& driven, const std::vector<float>& out, int format) {
    SignCount best = countSigns(driven, out, 0);
    for (int lag = 1; delays(format) && lag < 3000; ++lag) {
        const SignCount count = countSigns(driven, out, lag);
        if (count.wrong < best.wrong) best = count;
    }
    return best;
}

// Every container and encoding this libsndfile writes, headerless raw
// aside (klor-fx reads raw input only as float): an input in that format,
// driven far beyond full scale, comes back clipped to the encoding's own
// full scale with the sign of the signal, never wrapped to the other side.
TEST(Clipping, EveryEncodingKeepsTheSignOfWhatItClips) {
    TempDir dir;
    const std::vector<float> in = sine();
    const float gain = std::pow(10.0f, 9.5f / 20.0f);
    int tried = 0;
    for (int major : formatList(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR)) {
        if (major == SF_FORMAT_RAW) continue;
        for (int subtype : formatList(SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE)) {
            SF_INFO info = {};
            info.format = major | subtype;
            info.channels = 1;
            info.samplerate = kRate;
            if (!sf_format_check(&info)) continue;
            const std::string name = formatName(info.format);
            SCOPED_TRACE(name);
            const std::string input = dir.file("in"), output = dir.file("out");
            SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
            if (file == nullptr) continue;  // listed, but not at this rate or channel count
            sf_writef_float(file, in.data(), kFrames);
            sf_close(file);
            SF_INFO back = {};
            file = sf_open(input.c_str(), SFM_READ, &back);
            if (file == nullptr) continue;  // written, but not read back here (SD2 keeps data in a resource fork)
            sf_close(file);
            const RunResult run = fxtest::runFx({input, output, "--level", "0", "--gain", "9.5", "-q"});
            if ((major & SF_FORMAT_TYPEMASK) == SF_FORMAT_SD2) {
                // Its header lives in a resource fork a descriptor never gets.
                EXPECT_EQ(run.exitCode, 4);
                fxtest::expectOneLine(run, "would not read back");
                continue;
            }
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const fxtest::Audio out = fxtest::readAudio(output);
            ASSERT_EQ(out.format & SF_FORMAT_SUBMASK, subtype) << "the encoding was not kept";
            // What klor-fx read (a container may pad or round the input),
            // driven by the gain.
            std::vector<float> driven = fxtest::readAudio(input).samples;
            for (float& x : driven) x *= gain;
            const SignCount count = bestLag(driven, out.samples, info.format);
            // libsndfile's 12-bit DWVW does not carry the sine written as
            // floats: nothing in that input reaches full scale to clip.
            if (count.clipped < 1000) continue;
            if (approximates(info.format)) {
                EXPECT_LE(count.wrong * 100, count.clipped) << count.wrong << " of " << count.clipped << " clipped samples wrong";
            } else {
                EXPECT_EQ(count.wrong, 0) << "of " << count.clipped << " clipped samples";
            }
            ++tried;
        }
    }
    EXPECT_GT(tried, 40) << "too few encodings to be every one this libsndfile writes";
}

// The samples the companded encodings got wrong: -1.0 and below. A 16-bit
// input with -32768 in it, at unity, comes back negative in every one.
TEST(Clipping, NegativeFullScaleStaysNegativeInCompandedEncodings) {
    TempDir dir;
    for (int subtype : {SF_FORMAT_ULAW, SF_FORMAT_ALAW}) {
        SCOPED_TRACE(formatName(SF_FORMAT_AU | subtype));
        fxtest::Audio in;
        in.format = SF_FORMAT_AU | subtype;
        in.channels = 1;
        in.sampleRate = kRate;
        in.samples.assign(400, -1.0f);
        in.samples.insert(in.samples.end(), 400, 1.0f);
        fxtest::writeAudio(dir.file("in.au"), in);
        const RunResult run = fxtest::runFx({dir.file("in.au"), dir.file("out.au"), "--level", "0", "--gain", "6", "-q"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const fxtest::Audio out = fxtest::readAudio(dir.file("out.au"));
        ASSERT_EQ(out.samples.size(), 800u);
        EXPECT_LT(out.samples[200], -0.95f);
        EXPECT_GT(out.samples[600], 0.95f);
    }
}

// ---------------------------------------------------------------------------
// What a container cannot hold is refused before anything is written.

struct Refusal {
    const char* name;
    int inputFormat;
    int rate;
    int frames;
    const char* output;
    const char* message;  // empty: the output is written and reads back
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ContainerLimits : public ::testing::TestWithParam<Refusal> {};

TEST_P(ContainerLimits, RefusedBeforeWritingOrReadsBack) {
    const Refusal& c = GetParam();
    TempDir dir;
    fxtest::Audio in;
    in.format = c.inputFormat;
    in.channels = 1;
    in.sampleRate = c.rate;
    in.samples = std::vector<float>(static_cast<size_t>(c.frames), 0.25f);
    fxtest::writeAudio(dir.file("in.wav"), in);
    fxtest::writeText(dir.file(c.output), "the previous take");
    const RunResult run = fxtest::runFx({dir.file("in.wav"), dir.file(c.output), "-q"});
    if (std::string(c.message).empty()) {
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const fxtest::Audio out = fxtest::readAudio(dir.file(c.output));
        EXPECT_EQ(out.sampleRate, c.rate);
        EXPECT_EQ(out.samples.size(), static_cast<size_t>(c.frames));
    } else {
        EXPECT_EQ(run.exitCode, 4);
        fxtest::expectOneLine(run, c.message);
        EXPECT_EQ(fxtest::readBytes(dir.file(c.output)), "the previous take");
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", c.output})) << "a temporary was left";
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerLimits,
    ::testing::Values(
        // AIFF keeps the rate as an 80-bit float; libsndfile writes
        // 2147483647 Hz as 800 MHz.
        Refusal{"AiffAtTheLargestRate", kWav16, 2147483647, 100, "out.aiff", "cannot hold a sample rate of 2147483647 Hz"},
        Refusal{"CafAtTheLargestRate", kWav16, 2147483647, 100, "out.caf", ""},
        Refusal{"AiffAt96k", kWav16, 96000, 100, "out.aiff", ""},
        // libsndfile writes no FLAC at all for no frames, and an Opus
        // stream without its end.
        Refusal{"EmptyFlac", kWav16, 48000, 0, "out.flac", "has no empty form"},
        Refusal{"EmptyOpus", kWav16, 48000, 0, "out.opus", "has no empty form"},
        Refusal{"EmptyWav", kWav16, 48000, 0, "out.wav", ""},
        Refusal{"EmptyVorbis", kWav16, 48000, 0, "out.ogg", ""}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A stream's length is not known before it ends: an empty one is refused
// at its end, and nothing is left behind.
TEST(ContainerLimits, EmptyStreamToFlacIsRefusedAtItsEnd) {
    TempDir dir;
    const RunResult run = fxtest::runFx({"-", dir.file("out.flac"), "--raw", "1:48000", "-q"});
    EXPECT_EQ(run.exitCode, 4);
    fxtest::expectOneLine(run, "has no empty form");
    EXPECT_TRUE(dir.entries().empty());
}

// A length known in advance past a container's limit is refused before a
// byte is written: a sparse 4.4 GB raw input takes no room and no time.
TEST(ContainerLimits, KnownLengthPastAiffLimitIsRefusedBeforeWriting) {
    TempDir dir;
    const std::string in = dir.file("in.raw");
    const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (int64_t(1) << 32) + (int64_t(64) << 20)), 0);
    close(fd);
    const RunResult run = fxtest::runFx({in, dir.file("out.aiff"), "--raw", "2:48000", "-q"});
    EXPECT_EQ(run.exitCode, 4);
    fxtest::expectOneLine(run, "holds at most 4 GiB; choose caf, w64 or rf64");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.raw"});
}

}  // namespace
