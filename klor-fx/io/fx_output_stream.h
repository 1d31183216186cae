// The bytes libsndfile writes, through its virtual I/O, gathered into
// large writes to one descriptor, with the first failure kept.
//
// libsndfile does not report every failure: an encoder's last frames and
// a header rewritten at sf_close() go out inside the close, whose result
// does not say whether they were stored. Every byte passes through here
// instead, so error() sees each of them. After the first failure nothing
// more is written.
#pragma once

#include <cstddef>
#include <vector>

#include "fx_virtual_file.h"

namespace klorfx {

class OutputStream : public VirtualFile {
public:
    // Bytes gathered before a write() to the descriptor.
    static constexpr size_t kBufferBytes = 256 * 1024;

    // `fd` must be seekable; it stays open.
    explicit OutputStream(int fd);

    // Writes what is gathered; false on failure.
    bool flush();
    // The errno of the first failure, 0 while there was none.
    int error() const { return error_; }
    // Where the next byte goes: the file's size while libsndfile appends.
    sf_count_t tell() const override { return position_ + static_cast<sf_count_t>(buffer_.size()); }

private:
    sf_count_t length() override;
    sf_count_t seekTo(sf_count_t offset, int whence) override;
    sf_count_t readInto(void* bytes, sf_count_t count) override;
    sf_count_t writeFrom(const void* bytes, sf_count_t count) override;

    bool writeAll(const unsigned char* bytes, size_t count);

    int fd_;
    std::vector<unsigned char> buffer_;  // bytes at file offsets position_ .. position_ + buffer_.size()
    sf_count_t position_ = 0;            // the descriptor's offset == where buffer_ starts
    int error_ = 0;
};

}  // namespace klorfx
