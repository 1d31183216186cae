// A file in memory behind libsndfile's virtual I/O: what klor-fx writes to
// learn what a container does with a rate or an empty stream, without
// touching the disk.
#pragma once

#include <vector>

#include "fx_virtual_file.h"

namespace klorfx {

class MemoryFile : public VirtualFile {
public:
    // Back to the start, for reading what was written.
    void rewind() { position_ = 0; }
    sf_count_t tell() const override { return position_; }

private:
    sf_count_t length() override { return static_cast<sf_count_t>(bytes_.size()); }
    sf_count_t seekTo(sf_count_t offset, int whence) override;
    sf_count_t readInto(void* bytes, sf_count_t count) override;
    sf_count_t writeFrom(const void* bytes, sf_count_t count) override;

    std::vector<unsigned char> bytes_;
    sf_count_t position_ = 0;
};

}  // namespace klorfx
