// The bytes libsndfile writes, through its virtual I/O, gathered into
// large writes to one descriptor, with the first failure kept.
//
// libsndfile does not report every failure: an encoder's last frames and
// a header rewritten at sf_close() go out inside the close, whose result
// does not say whether they were stored. Every byte passes through here
// instead, so error() sees each of them. After the first failure nothing
// more is written.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <vector>

namespace klorfx {

class OutputStream {
public:
    // Bytes gathered before a write() to the descriptor.
    static constexpr size_t kBufferBytes = 256 * 1024;

    // `fd` must be seekable; it stays open.
    explicit OutputStream(int fd);
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    SF_VIRTUAL_IO* io() { return &io_; }
    void* user() { return this; }

    // Writes what is gathered; false on failure.
    bool flush();
    // The errno of the first failure, 0 while there was none.
    int error() const { return error_; }
    // Where the next byte goes: the file's size while libsndfile appends.
    sf_count_t position() const { return position_ + static_cast<sf_count_t>(buffer_.size()); }

private:
    static sf_count_t getLength(void* user);
    static sf_count_t seek(sf_count_t offset, int whence, void* user);
    static sf_count_t read(void* ptr, sf_count_t count, void* user);
    static sf_count_t write(const void* ptr, sf_count_t count, void* user);
    static sf_count_t tell(void* user);

    bool writeAll(const unsigned char* bytes, size_t count);

    SF_VIRTUAL_IO io_;
    int fd_;
    std::vector<unsigned char> buffer_;  // bytes at file offsets position_ .. position_ + buffer_.size()
    sf_count_t position_ = 0;            // the descriptor's offset == where buffer_ starts
    int error_ = 0;
};

}  // namespace klorfx
