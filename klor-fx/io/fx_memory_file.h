// A file in memory behind libsndfile's virtual I/O: what klor-fx writes to
// learn what a container does with a rate or an empty stream, without
// touching the disk.
#pragma once

#include <sndfile.h>

#include <vector>

namespace klorfx {

class MemoryFile {
public:
    MemoryFile();
    SF_VIRTUAL_IO* io() { return &io_; }
    void* user() { return this; }
    // Back to the start, for reading what was written.
    void rewind() { position_ = 0; }

private:
    static sf_count_t getLength(void* user);
    static sf_count_t seek(sf_count_t offset, int whence, void* user);
    static sf_count_t read(void* ptr, sf_count_t count, void* user);
    static sf_count_t write(const void* ptr, sf_count_t count, void* user);
    static sf_count_t tell(void* user);

    SF_VIRTUAL_IO io_;
    std::vector<unsigned char> bytes_;
    sf_count_t position_ = 0;
};

}  // namespace klorfx
