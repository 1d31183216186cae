/*
 * Buffers reads from an owned descriptor for libsndfile's virtual I/O calls. position_ is the
 * logical offset, and buffer_ holds bytes read ahead, so small reads and seeks inside the buffered
 * window need no system call. Writes are refused by returning 0.
 */
#include "fx_input_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace klorfx {

InputStream::InputStream(int fd) : fd_(fd), buffer_(kBufferBytes) {}

InputStream::~InputStream() { close(fd_); }

sf_count_t InputStream::length() {
    struct stat st;
    return fstat(fd_, &st) == 0 ? st.st_size : -1;
}

// For example, with position_ 1000, next_ 200 and filled_ 4096 the window starts at 800, and
// targets 800..4896 stay in the buffer. Others lseek and drop it.
sf_count_t InputStream::seekTo(sf_count_t offset, int whence) {
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target = position_ + offset;
    if (whence == SEEK_END) target = length() + offset;
    if (target < 0) return -1;
    // Inside what is buffered: no system call.
    const sf_count_t start = position_ - static_cast<sf_count_t>(next_);
    if (target >= start && target <= start + static_cast<sf_count_t>(filled_)) {
        next_ = static_cast<size_t>(target - start);
        position_ = target;
        return target;
    }
    if (lseek(fd_, target, SEEK_SET) < 0) return -1;
    next_ = filled_ = 0;
    position_ = target;
    return target;
}

// EINTR is retried. A failed or zero-byte read ends the loop with a short count, and error_ keeps
// the first errno.
sf_count_t InputStream::readInto(void* bytes, sf_count_t count) {
    unsigned char* out = static_cast<unsigned char*>(bytes);
    sf_count_t got = 0;
    while (got < count) {
        if (next_ == filled_) {
            // The descriptor stands at position_ whenever the buffer is used up.
            ssize_t n;
            do {
                n = ::read(fd_, buffer_.data(), buffer_.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0 && error_ == 0) error_ = errno;
            if (n <= 0) break;
            next_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        const size_t take = std::min(static_cast<size_t>(count - got), filled_ - next_);
        std::memcpy(out + got, &buffer_[next_], take);
        next_ += take;
        got += static_cast<sf_count_t>(take);
    }
    position_ += got;
    return got;
}


}  // namespace klorfx
