/*
 * A growable byte vector with one cursor that seeks, reads and writes share, so libsndfile can
 * patch a header it wrote earlier and, after rewind(), read the whole file back.
 */
#include "fx_memory_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace klorfx {

sf_count_t MemoryFile::seekTo(sf_count_t offset, int whence) {
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target += position_;
    if (whence == SEEK_END) target += static_cast<sf_count_t>(bytes_.size());
    // A seek before the start fails and leaves the cursor as it was. A seek past the end is
    // allowed, and a later write zero-fills the gap through resize().
    if (target < 0) return -1;
    position_ = target;
    return target;
}

sf_count_t MemoryFile::readInto(void* bytes, sf_count_t count) {
    const sf_count_t size = static_cast<sf_count_t>(bytes_.size());
    // When the cursor is past the end, the count is clamped to 0. For example, size 10 and
    // position 12 give min(count, -2), which becomes 0.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - position_));
    if (n > 0) std::memcpy(bytes, &bytes_[static_cast<size_t>(position_)], static_cast<size_t>(n));
    position_ += n;
    return n;
}

sf_count_t MemoryFile::writeFrom(const void* bytes, sf_count_t count) {
    const size_t end = static_cast<size_t>(position_ + count);
    if (bytes_.size() < end) bytes_.resize(end);
    std::memcpy(&bytes_[static_cast<size_t>(position_)], bytes, static_cast<size_t>(count));
    position_ += count;
    return count;
}

}  // namespace klorfx
