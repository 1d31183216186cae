// Loaded into klor-fx with LD_PRELOAD: reads from the file whose name ends
// in $KLOR_FAIL_READ_NAME fail with EIO once $KLOR_FAIL_READ_AFTER bytes
// of it have been read, as a failing disk or a cut network file system
// does part-way through. Every other read goes through untouched.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction realRead() {
    static ReadFunction function = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    return function;
}

bool watched(int fd) {
    const char* name = std::getenv("KLOR_FAIL_READ_NAME");
    if (name == nullptr || *name == '\0') return false;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string path(target, static_cast<size_t>(n));
    const std::string suffix(name);
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bytes handed out from the watched file so far, across descriptors.
size_t gDelivered = 0;

ssize_t readOrFail(int fd, void* buffer, size_t count) {
    if (!watched(fd)) return realRead()(fd, buffer, count);
    const char* after = std::getenv("KLOR_FAIL_READ_AFTER");
    const size_t limit = after != nullptr ? std::strtoull(after, nullptr, 10) : 0;
    if (gDelivered >= limit) {
        errno = EIO;
        return -1;
    }
    if (count > limit - gDelivered) count = limit - gDelivered;
    const ssize_t n = realRead()(fd, buffer, count);
    if (n > 0) gDelivered += static_cast<size_t>(n);
    return n;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
    return readOrFail(fd, buffer, count);
}

// The fortified spelling a -D_FORTIFY_SOURCE build calls instead.
__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t count, size_t) {
    return readOrFail(fd, buffer, count);
}

}
