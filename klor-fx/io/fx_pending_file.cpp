#include "fx_pending_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fx_file_attributes.h"
#include "fx_output_target.h"

namespace klorfx {

namespace {

std::string systemError(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// ".NAME.klor-fx-XXXXXX" within the directory's name limit, the X's
// already drawn. A name near the limit is cut (at a UTF-8 character
// boundary) to make room for the 16 added bytes: "." and ".klor-fx-XXXXXX".
std::string temporaryName(int directory, const std::string& name) {
    constexpr size_t kAdded = 16;
    long limit = fpathconf(directory, _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    std::string kept = name;
    if (kept.size() + kAdded > static_cast<size_t>(limit)) {
        size_t cut = static_cast<size_t>(limit) > kAdded ? static_cast<size_t>(limit) - kAdded : 0;
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
        kept.resize(cut);
    }
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[6] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        unsigned value = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(std::rand());
        for (unsigned char& c : noise) c = static_cast<unsigned char>(value >>= 5);
    }
    std::string suffix;
    for (unsigned char c : noise) suffix += kLetters[c % (sizeof kLetters - 1)];
    return "." + kept + ".klor-fx-" + suffix;
}

// fsync is meaningless for a pipe or a terminal; only real failures count.
bool syncFailed(int fd) { return fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP; }

// The caller may not write the existing file `name` in `directory`:
// replacing it would be overriding its owner's protection (root keeps
// its usual override, as faccessat with the effective ids says).
bool writeProtected(int directory, const std::string& name) {
    return faccessat(directory, name.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

void warnOfOtherLinks(const std::string& name, nlink_t links) {
    std::fprintf(stderr,
                 "klor-fx: warning: '%s' has %lu hard links; only this name gets the new output, "
                 "the other names keep the old contents\n",
                 name.c_str(), static_cast<unsigned long>(links));
}

// An unnamed file for staging, on the file system of the descriptor's
// file when its directory can be found, else in $TMPDIR or /tmp.
int unnamedFileFor(int descriptor) {
    std::vector<std::string> directories;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && target[0] == '/') {
        const std::string path(target, static_cast<size_t>(n));
        directories.push_back(directoryOf(path).empty() ? "/" : directoryOf(path));
    }
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') directories.push_back(tmp);
    directories.push_back("/tmp");
    for (const std::string& directory : directories) {
        const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace

Status PendingFile::create(const std::string& name, std::unique_ptr<PendingFile>* out) {
    OutputTarget target;
    const Status status = resolveOutputTarget(name, &target);
    if (!status.ok()) return status;
    return create(name, target, out);
}

Status PendingFile::create(const std::string& name, const OutputTarget& target, std::unique_ptr<PendingFile>* out) {
    if (target.kind == OutputTarget::Kind::Descriptor) {
        const int flags = fcntl(target.descriptor, F_GETFL);
        if (flags < 0) return Status::failure(kExitOutput, systemError("cannot write", name));
        if ((flags & O_ACCMODE) == O_RDONLY) {
            return Status::failure(kExitOutput, "cannot write '" + name + "': it is open for reading only");
        }
        struct stat st;
        if (fstat(target.descriptor, &st) == 0 && S_ISREG(st.st_mode)) {
            return createStaged(name, target.descriptor, out);
        }
        out->reset(new PendingFile(Kind::InPlace, name, target.descriptor, false));
        return Status::success();
    }
    if (target.kind == OutputTarget::Kind::Stream) {
        // A FIFO blocks here until a reader opens it, as for any writer.
        const int fd = open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return Status::failure(kExitOutput, systemError("cannot open", name));
        out->reset(new PendingFile(Kind::InPlace, name, fd, true));
        return Status::success();
    }
    return createTemporary(name, target, out);
}

Status PendingFile::createTemporary(const std::string& name, const OutputTarget& target,
                                    std::unique_ptr<PendingFile>* out) {
    const std::string directoryName = directoryOf(target.path);
    const int directory = open(directoryName.empty() ? "." : directoryName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return Status::failure(kExitOutput, systemError("cannot create", name));
    std::unique_ptr<PendingFile> file(new PendingFile(Kind::Temporary, name, -1, true));
    file->directory_ = directory;
    file->finalName_ = baseOf(target.path);

    struct stat old;
    const bool replaces = fstatat(directory, file->finalName_.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode);
    if (replaces && writeProtected(directory, file->finalName_)) {
        return Status::failure(kExitOutput, "cannot replace '" + name + "': it is write-protected (" +
                                                std::strerror(errno) + ")");
    }
    // A new file starts as the directory's defaults and the umask make it;
    // a replacement stays private until it takes the old file's mode.
    const mode_t mode = replaces ? 0600 : 0666;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Blocked so that the name is registered before a handler could run.
        InterruptBlock block;
        const std::string temp = temporaryName(directory, file->finalName_);
        const int fd = openat(directory, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Status::failure(kExitOutput, systemError("cannot create", name));
        file->fd_ = fd;
        file->tempName_ = temp;
        file->pendingSlot_ = registerPendingName(directory, temp);
        if (replaces && old.st_nlink > 1) warnOfOtherLinks(name, old.st_nlink);
        *out = std::move(file);
        return Status::success();
    }
    errno = EEXIST;
    return Status::failure(kExitOutput, systemError("cannot create", name));
}

Status PendingFile::createStaged(const std::string& name, int descriptor, std::unique_ptr<PendingFile>* out) {
    const int fd = unnamedFileFor(descriptor);
    if (fd < 0) return Status::failure(kExitOutput, systemError("cannot stage the output for", name));
    out->reset(new PendingFile(Kind::Staged, name, fd, true));
    (*out)->destination_ = descriptor;
    return Status::success();
}

std::unique_ptr<PendingFile> PendingFile::standardOutput() {
    return std::unique_ptr<PendingFile>(new PendingFile(Kind::InPlace, "standard output", STDOUT_FILENO, false));
}

PendingFile::~PendingFile() {
    if (!published_) discard();
}

void PendingFile::discard() {
    if (fd_ >= 0 && ownsFd_) close(fd_);
    fd_ = -1;
    if (!tempName_.empty()) {
        unlinkat(directory_, tempName_.c_str(), 0);
        clearPendingName(pendingSlot_);
        pendingSlot_ = -1;
        tempName_.clear();
    }
    if (directory_ >= 0) close(directory_);
    directory_ = -1;
}

Status PendingFile::fail(const std::string& what) {
    const Status failed = Status::failure(kExitOutput, systemError(what, name_));
    discard();
    return failed;
}

Status PendingFile::completeTemporary() {
    struct stat old;
    const int oldFd = openat(directory_, finalName_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (oldFd >= 0 && fstat(oldFd, &old) == 0 && S_ISREG(old.st_mode) && !inheritAttributes(oldFd, old, fd_)) {
        const int error = errno;
        close(oldFd);
        errno = error;
        return fail("cannot finish");
    }
    if (oldFd >= 0) close(oldFd);
    // On the disk before it takes the name: after a crash the name holds
    // the old file or the whole new one.
    if (fsync(fd_) != 0) return fail("write error in");
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return fail("write error in");
    return Status::success();
}

Status PendingFile::complete() {
    if (completed_) return Status::success();
    if (kind_ == Kind::Temporary) {
        const Status status = completeTemporary();
        if (!status.ok()) return status;
    } else if (kind_ == Kind::InPlace) {
        if (syncFailed(fd_)) return fail("write error in");
        if (ownsFd_ && close(fd_) != 0) {
            fd_ = -1;
            return fail("write error in");
        }
        fd_ = -1;
    }
    completed_ = true;
    return Status::success();
}

namespace {

// The staged bytes, from the start, through write(): the descriptor's own
// offset or append mode decides where they land.
bool copyInto(int from, int to) {
    if (lseek(from, 0, SEEK_SET) != 0) return false;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t k = write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                if (k == 0) errno = ENOSPC;
                return false;
            }
            done += k;
        }
    }
}

}  // namespace

Status PendingFile::publish() {
    Status status = complete();
    if (!status.ok() || published_) return status;
    if (kind_ == Kind::Staged) {
        if (!copyInto(fd_, destination_) || syncFailed(destination_)) return fail("write error in");
    } else if (kind_ == Kind::Temporary) {
        if (renameat(directory_, tempName_.c_str(), directory_, finalName_.c_str()) != 0) return fail("cannot write");
        clearPendingName(pendingSlot_);
        pendingSlot_ = -1;
        tempName_.clear();
        // Makes the rename itself durable; the file is complete either way.
        fsync(directory_);
    }
    published_ = true;
    discard();
    return Status::success();
}

Status PendingFile::commit() { return publish(); }

}  // namespace klorfx
