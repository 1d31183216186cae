#include "fx_file_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace klorfx {

namespace {

// An O_PATH descriptor takes no f*xattr calls; its /proc name takes the
// path-based ones and names exactly the open file.
std::string procName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The list of names, as flistxattr returns it ("a\0b\0"); empty when the
// file has none or the file system has no attributes.
std::vector<char> attributeNames(int fd) {
    const std::string path = procName(fd);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = flistxattr(fd, nullptr, 0);
        const bool byPath = size < 0 && errno == EBADF;
        if (byPath) size = listxattr(path.c_str(), nullptr, 0);
        if (size <= 0) return {};
        std::vector<char> names(static_cast<size_t>(size));
        const ssize_t got = byPath ? listxattr(path.c_str(), names.data(), names.size())
                                   : flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            return names;
        }
        if (errno != ERANGE) return {};  // ERANGE: it grew meanwhile
    }
    return {};
}

bool attributeValue(int fd, const char* name, std::vector<char>* value) {
    ssize_t size = fgetxattr(fd, name, nullptr, 0);
    const bool byPath = size < 0 && errno == EBADF;
    const std::string path = procName(fd);
    if (byPath) size = getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<size_t>(size));
    const ssize_t got = byPath ? getxattr(path.c_str(), name, value->data(), value->size())
                               : fgetxattr(fd, name, value->data(), value->size());
    if (got < 0) return false;
    value->resize(static_cast<size_t>(got));
    return true;
}

void copyExtendedAttributes(int from, int to) {
    const std::vector<char> names = attributeNames(from);
    std::vector<char> value;
    for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        if (*name == '\0' || !attributeValue(from, name, &value)) continue;
        fsetxattr(to, name, value.data(), value.size(), 0);
    }
}

}  // namespace

bool inheritAttributes(int from, const struct stat& old, int to) {
    // The owner first: chown clears the set-id bits, and a file given to
    // another owner must not carry them.
    mode_t mode = old.st_mode & 07777;
    if (fchown(to, old.st_uid, old.st_gid) != 0) {
        if (fchown(to, static_cast<uid_t>(-1), old.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    // An access ACL sets the group bits to its mask; the mode that follows
    // is the old file's, whose group bits are that same mask.
    copyExtendedAttributes(from, to);
    return fchmod(to, mode) == 0;
}

}  // namespace klorfx
