#include "fx_output_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace klorfx {

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Follows the last component while it is a symbolic link. Directories on
// the way need no resolving: the temporary and the final name share the
// directory the last link points into. False when the links loop or a
// link cannot be read.
bool followLinks(const std::string& name, std::string* result) {
    std::string path = name;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *result = path;
            return true;
        }
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        const std::string next(target.data(), static_cast<size_t>(n));
        path = next[0] == '/' ? next : directoryOf(path) + next;
    }
    errno = ELOOP;
    return false;
}

Status lookupFailure(const std::string& name) {
    return Status::failure(kExitOutput, "cannot create '" + name + "': " + std::strerror(errno));
}

}  // namespace

int descriptorNamed(const std::string& name) {
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::string start = prefix;
        if (name.compare(0, start.size(), start) != 0 || name.size() == start.size()) continue;
        const std::string digits = name.substr(start.size());
        if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::atoi(digits.c_str());
    }
    return -1;
}

Status resolveOutputTarget(const std::string& name, OutputTarget* target) {
    OutputTarget result;
    struct stat st;
    const int descriptor = descriptorNamed(name);
    if (descriptor >= 0) {
        if (fstat(descriptor, &st) != 0) return lookupFailure(name);
        if (S_ISDIR(st.st_mode)) return Status::failure(kExitOutput, "'" + name + "' is a directory");
        result.kind = OutputTarget::Kind::Descriptor;
        result.path = name;
        result.fifo = S_ISFIFO(st.st_mode);
        result.descriptor = descriptor;
        *target = result;
        return Status::success();
    }
    if (stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Status::failure(kExitOutput, "'" + name + "' is a directory");
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            result.kind = OutputTarget::Kind::Stream;
            result.path = name;
            result.fifo = S_ISFIFO(st.st_mode);
            *target = result;
            return Status::success();
        }
        if (!S_ISREG(st.st_mode)) {
            return Status::failure(kExitOutput, "'" + name + "' is not a regular file, a character device or a FIFO");
        }
        // /proc/self/fd/N and its kind are links the kernel resolves
        // itself; when following them by hand lands elsewhere, realpath()
        // asks the kernel.
        std::string path;
        struct stat final;
        if (!followLinks(name, &path) || lstat(path.c_str(), &final) != 0 || final.st_dev != st.st_dev ||
            final.st_ino != st.st_ino) {
            char* real = realpath(name.c_str(), nullptr);
            if (real == nullptr) return lookupFailure(name);
            path = real;
            std::free(real);
        }
        result.path = path;
        result.exists = true;
        *target = result;
        return Status::success();
    }
    if (errno != ENOENT) return lookupFailure(name);
    // Nothing there yet, or a link to a name that does not exist yet.
    if (!followLinks(name, &result.path)) return lookupFailure(name);
    if (baseOf(result.path).empty()) return Status::failure(kExitOutput, "'" + name + "' names a directory, not a file");
    *target = result;
    return Status::success();
}

namespace {

bool sameRegular(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameDirectory(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sameRegular(sa, sb);
}

bool sameFileAsDescriptor(const std::string& name, int fd) {
    struct stat sa, sb;
    return stat(name.c_str(), &sa) == 0 && fstat(fd, &sb) == 0 && sameRegular(sa, sb);
}

bool sameDestination(const std::string& a, const std::string& b) {
    if (sameFile(a, b)) return true;
    OutputTarget ta, tb;
    if (!resolveOutputTarget(a, &ta).ok() || !resolveOutputTarget(b, &tb).ok()) return false;
    if (ta.exists || tb.exists || ta.kind != OutputTarget::Kind::File || tb.kind != OutputTarget::Kind::File) {
        return false;
    }
    // Two new names: the same when their directories are one directory
    // and the last components match.
    const std::string da = directoryOf(ta.path), db = directoryOf(tb.path);
    return baseOf(ta.path) == baseOf(tb.path) && sameDirectory(da.empty() ? "." : da, db.empty() ? "." : db);
}

}  // namespace klorfx
