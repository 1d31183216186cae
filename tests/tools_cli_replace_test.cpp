// What klor-fx does to the files it writes over: a descriptor named as
// OUT is written in place, never replaced; every output of a run is
// complete before any takes its name; the temporary follows its directory;
// a replaced file keeps its extended attributes, ACL and mode; a file the
// caller may not write is refused; other hard links keep the old contents.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools_cli_support.h"

namespace {

using fxtest::Audio;
using fxtest::RunResult;
using fxtest::TempDir;

// A directory with a 16-bit stereo input "in.wav" of `frames` frames.
class Replace : public ::testing::Test {
protected:
    void writeInput(const std::string& directory, size_t frames) {
        Audio in;
        in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        in.channels = 2;
        in.sampleRate = 44100;
        in.samples = fxtest::testSignal(frames, 2, 0.7f);
        fxtest::writeAudio(directory + "/in.wav", in);
    }
    void SetUp() override { writeInput(dir_.path(), 3000); }

    std::string reference(const std::vector<std::string>& extra, const std::string& name) {
        std::vector<std::string> args = {dir_.file("in.wav"), dir_.file(name), "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = fxtest::runFx(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string bytes = fxtest::readBytes(dir_.file(name));
        unlink(dir_.file(name).c_str());
        return bytes;
    }

    TempDir dir_;
};

// ---------------------------------------------------------------------------
// A descriptor by name is written in place, as "-" is.

TEST_F(Replace, DescriptorNamesAppendToTheFileBehindThemAndNeverReplaceIt) {
    const std::string expected = reference({"--format", "au"}, "reference.au");
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const std::string log = dir_.file("app.log");
        fxtest::writeText(log, "an earlier line\n");
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fxtest::RunOptions options;
        options.stdoutFd = fd;
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), name, "--format", "au", "-q"}, options);
        close(fd);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the log was replaced, not appended to";
        EXPECT_TRUE(fxtest::readBytes(log) == "an earlier line\n" + expected) << "the AU is not appended whole";
        EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"app.log", "in.wav"}));
    }
}

TEST_F(Replace, DescriptorWithoutAppendIsWrittenAtItsOffset) {
    const std::string expected = reference({"--format", "au"}, "reference.au");
    const std::string file = dir_.file("out.bin");
    fxtest::writeText(file, "0123456789");
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    fxtest::RunOptions options;
    options.stdoutFd = fd;
    const RunResult run = fxtest::runFx({dir_.file("in.wav"), "/dev/stdout", "--format", "au", "-q"}, options);
    close(fd);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fxtest::readBytes(file) == "0123" + expected);
}

// ---------------------------------------------------------------------------
// Every output complete before any is published.

TEST_F(Replace, PictureIsKeptWhenTheAudioFails) {
    // 200 kB of audio: all of it goes out in the final flush, after the
    // whole input was read, which a 160 kB file size limit refuses (the
    // picture, about 110 kB, fits).
    writeInput(dir_.path(), 50000);
    const std::string png = dir_.file("look.png");
    ASSERT_EQ(fxtest::runFx({dir_.file("in.wav"), "--plot", png, "-q", "--level", "0.2"}).exitCode, 0);
    const std::string picture = fxtest::readBytes(png);
    fxtest::writeText(dir_.file("out.wav"), "the previous take");
    fxtest::RunOptions options;
    options.fileSizeLimit = 160 * 1024;
    options.ignoreSigxfsz = true;
    ASSERT_LT(picture.size(), options.fileSizeLimit);
    const RunResult run =
        fxtest::runFx({dir_.file("in.wav"), dir_.file("out.wav"), "--plot", png, "-q", "--level", "0.9"}, options);
    EXPECT_EQ(run.exitCode, 4);
    fxtest::expectOneLine(run, "File too large");
    EXPECT_TRUE(fxtest::readBytes(png) == picture) << "the picture was replaced by a failed run";
    EXPECT_EQ(fxtest::readBytes(dir_.file("out.wav")), "the previous take");
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.wav", "look.png", "out.wav"}));
}

// ---------------------------------------------------------------------------
// The temporary lives in the directory, wherever the directory goes.

// klor-fx reading a raw stream from the test into `out`; returns once
// its temporary exists in `directory`.
fxtest::RunningFx startStreaming(const std::string& directory, const std::string& out) {
    fxtest::RunningFx fx = fxtest::startFx({"-", out, "--raw", "1:48000", "-q"});
    const std::string chunk = fxtest::floatsToBytes(fxtest::testSignal(48000, 1, 0.5f));
    EXPECT_EQ(write(fx.stdinFd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    for (int i = 0; i < 500; ++i) {
        for (const std::string& name : fxtest::entries(directory)) {
            if (name.find(".klor-fx-") != std::string::npos) return fx;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no temporary appeared in " << directory;
    return fx;
}

TEST_F(Replace, RenamedDirectoryTakesTheRunWithIt) {
    ASSERT_EQ(mkdir(dir_.file("takes").c_str(), 0755), 0);
    fxtest::RunningFx fx = startStreaming(dir_.file("takes"), dir_.file("takes/out.wav"));
    ASSERT_EQ(rename(dir_.file("takes").c_str(), dir_.file("moved").c_str()), 0);
    const std::string more = fxtest::floatsToBytes(fxtest::testSignal(1000, 1, 0.5f));
    ASSERT_EQ(write(fx.stdinFd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    EXPECT_EQ(fxtest::waitFx(&fx), 0);
    EXPECT_EQ(fxtest::entries(dir_.file("moved")), std::vector<std::string>{"out.wav"}) << "a temporary was left";
    EXPECT_EQ(fxtest::readAudio(dir_.file("moved/out.wav")).samples.size(), 49000u);

    // Interrupted after the move: the temporary goes from where it is now.
    ASSERT_EQ(mkdir(dir_.file("takes").c_str(), 0755), 0);
    fx = startStreaming(dir_.file("takes"), dir_.file("takes/second.wav"));
    ASSERT_EQ(rename(dir_.file("takes").c_str(), dir_.file("moved-again").c_str()), 0);
    kill(fx.pid, SIGTERM);
    EXPECT_EQ(fxtest::waitFx(&fx), 128 + SIGTERM);
    EXPECT_TRUE(fxtest::entries(dir_.file("moved-again")).empty()) << "a temporary was left";
}

// ---------------------------------------------------------------------------
// Extended attributes, the ACL and the mode of a replaced file.

// A POSIX access ACL as the kernel stores it in "system.posix_acl_access":
// a version word, then (tag, permissions, id) entries sorted by tag and id.
std::string accessAcl(uint32_t namedUser) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t none = 0xFFFFFFFFu;
    const Entry entries[] = {{0x01, 6, none}, {0x02, 6, namedUser}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}};
    std::string bytes(4, '\0');
    const uint32_t version = 2;
    std::memcpy(&bytes[0], &version, 4);
    for (const Entry& e : entries) bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
    return bytes;
}

std::string attribute(const std::string& path, const char* name) {
    char value[256];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "(none: " + std::string(std::strerror(errno)) + ")" : std::string(value, static_cast<size_t>(n));
}

// Where extended attributes and ACLs can be set: the build tree, else a
// directory in /tmp. Empty when neither supports them.
std::string attributeDirectory(const TempDir& dir, std::string* why) {
    std::vector<std::string> candidates = {dir.path()};
    char pattern[] = "/tmp/klor-fx-xattr-XXXXXX";
    if (mkdtemp(pattern) != nullptr) candidates.push_back(pattern);
    for (const std::string& candidate : candidates) {
        const std::string probe = candidate + "/probe";
        fxtest::writeText(probe, "x");
        const bool user = setxattr(probe.c_str(), "user.klor-probe", "1", 1, 0) == 0;
        if (!user) *why += candidate + ": user attributes: " + std::strerror(errno) + "; ";
        const std::string acl = accessAcl(12345);
        const bool access = user && setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        if (user && !access) *why += candidate + ": ACLs: " + std::strerror(errno) + "; ";
        unlink(probe.c_str());
        if (access) return candidate;
    }
    return "";
}

TEST_F(Replace, ReplacedFileKeepsItsAttributesAclAndExactMode) {
    std::string why;
    const std::string where = attributeDirectory(dir_, &why);
    const bool ownTmp = where.compare(0, 5, "/tmp/") == 0;
    if (where.empty()) GTEST_SKIP() << "no file system here takes extended attributes and ACLs: " << why;
    if (ownTmp) writeInput(where, 3000);
    const std::string out = where + "/out.wav";
    fxtest::writeText(out, "the previous take");
    const std::string acl = accessAcl(12345);
    ASSERT_EQ(setxattr(out.c_str(), "user.klor.take", "take 3", 6, 0), 0);
    ASSERT_EQ(setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    const std::string aclBefore = attribute(out, "system.posix_acl_access");

    const RunResult run = fxtest::runFx({where + "/in.wav", out, "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << std::oct << after.st_mode;
    EXPECT_EQ(attribute(out, "user.klor.take"), "take 3");
    EXPECT_TRUE(attribute(out, "system.posix_acl_access") == aclBefore) << "the ACL was not kept";
    EXPECT_NE(fxtest::readBytes(out), "the previous take");
    if (ownTmp) {
        unlink(out.c_str());
        unlink((where + "/in.wav").c_str());
        rmdir(where.c_str());
    }
}

// ---------------------------------------------------------------------------
// Write protection, as the caller's own rights say.

TEST_F(Replace, FileTheCallerMayNotWriteIsRefused) {
    fxtest::RunOptions options;
    const bool dropped = fxtest::unprivilegedUser(&options.uid, &options.gid);
    if (!dropped && geteuid() == 0) GTEST_SKIP() << "running as root without a 'nobody' user to drop to";
    // World-writable and not sticky: anyone may rename over any name in it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    const uid_t caller = dropped ? options.uid : geteuid();
    const gid_t group = dropped ? options.gid : getegid();
    const struct {
        const char* name;
        mode_t mode;
        bool callerOwns;
        bool refused;
    } cases[] = {
        {"read-only, the caller's own", 0444, true, true},
        {"another user's, 644", 0644, false, true},
        {"the caller's own, 644", 0644, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.callerOwns && !dropped) continue;  // needs a second user
        const std::string out = dir_.file("out.wav");
        fxtest::writeText(out, "the previous take");
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        if (c.callerOwns && dropped) {
            ASSERT_EQ(chown(out.c_str(), caller, group), 0);
        }
        const RunResult run = fxtest::runFx({dir_.file("in.wav"), out, "-q"}, options);
        if (c.refused) {
            EXPECT_EQ(run.exitCode, 4);
            fxtest::expectOneLine(run, "is write-protected");
            EXPECT_EQ(fxtest::readBytes(out), "the previous take");
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_NE(fxtest::readBytes(out), "the previous take");
        }
        EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.wav", "out.wav"}));
        unlink(out.c_str());
    }
}

// Root keeps its override, as cp does.
TEST_F(Replace, RootReplacesAReadOnlyFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string out = dir_.file("out.wav");
    fxtest::writeText(out, "the previous take");
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    const RunResult run = fxtest::runFx({dir_.file("in.wav"), out, "-q"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(fxtest::readBytes(out), "the previous take");
}

// ---------------------------------------------------------------------------
// Hard links: inherent in replacing by rename, and said so.

TEST_F(Replace, HardLinkedOutputWarnsAndTheOtherNameKeepsTheOldContents) {
    const std::string out = dir_.file("out.wav"), other = dir_.file("other.wav");
    fxtest::writeText(out, "the previous take");
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    const RunResult run = fxtest::runFx({dir_.file("in.wav"), out, "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = fxtest::lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find("klor-fx: warning: '" + out + "' has 2 hard links"), std::string::npos) << lines[0];
    EXPECT_EQ(fxtest::readBytes(other), "the previous take");
    EXPECT_NE(fxtest::readBytes(out), "the previous take");

    // One name: no warning.
    const RunResult again = fxtest::runFx({dir_.file("in.wav"), out, "-q"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.err, "");
}

}  // namespace
