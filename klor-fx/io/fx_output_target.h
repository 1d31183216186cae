// Where an output name leads, decided before a byte is written.
//
//   regular file, or no file yet   written under a temporary name beside
//                                  the final one, then renamed over it
//   symbolic link                  followed: the file it names is the one
//                                  replaced (or created); the link stays
//   character device, FIFO         written in place: no temporary, no rename
//   /dev/stdout, /dev/stderr,      the descriptor already open under that
//   /dev/fd/N, /proc/self/fd/N     number, written in place as for "-"
//                                  (a regular file behind it is appended
//                                  to, or written at its offset, when the
//                                  output is complete: never replaced)
//   directory, socket, block dev   refused
//
// The final name matters because rename() replaces a link, not the file
// behind it, and works only inside one file system.
#pragma once

#include <sys/types.h>

#include <string>

#include "fx_status.h"

namespace klorfx {

struct OutputTarget {
    enum class Kind { File, Stream, Descriptor };
    Kind kind = Kind::File;
    std::string path;       // File: the name to rename onto; Stream: the name to open
    bool exists = false;    // File: a file is there now (and will be replaced)
    bool fifo = false;      // Stream: a FIFO, which can never seek
    int descriptor = -1;    // Descriptor: the open descriptor the name stands for
};

// The descriptor a name such as "/dev/stdout", "/dev/fd/3" or
// "/proc/self/fd/3" stands for; -1 for every other name.
int descriptorNamed(const std::string& name);

// The directory part of `path` up to and including its last '/', or ""
// when it has none; and the part after that '/'.
std::string directoryOf(const std::string& path);
std::string baseOf(const std::string& path);

// kExitOutput for a directory, a socket, a block device, a path that
// cannot be looked up, links that loop, or a descriptor name whose
// descriptor is not open.
Status resolveOutputTarget(const std::string& name, OutputTarget* target);

// True when both names exist and are the same regular file (device and
// inode), whatever the spelling or the links between them. Devices and
// FIFOs are never "the same file": /dev/null may be read and written.
bool sameFile(const std::string& a, const std::string& b);

// True when `name` and the open descriptor `fd` are the same regular file.
bool sameFileAsDescriptor(const std::string& name, int fd);

// True when two output names end up at the same place: the same existing
// file, or the same new name in the same directory.
bool sameDestination(const std::string& a, const std::string& b);

}  // namespace klorfx
