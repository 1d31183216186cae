// klor-fx never loses or damages a file: the input under any other name,
// links, devices and FIFOs given as OUT, a replaced file's permissions, a
// picture name that is really the audio, signals, limits, long names,
// standard output that cannot be written, and input that ends early.
// Each case checks the exit code, the one-line message and every file
// around the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::expectOneLine;
using fxtest::RunResult;
using fxtest::TempDir;

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

bool isRoot() { return geteuid() == 0; }

// An AU stream on a pipe carries "unknown length" in its header where a
// file has the real one; the rest must be the same bytes. Compared without
// printing them.
void expectSameAuStream(const std::string& got, const std::string& file) {
    constexpr size_t kHeader = 24;
    ASSERT_GT(file.size(), kHeader);
    ASSERT_EQ(got.size(), file.size()) << "the reader got a stream of another length";
    EXPECT_TRUE(got.compare(0, 4, ".snd") == 0) << "not an AU stream";
    EXPECT_TRUE(got.compare(kHeader, std::string::npos, file, kHeader, std::string::npos) == 0)
        << "the samples differ from the same run into a file";
}

mode_t typeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A directory with a 16-bit stereo input "in.wav" of 3000 frames.
class SafeRun : public ::testing::Test {
protected:
    void SetUp() override {
        in_.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        in_.channels = 2;
        in_.sampleRate = 44100;
        in_.samples = fxtest::testSignal(3000, 2, 0.7f);
        fxtest::writeAudio(dir_.file("in.wav"), in_);
        inBytes_ = fxtest::readBytes(dir_.file("in.wav"));
    }

    // What klor-fx writes for in.wav with `extra` options, as a reference.
    std::string referenceBytes(const std::vector<std::string>& extra, const std::string& name) {
        std::vector<std::string> args = {dir_.file("in.wav"), dir_.file(name), "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = fxtest::runFx(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string bytes = fxtest::readBytes(dir_.file(name));
        unlink(dir_.file(name).c_str());
        return bytes;
    }

    void expectInputUntouched() { EXPECT_EQ(fxtest::readBytes(dir_.file("in.wav")), inBytes_) << "the input changed"; }

    TempDir dir_;
    Audio in_;
    std::string inBytes_;
};

// ---------------------------------------------------------------------------
// IN == OUT, whatever the spelling.

TEST_F(SafeRun, EverySpellingOfTheInputAsOutputIsRefused) {
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("in.wav", dir_.file("link.wav").c_str()), 0);
    ASSERT_EQ(link(dir_.file("in.wav").c_str(), dir_.file("hard.wav").c_str()), 0);
    const std::string dirName = dir_.path().substr(dir_.path().find_last_of('/') + 1);
    const std::vector<std::string> before = dir_.entries();
    const std::vector<std::string> spellings = {
        dir_.file("in.wav"),          dir_.path() + "/./in.wav",    dir_.path() + "//in.wav",
        dir_.file("sub/../in.wav"),   dir_.path() + "/../" + dirName + "/in.wav",
        dir_.file("link.wav"),        dir_.file("hard.wav"),
    };
    for (const std::string& output : spellings) {
        SCOPED_TRACE(output);
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), output, "--level", "0.9"});
        EXPECT_EQ(run.exitCode, 2);
        expectOneLine(run, "IN and OUT are the same file");
        EXPECT_EQ(run.out, "");
        expectInputUntouched();
        EXPECT_EQ(dir_.entries(), before);
        EXPECT_EQ(typeOf(dir_.file("link.wav")), static_cast<mode_t>(S_IFLNK));
    }
}

// ---------------------------------------------------------------------------
// Links, devices and FIFOs as OUT.

TEST_F(SafeRun, SymlinkIsFollowedAndStaysALink) {
    const std::string expected = referenceBytes({}, "reference.wav");
    ASSERT_EQ(mkdir(dir_.file("elsewhere").c_str(), 0755), 0);
    fxtest::writeText(dir_.file("elsewhere/take.wav"), "the previous take");
    const struct {
        const char* link;
        const char* target;  // relative to the link's directory
        const char* file;    // where the output must land
    } cases[] = {
        {"existing.wav", "elsewhere/take.wav", "elsewhere/take.wav"},
        {"dangling.wav", "elsewhere/new.wav", "elsewhere/new.wav"},
        {"chain.wav", "existing.wav", "elsewhere/take.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        if (typeOf(dir_.file(c.link)) == 0) {
            ASSERT_EQ(symlink(c.target, dir_.file(c.link).c_str()), 0);
        }
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), dir_.file(c.link), "-q"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(typeOf(dir_.file(c.link)), static_cast<mode_t>(S_IFLNK)) << "the link was replaced";
        EXPECT_EQ(fxtest::readBytes(dir_.file(c.file)), expected);
    }
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"chain.wav", "dangling.wav", "elsewhere", "existing.wav",
                                                         "in.wav"}));
    // The temporaries lived beside the files the links name, and are gone.
    EXPECT_EQ(fxtest::entries(dir_.file("elsewhere")), (std::vector<std::string>{"new.wav", "take.wav"}));
    expectInputUntouched();
}

// A FIFO is opened and written in place: the reader gets the stream.
// Reads without blocking, so that a klor-fx that replaces the FIFO
// instead fails the test rather than hanging it.
std::string readFifoWhileRunning(const std::string& fifo, const std::vector<std::string>& args, RunResult* run) {
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << fifo << ": " << std::strerror(errno);
        return "";
    }
    std::atomic<bool> done(false);
    std::thread runner([&] {
        *run = fxtest::runFx(args);
        done = true;
    });
    std::string bytes;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // 0: no writer now. Finished once klor-fx has exited.
        if (n == 0 && done) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    runner.join();
    // Whatever arrived between the last read and the exit.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

TEST_F(SafeRun, FifoIsWrittenInPlaceWhenTheFormatStreams) {
    const std::string expected = referenceBytes({"--format", "au"}, "reference.au");
    ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0644), 0);
    RunResult run;
    const std::string got =
        readFifoWhileRunning(dir_.file("pipe"), {dir_.file("in.wav"), dir_.file("pipe"), "--format", "au", "-q"}, &run);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    expectSameAuStream(got, expected);
    EXPECT_EQ(typeOf(dir_.file("pipe")), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.wav", "pipe"}));
}

TEST_F(SafeRun, FifoRefusesAContainerThatMustSeekBeforeOpeningIt) {
    ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0644), 0);
    // No reader: opening the FIFO would wait forever, so the refusal must
    // come first.
    const RunResult run = fxtest::runFx({dir_.file("in.wav"), dir_.file("pipe.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* format : {"wav", "aiff", "caf", "w64"}) {
        SCOPED_TRACE(format);
        const RunResult refused = fxtest::runFx({dir_.file("in.wav"), dir_.file("pipe"), "--format", format});
        EXPECT_EQ(refused.exitCode, 4);
        expectOneLine(refused, "it cannot seek");
        EXPECT_EQ(typeOf(dir_.file("pipe")), static_cast<mode_t>(S_IFIFO));
    }
}

TEST_F(SafeRun, CharacterDevicesAreWrittenInPlace) {
    const std::vector<std::string> before = dir_.entries();
    if (isRoot()) {
        // A null device of our own first: if klor-fx replaced devices, it
        // replaces this one, never the system's /dev/null.
        ASSERT_EQ(mknod(dir_.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), dir_.file("null"), "-q"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ASSERT_EQ(typeOf(dir_.file("null")), static_cast<mode_t>(S_IFCHR)) << "the device was replaced";
        EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.wav", "null"}));
        unlink(dir_.file("null").c_str());
    }
    // As a user, /dev/null cannot be replaced and the old way failed; as
    // root it would have been, but the device above showed that it is not.
    for (const char* format : {"wav", "flac", "ogg"}) {
        SCOPED_TRACE(format);
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), "/dev/null", "--format", format, "-q"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(typeOf("/dev/null"), static_cast<mode_t>(S_IFCHR));
    }
    EXPECT_EQ(dir_.entries(), before);
    expectInputUntouched();
}

TEST_F(SafeRun, DevStdoutCarriesTheStreamAndTheSummaryMovesToStderr) {
    const std::string expected = referenceBytes({"--format", "au"}, "reference.au");
    // A link of our own to /dev/stdout first: a klor-fx that replaced
    // links and devices would replace this one, never the system's.
    ASSERT_EQ(symlink("/dev/stdout", dir_.file("stdout").c_str()), 0);
    const RunResult guarded = fxtest::runFx({dir_.file("in.wav"), dir_.file("stdout"), "--format", "au", "-q"});
    EXPECT_EQ(guarded.exitCode, 0) << guarded.err;
    ASSERT_EQ(typeOf(dir_.file("stdout")), static_cast<mode_t>(S_IFLNK)) << "the link was replaced";
    expectSameAuStream(guarded.out, expected);

    // Standard output is a pipe here: AU streams, WAV cannot.
    const RunResult run = fxtest::runFx({dir_.file("in.wav"), "/dev/stdout", "--format", "au"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    expectSameAuStream(run.out, expected);
    EXPECT_NE(run.err.find("in.wav -> /dev/stdout"), std::string::npos) << run.err;

    const RunResult refused = fxtest::runFx({dir_.file("in.wav"), "/dev/stdout"});
    EXPECT_EQ(refused.exitCode, 4);
    expectOneLine(refused, "it cannot seek");
    EXPECT_EQ(refused.out, "");
}

// ---------------------------------------------------------------------------
// A replaced file keeps its permissions and owner.

TEST_F(SafeRun, ReplacedOutputKeepsItsModeAndOwner) {
    for (mode_t mode : {0600, 0640, 0444, 0755, 0664}) {
        SCOPED_TRACE(mode);
        const std::string out = dir_.file("out.wav");
        fxtest::writeText(out, "the previous take");
        ASSERT_EQ(chmod(out.c_str(), mode), 0);
        const bool chowned = isRoot() && chown(out.c_str(), 4321, 8765) == 0;
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), out, "-q"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (chowned) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 8765u);
        }
        EXPECT_NE(fxtest::readBytes(out), "the previous take");
        unlink(out.c_str());
    }
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"in.wav"});
}

// ---------------------------------------------------------------------------
// --plot never overwrites the audio or a file that is not a picture.

TEST_F(SafeRun, PlotRefusesTheAudioAndFilesThatAreNotPictures) {
    fxtest::writeText(dir_.file("notes.txt"), "my notes");
    fxtest::writeText(dir_.file("old.wav"), "the previous take");
    const struct {
        const char* name;
        std::vector<std::string> args;  // "@x" = file in the directory
        const char* message;
    } cases[] = {
        {"PlotIsTheInput", {"--plot", "@in.wav", "@in.wav", "@crunch.wav", "--level", "0.8"}, "is the input file"},
        {"PlotIsTheInputPlotOnly", {"--plot", "@in.wav", "@in.wav"}, "is the input file"},
        {"PlotIsAnExistingOutput", {"--plot", "@old.wav", "@in.wav", "@old.wav"}, "is the output file"},
        {"PlotIsANewOutput", {"--plot", "@new.wav", "@in.wav", "@./new.wav"}, "is the output file"},
        {"PlotIsText", {"--plot", "@notes.txt", "@in.wav", "@out.wav"}, "exists and is not a PNG picture"},
        {"PlotIsTextCurvesOnly", {"--plot", "@notes.txt"}, "exists and is not a PNG picture"},
    };
    const std::vector<std::string> before = dir_.entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir_.file(a.substr(1)) : a);
        const RunResult run = fxtest::runFx(args);
        EXPECT_EQ(run.exitCode, 2);
        expectOneLine(run, c.message);
        EXPECT_EQ(dir_.entries(), before);
        expectInputUntouched();
        EXPECT_EQ(fxtest::readBytes(dir_.file("notes.txt")), "my notes");
        EXPECT_EQ(fxtest::readBytes(dir_.file("old.wav")), "the previous take");
    }
}

TEST_F(SafeRun, PlotReplacesAPictureAndDashIsStandardOutput) {
    // An existing PNG is a picture to replace.
    ASSERT_EQ(fxtest::runFx({"--plot", dir_.file("look.png")}).exitCode, 0);
    const RunResult again = fxtest::runFx({"--plot", dir_.file("look.png"), dir_.file("in.wav")});
    EXPECT_EQ(again.exitCode, 0) << again.err;

    const RunResult curves = fxtest::runFx({"--plot", "-", "--level", "0.3"});
    ASSERT_EQ(curves.exitCode, 0) << curves.err;
    EXPECT_EQ(curves.out.compare(0, 8, kPngSignature, 8), 0) << "not a PNG on standard output";
    EXPECT_EQ(fxtest::readBytes(dir_.file("look.png")).compare(0, 8, kPngSignature, 8), 0);

    // With audio as well: the picture alone on standard output, the
    // summary on standard error.
    const RunResult both = fxtest::runFx({"--plot", "-", dir_.file("in.wav"), dir_.file("out.wav")});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    EXPECT_EQ(both.out.compare(0, 8, kPngSignature, 8), 0);
    EXPECT_NE(both.err.find("clipped"), std::string::npos) << both.err;
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.wav", "look.png", "out.wav"}));
}

// ---------------------------------------------------------------------------
// Signals, limits and memory: the temporary output never stays behind.

// Waits until klor-fx has created its temporary output.
bool waitForTemporary(const TempDir& dir, const std::string& prefix) {
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& name : dir.entries()) {
            if (name.rfind(prefix, 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Signals, EveryTerminatingSignalRemovesTheTemporaryAndExits128PlusIt) {
    TempDir dir;
    fxtest::writeText(dir.file("out.wav"), "the previous take");
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMAX};
    for (int signal : signals) {
        SCOPED_TRACE(strsignal(signal));
        fxtest::RunningFx running = fxtest::startFx({"-", dir.file("out.wav"), "--raw", "1:48000", "--block", "16"});
        ASSERT_GT(running.pid, 0);
        const std::string chunk = fxtest::floatsToBytes(fxtest::testSignal(4096, 1, 0.5f));
        ASSERT_EQ(write(running.stdinFd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        ASSERT_TRUE(waitForTemporary(dir, ".out.wav.")) << "no temporary output appeared";
        kill(running.pid, signal);
        EXPECT_EQ(fxtest::waitFx(&running), 128 + signal);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"}) << "files were left behind";
        EXPECT_EQ(fxtest::readBytes(dir.file("out.wav")), "the previous take");
    }
}

TEST_F(SafeRun, FileSizeLimitRemovesTheTemporary) {
    // 2 s of stereo 16-bit is 350 kB; the limit stops it at 64 KiB with
    // SIGXFSZ.
    Audio big = in_;
    big.samples = fxtest::testSignal(88200, 2, 0.7f);
    fxtest::writeAudio(dir_.file("big.wav"), big);
    fxtest::writeText(dir_.file("out.wav"), "the previous take");
    const std::vector<std::string> before = dir_.entries();
    fxtest::RunOptions limited;
    limited.fileSizeLimit = 64 * 1024;
    const RunResult run = fxtest::runFx({dir_.file("big.wav"), dir_.file("out.wav"), "-q"}, limited);
    EXPECT_EQ(run.exitCode, 128 + SIGXFSZ) << run.err;
    EXPECT_EQ(dir_.entries(), before) << "files were left behind";
    EXPECT_EQ(fxtest::readBytes(dir_.file("out.wav")), "the previous take");
}

#ifndef KLOR_SANITIZER_BUILD
// 1024 channels, 16-bit: 4 MiB of file.
Audio wideAudio() {
    Audio wide;
    wide.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    wide.channels = 1024;
    wide.sampleRate = 48000;
    wide.samples = fxtest::testSignal(2048, 1024, 0.5f);
    return wide;
}

TEST(Memory, WideFilesWithLargeBlocksStayWithinAFewMegabytes) {
    TempDir dir;
    fxtest::writeAudio(dir.file("wide.wav"), wideAudio());
    const RunResult run =
        fxtest::runFx({dir.file("wide.wav"), dir.file("out.wav"), "--block", "65536", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // A block of 65536 frames of 1024 channels would be 256 MiB per buffer;
    // the working buffers are capped at 8 MiB each.
    EXPECT_LT(run.maxRssKiB, 96 * 1024) << "klor-fx used " << run.maxRssKiB / 1024 << " MiB";
}

TEST(Memory, OutOfMemoryRemovesTheTemporaryWithOneLine) {
    TempDir dir;
    fxtest::writeAudio(dir.file("wide.wav"), wideAudio());
    fxtest::writeText(dir.file("out.wav"), "the previous take");
    fxtest::RunOptions limited;
    // Enough to start and open both files (a mono file runs in 2 MiB); not
    // enough for the 8 MiB buffers a 1024-channel file gets: two of them
    // with -q (the effect runs in place in the read buffer; the sink's
    // integers), which take about 17 MiB in all.
    limited.dataLimit = 12 * 1024 * 1024;
    const RunResult run =
        fxtest::runFx({dir.file("wide.wav"), dir.file("out.wav"), "--block", "65536", "-q"}, limited);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    expectOneLine(run, "klor-fx: out of memory");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.wav", "wide.wav"})) << "files were left behind";
    EXPECT_EQ(fxtest::readBytes(dir.file("out.wav")), "the previous take");
}
#endif

// ---------------------------------------------------------------------------
// Long names: any name the file system takes.

TEST_F(SafeRun, OutputNamesUpToTheFileSystemLimit) {
    const long limit = pathconf(dir_.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 20);
    for (long length : {limit - 20, limit - 16, limit - 15, limit - 6, limit - 1, limit}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(static_cast<size_t>(length) - 4, 'n') + ".wav";
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), dir_.file(name), "-q"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.wav", name}));
        unlink(dir_.file(name).c_str());
    }
    // One byte more is the file system's refusal, and nothing is left.
    const std::string tooLong = std::string(static_cast<size_t>(limit) - 3, 'n') + ".wav";
    const RunResult run = fxtest::runFx({dir_.file("in.wav"), dir_.file(tooLong), "-q"});
    EXPECT_EQ(run.exitCode, 4);
    expectOneLine(run, "File name too long");
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"in.wav"});
}

// ---------------------------------------------------------------------------
// Standard output that cannot take what is written to it.

TEST_F(SafeRun, StandardOutputWriteErrorsFail) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "/dev/full: " << std::strerror(errno);
    int closedPipe[2];
    ASSERT_EQ(pipe2(closedPipe, O_CLOEXEC), 0);
    close(closedPipe[0]);
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"Help", {"--help"}},
        {"Version", {"--version"}},
        {"FormatList", {"--list-formats"}},
        {"Summary", {dir_.file("in.wav"), dir_.file("out.wav")}},
        {"RawAudio", {dir_.file("in.wav"), "-"}},
        {"Picture", {"--plot", "-"}},
    };
    for (const auto& c : cases) {
        for (int fd : {full, closedPipe[1]}) {
            SCOPED_TRACE(std::string(c.name) + (fd == full ? " to /dev/full" : " to a closed pipe"));
            fxtest::RunOptions options;
            options.stdoutFd = fd;
            options.ignoreSigpipe = true;
            const RunResult run = fxtest::runFx(c.args, options);
            EXPECT_EQ(run.exitCode, 4);
            expectOneLine(run, fd == full ? "No space left on device" : "Broken pipe");
        }
    }
    // With SIGPIPE at its default, a closed pipe ends klor-fx the usual way.
    fxtest::RunOptions options;
    options.stdoutFd = closedPipe[1];
    EXPECT_EQ(fxtest::runFx({"--help"}, options).exitCode, 128 + SIGPIPE);
    close(closedPipe[1]);
    close(full);
}

TEST(Demo, QuietSilencesTheTable) {
    TempDir dir;
    const RunResult run = fxtest::runFx({"--demo", "--out-dir", dir.file("demo"), "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fxtest::exists(dir.file("demo/klor-demo.png")));
}

// ---------------------------------------------------------------------------
// Levels: 0 to 1, like the plug-in's own range; tiny is finite.

TEST_F(SafeRun, LevelOutsideZeroToOneIsRefusedAndTinyIsAccepted) {
    for (const char* level : {"-1", "-1e30", "1.5", "1e39"}) {
        SCOPED_TRACE(level);
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), dir_.file("out.wav"), "--level", level});
        EXPECT_EQ(run.exitCode, 2);
        expectOneLine(run, std::string("--level: '") + level + "' is outside 0 to 1");
        EXPECT_FALSE(fxtest::exists(dir_.file("out.wav")));
    }
    const RunResult run = fxtest::runFx({dir_.file("in.wav"), dir_.file("out.wav"), "--level", "1e-50", "-q"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(fxtest::readIntegers(dir_.file("out.wav")), fxtest::readIntegers(dir_.file("in.wav")))
        << "level 1e-50 is level 0: the input back";
}

// ---------------------------------------------------------------------------
// Input that ends early.

TEST(ShortInput, PartialFrameIsTheSameErrorFromAFileAndFromStdin) {
    TempDir dir;
    const std::string bytes = fxtest::floatsToBytes(fxtest::testSignal(1000, 2, 0.5f)) + "abc";
    fxtest::writeText(dir.file("in.raw"), bytes);
    const RunResult fromFile = fxtest::runFx({dir.file("in.raw"), dir.file("out.wav"), "--raw", "2:48000"});
    EXPECT_EQ(fromFile.exitCode, 3);
    expectOneLine(fromFile, "ends inside a frame (3 bytes left over; is --raw right?)");
    const RunResult fromStdin = fxtest::runFx({"-", dir.file("out.wav"), "--raw", "2:48000"}, bytes);
    EXPECT_EQ(fromStdin.exitCode, 3);
    expectOneLine(fromStdin, "ended inside a frame (3 bytes left over; is --raw right?)");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.raw"});
}

struct Truncation {
    const char* name;
    int format;
    bool promisesFrames;  // the header holds a frame count the warning names
};

void PrintTo(const Truncation& c, std::ostream* os) { *os << c.name; }

class ContainerEndingEarly : public ::testing::TestWithParam<Truncation> {};

TEST_P(ContainerEndingEarly, IsProcessedToItsEndWithOneWarning) {
    const Truncation& c = GetParam();
    TempDir dir;
    Audio in;
    in.format = c.format;
    in.channels = 2;
    in.sampleRate = 48000;
    // Noisy enough that compressed formats are not tiny.
    in.samples = fxtest::testSignal(48000, 2, 0.6f);
    for (size_t i = 0; i < in.samples.size(); ++i) in.samples[i] += 0.1f * static_cast<float>((i * 7919) % 97) / 97.0f;
    const std::string path = dir.file(std::string("in.") + c.name);
    fxtest::writeAudio(path, in);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(truncate(path.c_str(), st.st_size * 6 / 10), 0);

    const std::string out = dir.file("out.wav");
    const RunResult run = fxtest::runFx({path, out, "--format", "wav", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const size_t frames = fxtest::readAudio(out).samples.size() / 2;
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 48000u);
    const std::string expected =
        c.promisesFrames ? "ends early: its header promises 48000 frames, " + std::to_string(frames) + " were read"
                         : "ends early (no end-of-stream mark): " + std::to_string(frames) + " frames were read";
    expectOneLine(run, "klor-fx: warning: '" + path + "' " + expected);

    // Whole files give no warning: this one, and a plain sine (whose Ogg
    // Vorbis stream makes libsndfile log "File ended unexpectedly" all the
    // same).
    Audio sine = in;
    for (size_t i = 0; i < sine.samples.size(); ++i) sine.samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    for (const Audio* whole : {&in, &sine}) {
        fxtest::writeAudio(path, *whole);
        const RunResult run = fxtest::runFx({path, out, "--format", "wav", "-q"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ContainerEndingEarly,
    ::testing::Values(Truncation{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
                      Truncation{"wavfloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
                      Truncation{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, true},
                      Truncation{"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, true},
                      Truncation{"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, true},
                      Truncation{"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true},
                      Truncation{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
                      Truncation{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
                      Truncation{"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false}),
    [](const ::testing::TestParamInfo<Truncation>& info) { return std::string(info.param.name); });

}  // namespace
