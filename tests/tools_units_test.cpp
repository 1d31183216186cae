// klor-fx's parts below the command line: the output format choice, the
// signal statistics, the all-or-nothing output file, the dry/wet mix
// around the real effect, and pictures drawn from several threads.
#include <sndfile.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "fx_effect.h"
#include "fx_formats.h"
#include "fx_pending_file.h"
#include "fx_plot.h"
#include "fx_sample_quantiser.h"
#include "fx_signal_stats.h"
#include "tools_cli_support.h"

namespace {

using klorfx::InputFormat;
using klorfx::OutputRequest;
using klorfx::Status;

// ---------------------------------------------------------------------------
// chooseOutputFormat

struct Choice {
    int input;
    int rate;
    const char* path;
    const char* format;
    int bits;
    bool floatOutput;
    int exitCode;  // 0: `expected` is the format word
    // Read only when exitCode is 0; for refused rows it stays 0 and the test instead checks that
    // the output word was left untouched.
    int expected;
};

// Runs each row of the table through chooseOutputFormat with a stereo input, then checks either
// the chosen format word or that the request was refused with a message.
TEST(ChooseOutputFormat, Table) {
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Carries SF_ENDIAN_LITTLE, which the rows below expect to survive only while the container
    // stays AIFF: it is kept for "o.aiff" and an unrecognised extension, and dropped for "o.wav".
    const int aiffLittle = SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    const Choice cases[] = {
        // Kept as it is.
        {wav16, 44100, "o.wav", "", 0, false, 0, wav16},
        {aiffLittle, 44100, "o.aiff", "", 0, false, 0, aiffLittle},
        {aiffLittle, 44100, "o.unknown", "", 0, false, 0, aiffLittle},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, "o.flac", "", 0, false, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        // Container from the name or the option; the endianness only
        // travels with its own container.
        {aiffLittle, 44100, "o.wav", "", 0, false, 0, wav16},
        {wav16, 44100, "dir.flac/o", "", 0, false, 0, wav16},
        {wav16, 44100, "O.FLAC", "", 0, false, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {wav16, 44100, "o.flac", "caf", 0, false, 0, SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        {wav16, 44100, "o", "AIFF", 0, false, 0, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        // Encoding the container cannot hold: the closest it can.
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, "o.flac", "", 0, false, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_32, 44100, "o.flac", "", 0, false, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {SF_FORMAT_RAW | SF_FORMAT_FLOAT, 48000, "o.wav", "", 0, false, 0, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {wav16, 44100, "o.ogg", "", 0, false, 0, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {wav16, 48000, "o.opus", "", 0, false, 0, SF_FORMAT_OGG | SF_FORMAT_OPUS},
        // Options.
        {wav16, 44100, "o.wav", "", 24, false, 0, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {wav16, 44100, "o.wav", "", 8, false, 0, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {wav16, 44100, "o.aiff", "", 8, false, 0, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
        {wav16, 44100, "o.wav", "", 0, true, 0, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        // Refused.
        {wav16, 44100, "o.flac", "", 0, true, klorfx::kExitOutput, 0},
        {wav16, 44100, "o.flac", "", 32, false, klorfx::kExitOutput, 0},
        {wav16, 44100, "o.wav", "vaw", 0, false, klorfx::kExitUsage, 0},
    };
    for (const Choice& c : cases) {
        // Only the format word and sample rate vary per row; the channel count is fixed at 2 for
        // every case.
        InputFormat input;
        input.format = c.input;
        input.sampleRate = c.rate;
        input.channels = 2;
        OutputRequest request;
        request.path = c.path;
        request.format = c.format;
        request.bits = c.bits;
        request.floatOutput = c.floatOutput;
        // Starts at -1 so a refused case can show that chooseOutputFormat did not write through
        // the pointer.
        int format = -1;
        const Status status = klorfx::chooseOutputFormat(input, request, &format);
        // Rows have no names, so the path, format option and bits identify which row failed.
        SCOPED_TRACE(std::string(c.path) + " format '" + c.format + "' bits " + std::to_string(c.bits));
        EXPECT_EQ(status.exitCode, c.exitCode) << status.message;
        if (c.exitCode == 0) {
            // Format words are bit masks, so printing them in hex shows which container, subtype
            // or endian bits differ.
            EXPECT_EQ(format, c.expected) << std::hex << format << " != " << c.expected;
        } else {
            EXPECT_EQ(format, -1);
            EXPECT_FALSE(status.message.empty());
        }
    }
}

TEST(ChooseOutputFormat, DescribesTheChoice) {
    EXPECT_EQ(klorfx::describeFormat(SF_FORMAT_WAV | SF_FORMAT_PCM_16), "WAV (Microsoft), Signed 16 bit PCM");
    EXPECT_TRUE(klorfx::isIntegerSubtype(SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
    EXPECT_FALSE(klorfx::isIntegerSubtype(SF_FORMAT_WAV | SF_FORMAT_FLOAT));
}

// ---------------------------------------------------------------------------
// SignalStats

TEST(SignalStats, PeakRmsAndWhatAnIntegerOutputMustClip) {
    // A fresh accumulator reports an RMS of 0 rather than dividing zero by zero.
    klorfx::SignalStats stats;
    EXPECT_EQ(stats.rms(), 0.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> block1 = {0.5f, -0.5f, 1.0f, -1.0f};
    const std::vector<float> block2 = {1.0000001f, -3.0f, nan, 0.0f};
    stats.add(block1.data(), block1.size());
    EXPECT_EQ(stats.beyondFullScale(), 0u) << "+-1 is full scale itself";
    // Squares of block1 sum to 0.25 + 0.25 + 1 + 1 = 2.5 over 4 samples, giving sqrt(0.625).
    EXPECT_DOUBLE_EQ(stats.rms(), std::sqrt(2.5 / 4));
    stats.add(block2.data(), block2.size());
    // The NaN is still counted as a sample even though it is kept out of the RMS.
    EXPECT_EQ(stats.samples(), 8u);
    // The peak is the largest magnitude, so -3 gives 3 and the NaN does not displace it.
    EXPECT_EQ(stats.peak(), 3.0f);
    EXPECT_EQ(stats.beyondFullScale(), 3u) << "1.0000001, -3 and NaN";
    EXPECT_TRUE(std::isfinite(stats.rms())) << "NaN stays out of the RMS";
    EXPECT_EQ(klorfx::toDecibels(0.5), 20.0 * std::log10(0.5));
    // log10 of zero is negative infinity, so silence maps to an infinite decibel value rather than
    // an error.
    EXPECT_TRUE(std::isinf(klorfx::toDecibels(0.0)));
}

// ---------------------------------------------------------------------------
// PendingFile

mode_t currentUmask() {
    // The mask can only be read by setting it, so it is set to 0 and then immediately restored.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST(PendingFile, InvisibleUntilCommittedThenReplacesTheOldFile) {
    fxtest::TempDir dir;
    const std::string path = dir.file("out.wav");
    fxtest::writeText(path, "old");
    std::unique_ptr<klorfx::PendingFile> pending;
    ASSERT_TRUE(klorfx::PendingFile::create(path, &pending).ok());
    // Writes go straight to the temporary's descriptor, and the destination keeps its old bytes
    // until commit.
    ASSERT_EQ(write(pending->fd(), "new", 3), 3);
    EXPECT_EQ(fxtest::readBytes(path), "old");
    EXPECT_EQ(dir.entries().size(), 2u) << "the temporary sits beside the destination";
    ASSERT_TRUE(pending->commit().ok());
    // Destroying the object after a successful commit must not remove or undo the renamed file.
    pending.reset();
    EXPECT_EQ(fxtest::readBytes(path), "new");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // With a umask of 022, the expected mode is 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask()) << "usual permissions, not mkstemp's 0600";
}

TEST(PendingFile, DroppedWithoutCommitLeavesNothing) {
    fxtest::TempDir dir;
    {
        std::unique_ptr<klorfx::PendingFile> pending;
        ASSERT_TRUE(klorfx::PendingFile::create(dir.file("out.wav"), &pending).ok());
        // Leaving this scope destroys the uncommitted file, which must delete its temporary.
        ASSERT_EQ(write(pending->fd(), "partial", 7), 7);
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(PendingFile, RefusesMissingDirectoriesAndDirectories) {
    fxtest::TempDir dir;
    std::unique_ptr<klorfx::PendingFile> pending;
    // A path inside a missing directory, the directory itself and the directory with a trailing
    // slash must all be refused with kExitOutput, before anything is created.
    EXPECT_EQ(klorfx::PendingFile::create(dir.file("missing/out.wav"), &pending).exitCode, klorfx::kExitOutput);
    EXPECT_EQ(klorfx::PendingFile::create(dir.path(), &pending).exitCode, klorfx::kExitOutput);
    EXPECT_EQ(klorfx::PendingFile::create(dir.path() + "/", &pending).exitCode, klorfx::kExitOutput);
    EXPECT_EQ(pending, nullptr);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(PendingFile, TemporaryNameFitsBesideTheLongestName) {
    fxtest::TempDir dir;
    const long limit = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    // With a limit of 255 this builds 251 'x' characters plus ".wav", a name exactly at the limit,
    // so a temporary cannot simply add characters to it.
    const std::string name = std::string(static_cast<size_t>(limit) - 4, 'x') + ".wav";
    std::unique_ptr<klorfx::PendingFile> pending;
    const Status created = klorfx::PendingFile::create(dir.file(name), &pending);
    ASSERT_TRUE(created.ok()) << created.message;
    const std::vector<std::string> during = dir.entries();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_LE(during[0].size(), static_cast<size_t>(limit));
    // rfind from position 0 only matches at the start, so this checks that the temporary begins
    // with a dot followed by the start of the destination name.
    EXPECT_EQ(during[0].rfind(".xxx", 0), 0u) << "still recognisably this output's temporary";
    ASSERT_TRUE(pending->commit().ok());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

// The plot and the audio output are pending together; once the plot is
// committed, a signal must still remove the audio's temporary.
TEST(PendingFile, SignalAfterOneOfTwoIsCommittedRemovesTheOther) {
    fxtest::TempDir dir;
    // The signal is raised in a child so that the cleanup handler's exit does not end the test
    // process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The handler is installed before either file exists, so it must pick up files created
        // afterwards.
        klorfx::installInterruptCleanup();
        std::unique_ptr<klorfx::PendingFile> audio;
        std::unique_ptr<klorfx::PendingFile> plot;
        if (!klorfx::PendingFile::create(dir.file("out.wav"), &audio).ok()) _exit(1);
        if (!klorfx::PendingFile::create(dir.file("plot.png"), &plot).ok()) _exit(1);
        if (write(audio->fd(), "partial", 7) != 7) _exit(1);
        if (!plot->commit().ok()) _exit(1);
        // plot is committed and audio is still pending when the signal arrives.
        raise(SIGTERM);
        // Reached only if SIGTERM does not end the process, and then the exit code check fails.
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // WIFEXITED together with 128 + SIGTERM means the handler removed the temporaries and then
    // exited with that code, rather than the process dying from the signal.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plot.png"});
}

// ---------------------------------------------------------------------------
// SampleQuantiser: the header's worked examples, at the file's resolution.

int64_t quantise(float x, int bits) {
    klorfx::SampleQuantiser q(bits, false);
    int32_t out = 0;
    q.convert(&x, &out, 1);
    return static_cast<int64_t>(out) >> (32 - bits);
}

// Each row is one input, bit depth and expected integer. Exact halves of a step round to even
// (0.5, 1.5 and 2.5 steps give 0, 2 and 2), values beyond full scale and infinities clip, NaN
// becomes 0, and +1.0 stops one step below the top.
TEST(SampleQuantiser, WorkedExamples) {
    // One step at 16 bits, so a multiple of lsb16 lands exactly on or halfway between output
    // codes.
    const float lsb16 = 1.0f / 32768.0f;
    const struct {
        float x;
        int bits;
        int64_t expected;
    } cases[] = {
        {0.5f, 16, 16384},        {1.0f, 16, 32767},          {-1.0f, 16, -32768},     {3.0e-5f, 16, 1},
        {0.5f * lsb16, 16, 0},    {1.5f * lsb16, 16, 2},      {-0.5f * lsb16, 16, 0},  {-1.5f * lsb16, 16, -2},
        {2.5f * lsb16, 16, 2},    {-2.5f * lsb16, 16, -2},    {1e30f, 16, 32767},      {-1e30f, 16, -32768},
        {std::numeric_limits<float>::quiet_NaN(), 16, 0},     {-std::numeric_limits<float>::infinity(), 16, -32768},
        {std::numeric_limits<float>::infinity(), 16, 32767},  {0.5f, 8, 64},            {1.0f, 8, 127},
        {-1.0f, 8, -128},         {1.0f, 24, 8388607},        {-1.0f, 32, INT32_MIN},  {1.0f, 32, INT32_MAX},
        {0.25f, 32, 1 << 29},     {-0.0f, 16, 0},             {1e-45f, 16, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantise(c.x, c.bits), c.expected) << c.x << " at " << c.bits << " bits";
    }
}

TEST(SampleQuantiser, DitherRepeatsFromItsSeedAndStaysWithinOneStep) {
    std::vector<float> in(4096);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.7f * std::sin(0.01f * static_cast<float>(i));
    std::vector<int32_t> a(in.size()), b(in.size()), c(in.size()), plain(in.size());
    // Two quantisers built with the default seed must produce identical noise, so output is
    // repeatable from run to run.
    klorfx::SampleQuantiser(16, true).convert(in.data(), a.data(), in.size());
    klorfx::SampleQuantiser(16, true).convert(in.data(), b.data(), in.size());
    klorfx::SampleQuantiser(16, true, 7).convert(in.data(), c.data(), in.size());
    klorfx::SampleQuantiser(16, false).convert(in.data(), plain.data(), in.size());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c) << "another seed, other noise";
    for (size_t i = 0; i < in.size(); ++i) {
        // Compared at 16-bit resolution, dither may move a sample by at most one step away from
        // plain rounding.
        EXPECT_LE(std::abs((a[i] >> 16) - (plain[i] >> 16)), 1) << i;
    }
    // At 24 bits it does nothing.
    klorfx::SampleQuantiser deep(24, true);
    // At 24 bits the quantiser reports that it adds no dither.
    EXPECT_FALSE(deep.dithers());
}

// ---------------------------------------------------------------------------
// EffectRunner: the mix around the real effect, in place and not.

std::vector<uint32_t> bits(const std::vector<float>& samples) {
    std::vector<uint32_t> result(samples.size());
    std::memcpy(result.data(), samples.data(), samples.size() * sizeof(float));
    return result;
}

TEST(EffectRunner, InPlaceMatchesSeparateBuffersAtEveryMix) {
    std::unique_ptr<klorfx::EffectModule> module;
    ASSERT_TRUE(klorfx::EffectModule::load(KLOR_PLUGIN_PATH, false, &module).ok());
    // 1003 stereo frames at amplitude 0.9; wet is the effect's reference output at level 0.8.
    const std::vector<float> in = fxtest::testSignal(1003, 2, 0.9f);
    const std::vector<float> wet = fxtest::effectOutput(in, 2, 0.8f);
    for (float mix : {0.0f, 0.3f, 1.0f}) {
        SCOPED_TRACE(mix);
        std::unique_ptr<klorfx::EffectRunner> runner;
        // A new runner is made for each mix value with level 0.8 and mask 0xFFFF, so no state
        // carries over from one mix to the next.
        ASSERT_TRUE(module->makeRunner(0.8f, 0xFFFF, &runner).ok());
        std::vector<float> separate(in.size());
        ASSERT_TRUE(runner->process(in.data(), separate.data(), 1003, 2, mix).ok());
        std::vector<float> inPlace = in;
        // The same pointer for input and output, which must give bit-identical results to separate
        // buffers.
        ASSERT_TRUE(runner->process(inPlace.data(), inPlace.data(), 1003, 2, mix).ok());
        EXPECT_EQ(bits(inPlace), bits(separate));
        // At mix 0 the output is the dry input bit for bit, and at mix 1 it is the effect's output
        // bit for bit.
        if (mix == 0.0f) {
            EXPECT_EQ(bits(separate), bits(in));
        }
        if (mix == 1.0f) {
            EXPECT_EQ(bits(separate), bits(wet));
        }
    }
}

TEST(EffectRunner, MaskAndLevelReachTheInstance) {
    std::unique_ptr<klorfx::EffectModule> module;
    ASSERT_TRUE(klorfx::EffectModule::load(KLOR_PLUGIN_PATH, false, &module).ok());
    std::unique_ptr<klorfx::EffectRunner> runner;
    // Mask 0x2 sets only the second bit; in these interleaved frames the second channel is out[1]
    // and out[3].
    ASSERT_TRUE(module->makeRunner(0.5f, 0x2, &runner).ok());
    const float in[4] = {0.5f, 0.5f, -0.25f, -0.25f};
    float out[4];
    // Two frames of two channels at mix 1.0, so the processed channel is fully wet and the other
    // passes through unchanged.
    ASSERT_TRUE(runner->process(in, out, 2, 2, 1.0f).ok());
    // Level 0.5: 0.5 -> 0.75, -0.25 -> -0.5, on channel 2 only.
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.75f);
    EXPECT_EQ(out[2], -0.25f);
    EXPECT_EQ(out[3], -0.5f);
}

TEST(EffectModule, LoadFailureNamesThePathOnce) {
    std::unique_ptr<klorfx::EffectModule> module;
    // Loading is called with its flag set to true, and for that call the message is expected to
    // suggest --plugin.
    const Status status = klorfx::EffectModule::load("/nonexistent/libx.so", true, &module);
    EXPECT_EQ(status.exitCode, klorfx::kExitPlugin);
    EXPECT_EQ(module, nullptr);
    const std::string path = "/nonexistent/libx.so";
    // Searching again from just past the first match checks that the path appears exactly once.
    const size_t first = status.message.find(path);
    ASSERT_NE(first, std::string::npos) << status.message;
    EXPECT_EQ(status.message.find(path, first + 1), std::string::npos) << status.message;
    EXPECT_NE(status.message.find("--plugin"), std::string::npos) << "a default path suggests --plugin";
}

// ---------------------------------------------------------------------------
// writePlot from several threads at once, as the Python face may: the
// first pictures of the process race to load cairo (this test binary does
// not link it), and every thread must get the same table and the same
// bytes: a PNG of kPlotWidth x kPlotHeight.

uint32_t bigEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Reads four bytes with the most significant first, so 00 00 02 80 gives 640.
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(Plot, ThreadsRacingToLoadCairoDrawTheSameBytes) {
    klorfx::PlotData data;
    // 801 inputs from -2.0 to 2.0 in steps of 0.005.
    for (int i = 0; i <= 800; ++i) data.curveInput.push_back(-2.0f + 0.005f * static_cast<float>(i));
    for (float level : {0.0f, 0.5f}) {
        klorfx::TransferCurve curve;
        curve.level = level;
        // Only the 0.5 curve is marked as current; level 0 gives the identity curve x / (1 + 0).
        curve.current = level == 0.5f;
        for (float x : data.curveInput) curve.output.push_back(x / (1.0f + level * std::fabs(x)));
        data.curves.push_back(curve);
    }
    data.before = fxtest::testSignal(480, 1, 0.8f);
    for (float v : data.before) data.after.push_back(v / (1.0f + 0.5f * std::fabs(v)));
    data.sampleRate = 48000;
    data.afterLabel = "after (level 0.50)";
    data.source = "in.wav";

    fxtest::TempDir dir;
    constexpr int kThreads = 4;
    // Each thread decrements this and then spins until every thread has arrived, so the writePlot
    // calls start together and race on the first load.
    std::atomic<int> waiting{kThreads};
    std::vector<Status> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            // Each thread writes its own file and status slot, so the only shared work is inside
            // writePlot.
            statuses[t] = klorfx::writePlot(dir.file("p" + std::to_string(t) + ".png"), data);
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string first = fxtest::readBytes(dir.file("p0.png"));
    // More than 24 bytes guarantees that the width and height fields at offsets 16 to 23 can be
    // read.
    ASSERT_GT(first.size(), 24u);
    EXPECT_EQ(first.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The chunk type follows the 8-byte signature and the 4-byte chunk length, and width and
    // height are the first two big-endian words of the IHDR data.
    EXPECT_EQ(first.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian32(first, 16), static_cast<uint32_t>(klorfx::kPlotWidth));
    EXPECT_EQ(bigEndian32(first, 20), static_cast<uint32_t>(klorfx::kPlotHeight));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(statuses[t].ok()) << statuses[t].message;
        // Every thread's file must match thread 0's byte for byte, so a thread that drew with
        // another table shows up here.
        EXPECT_TRUE(fxtest::readBytes(dir.file("p" + std::to_string(t) + ".png")) == first)
            << "thread " << t << " drew other bytes";
    }
    // The font caches live until exit; sanitizer builds free them, as
    // klor-fx's main does, so that the leak checker passes.
    klorfx::releasePlotCaches();
}

}  // namespace
