// The bytes libsndfile reads from a regular file, through its virtual I/O,
// fetched kBufferBytes at a time: libsndfile itself asks for a few
// kilobytes per read() whatever the caller asks of it.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <vector>

namespace klorfx {

class InputStream {
public:
    static constexpr size_t kBufferBytes = 256 * 1024;

    // `fd` is a regular file, owned from here on.
    explicit InputStream(int fd);
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    SF_VIRTUAL_IO* io() { return &io_; }
    void* user() { return this; }
    // The file's descriptor, still owned here.
    int fd() const { return fd_; }
    // The errno of the first failed read, 0 while there was none: libsndfile
    // takes a short read for the end of the file, this tells them apart.
    int error() const { return error_; }

private:
    static sf_count_t getLength(void* user);
    static sf_count_t seek(sf_count_t offset, int whence, void* user);
    static sf_count_t read(void* ptr, sf_count_t count, void* user);
    static sf_count_t write(const void* ptr, sf_count_t count, void* user);
    static sf_count_t tell(void* user);

    SF_VIRTUAL_IO io_;
    int fd_;
    // buffer_[next_ .. filled_) holds the file's bytes from position_ on.
    std::vector<unsigned char> buffer_;
    size_t next_ = 0, filled_ = 0;
    sf_count_t position_ = 0;
    int error_ = 0;
};

}  // namespace klorfx
