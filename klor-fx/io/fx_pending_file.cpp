#include "fx_pending_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "fx_output_target.h"

namespace klorfx {

namespace {

// Signals whose default action ends the process and that a handler can
// catch. The fault signals (SEGV and friends) are left to the default
// action and to the sanitizers, which install their own handlers.
constexpr int kTerminatingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE,  SIGALRM,  SIGUSR1, SIGUSR2,
    SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,  SIGPWR,   SIGSTKFLT, SIGABRT,
};

// The temporary files a signal handler may have to remove: at most the
// audio output and the plot are pending at once. Written only outside
// handlers, with the handlers' signals blocked, so a handler sees either
// no name or a whole one in each slot.
constexpr int kPendingSlots = 2;
char gPendingName[kPendingSlots][PATH_MAX];
volatile sig_atomic_t gPendingSet[kPendingSlots] = {};

void onTerminatingSignal(int signal) {
    for (int slot = 0; slot < kPendingSlots; ++slot) {
        if (gPendingSet[slot]) unlink(gPendingName[slot]);
    }
    _exit(128 + signal);
}

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kTerminatingSignals) sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

class SignalBlock {
public:
    SignalBlock() {
        const sigset_t set = handledSignals();
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

// The slot now holding `name`, or -1 when none is free or the name is too
// long.
int registerPending(const std::string& name) {
    SignalBlock block;
    if (name.size() >= sizeof gPendingName[0]) return -1;
    for (int slot = 0; slot < kPendingSlots; ++slot) {
        if (gPendingSet[slot]) continue;
        std::memcpy(gPendingName[slot], name.c_str(), name.size() + 1);
        gPendingSet[slot] = 1;
        return slot;
    }
    return -1;
}

void clearPending(int slot) {
    if (slot < 0 || slot >= kPendingSlots) return;
    SignalBlock block;
    gPendingSet[slot] = 0;
}

mode_t creationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

std::string systemError(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// ".NAME.klor-fx-XXXXXX" within the directory's name limit. A name near the
// limit is cut (at a UTF-8 character boundary) to make room for the 16
// added bytes: "." and ".klor-fx-XXXXXX".
std::string temporaryName(const std::string& directory, const std::string& name) {
    constexpr size_t kAdded = 16;
    long limit = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    std::string kept = name;
    if (kept.size() + kAdded > static_cast<size_t>(limit)) {
        size_t cut = static_cast<size_t>(limit) > kAdded ? static_cast<size_t>(limit) - kAdded : 0;
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
        kept.resize(cut);
    }
    return directory + "." + kept + ".klor-fx-XXXXXX";
}

// fsync is meaningless for a pipe or a terminal; only real failures count.
bool syncFailed(int fd) { return fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP; }

}  // namespace

Status PendingFile::create(const std::string& name, std::unique_ptr<PendingFile>* out) {
    OutputTarget target;
    const Status status = resolveOutputTarget(name, &target);
    if (!status.ok()) return status;
    return create(name, target, out);
}

Status PendingFile::create(const std::string& name, const OutputTarget& target, std::unique_ptr<PendingFile>* out) {
    if (target.kind == OutputTarget::Kind::Stream) {
        // A FIFO blocks here until a reader opens it, as for any writer.
        const int fd = open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return Status::failure(kExitOutput, systemError("cannot open", name));
        out->reset(new PendingFile(name, target.path, "", fd, true));
        return Status::success();
    }

    // resolveOutputTarget refuses a name whose last part is empty.
    std::string temp = temporaryName(directoryOf(target.path), baseOf(target.path));
    std::vector<char> buffer(temp.begin(), temp.end());
    buffer.push_back('\0');
    // Blocked so that the name is registered before a handler could run.
    SignalBlock block;
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return Status::failure(kExitOutput, systemError("cannot create", name));
    temp.assign(buffer.data());
    const int slot = registerPending(temp);
    out->reset(new PendingFile(name, target.path, temp, fd, true));
    (*out)->pendingSlot_ = slot;
    return Status::success();
}

std::unique_ptr<PendingFile> PendingFile::standardOutput() {
    return std::unique_ptr<PendingFile>(new PendingFile("standard output", "", "", STDOUT_FILENO, false));
}

PendingFile::~PendingFile() {
    if (!committed_) discard();
}

void PendingFile::discard() {
    if (fd_ >= 0 && ownsFd_) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) {
        unlink(tempPath_.c_str());
        clearPending(pendingSlot_);
        pendingSlot_ = -1;
    }
}

Status PendingFile::fail(const std::string& what) {
    const Status failed = Status::failure(kExitOutput, systemError(what, name_));
    discard();
    return failed;
}

Status PendingFile::commit() {
    if (inPlace()) {
        if (syncFailed(fd_)) return fail("write error in");
        if (ownsFd_ && close(fd_) != 0) {
            fd_ = -1;
            return fail("write error in");
        }
        fd_ = -1;
        committed_ = true;
        return Status::success();
    }

    // The replaced file's owner first (chown clears set-id bits), then its
    // mode. Where the owner cannot be kept, the set-id bits are dropped
    // rather than given to a file of another owner.
    mode_t mode = creationMode();
    struct stat old;
    if (stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
        if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
            if (fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
            mode &= ~static_cast<mode_t>(S_ISUID);
        }
    }
    if (fchmod(fd_, mode) != 0) return fail("cannot finish");
    // On the disk before it takes the name: after a crash the name holds
    // the old file or the whole new one.
    if (fsync(fd_) != 0) return fail("write error in");
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return fail("write error in");
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) return fail("cannot write");
    committed_ = true;
    clearPending(pendingSlot_);
    pendingSlot_ = -1;
    // Makes the rename itself durable; the file is complete either way.
    std::string directory = directoryOf(path_);
    if (directory.empty()) directory = ".";
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return Status::success();
}

void installInterruptCleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onTerminatingSignal;
    // A second signal during the cleanup waits; the first one decides the
    // exit status.
    action.sa_mask = handledSignals();
    std::vector<int> signals(std::begin(kTerminatingSignals), std::end(kTerminatingSignals));
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
    for (int signal : signals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace klorfx
