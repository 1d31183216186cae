/*
 * Gathers libsndfile's writes into chunks of up to kBufferBytes for one seekable descriptor. Each
 * seek, read or length query flushes first, so the descriptor's offset stays equal to position_,
 * where buffer_ starts. error_ keeps the first errno, after which flush() and writeFrom() write
 * nothing.
 */
#include "fx_output_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace klorfx {

OutputStream::OutputStream(int fd) : fd_(fd) {
    buffer_.reserve(kBufferBytes);
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    // A descriptor opened past its start keeps its offset, so tell() reports real file offsets.
    position_ = at < 0 ? 0 : at;
}

bool OutputStream::writeAll(const unsigned char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd_, bytes, count);
        // An interrupted write is retried, and a partial write loops on the bytes still left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes to a regular file means no room.
            error_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
        position_ += n;
    }
    return true;
}

bool OutputStream::flush() {
    if (error_ != 0) return false;
    const bool ok = writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

sf_count_t OutputStream::length() {
    if (!flush()) return -1;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        error_ = errno;
        return -1;
    }
    return st.st_size;
}

sf_count_t OutputStream::seekTo(sf_count_t offset, int whence) {
    if (!flush()) return -1;
    const off_t at = lseek(fd_, offset, whence);
    if (at < 0) {
        error_ = errno;
        return -1;
    }
    position_ = at;
    return at;
}

sf_count_t OutputStream::readInto(void* ptr, sf_count_t count) {
    // A failed flush reports 0 bytes read. A short read stops at end of file or on an error, and
    // that error is not kept in error_.
    if (!flush()) return 0;
    unsigned char* bytes = static_cast<unsigned char*>(ptr);
    sf_count_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd_, bytes + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    position_ += got;
    return got;
}

sf_count_t OutputStream::writeFrom(const void* ptr, sf_count_t count) {
    if (error_ != 0 || count < 0) return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(ptr);
    const size_t n = static_cast<size_t>(count);
    // For example, 200 KiB gathered plus 100 KiB new exceeds 256 KiB. The 200 KiB are flushed, and
    // the 100 KiB are then gathered.
    if (buffer_.size() + n > kBufferBytes) {
        if (!flush()) return 0;
        // Larger than the buffer: straight through.
        if (n >= kBufferBytes) return writeAll(bytes, n) ? count : 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    return count;
}

}  // namespace klorfx
