// An output that appears under its real name only when complete.
//
//   regular file (new, or replacing one)
//       written to a temporary file ".NAME.klor-fx-XXXXXX" in the
//       destination's own directory (NAME shortened when the whole would
//       pass the file system's name limit). The directory is held open and
//       the temporary is created, renamed and removed relative to it, so a
//       directory renamed during the run takes the run with it. complete()
//       flushes it to the disk and gives it the replaced file's owner,
//       extended attributes (ACLs included) and mode (see
//       fx_file_attributes.h), or 0666 minus the umask for a new file;
//       publish() renames it over the destination. A symbolic link given
//       as the name is followed: the link stays and the file it names is
//       replaced. A file the caller may not write (faccessat, effective
//       ids; root keeps its override) is refused; one with other hard
//       links gets a warning: only this name gets the new contents.
//   character device, FIFO
//       opened and written in place: nothing can be taken back.
//   /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N
//       the descriptor already open, as for "-": a pipe or device is
//       written in place; a regular file is staged in an unnamed file and
//       copied into the descriptor by publish() (appending when it is in
//       append mode, at its offset otherwise). Never renamed over.
//
// Destroying an unpublished file, any error on the way, or a terminating
// signal removes the temporary: no half-written output is ever left
// behind, and an existing destination is untouched until the new one is
// complete.
#pragma once

#include <memory>
#include <string>

#include "fx_interrupt_cleanup.h"
#include "fx_status.h"

namespace klorfx {

struct OutputTarget;

class PendingFile {
public:
    // Resolves `name` (see fx_output_target.h) and creates the temporary
    // file, or opens the device or FIFO. kExitOutput when the directory is
    // missing or not writable, the file is write-protected, or the name is
    // a directory or a socket.
    static Status create(const std::string& name, std::unique_ptr<PendingFile>* out);
    // The same for a `target` already resolved from `name`.
    static Status create(const std::string& name, const OutputTarget& target, std::unique_ptr<PendingFile>* out);
    // Standard output, written in place; the descriptor is not closed.
    static std::unique_ptr<PendingFile> standardOutput();
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Where the bytes go now; -1 after complete().
    int fd() const { return fd_; }
    // The name given (messages use it).
    const std::string& name() const { return name_; }

    // The output made whole where it is, not yet under its name: fsync,
    // owner, attributes, mode, close (temporary); fsync where it means
    // something, close (in place). kExitOutput on any failure, after which
    // the temporary is gone as well.
    Status complete();
    // After complete(): the rename (temporary), the copy into the
    // descriptor (staged), nothing (in place). kExitOutput on failure.
    Status publish();
    // complete() then publish().
    Status commit();

private:
    enum class Kind { Temporary, InPlace, Staged };
    PendingFile(Kind kind, std::string name, int fd, bool ownsFd)
        : kind_(kind), name_(std::move(name)), fd_(fd), ownsFd_(ownsFd) {}
    static Status createTemporary(const std::string& name, const OutputTarget& target,
                                  std::unique_ptr<PendingFile>* out);
    static Status createStaged(const std::string& name, int descriptor, std::unique_ptr<PendingFile>* out);
    Status completeTemporary();
    void discard();
    Status fail(const std::string& what);

    Kind kind_;
    std::string name_;        // as given
    int fd_;
    bool ownsFd_;
    int directory_ = -1;      // Temporary: the destination's directory, held open
    std::string finalName_;   // Temporary: the destination's name in it, links followed
    std::string tempName_;    // Temporary: the temporary's name in it
    int destination_ = -1;    // Staged: the descriptor the output goes into
    bool completed_ = false;
    bool published_ = false;
    int pendingSlot_ = -1;    // the signal cleanup's slot for tempName_, if any
};

}  // namespace klorfx
