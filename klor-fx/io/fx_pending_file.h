// An output that appears under its real name only when complete.
//
// A regular file (new, or replacing one) is written to a temporary file in
// the destination's own directory (".NAME.klor-fx-XXXXXX", NAME shortened
// when the whole would pass the file system's name limit), so the final
// rename stays on one file system and is atomic. commit() flushes it to
// the disk, gives it the replaced file's mode and owner (or 0666 minus
// the umask for a new file) and renames it over the destination; a
// symbolic link given as the name is followed, so the link stays and the
// file it names is replaced.
//
// A character device or FIFO (/dev/null, a pipe) is opened and written in
// place: it cannot be replaced, and nothing can be taken back.
//
// Destroying an uncommitted file, any error on the way, or a terminating
// signal removes the temporary: no half-written output is ever left
// behind, and an existing destination is untouched until the new one is
// complete.
#pragma once

#include <memory>
#include <string>

#include "fx_status.h"

namespace klorfx {

struct OutputTarget;

class PendingFile {
public:
    // Resolves `name` (see fx_output_target.h) and creates the temporary
    // file, or opens the device or FIFO. kExitOutput when the directory is
    // missing or not writable, or the name is a directory or a socket.
    static Status create(const std::string& name, std::unique_ptr<PendingFile>* out);
    // The same for a `target` already resolved from `name`.
    static Status create(const std::string& name, const OutputTarget& target, std::unique_ptr<PendingFile>* out);
    // Standard output, written in place; the descriptor is not closed.
    static std::unique_ptr<PendingFile> standardOutput();
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }
    // The name given (messages use it).
    const std::string& name() const { return name_; }
    // Written in place: a device, a FIFO or standard output.
    bool inPlace() const { return tempPath_.empty(); }

    // Temporary file: fsync, mode and owner, close, rename, all checked.
    // In place: close, checked. kExitOutput on any failure, after which
    // the temporary is gone as well.
    Status commit();

private:
    PendingFile(std::string name, std::string path, std::string tempPath, int fd, bool ownsFd)
        : name_(std::move(name)), path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd),
          ownsFd_(ownsFd) {}
    void discard();
    Status fail(const std::string& what);

    std::string name_;      // as given
    std::string path_;      // the final name, links followed
    std::string tempPath_;  // empty when written in place
    int fd_;
    bool ownsFd_;
    bool committed_ = false;
    int pendingSlot_ = -1;  // the signal cleanup's slot for tempPath_, if any
};

// Installs the handlers that remove the pending temporary file when a
// terminating signal arrives, then exit with 128 + the signal's number.
// Signals ignored when klor-fx starts (nohup, background jobs) stay
// ignored. Call once, early.
void installInterruptCleanup();

}  // namespace klorfx
