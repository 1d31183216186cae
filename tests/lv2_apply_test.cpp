// The bundle as a user meets it: lilv's lv2apply runs a WAV file through
// KLOR Distortion, found through LV2_PATH in the build tree. lv2apply runs
// the plug-in one frame per call, so these cases also cover the smallest
// block a host can send.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lv2_test_support.h"

// runTool walks this list to hand the test's own environment to the spawned tool, with any
// inherited LV2_PATH left out.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using lv2test::Stereo;

// Every case writes this many frames and checks that the output file holds exactly as many.
constexpr size_t kFrames = 4801;  // odd, and more than any internal chunk

// A decoded sound file as the tests compare it; channels stays 0 when readWav could not open the
// file, and frames() then gives 0 instead of dividing by zero.
struct Audio {
    int channels = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
    // De-interleaves one channel with no bounds check, so c must be below channels; for a stereo
    // file, frame 3 of channel 1 is samples[3 * 2 + 1], that is samples[7].
    std::vector<float> channel(int c) const {
        std::vector<float> out(frames());
        for (size_t f = 0; f < out.size(); ++f) out[f] = samples[f * channels + c];
        return out;
    }
};

// Writes 32-bit float samples at the test rate, so the values the plug-in reads are exactly the
// ones generated; the integer division drops any trailing samples that do not fill a whole frame.
void writeWav(const fs::path& path, const std::vector<float>& interleaved, int channels) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(lv2test::kRate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
    EXPECT_EQ(sf_writef_float(file, interleaved.data(), frames), frames);
    sf_close(file);
}

// On an open failure it records a test failure and returns an empty Audio, so the comparisons that
// follow fail on length instead of reading unallocated memory.
Audio readWav(const fs::path& path) {
    Audio audio;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return audio;
    audio.channels = info.channels;
    audio.format = info.format;
    // The buffer is sized for all frames of all channels so that one sf_readf_float call can fill
    // it.
    audio.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    EXPECT_EQ(sf_readf_float(file, audio.samples.data(), info.frames), info.frames);
    sf_close(file);
    return audio;
}

// Gives every test its own fresh work directory in the build tree, named after the test, for its
// input, output and log files.
class Lv2Apply : public ::testing::Test {
protected:
    void SetUp() override {
        // KLOR_LV2APPLY is an empty string when the build found no lv2apply, and every test of the
        // fixture is then skipped.
        if (std::string(KLOR_LV2APPLY).empty()) {
            GTEST_SKIP() << "lv2apply not found (Debian package lilv-utils)";
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised names contain '/', e.g. "Levels/Lv2ApplyLevels" and
        // "MatchesKlorFxSampleForSample/0"; replacing it keeps each test to one directory level.
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        work_ = fs::path(KLOR_TEST_BINARY_DIR) / "lv2_apply_work" / name;
        // Emptied first, so files left by an earlier run cannot pass for this run's output.
        fs::remove_all(work_);
        fs::create_directories(work_);
    }

    // Runs lv2apply with LV2_PATH holding only the build tree's bundles, so
    // that an installed copy cannot stand in for the one under test.
    ::testing::AssertionResult apply(const std::vector<std::string>& controls, const fs::path& in,
                                     const fs::path& out, const char* uri = lv2test::kPluginUri) {
        std::vector<std::string> args = {KLOR_LV2APPLY};
        // Controls come as symbol and value pairs, each becoming "-c symbol value": {"level",
        // "0.8", "mix", "1"} gives -c level 0.8 -c mix 1; an unpaired last element is ignored.
        for (size_t i = 0; i + 1 < controls.size(); i += 2) {
            args.insert(args.end(), {"-c", controls[i], controls[i + 1]});
        }
        args.insert(args.end(), {"-i", in.string(), "-o", out.string(), uri});
        return runTool(args);
    }

    ::testing::AssertionResult runTool(std::vector<std::string> args) {
        // LV2_PATH lists directories that contain bundles, so it gets the parent of the bundle
        // directory, not the bundle itself.
        std::vector<std::string> env = {std::string("LV2_PATH=") +
                                        fs::path(KLOR_LV2_BUNDLE_DIR).parent_path().string()};
        for (char** e = environ; *e != nullptr; ++e) {
            // rfind with position 0 is a prefix test, so every inherited LV2_PATH entry is dropped
            // and only the one above remains.
            if (std::string(*e).rfind("LV2_PATH=", 0) != 0) env.push_back(*e);
        }
        std::vector<char*> argv, envp;
        // argv and envp point into the strings of args and env, which this function owns and keeps
        // alive until the child has been started.
        for (auto& a : args) argv.push_back(&a[0]);
        for (auto& e : env) envp.push_back(&e[0]);
        // posix_spawn needs both arrays to end with a null pointer.
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        const fs::path log = work_ / "tool.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout is opened on the log, truncated on every run; the dup2 after it,
        // applied in this order, sends stderr to the same file.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        // argv[0] is taken as the path to execute; posix_spawn does not search PATH for it.
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // A non-zero return means no child was started, so there is nothing to wait for.
        if (spawned != 0) return ::testing::AssertionFailure() << "cannot start " << args[0];
        int status = 0;
        waitpid(pid, &status, 0);

        std::ostringstream command;
        for (const auto& a : args) command << a << ' ';
        std::ifstream text(log);
        const std::string output((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
        // An exit through a signal fails as well as a non-zero exit code; the message carries the
        // command line and everything the tool printed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return ::testing::AssertionFailure()
                   << command.str() << "failed with status " << status << ":\n" << output;
        }
        return ::testing::AssertionSuccess();
    }

    fs::path work_;
};

// Stereo in, stereo 32-bit float out, same length: the file round trip
// itself must not touch a sample.
void expectStereoFloatLike(const Audio& out, size_t frames) {
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.frames(), frames);
    // SF_FORMAT_SUBMASK keeps only the sample encoding of the format word, so this requires float
    // samples whatever the container.
    EXPECT_EQ(out.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
}

// The parameter is the level as text: the same string goes to lv2apply's -c and, through
// std::stof, to the reference render.
class Lv2ApplyLevels : public Lv2Apply, public ::testing::WithParamInterface<const char*> {};

TEST_P(Lv2ApplyLevels, MatchesTheReferenceHostSampleForSample) {
    const std::string level = GetParam();
    const Stereo in = lv2test::testSignal(kFrames);
    writeWav(work_ / "in.wav", lv2test::interleave(in), 2);
    ASSERT_TRUE(apply({"level", level}, work_ / "in.wav", work_ / "out.wav"));

    const Audio out = readWav(work_ / "out.wav");
    expectStereoFloatLike(out, kFrames);
    const Stereo expected = lv2test::referenceRender(in, std::stof(level));
    EXPECT_TRUE(lv2test::sameBits(out.channel(0), expected.left)) << "left, level " << level;
    EXPECT_TRUE(lv2test::sameBits(out.channel(1), expected.right)) << "right, level " << level;
}

TEST_P(Lv2ApplyLevels, MatchesKlorFxSampleForSample) {
    // The command-line tool of this project, given the same file and level.
    if (std::string(KLOR_FX_PATH).empty()) GTEST_SKIP() << "klor-fx is not built";
    const std::string level = GetParam();
    const Stereo in = lv2test::testSignal(kFrames);
    writeWav(work_ / "in.wav", lv2test::interleave(in), 2);
    ASSERT_TRUE(apply({"level", level}, work_ / "in.wav", work_ / "lv2.wav"));
    // klor-fx runs through the same spawn path, so it also sees only the build tree's LV2_PATH and
    // writes to the same log file.
    ASSERT_TRUE(runTool({KLOR_FX_PATH, (work_ / "in.wav").string(), (work_ / "fx.wav").string(),
                         "--level", level, "--plugin", KLOR_PLUGIN_PATH}));

    const Audio lv2 = readWav(work_ / "lv2.wav");
    const Audio fx = readWav(work_ / "fx.wav");
    ASSERT_EQ(fx.channels, 2);
    EXPECT_TRUE(lv2test::sameBits(lv2.channel(0), fx.channel(0))) << "left, level " << level;
    EXPECT_TRUE(lv2test::sameBits(lv2.channel(1), fx.channel(1))) << "right, level " << level;
}

// Each level runs every TEST_P of Lv2ApplyLevels, including the mono one below.
INSTANTIATE_TEST_SUITE_P(Levels, Lv2ApplyLevels, ::testing::Values("0", "0.5", "1"));

TEST_F(Lv2Apply, WithoutControlsRunsAtTheDefaultLevelOfOneHalf) {
    const Stereo in = lv2test::testSignal(kFrames);
    writeWav(work_ / "in.wav", lv2test::interleave(in), 2);
    ASSERT_TRUE(apply({}, work_ / "in.wav", work_ / "out.wav"));

    const Audio out = readWav(work_ / "out.wav");
    expectStereoFloatLike(out, kFrames);
    const Stereo expected = lv2test::referenceRender(in, 0.5f);
    EXPECT_TRUE(lv2test::sameBits(out.channel(0), expected.left));
    EXPECT_TRUE(lv2test::sameBits(out.channel(1), expected.right));
}

// With enabled 0, even level 1 must leave every sample of both channels untouched.
TEST_F(Lv2Apply, BypassGivesTheInputBitForBit) {
    // Bypassed from the first frame: the stream starts in its settled state,
    // so there is no crossfade at all.
    const Stereo in = lv2test::testSignal(kFrames);
    writeWav(work_ / "in.wav", lv2test::interleave(in), 2);
    ASSERT_TRUE(apply({"level", "1", "enabled", "0"}, work_ / "in.wav", work_ / "out.wav"));

    const Audio out = readWav(work_ / "out.wav");
    expectStereoFloatLike(out, kFrames);
    EXPECT_TRUE(lv2test::sameBits(out.channel(0), in.left));
    EXPECT_TRUE(lv2test::sameBits(out.channel(1), in.right));
}

TEST_F(Lv2Apply, AcceptsAMonoFileAndShapesItOnBothOutputs) {
    // lv2apply feeds the one input channel to both inputs of the plug-in and
    // writes as many channels as the plug-in has outputs.
    const Stereo signal = lv2test::testSignal(kFrames);
    writeWav(work_ / "mono.wav", signal.left, 1);
    ASSERT_TRUE(apply({"level", "0.5"}, work_ / "mono.wav", work_ / "out.wav"));

    const Audio out = readWav(work_ / "out.wav");
    expectStereoFloatLike(out, kFrames);
    // The expected signal is the reference render of that one channel, and both outputs must match
    // it.
    const std::vector<float> expected = lv2test::referenceRender(signal.left, 1, 0.5f);
    EXPECT_TRUE(lv2test::sameBits(out.channel(0), expected));
    EXPECT_TRUE(lv2test::sameBits(out.channel(1), expected));
}

TEST_F(Lv2Apply, EnabledIsAToggleThatIsOnForAnyValueAboveZero) {
    const Stereo in = lv2test::testSignal(kFrames);
    writeWav(work_ / "in.wav", lv2test::interleave(in), 2);
    const Stereo shaped = lv2test::referenceRender(in, 0.5f);
    struct Case {
        const char* value;
        bool on;
    };
    // 1e-45 is the smallest positive float, a subnormal, and it still counts as on; 0 and -1 both
    // count as off. Every case writes over the same out.wav.
    for (const Case& c : {Case{"0.49", true}, Case{"1e-45", true}, Case{"0", false}, Case{"-1", false}}) {
        ASSERT_TRUE(apply({"enabled", c.value}, work_ / "in.wav", work_ / "out.wav"));
        const Audio out = readWav(work_ / "out.wav");
        const Stereo& expected = c.on ? shaped : in;
        EXPECT_TRUE(lv2test::sameBits(out.channel(0), expected.left)) << "enabled " << c.value;
        EXPECT_TRUE(lv2test::sameBits(out.channel(1), expected.right)) << "enabled " << c.value;
    }
}

TEST_F(Lv2Apply, OutputAndMixAtTheirDefaultsChangeNothingAndMixZeroGivesTheInput) {
    const Stereo in = lv2test::testSignal(kFrames);
    writeWav(work_ / "in.wav", lv2test::interleave(in), 2);
    ASSERT_TRUE(apply({"level", "0.8", "output", "0", "mix", "1"}, work_ / "in.wav", work_ / "wet.wav"));
    // With mix 0, even +12 dB of output gain must leave the input bit for bit, so the gain acts
    // only on the effect's path.
    ASSERT_TRUE(apply({"level", "0.8", "output", "12", "mix", "0"}, work_ / "in.wav", work_ / "dry.wav"));
    const Stereo expected = lv2test::referenceRender(in, 0.8f);
    const Audio wet = readWav(work_ / "wet.wav");
    const Audio dry = readWav(work_ / "dry.wav");
    EXPECT_TRUE(lv2test::sameBits(wet.channel(0), expected.left));
    EXPECT_TRUE(lv2test::sameBits(wet.channel(1), expected.right));
    EXPECT_TRUE(lv2test::sameBits(dry.channel(0), in.left));
    EXPECT_TRUE(lv2test::sameBits(dry.channel(1), in.right));
}

// The mono plug-in has one output, so lv2apply writes a one-channel file, which must match both
// klor-fx and the reference render of that channel.
TEST_P(Lv2ApplyLevels, MonoPluginMatchesKlorFxOnAMonoFile) {
    if (std::string(KLOR_FX_PATH).empty()) GTEST_SKIP() << "klor-fx is not built";
    const std::string level = GetParam();
    const Stereo signal = lv2test::testSignal(kFrames);
    writeWav(work_ / "mono.wav", signal.left, 1);
    ASSERT_TRUE(apply({"level", level}, work_ / "mono.wav", work_ / "lv2.wav", lv2test::kMonoPluginUri));
    ASSERT_TRUE(runTool({KLOR_FX_PATH, (work_ / "mono.wav").string(), (work_ / "fx.wav").string(),
                         "--level", level, "--plugin", KLOR_PLUGIN_PATH}));

    const Audio lv2 = readWav(work_ / "lv2.wav");
    const Audio fx = readWav(work_ / "fx.wav");
    ASSERT_EQ(lv2.channels, 1);
    ASSERT_EQ(fx.channels, 1);
    EXPECT_EQ(lv2.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_TRUE(lv2test::sameBits(lv2.channel(0), fx.channel(0))) << "level " << level;
    EXPECT_TRUE(lv2test::sameBits(lv2.channel(0), lv2test::referenceRender(signal.left, 1, std::stof(level))));
}

}  // namespace
