#include "fx_memory_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace klorfx {

MemoryFile::MemoryFile() {
    io_.get_filelen = getLength;
    io_.seek = seek;
    io_.read = read;
    io_.write = write;
    io_.tell = tell;
}

sf_count_t MemoryFile::getLength(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes_.size());
}

sf_count_t MemoryFile::seek(sf_count_t offset, int whence, void* user) {
    MemoryFile* m = static_cast<MemoryFile*>(user);
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target += m->position_;
    if (whence == SEEK_END) target += static_cast<sf_count_t>(m->bytes_.size());
    if (target < 0) return -1;
    m->position_ = target;
    return target;
}

sf_count_t MemoryFile::read(void* ptr, sf_count_t count, void* user) {
    MemoryFile* m = static_cast<MemoryFile*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m->bytes_.size());
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m->position_));
    if (n > 0) std::memcpy(ptr, &m->bytes_[static_cast<size_t>(m->position_)], static_cast<size_t>(n));
    m->position_ += n;
    return n;
}

sf_count_t MemoryFile::write(const void* ptr, sf_count_t count, void* user) {
    MemoryFile* m = static_cast<MemoryFile*>(user);
    const size_t end = static_cast<size_t>(m->position_ + count);
    if (m->bytes_.size() < end) m->bytes_.resize(end);
    std::memcpy(&m->bytes_[static_cast<size_t>(m->position_)], ptr, static_cast<size_t>(count));
    m->position_ += count;
    return count;
}

sf_count_t MemoryFile::tell(void* user) { return static_cast<MemoryFile*>(user)->position_; }

}  // namespace klorfx
