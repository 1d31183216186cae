// The bytes behind libsndfile's virtual I/O (sf_open_virtual): one class
// per place they live (a buffered input file, a gathered output file,
// memory), each answering the five calls libsndfile makes, which reach it
// through io() and user().
#pragma once

#include <sndfile.h>

namespace klorfx {

class VirtualFile {
public:
    VirtualFile();
    virtual ~VirtualFile() = default;
    VirtualFile(const VirtualFile&) = delete;
    VirtualFile& operator=(const VirtualFile&) = delete;

    SF_VIRTUAL_IO* io() { return &io_; }
    void* user() { return this; }

    // Where the next byte is read or written.
    virtual sf_count_t tell() const = 0;

protected:
    // -1 when it cannot be told.
    virtual sf_count_t length() = 0;
    // The new position, or -1.
    virtual sf_count_t seekTo(sf_count_t offset, int whence) = 0;
    // Bytes moved; fewer than asked at the end or on failure.
    virtual sf_count_t readInto(void* bytes, sf_count_t count) = 0;
    virtual sf_count_t writeFrom(const void* bytes, sf_count_t count) = 0;

private:
    // libsndfile's callbacks; `user` is the VirtualFile.
    static sf_count_t lengthCall(void* user);
    static sf_count_t seekCall(sf_count_t offset, int whence, void* user);
    static sf_count_t readCall(void* bytes, sf_count_t count, void* user);
    static sf_count_t writeCall(const void* bytes, sf_count_t count, void* user);
    static sf_count_t tellCall(void* user);

    SF_VIRTUAL_IO io_;
};

}  // namespace klorfx
