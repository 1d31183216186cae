/*
 * Runs the built klor-fx as a child process for the tests and supplies the file, audio and signal
 * helpers the tests use around it. runFx forks, points the child's standard streams at pipes or at
 * given descriptors, resets signal dispositions, applies resource limits, working directory and
 * user, and then execs. The parent then feeds input and drains both outputs in one poll loop
 * before reaping the child with wait4 for its exit code and peak resident set. startFx spawns a
 * child that is left running with only a stdin pipe, and waitFx closes that pipe and reaps it.
 * Audio goes through libsndfile, effectOutput gets reference samples from the plug-in through the
 * host, and TempDir deletes its directory with removeTree.
 */
#include "tools_cli_support.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "klor_host.h"

extern char** environ;

namespace fxtest {

namespace {

// Deletes depth-first and ignores every error. lstat means a symlink to a directory is unlinked,
// not followed into. When path is not a directory, opendir fails and only the final rmdir runs.
void removeTree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

}  // namespace

// All other options keep their defaults: no limits, inherited environment, captured output.
RunResult runFx(const std::vector<std::string>& args, const std::string& input) {
    RunOptions options;
    options.input = input;
    return runFx(args, options);
}

RunResult runFx(const std::vector<std::string>& args, const RunOptions& options) {
    const std::string& input = options.input;
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps every pipe end out of the exec'd program. The child keeps only what dup2
    // copies onto descriptors 0, 1 and 2, because dup2 clears the flag on the copy.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return RunResult();
    }
    std::vector<std::string> argv = {KLOR_FX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // raw holds pointers into argv's strings, so argv must stay alive until execve. &a[0] gives
    // execve the non-const char* it takes.
    for (std::string& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);

    // A data limit is about klor-fx on the C library's heap. An allocator
    // preloaded into the test (CI runs the tests with their heap on the
    // region allocator) reserves its whole heap at start-up, which the limit
    // refuses, so the child is started without it.
    std::vector<std::string> environment;
    std::string preload = options.preload;
    // Any inherited LD_PRELOAD is dropped when a data limit is set. Otherwise a non-empty
    // options.preload goes first and the inherited list follows: preload "libx.so" with
    // "LD_PRELOAD=liby.so" gives "LD_PRELOAD=libx.so:liby.so". With an empty preload, the
    // inherited entry passes unchanged.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) {
            if (options.dataLimit != RLIM_INFINITY) continue;
            if (!preload.empty()) {
                preload += std::string(":") + (*entry + 11);
                continue;
            }
        }
        environment.push_back(*entry);
    }
    // Added even under a data limit, so a preload the test asks for explicitly still reaches the
    // child.
    if (!preload.empty()) environment.push_back("LD_PRELOAD=" + preload);
    // Appended after the inherited entries without removing any that share a name.
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> childEnvironment;
    for (std::string& entry : environment) childEnvironment.push_back(&entry[0]);
    childEnvironment.push_back(nullptr);

    // Our own writes to a finished klor-fx must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    // fork and exec, so that the child can take limits of its own; between
    // the two only async-signal-safe calls.
    const int stdoutFd = options.stdoutFd >= 0 ? options.stdoutFd : outPipe[1];
    // stdoutFd is worked out before fork so the child only has to call dup2.
    const pid_t pid = fork();
    if (pid == 0) {
        // The original pipe descriptors stay open in the child until execve closes them through
        // O_CLOEXEC.
        dup2(options.stdinFd >= 0 ? options.stdinFd : inPipe[0], 0);
        dup2(stdoutFd, 1);
        dup2(errPipe[1], 2);
        struct sigaction byDefault;
        std::memset(&byDefault, 0, sizeof byDefault);
        byDefault.sa_handler = SIG_DFL;
        // SIGKILL and SIGSTOP cannot be changed. A skipped SIGPIPE stays ignored because the
        // parent set SIG_IGN before the fork, and ignored dispositions survive execve.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP || (sig == SIGPIPE && options.ignoreSigpipe)) continue;
            if (sig == SIGXFSZ && options.ignoreSigxfsz) {
                signal(SIGXFSZ, SIG_IGN);
                continue;
            }
            sigaction(sig, &byDefault, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited across execve, so it is cleared to give klor-fx no blocked
        // signals.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Soft and hard limits are equal, so the child cannot raise them again.
        const struct rlimit fileSize = {options.fileSizeLimit, options.fileSizeLimit};
        const struct rlimit data = {options.dataLimit, options.dataLimit};
        if (options.fileSizeLimit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &fileSize);
        if (options.dataLimit != RLIM_INFINITY) setrlimit(RLIMIT_DATA, &data);
        // Exit 126 marks a setup failure, apart from 127 for a failed execve. chdir runs before
        // privileges are dropped, so the directory is reached as root.
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        // setgroups and setgid have to come before setuid, because after setuid a non-root process
        // can no longer change its groups.
        if (options.uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0)) {
            _exit(126);
        }
        // Returns only on failure.
        execve(KLOR_FX_PATH, raw.data(), childEnvironment.data());
        _exit(127);
    }
    // Closing the child's ends here lets the parent see EOF on stdout and stderr once the child
    // closes them. A write to stdin then fails with EPIPE, not SIGPIPE, after the child exits.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    // On fork failure all parent ends are closed and exitCode stays -1.
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << KLOR_FX_PATH << ": " << std::strerror(errno);
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    // Feed stdin and drain both outputs together, so that no pipe fills up
    // while the other side waits.
    size_t written = 0;
    int inFd = inPipe[1];
    // Non-blocking: a blocking write larger than the free pipe space would
    // wait for klor-fx, which may itself wait for us to read its output.
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    // Empty input closes stdin at once, so klor-fx reads EOF immediately.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    char buffer[65536];
    // A hung klor-fx fails the test instead of hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The loop ends when both outputs reach EOF. A stdin that is still open is closed afterwards.
    while (outFd >= 0 || errFd >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "klor-fx did not finish within 120 s; killed";
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        // Rebuilt on every pass, so closed descriptors drop out and n counts only the live ones.
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        // Any poll error other than EINTR stops collecting, and the child is still reaped below.
        if (poll(fds, static_cast<nfds_t>(n), 1000) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                // At most 64 KiB per write. EAGAIN means the pipe is full, so the same offset is
                // retried on the next POLLOUT.
                const ssize_t k = write(inFd, input.data() + written, std::min<size_t>(input.size() - written, 65536));
                if (k > 0) written += static_cast<size_t>(k);
                // Any other error, such as EPIPE after klor-fx has exited, drops the rest of the
                // input. Closing after the last byte gives the child its EOF.
                if ((k < 0 && errno != EAGAIN) || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            // A hangup can set revents without data, and read then returns 0. Zero, or any error
            // including EINTR, closes that output for good.
            const ssize_t k = read(fds[i].fd, buffer, sizeof buffer);
            // The sink is chosen before the close below, while the fd still matches.
            std::string& sink = fds[i].fd == outFd ? result.out : result.err;
            if (k > 0) {
                sink.append(buffer, static_cast<size_t>(k));
            } else {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    // Only reached with descriptors open after a timeout or a poll error.
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    // Blocks until the child ends; after the SIGKILL above, it ends promptly. usage is zeroed so
    // maxRssKiB reads 0 if wait4 fails, and ru_maxrss is in kilobytes on Linux.
    wait4(pid, &status, 0, &usage);
    // A child killed by SIGKILL (9) yields 128 + 9 = 137. The child's own 126 and 127 come through
    // as normal exits.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.maxRssKiB = usage.ru_maxrss;
    return result;
}

// Unlike runFx, sets no limits, user or directory and passes the environment unchanged. Output is
// discarded, so a test only observes the exit status.
RunningFx startFx(const std::vector<std::string>& args) {
    RunningFx running;
    int inPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return running;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Copies the close-on-exec read end onto descriptor 0, where the flag does not apply.
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Every signal at its default action, whatever the test process
    // ignores, so that klor-fx installs its handlers for all of them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // Resets even signals the test process ignores, such as SIGPIPE after a runFx call, to their
    // default action.
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> argv = {KLOR_FX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
    const int spawned = posix_spawn(&running.pid, KLOR_FX_PATH, &actions, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent never reads the pipe, and closing this end makes writes fail once klor-fx is
    // gone.
    close(inPipe[0]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << KLOR_FX_PATH << ": " << std::strerror(spawned);
        close(inPipe[1]);
        running.pid = -1;
        return running;
    }
    // The caller owns this end until waitFx closes it.
    running.stdinFd = inPipe[1];
    return running;
}

// Closing stdin first gives klor-fx EOF, so a child still reading can finish before waitpid
// blocks. A second call returns -1 because pid is reset.
int waitFx(RunningFx* running) {
    if (running->stdinFd >= 0) close(running->stdinFd);
    running->stdinFd = -1;
    if (running->pid < 0) return -1;
    int status = 0;
    waitpid(running->pid, &status, 0);
    running->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool unprivilegedUser(uid_t* uid, gid_t* gid) {
    // Only root can switch users, so a test gets no uid otherwise. The outputs are left untouched
    // on every false return.
    if (geteuid() != 0) return false;
    const passwd* nobody = getpwnam("nobody");
    // A "nobody" entry mapped to uid 0 would not drop privileges, so it is refused.
    if (nobody == nullptr || nobody->pw_uid == 0) return false;
    *uid = nobody->pw_uid;
    *gid = nobody->pw_gid;
    return true;
}

double stressScale() {
    const char* text = std::getenv("KLOR_STRESS_SCALE");
    // atof gives 0 for unparsable text. 0, negative values and NaN all fail the test below and
    // give 1.0: "abc" and "-2" give 1.0, "0.5" gives 0.5.
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    return scale > 0.0 ? scale : 1.0;
}

TempDir::TempDir() {
    std::string pattern = std::string(KLOR_TEST_BINARY_DIR) + "/tools-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. A failure is recorded but construction continues.
    if (mkdtemp(&pattern[0]) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = pattern;
}

TempDir::~TempDir() { removeTree(path_); }

// Sorted with std::sort, so the order is plain byte order of the names.
std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void writeAudio(const std::string& path, const Audio& audio) {
    SF_INFO info = {};
    info.format = audio.format;
    info.channels = audio.channels;
    info.samplerate = audio.sampleRate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT_NE returns from this void function on failure and fails the test fatally.
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    // No clipping mode: test inputs beyond full scale are float files.
    const sf_count_t frames = static_cast<sf_count_t>(audio.samples.size() / audio.channels);
    // The frame count is the sample count divided by channels, rounded down.
    EXPECT_EQ(sf_writef_float(file, audio.samples.data(), frames), frames);
    sf_close(file);
}

// Always read as float, whatever the format word says. The format, channels and rate are copied so
// a test can compare them with what was written.
Audio readAudio(const std::string& path) {
    Audio audio;
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return audio;
    }
    audio.format = info.format;
    audio.channels = info.channels;
    audio.sampleRate = info.samplerate;
    // Sized for every frame of every channel, then filled in one call.
    audio.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    EXPECT_EQ(sf_readf_float(file, audio.samples.data(), info.frames), info.frames);
    sf_close(file);
    return audio;
}

std::vector<int32_t> readIntegers(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return {};
    }
    // Same layout as readAudio: interleaved, frames times channels.
    std::vector<int32_t> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    EXPECT_EQ(sf_readf_int(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return samples;
}

void writeText(const std::string& path, const std::string& text) {
    // The temporary stream writes and closes at the end of the statement. A file that cannot be
    // opened is skipped without any failure.
    std::ofstream(path, std::ios::binary) << text;
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // An unopenable file gives an empty string.
    bytes << in.rdbuf();
    return bytes.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // stat follows symlinks, so a dangling link counts as absent.
    return stat(path.c_str(), &st) == 0;
}

std::vector<float> testSignal(size_t frames, int channels, float amplitude) {
    std::vector<float> samples(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            const double t = static_cast<double>(f);
            // Two sines at rates that differ per channel, plus a sawtooth with period 97 frames
            // from -1 to +1. The weights 0.6 + 0.3 + 0.1 sum to 1, so |v| stays at most 1 before
            // scaling. At f = 0, c = 0: v = 0 + 0 + 0.1 * -1 = -0.1.
            const double v = 0.6 * std::sin(t * (0.031 + 0.007 * c)) + 0.3 * std::sin(t * 0.177 + c) +
                             0.1 * (2.0 * static_cast<double>(f % 97) / 96.0 - 1.0);
            // Interleaved: frame f of channel c is at f * channels + c.
            samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<float>(amplitude * v);
        }
    }
    return samples;
}

std::vector<float> effectOutput(const std::vector<float>& in, int channels, float level, uint16_t mask) {
    std::string error;
    // Each call loads the module and creates a fresh instance, so no state carries over between
    // calls.
    auto plugin = klor::host::Plugin::load(KLOR_PLUGIN_PATH, &error);
    if (!plugin) {
        ADD_FAILURE() << error;
        return {};
    }
    KLOR_RESULT result = KLOR_OK;
    auto instance = klor::host::Instance::create(*plugin, &result);
    if (!instance) {
        ADD_FAILURE() << "create failed: " << result;
        return {};
    }
    instance->setChannelMask(mask);
    // Parameter 0 takes the level.
    instance->setParameter(0, level);
    std::vector<float> out(in.size());
    const unsigned frames = static_cast<unsigned>(in.size() / static_cast<size_t>(channels));
    // The whole buffer goes through a single process call, and out matches in in size.
    EXPECT_EQ(instance->process(in.data(), out.data(), frames, channels), KLOR_OK);
    return out;
}

std::string floatsToBytes(const std::vector<float>& samples) {
    // Host-order raw bytes, the shape that --raw standard input and output use.
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

std::vector<float> bytesToFloats(const std::string& bytes) {
    // Trailing bytes short of a whole float are dropped: 10 bytes give 2 floats.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // A last line without a newline is kept, and a trailing newline adds no empty line. A '\r'
    // before the newline stays in the line.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

void expectOneLine(const RunResult& run, const std::string& part) {
    const std::vector<std::string> errLines = lines(run.err);
    // ASSERT stops here when the count is not 1, before errLines[0] is indexed.
    ASSERT_EQ(errLines.size(), 1u) << "stderr:\n" << run.err;
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(errLines[0].rfind("klor-fx: ", 0), 0u) << errLines[0];
    EXPECT_NE(errLines[0].find(part), std::string::npos) << "expected \"" << part << "\" in: " << errLines[0];
}

}  // namespace fxtest
