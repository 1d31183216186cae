// klor-fx and cairo: the library is mapped only by a run that draws a
// picture, and a picture that cannot be drawn because cairo cannot be
// loaded fails the run like any plot failure, leaving every file as it was.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::RunResult;
using fxtest::TempDir;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeInput(const TempDir& dir) {
    Audio in;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.channels = 2;
    in.sampleRate = 48000;
    in.samples = fxtest::testSignal(4800, 2, 0.8f);
    fxtest::writeAudio(dir.file("in.wav"), in);
}

// "@name" is the file `name` in the test's directory.
std::vector<std::string> inDir(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) out.push_back(!a.empty() && a[0] == '@' ? dir.file(a.substr(1)) : a);
    return out;
}

// ---------------------------------------------------------------------------
// The dynamic loader's own account (LD_DEBUG=libs lists every library it
// maps) of which runs bring libcairo in.

struct LoaderCase {
    const char* name;
    std::vector<std::string> args;
    bool mapsCairo;
};

TEST(CairoLoad, MappedOnlyByARunThatDrawsAPicture) {
    const std::vector<LoaderCase> cases = {
        {"Help", {"--help"}, false},
        {"Version", {"--version"}, false},
        {"ProcessAFile", {"@in.wav", "@out.wav", "-q"}, false},
        {"ProcessRawFromStandardInput", {"-", "@out.wav", "--raw", "2:48000", "-q"}, false},
        {"CurvesOnly", {"--plot", "@curves.png"}, true},
        {"ProcessWithAPicture", {"@in.wav", "@out.wav", "--plot", "@look.png", "-q"}, true},
    };
    for (const LoaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeInput(dir);
        fxtest::RunOptions options;
        options.input = fxtest::floatsToBytes(fxtest::testSignal(480, 2, 0.5f));
        options.environment = {"LD_DEBUG=libs"};
        const RunResult run = fxtest::runFx(inDir(dir, c.args), options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The probe sees the program's own libraries, so its silence on
        // cairo means something.
        ASSERT_TRUE(contains(run.err, "libsndfile.so.1")) << run.err;
        EXPECT_EQ(contains(run.err, "libcairo.so.2"), c.mapsCairo) << run.err;
    }
}

// ---------------------------------------------------------------------------
// cairo cannot be loaded (tools_cairo_load_shim): exit 1 and one line naming
// the library and the loader's reason, as any picture that cannot be drawn;
// no output published, no temporary left, the previous files untouched.

struct FailingLoad {
    const char* name;
    const char* shim;    // KLOR_CAIRO_SHIM
    const char* reason;  // in the message after the library's name
};

void PrintTo(const FailingLoad& load, std::ostream* os) { *os << load.name; }

class CairoLoadFailure : public ::testing::TestWithParam<FailingLoad> {};

TEST_P(CairoLoadFailure, FailsThePlotAndLeavesEveryFileAsItWas) {
#ifdef KLOR_SANITIZER_BUILD
    GTEST_SKIP() << "the shim would be preloaded before the sanitizer's runtime, which refuses to start";
#endif
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
        {"CurvesOnly", {"--plot", "@old.png"}},
        {"PictureOfTheInput", {"--plot", "@old.png", "@in.wav"}},
        {"ProcessWithAPicture", {"@in.wav", "@out.wav", "--plot", "@old.png", "-q"}},
        {"NewPictureBesideNewAudio", {"@in.wav", "@new.wav", "--plot", "@new.png", "-q"}},
        {"PictureToStandardOutput", {"--plot", "-", "@in.wav", "@out.wav"}},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.first);
        TempDir dir;
        writeInput(dir);
        fxtest::writeText(dir.file("out.wav"), "the previous take");
        ASSERT_EQ(fxtest::runFx({"--plot", dir.file("old.png"), "--level", "0.2"}).exitCode, 0);
        const std::string oldPicture = fxtest::readBytes(dir.file("old.png"));
        const std::vector<std::string> before = dir.entries();

        fxtest::RunOptions options;
        options.preload = KLOR_CAIRO_LOAD_SHIM;
        options.environment = {std::string("KLOR_CAIRO_SHIM=") + GetParam().shim};
        const std::vector<std::string> args = inDir(dir, r.second);
        const RunResult run = fxtest::runFx(args, options);
        EXPECT_EQ(run.exitCode, 1);
        fxtest::expectOneLine(run, std::string("klor-fx: cannot draw the picture: ") + GetParam().reason);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir.entries(), before) << "an output was published or a temporary left";
        EXPECT_EQ(fxtest::readBytes(dir.file("out.wav")), "the previous take");
        EXPECT_TRUE(fxtest::readBytes(dir.file("old.png")) == oldPicture) << "the old picture changed";

        // The shim changes nothing else: without it the same run succeeds.
        options.environment.clear();
        EXPECT_EQ(fxtest::runFx(args, options).exitCode, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loader, CairoLoadFailure,
    ::testing::Values(FailingLoad{"Missing", "missing", "cannot load libcairo.so.2: libcairo-not-installed.so.2: "},
                      FailingLoad{"NotCairo", "no-functions", "libcairo.so.2 has no cairo_"}),
    [](const ::testing::TestParamInfo<FailingLoad>& info) { return std::string(info.param.name); });

}  // namespace
