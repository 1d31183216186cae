/*
 * Fills the SF_VIRTUAL_IO table with static callbacks. Each one casts libsndfile's user pointer
 * back to the VirtualFile and forwards the call to the matching virtual member. The pointer handed
 * to libsndfile as user must therefore be the object itself, as user() returns.
 */
#include "fx_virtual_file.h"

namespace klorfx {

VirtualFile::VirtualFile() {
    io_.get_filelen = lengthCall;
    io_.seek = seekCall;
    io_.read = readCall;
    io_.write = writeCall;
    io_.tell = tellCall;
}

sf_count_t VirtualFile::lengthCall(void* user) { return static_cast<VirtualFile*>(user)->length(); }

sf_count_t VirtualFile::seekCall(sf_count_t offset, int whence, void* user) {
    return static_cast<VirtualFile*>(user)->seekTo(offset, whence);
}

sf_count_t VirtualFile::readCall(void* bytes, sf_count_t count, void* user) {
    return static_cast<VirtualFile*>(user)->readInto(bytes, count);
}

sf_count_t VirtualFile::writeCall(const void* bytes, sf_count_t count, void* user) {
    return static_cast<VirtualFile*>(user)->writeFrom(bytes, count);
}

sf_count_t VirtualFile::tellCall(void* user) { return static_cast<VirtualFile*>(user)->tell(); }

}  // namespace klorfx
