// Outputs past 4 GiB, where WAV and AIFF headers run out of bits: a WAV
// becomes RF64 and reads back whole; an AIFF is refused with exit 4 at the
// limit, its temporary removed. Each run writes about 4.4 GB to the build
// directory and removes it; labelled "slow" (CI runs it in the
// reliability stage).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::RunResult;
using fxtest::TempDir;

// Stereo 32-bit float: 8 bytes a frame, 64 MiB past 4 GiB.
constexpr int64_t kFrames = ((int64_t(1) << 32) + (int64_t(64) << 20)) / 8;

bool roomFor(const std::string& path, int64_t bytes) {
    struct statvfs vfs;
    return statvfs(path.c_str(), &vfs) == 0 &&
           static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) > bytes + (int64_t(1) << 30);
}

// klor-fx reading kFrames frames of silence from a pipe: a stream, whose
// length nothing tells in advance.
RunResult runOnStream(const std::vector<std::string>& args) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([fd = ends[1]] {
        const std::vector<char> zeros(1 << 20, 0);
        for (int64_t left = kFrames * 8; left > 0;) {
            const ssize_t n = write(fd, zeros.data(), static_cast<size_t>(std::min<int64_t>(left, zeros.size())));
            if (n <= 0) break;
            left -= n;
        }
        close(fd);
    });
    fxtest::RunOptions options;
    options.stdinFd = ends[0];
    const RunResult run = fxtest::runFx(args, options);
    close(ends[0]);
    writer.join();
    return run;
}

int64_t framesIn(const std::string& path, int* format) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    // The last frames read back: the data size really covers them.
    std::vector<float> tail(16);
    sf_seek(file, info.frames - 8, SEEK_SET);
    const sf_count_t got = sf_readf_float(file, tail.data(), 8);
    sf_close(file);
    *format = info.format;
    return got == 8 ? info.frames : -2;
}

TEST(LargeOutput, StreamedWavPast4GiBBecomesRf64) {
    TempDir dir;
    if (!roomFor(dir.path(), kFrames * 8)) GTEST_SKIP() << "not enough free space for a 4.4 GB output";
    const RunResult run = runOnStream({"-", dir.file("out.wav"), "--raw", "2:48000", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    int format = 0;
    EXPECT_EQ(framesIn(dir.file("out.wav"), &format), kFrames);
    EXPECT_EQ(format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
}

TEST(LargeOutput, KnownLengthWavPast4GiBIsWrittenAsRf64) {
    TempDir dir;
    if (!roomFor(dir.path(), kFrames * 8)) GTEST_SKIP() << "not enough free space for a 4.4 GB output";
    // A sparse input: its length is known, its blocks take no room.
    const std::string in = dir.file("in.raw");
    const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kFrames * 8), 0);
    close(fd);
    const RunResult run = fxtest::runFx({in, dir.file("out.wav"), "--raw", "2:48000", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    int format = 0;
    EXPECT_EQ(framesIn(dir.file("out.wav"), &format), kFrames);
    EXPECT_EQ(format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
}

TEST(LargeOutput, StreamedAiffIsRefusedAtItsLimit) {
    TempDir dir;
    if (!roomFor(dir.path(), kFrames * 8)) GTEST_SKIP() << "not enough free space for a 4 GB output";
    fxtest::writeText(dir.file("out.aiff"), "the previous take");
    const RunResult run = runOnStream({"-", dir.file("out.aiff"), "--raw", "2:48000", "-q"});
    EXPECT_EQ(run.exitCode, 4);
    fxtest::expectOneLine(run, "holds at most 4 GiB; choose caf, w64 or rf64");
    EXPECT_EQ(fxtest::readBytes(dir.file("out.aiff")), "the previous take");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.aiff"}) << "a temporary was left";
}

}  // namespace
