// The bytes libsndfile reads from a regular file, through its virtual I/O,
// fetched kBufferBytes at a time: libsndfile itself asks for a few
// kilobytes per read() whatever the caller asks of it.
#pragma once

#include <cstddef>
#include <vector>

#include "fx_virtual_file.h"

namespace klorfx {

class InputStream : public VirtualFile {
public:
    static constexpr size_t kBufferBytes = 256 * 1024;

    // `fd` is a regular file, owned from here on.
    explicit InputStream(int fd);
    ~InputStream() override;
    // The file's descriptor, still owned here.
    int fd() const { return fd_; }
    // The errno of the first failed read, 0 while there was none: libsndfile
    // takes a short read for the end of the file, this tells them apart.
    int error() const { return error_; }

    sf_count_t tell() const override { return position_; }

private:
    sf_count_t length() override;
    sf_count_t seekTo(sf_count_t offset, int whence) override;
    sf_count_t readInto(void* bytes, sf_count_t count) override;
    sf_count_t writeFrom(const void*, sf_count_t) override { return 0; }

    int fd_;
    // buffer_[next_ .. filled_) holds the file's bytes from position_ on.
    std::vector<unsigned char> buffer_;
    size_t next_ = 0, filled_ = 0;
    sf_count_t position_ = 0;
    int error_ = 0;
};

}  // namespace klorfx
