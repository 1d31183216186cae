/*
 * Checks IN, OUT and --plot against each other on the file system before any output is opened.
 * checkOperands fails with kExitUsage in three cases. The first is Process mode where input and
 * output resolve to one file, either as two paths or with '-' on one side. The second is a --plot
 * path that resolves to the input or the output. The third is a --plot path naming an existing
 * non-empty regular file that does not begin with the PNG signature. standardOutputCarriesData
 * compares operands with descriptor 1 by device and inode. Operands that are "-" or empty are
 * never looked up on disk.
 */
#include "fx_operand_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fx_output_target.h"

namespace klorfx {

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// An existing regular file that is not empty and does not start with the
// PNG signature: something --plot must not replace.
bool holdsSomethingElse(const std::string& path) {
    // Missing paths, directories, devices and empty files all return false, so --plot may create
    // or fill them.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char head[8] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // the write will say why
    // A read error (-1) or a file shorter than 8 bytes counts as not a PNG, as does any mismatch
    // in the first 8 bytes.
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kPngSignature, sizeof head) != 0;
}

// "-" stands for a standard stream and "" for an operand not given, so neither may be passed to
// stat.
bool isFile(const std::string& operand) { return !operand.empty() && operand != kStdStream; }

// Any kind of file: /dev/stdout on a pipe names the pipe.
bool namesDescriptor(const std::string& name, int fd) {
    // stat follows links, so /dev/stdout resolves to whatever descriptor 1 is open on and matches
    // a file or pipe only when device and inode both agree.
    struct stat a, b;
    return isFile(name) && stat(name.c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

Status checkOperands(const Options& o) {
    if (o.mode == Mode::Process) {
        // Three spellings of one file: two paths, '-' input against an OUT path that standard
        // input reads, or an IN path against '-' output that standard output writes.
        const bool same = (isFile(o.input) && isFile(o.output) && sameFile(o.input, o.output)) ||
                          (o.input == kStdStream && isFile(o.output) &&
                           sameFileAsDescriptor(o.output, STDIN_FILENO)) ||
                          (isFile(o.input) && o.output == kStdStream &&
                           sameFileAsDescriptor(o.input, STDOUT_FILENO));
        if (same) {
            return Status::failure(kExitUsage, "IN and OUT are the same file (" + quoted(o.input) + ", " +
                                                   quoted(o.output) + "); write to a new name");
        }
    }
    if (isFile(o.plotPath)) {
        if (isFile(o.input) && sameFile(o.plotPath, o.input)) {
            return Status::failure(kExitUsage, "--plot: " + quoted(o.plotPath) +
                                                   " is the input file; give the picture's name (FILE.png)");
        }
        // Checks run in this order, so a plot path that is the output and also not a PNG is
        // reported as the output.
        if (isFile(o.output) && sameDestination(o.plotPath, o.output)) {
            return Status::failure(kExitUsage, "--plot: " + quoted(o.plotPath) +
                                                   " is the output file; give the picture's name (FILE.png)");
        }
        // Reached only for a plot path distinct from IN and OUT; an existing PNG may be replaced.
        if (holdsSomethingElse(o.plotPath)) {
            return Status::failure(kExitUsage, "--plot: " + quoted(o.plotPath) +
                                                   " exists and is not a PNG picture; it is left as it is");
        }
    }
    return Status::success();
}

bool standardOutputCarriesData(const Options& o) {
    // With OUT a plain file and no --plot, all four tests fail and the summary goes to standard
    // output.
    return o.output == kStdStream || o.plotPath == kStdStream || namesDescriptor(o.output, STDOUT_FILENO) ||
           namesDescriptor(o.plotPath, STDOUT_FILENO);
}

}  // namespace klorfx
