// klor-fx on a full disk. At every amount of free space across the
// output's size, in small steps, a run either writes the whole output or
// fails with exit 4 and one line, leaving no temporary, the previous
// output as it was and the input untouched. The last bytes of FLAC and Ogg
// go out inside the encoder's close, so the sweep crosses that point too.
//
// Needs a small file system of its own: a tmpfs mounted in a private mount
// namespace, which takes root (CAP_SYS_ADMIN); skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::RunResult;
using fxtest::TempDir;

// Mounts made from here on stay inside this test process and its children.
bool privateMounts() {
    static const bool entered = [] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return entered;
}

class Tmpfs {
public:
    explicit Tmpfs(const std::string& path) : path_(path) {
        mkdir(path_.c_str(), 0755);
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~Tmpfs() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    unsigned long long available() const {
        struct statvfs vfs;
        if (statvfs(path_.c_str(), &vfs) != 0) return 0;
        return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

struct DiskCase {
    const char* name;
    const char* extension;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, EveryFillLevelGivesTheWholeOutputOrExit4WithNothingChanged) {
    const DiskCase& c = GetParam();
    if (!privateMounts()) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
    TempDir dir;
    Tmpfs disk(dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();

    // 1 s of stereo with noise in it, so that FLAC and Vorbis have
    // something to encode: about 180 kB as WAV, 150 kB as FLAC.
    Audio in;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.channels = 2;
    in.sampleRate = 44100;
    in.samples = fxtest::testSignal(44100, 2, 0.5f);
    uint32_t seed = 12345;
    for (float& x : in.samples) {
        seed = seed * 1664525u + 1013904223u;
        x += 0.3f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    fxtest::writeAudio(dir.file("in.wav"), in);
    const std::string inBytes = fxtest::readBytes(dir.file("in.wav"));

    const std::string name = std::string("out.") + c.extension;
    const std::vector<std::string> options = {"--level", "0.6", "-q"};
    std::vector<std::string> args = {dir.file("in.wav"), dir.file(name)};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(fxtest::runFx(args).exitCode, 0);
    const std::string expected = fxtest::readBytes(dir.file(name));
    ASSERT_GT(expected.size(), 0u);

    const std::string out = dir.file("disk/" + name), filler = dir.file("disk/filler");
    const std::string previous = "the previous take";
    const size_t step = 4096;  // the tmpfs allocates whole pages
    int written = 0, refused = 0;
    for (size_t free = 0; free <= expected.size() + 4 * step; free += step) {
        SCOPED_TRACE("free bytes: " + std::to_string(free) + " for an output of " + std::to_string(expected.size()));
        unlink(filler.c_str());
        fxtest::writeText(out, previous);
        const unsigned long long available = disk.available();
        if (available > free) {
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(available - free)), 0);
            close(fd);
        }
        std::vector<std::string> run = {dir.file("in.wav"), out};
        run.insert(run.end(), options.begin(), options.end());
        const RunResult result = fxtest::runFx(run);
        if (result.exitCode == 0) {
            ++written;
            // Ogg streams get a random serial number: compared decoded.
            const bool same = std::string(c.extension) == "ogg"
                                  ? fxtest::readAudio(out).samples == fxtest::readAudio(dir.file(name)).samples
                                  : fxtest::readBytes(out) == expected;
            EXPECT_TRUE(same) << "exit 0 with a damaged output";
        } else {
            ++refused;
            EXPECT_EQ(result.exitCode, 4) << result.err;
            const std::vector<std::string> errLines = fxtest::lines(result.err);
            ASSERT_EQ(errLines.size(), 1u) << result.err;
            EXPECT_NE(errLines[0].find("No space left on device"), std::string::npos) << errLines[0];
            EXPECT_TRUE(fxtest::readBytes(out) == previous) << "the previous output changed";
        }
        struct stat st;
        const bool hasFiller = stat(filler.c_str(), &st) == 0;
        const std::vector<std::string> expectedEntries =
            hasFiller ? std::vector<std::string>{"filler", name} : std::vector<std::string>{name};
        EXPECT_EQ(fxtest::entries(dir.file("disk")), expectedEntries) << "temporary left behind";
        ASSERT_TRUE(fxtest::readBytes(dir.file("in.wav")) == inBytes) << "the input changed";
    }
    EXPECT_GT(written, 0) << "the sweep never left enough room";
    EXPECT_GT(refused, 0) << "the sweep never ran out of room";
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDisk,
                         ::testing::Values(DiskCase{"Flac", "flac"}, DiskCase{"Ogg", "ogg"}, DiskCase{"Wav", "wav"}),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

}  // namespace
