#include "fx_input_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace klorfx {

InputStream::InputStream(int fd) : fd_(fd), buffer_(kBufferBytes) {
    io_.get_filelen = getLength;
    io_.seek = seek;
    io_.read = read;
    io_.write = write;
    io_.tell = tell;
}

InputStream::~InputStream() { close(fd_); }

sf_count_t InputStream::getLength(void* user) {
    struct stat st;
    return fstat(static_cast<InputStream*>(user)->fd_, &st) == 0 ? st.st_size : -1;
}

sf_count_t InputStream::seek(sf_count_t offset, int whence, void* user) {
    InputStream* s = static_cast<InputStream*>(user);
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target = s->position_ + offset;
    if (whence == SEEK_END) target = getLength(user) + offset;
    if (target < 0) return -1;
    // Inside what is buffered: no system call.
    const sf_count_t start = s->position_ - static_cast<sf_count_t>(s->next_);
    if (target >= start && target <= start + static_cast<sf_count_t>(s->filled_)) {
        s->next_ = static_cast<size_t>(target - start);
        s->position_ = target;
        return target;
    }
    if (lseek(s->fd_, target, SEEK_SET) < 0) return -1;
    s->next_ = s->filled_ = 0;
    s->position_ = target;
    return target;
}

sf_count_t InputStream::read(void* ptr, sf_count_t count, void* user) {
    InputStream* s = static_cast<InputStream*>(user);
    unsigned char* out = static_cast<unsigned char*>(ptr);
    sf_count_t got = 0;
    while (got < count) {
        if (s->next_ == s->filled_) {
            // The descriptor stands at position_ whenever the buffer is used up.
            ssize_t n;
            do {
                n = ::read(s->fd_, s->buffer_.data(), s->buffer_.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0 && s->error_ == 0) s->error_ = errno;
            if (n <= 0) break;
            s->next_ = 0;
            s->filled_ = static_cast<size_t>(n);
        }
        const size_t take = std::min(static_cast<size_t>(count - got), s->filled_ - s->next_);
        std::memcpy(out + got, &s->buffer_[s->next_], take);
        s->next_ += take;
        got += static_cast<sf_count_t>(take);
    }
    s->position_ += got;
    return got;
}

sf_count_t InputStream::write(const void*, sf_count_t, void*) { return 0; }

sf_count_t InputStream::tell(void* user) { return static_cast<InputStream*>(user)->position_; }

}  // namespace klorfx
