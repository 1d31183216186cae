// klor-fx's failures as users meet them: one clear line on standard error,
// the documented exit code, and no output file, partial or temporary, left
// behind; an existing output stays as it was.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::TempDir;

// A shared library that is not a KLOR plug-in: libsndfile itself.
std::string foreignLibrary() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&sf_open), &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// A directory holding a valid input "in.wav", a text file "notes.txt" and
// a subdirectory "sub"; the operands below name them with these markers.
class ErrorRun : public ::testing::Test {
protected:
    // Runs before every test, so each case gets its own fresh directory; before_ is recorded only
    // after the three entries exist, which makes them the expected contents of the directory after
    // a clean failure.
    void SetUp() override {
        Audio in;
        in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        in.channels = 2;
        in.sampleRate = 44100;
        in.samples = fxtest::testSignal(300, 2, 0.5f);
        fxtest::writeAudio(dir_.file("in.wav"), in);
        fxtest::writeText(dir_.file("notes.txt"), "not audio at all\n");
        // An ASSERT failing inside SetUp stops SetUp, and gtest then skips the test body, so no
        // case runs against a directory without "sub".
        ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
        before_ = dir_.entries();
    }

    // Rewrites the operands of a case into real paths: "@in.wav" becomes dir_.file("in.wav"),
    // "@nowhere/out.wav" a path under a subdirectory that does not exist, and "%foreign" the path
    // of the library holding sf_open; "-", options and absolute paths pass through unchanged.
    std::vector<std::string> expand(const std::vector<std::string>& args) const {
        std::vector<std::string> result;
        for (const std::string& a : args) {
            // rfind with position 0 can only match at the start, so this is a prefix test; an "@"
            // later in an operand is left alone.
            if (a.rfind("@", 0) == 0) {
                result.push_back(dir_.file(a.substr(1)));
            } else if (a == "%foreign") {
                // foreignLibrary returns "" when dladdr cannot place sf_open, and that empty
                // string is then passed as the operand.
                result.push_back(foreignLibrary());
            } else {
                result.push_back(a);
            }
        }
        return result;
    }

    // The run failed as expected and left the directory as it was.
    void expectCleanFailure(const fxtest::RunResult& run, int code, const std::string& message) {
        // Streaming run.err into the failure shows what klor-fx actually printed when the code is
        // wrong.
        EXPECT_EQ(run.exitCode, code) << run.err;
        fxtest::expectOneLine(run, message);
        // Once the test has a fatal failure, the remaining checks are skipped so they do not pile
        // more messages onto the first one.
        if (HasFatalFailure()) return;
        // A failing run must print nothing on standard output, not even a partial summary.
        EXPECT_EQ(run.out, "");
        // Comparing whole listings with the snapshot catches a leftover temporary as well as a
        // committed output.
        EXPECT_EQ(dir_.entries(), before_) << "files were left behind";
    }

    // The scratch directory that every operand written as "@name" points into.
    TempDir dir_;
    // The expected listing after a failed run; tests that add files themselves must take it again
    // after adding them.
    std::vector<std::string> before_;
};

// One row of the table below: name becomes the test name through the lambda passed to
// INSTANTIATE_TEST_SUITE_P, and "%foreign" in args names a library that is not a plug-in.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // "@name" = file in the test directory
    int exitCode;
    const char* message;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Mixing the fixture into the parameterised suite gives every table row its own SetUp and its own
// directory.
class ErrorCases : public ErrorRun, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorCases, OneLineExitCodeAndNoOutput) {
    const ErrorCase& c = GetParam();
    // Each row is one run of klor-fx with its operands expanded, followed by the full
    // clean-failure check.
    expectCleanFailure(fxtest::runFx(expand(c.args)), c.exitCode, c.message);
}

// Exit codes: 2 usage, 3 input, 4 output, 5 plug-in.
INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorCases,
    ::testing::Values(
        ErrorCase{"MissingInput", {"@missing.wav", "@out.wav"}, 3, "cannot open '"},
        ErrorCase{"MissingInputSaysWhy", {"@missing.wav", "@out.wav"}, 3, "No such file or directory"},
        ErrorCase{"UnsupportedInput", {"@notes.txt", "@out.wav"}, 3,
                  "is not in an audio format libsndfile reads"},
        ErrorCase{"InputIsDirectory", {"@sub", "@out.wav"}, 3, "is a directory"},
        ErrorCase{"PluginMissing", {"@in.wav", "@out.wav", "--plugin", "/nonexistent/libklor.so"}, 5,
                  "cannot load the plug-in '/nonexistent/libklor.so'"},
        ErrorCase{"PluginNotAModule", {"@in.wav", "@out.wav", "--plugin", "@notes.txt"}, 5,
                  "cannot open the module"},
        ErrorCase{"PluginWithoutEntryPoint", {"@in.wav", "@out.wav", "--plugin", "%foreign"}, 5,
                  "has no KLORGetDSPDescriptionEx"},
        ErrorCase{"LevelNotANumber", {"@in.wav", "@out.wav", "--level", "abc"}, 2,
                  "--level: 'abc' is not a finite number"},
        ErrorCase{"LevelTrailingText", {"@in.wav", "@out.wav", "--level=0.5x"}, 2,
                  "--level: '0.5x' is not a finite number"},
        ErrorCase{"LevelNan", {"@in.wav", "@out.wav", "--level", "nan"}, 2, "--level: 'nan'"},
        ErrorCase{"LevelNegative", {"@in.wav", "@out.wav", "--level", "-1"}, 2, "--level: '-1' is outside 0 to 1"},
        ErrorCase{"LevelHuge", {"@in.wav", "@out.wav", "--level", "-1e30"}, 2,
                  "--level: '-1e30' is outside 0 to 1"},
        ErrorCase{"InputIsOutput", {"@in.wav", "@in.wav"}, 2, "IN and OUT are the same file"},
        ErrorCase{"PlotIsInput", {"--plot", "@in.wav", "@in.wav", "@out.wav"}, 2, "--plot: '"},
        ErrorCase{"MaskAbove16Bits", {"@in.wav", "@out.wav", "--mask", "0x10000"}, 2,
                  "--mask: '0x10000' is above 0xFFFF"},
        ErrorCase{"MaskAbove16BitsDecimal", {"@in.wav", "@out.wav", "--mask", "65536"}, 2,
                  "--mask: '65536' is above 0xFFFF"},
        ErrorCase{"MaskNegative", {"@in.wav", "@out.wav", "--mask", "-1"}, 2,
                  "--mask: '-1' is not a channel mask"},
        ErrorCase{"BlockZero", {"@in.wav", "@out.wav", "--block", "0"}, 2, "--block: must be at least 1 frame"},
        ErrorCase{"BlockTooLarge", {"@in.wav", "@out.wav", "--block", "65537"}, 2,
                  "--block: '65537' is above 65536 frames"},
        ErrorCase{"MixAboveOne", {"@in.wav", "@out.wav", "--mix", "1.5"}, 2, "--mix: '1.5' is outside 0 to 1"},
        ErrorCase{"MixNegative", {"@in.wav", "@out.wav", "--mix", "-0.1"}, 2, "--mix: '-0.1' is outside 0 to 1"},
        ErrorCase{"BitsUnsupported", {"@in.wav", "@out.wav", "--bits", "12"}, 2,
                  "--bits: '12' is not one of 8, 16, 24, 32"},
        ErrorCase{"BitsWithFloat", {"@in.wav", "@out.wav", "--bits", "16", "--float"}, 2,
                  "--bits and --float exclude each other"},
        ErrorCase{"UnknownFormat", {"@in.wav", "@out.wav", "--format", "nope"}, 2,
                  "--format: 'nope' is not a container"},
        ErrorCase{"UnknownOption", {"@in.wav", "@out.wav", "--levle", "0.5"}, 2, "unknown option '--levle'"},
        ErrorCase{"OptionWithoutValue", {"@in.wav", "@out.wav", "--level"}, 2, "--level: needs a value"},
        ErrorCase{"NoOperands", {}, 2, "missing input and output files"},
        ErrorCase{"NoOutput", {"@in.wav"}, 2, "missing output file"},
        ErrorCase{"TooManyOperands", {"@in.wav", "@out.wav", "@more.wav"}, 2, "too many operands"},
        ErrorCase{"StdinWithoutRaw", {"-", "@out.wav"}, 2, "reading standard input needs --raw"},
        ErrorCase{"BadRaw", {"-", "@out.wav", "--raw", "2x48000"}, 2, "--raw: '2x48000' is not CHANNELS:RATE"},
        ErrorCase{"StdoutWithBits", {"@in.wav", "-", "--bits", "16"}, 2, "standard output is always raw"},
        ErrorCase{"FloatIntoFlac", {"@in.wav", "@out.flac", "--float"}, 4, "cannot hold 32-bit float samples"},
        ErrorCase{"BitsIntoOgg", {"@in.wav", "@out.ogg", "--bits", "16"}, 4, "cannot hold 16-bit integer"},
        ErrorCase{"OpusAtWrongRate", {"@in.wav", "@out.opus"}, 4, "Opus only supports sample rates of 8000"},
        ErrorCase{"OutputDirectoryMissing", {"@in.wav", "@nowhere/out.wav"}, 4, "cannot create '"},
        ErrorCase{"OutputIsDirectory", {"@in.wav", "@sub"}, 4, "is a directory"},
        ErrorCase{"PlotDirectoryMissing", {"@in.wav", "@out.wav", "--plot", "@nowhere/p.png"}, 4,
                  "cannot create '"},
        ErrorCase{"DemoWithOperands", {"--demo", "@in.wav"}, 2, "--demo takes no file operands"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A file already at OUT must come through a failed run untouched, not be truncated or replaced.
TEST_F(ErrorRun, ExistingOutputSurvivesAFailedRun) {
    fxtest::writeText(dir_.file("out.wav"), "the previous take");
    // The snapshot is taken again so that out.wav counts as expected; otherwise the check would
    // report it as left behind.
    before_ = dir_.entries();
    // A missing plug-in fails with exit 5 while OUT already exists.
    expectCleanFailure(fxtest::runFx(expand({"@in.wav", "@out.wav", "--plugin", "/nonexistent/libklor.so"})), 5,
                       "cannot load the plug-in");
    // The bytes are compared as well as the listing, since an output rewritten in place would
    // still have the same name.
    EXPECT_EQ(fxtest::readBytes(dir_.file("out.wav")), "the previous take");
}

// Unlike the table cases, this failure comes only after blocks have been processed, so it checks
// that output already written is thrown away rather than committed.
TEST_F(ErrorRun, StreamEndingInsideAFrameLeavesNothing) {
    // Fails after output has been written: 1000 whole stereo frames, then
    // half a sample.
    std::string bytes = fxtest::floatsToBytes(fxtest::testSignal(1000, 2, 0.5f));
    // Two bytes are half of a 4-byte float, so the stream ends inside the last sample of a frame.
    bytes += "ab";
    fxtest::writeText(dir_.file("out.wav"), "the previous take");
    before_ = dir_.entries();
    // "-" reads standard input and the bytes are fed to it; --block 64 means many blocks of the
    // 1000 frames are processed before the short tail is reached.
    expectCleanFailure(fxtest::runFx(expand({"-", "@out.wav", "--raw", "2:48000", "--block", "64"}), bytes), 3,
                       "standard input ended inside a frame");
    EXPECT_EQ(fxtest::readBytes(dir_.file("out.wav")), "the previous take");
}

// The same check runs once for each of the two signals, each time with a new process and the
// snapshot taken in SetUp, so out.wav must not exist at the end.
TEST_F(ErrorRun, InterruptRemovesThePartialOutput) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Raw mono input is taken from standard input.
        fxtest::RunningFx running = fxtest::startFx(expand({"-", "@out.wav", "--raw", "1:48000", "--block", "16"}));
        ASSERT_GT(running.pid, 0);
        // 4096 mono floats come to 16384 bytes, sent in a single write; the test never closes
        // stdinFd here, so the process is still running when the signal arrives.
        const std::string chunk = fxtest::floatsToBytes(fxtest::testSignal(4096, 1, 0.5f));
        ASSERT_EQ(write(running.stdinFd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));

        // Wait until the temporary output exists, i.e. klor-fx is writing.
        bool writing = false;
        // Polls up to 1000 times at 10 ms, about ten seconds, before giving up.
        for (int i = 0; i < 1000 && !writing; ++i) {
            // The temporary is recognised by its name starting with ".out.wav.", a dot followed by
            // the output's name.
            for (const std::string& name : dir_.entries()) writing = writing || name.rfind(".out.wav.", 0) == 0;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Without this wait the signal could arrive before any temporary existed, and the check
        // would prove nothing about cleanup.
        ASSERT_TRUE(writing) << "no temporary output appeared";
        kill(running.pid, signal);
        // The exit status is expected to be 128 plus the signal number: 130 for SIGINT, 143 for
        // SIGTERM on Linux.
        EXPECT_EQ(fxtest::waitFx(&running), 128 + signal);
        // The interrupted run must have removed its temporary and committed nothing.
        EXPECT_EQ(dir_.entries(), before_) << "files were left behind";
    }
}

}  // namespace
