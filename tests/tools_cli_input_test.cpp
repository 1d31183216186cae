// How klor-fx reads: a read that fails part-way is an error, never the
// end of the input; a FIFO or character device named as a raw input is a
// stream, read to its end exactly as standard input is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::RunResult;
using fxtest::TempDir;

// ---------------------------------------------------------------------------
// A failing disk: reads of IN fail with EIO half-way (the preloaded shim).

struct FailingRead {
    // Also the test name, through PrintTo and the naming lambda.
    const char* name;
    // File name in the directory; the same name, with a leading "/", is passed to the shim.
    const char* file;
    int format;  // 0: raw floats, read with --raw
};

// Test names and failure messages show the case name instead of the struct's bytes.
void PrintTo(const FailingRead& c, std::ostream* os) { *os << c.name; }

class ReadError : public ::testing::TestWithParam<FailingRead> {};

// One run per container, where the preloaded shim makes reads of IN fail with EIO part-way through
// the file.
TEST_P(ReadError, IsExit1WithTheErrorAndNoOutput) {
    const FailingRead& c = GetParam();
    TempDir dir;
    const std::vector<float> signal = fxtest::testSignal(96000, 2, 0.5f);
    const std::string in = dir.file(c.file);
    // Format 0 writes bare float bytes, which klor-fx can only read with --raw; every other value
    // is a libsndfile format written through writeAudio.
    if (c.format == 0) {
        fxtest::writeText(in, fxtest::floatsToBytes(signal));
    } else {
        Audio audio;
        audio.format = c.format;
        audio.channels = 2;
        audio.sampleRate = 48000;
        audio.samples = signal;
        fxtest::writeAudio(in, audio);
    }
    struct stat st;
    // The file's size on disk sets the failure point: the shim fails reads after st_size / 2
    // bytes, an integer division.
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    // A previous output that must survive the failed run unchanged.
    fxtest::writeText(dir.file("out.wav"), "the previous take");

    fxtest::RunOptions options;
    options.preload = KLOR_READ_FAILURE_SHIM;
    // The two variables pick which file fails and after how many bytes; the shim itself is loaded
    // through options.preload.
    options.environment = {std::string("KLOR_FAIL_READ_NAME=/") + c.file,
                           "KLOR_FAIL_READ_AFTER=" + std::to_string(st.st_size / 2)};
    std::vector<std::string> args = {in, dir.file("out.wav"), "-q"};
    // Raw input needs CHANNELS:RATE, matching the two channels and 48000 Hz of the encoded cases.
    if (c.format == 0) args.insert(args.end(), {"--raw", "2:48000"});
    const RunResult run = fxtest::runFx(args, options);
    // A failed read exits with 1, unlike the exit 3 that a malformed input gets.
    EXPECT_EQ(run.exitCode, 1);
    fxtest::expectOneLine(run, "Input/output error");
    // The error must be reported as the I/O error it is, not mistaken for an input that ends
    // early.
    EXPECT_EQ(run.err.find("ends early"), std::string::npos) << run.err;
    EXPECT_EQ(fxtest::readBytes(dir.file("out.wav")), "the previous take");
    // Exactly the input and the old output remain, so no temporary is left behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{c.file, "out.wav"})) << "a temporary was left";

    // Without the failure the same run succeeds: the shim fails only reads.
    options.environment = {std::string("KLOR_FAIL_READ_NAME=/") + c.file, "KLOR_FAIL_READ_AFTER=999999999999"};
    EXPECT_EQ(fxtest::runFx(args, options).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, ReadError,
                         ::testing::Values(FailingRead{"Wav", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                           FailingRead{"Aiff", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                                           FailingRead{"Flac", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                           FailingRead{"Raw", "in.raw", 0}),
                         [](const ::testing::TestParamInfo<FailingRead>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Raw streams given by name.

// Writes `bytes` into the FIFO at `path` from another thread, as a
// producer process would, and closes it.
class FifoWriter {
public:
    // The lambda captures path and bytes by value, so the thread does not depend on the caller's
    // strings; opening for writing blocks until a reader opens the FIFO, and if open fails the
    // thread writes nothing.
    FifoWriter(const std::string& path, std::string bytes)
        : thread_([path, bytes] {
              const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
              if (fd < 0) return;
              // write may accept fewer bytes than asked, so the loop continues from done until
              // everything is sent, stopping on an error or a zero return.
              for (size_t done = 0; done < bytes.size();) {
                  const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                  if (n <= 0) break;
                  done += static_cast<size_t>(n);
              }
              // Closing the only write end is what lets the reader see the end of the stream.
              close(fd);
          }) {}
    // Joining here is why the tests put the writer in its own block: the thread has finished
    // before the results are checked.
    ~FifoWriter() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(RawStreamByName, FifoIsReadToItsEndWithoutAFalseWarning) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("in.fifo").c_str(), 0600), 0);
    const std::vector<float> signal = fxtest::testSignal(50000, 2, 0.5f);
    RunResult run;
    {
        // The writer blocks in open until klor-fx opens the FIFO as its input.
        FifoWriter writer(dir.file("in.fifo"), fxtest::floatsToBytes(signal));
        run = fxtest::runFx({dir.file("in.fifo"), dir.file("out.wav"), "--raw", "2:48000", "--float"});
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // A stream has no length to fall short of, so any warning here would be false.
    EXPECT_EQ(run.err, "") << "a stream promises nothing";
    const Audio out = fxtest::readAudio(dir.file("out.wav"));
    // The output must cover every frame sent, not just the first read.
    EXPECT_TRUE(out.samples == fxtest::effectOutput(signal, 2, 0.5f)) << "the output is not the whole stream";
}

TEST(RawStreamByName, FifoEndingInsideAFrameIsTheSameErrorAsStandardInput) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("in.fifo").c_str(), 0600), 0);
    // Three extra bytes after 1000 whole frames, which the message reports as left over.
    const std::string bytes = fxtest::floatsToBytes(fxtest::testSignal(1000, 2, 0.5f)) + "abc";
    RunResult run;
    {
        FifoWriter writer(dir.file("in.fifo"), bytes);
        run = fxtest::runFx({dir.file("in.fifo"), dir.file("out.wav"), "--raw", "2:48000"});
    }
    EXPECT_EQ(run.exitCode, 3);
    fxtest::expectOneLine(run, "ended inside a frame (3 bytes left over");
    // Only the FIFO remains, with no out.wav and no temporary.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.fifo"});
    // The same bytes through "-" must give the same exit code and message as the named FIFO.
    const RunResult piped = fxtest::runFx({"-", dir.file("out.wav"), "--raw", "2:48000"}, bytes);
    EXPECT_EQ(piped.exitCode, 3);
    fxtest::expectOneLine(piped, "ended inside a frame (3 bytes left over");
}

// /dev/stdin is given as a path, and the run's standard input still feeds it.
TEST(RawStreamByName, DevStdinIsStandardInput) {
    TempDir dir;
    const std::vector<float> signal = fxtest::testSignal(20000, 1, 0.5f);
    const RunResult run =
        fxtest::runFx({"/dev/stdin", dir.file("out.au"), "--raw", "1:44100", "--float", "-q"}, fxtest::floatsToBytes(signal));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Audio out = fxtest::readAudio(dir.file("out.au"));
    // Equal counts show the stream was read to its end.
    EXPECT_EQ(out.samples.size(), signal.size());
    EXPECT_TRUE(out.samples == fxtest::effectOutput(signal, 1, 0.5f));
}

// An endless device is read until the user stops it; nothing is committed.
TEST(RawStreamByName, DevZeroIsReadAsAStreamUntilStopped) {
    TempDir dir;
    // /dev/zero never ends, so this run only stops when it is killed.
    fxtest::RunningFx fx = fxtest::startFx({"/dev/zero", dir.file("out.wav"), "--raw", "2:48000", "-q"});
    ASSERT_GT(fx.pid, 0);
    // It is streaming once its temporary has grown past a few reads.
    bool streaming = false;
    // Polls up to 500 times at 10 ms, about five seconds.
    for (int i = 0; i < 500 && !streaming; ++i) {
        for (const std::string& name : dir.entries()) {
            struct stat st;
            // A temporary whose name contains ".klor-fx-" and has grown past 4 MiB proves the
            // device is being read again and again rather than treated as a file of known size.
            if (name.find(".klor-fx-") != std::string::npos && stat(dir.file(name).c_str(), &st) == 0 &&
                st.st_size > 4 * 1024 * 1024) {
                streaming = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The signal is sent whether or not streaming was seen, so the process never outlives the
    // test.
    kill(fx.pid, SIGTERM);
    EXPECT_EQ(fxtest::waitFx(&fx), 128 + SIGTERM);
    // This check comes after the kill and wait so the process is reaped even when the check fails.
    EXPECT_TRUE(streaming) << "/dev/zero was not read as a stream";
    // An interrupted stream must leave the directory empty.
    EXPECT_TRUE(dir.entries().empty()) << "something was committed or left behind";
}

}  // namespace
