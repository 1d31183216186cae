// How klor-fx ends: a documented exit code and, on failure, one line of text.
//
// Exit codes (the --help text and the man page list the same table):
//   0  success
//   1  processing failed: a read error, the effect refused a block, out of
//      memory
//   2  usage: unknown option, missing operand, a bad option value, IN and
//      OUT the same file, a --plot name that would overwrite something else
//   3  input: missing, unreadable, not in a format libsndfile reads, or raw
//      input ending inside a frame
//   4  output: cannot be created or written (a full disk, any write, flush
//      or close error, standard output failing, a file the caller may not
//      write), or the container cannot hold the requested format, rate,
//      length or an empty stream there
//   5  plug-in: the module cannot be loaded or an instance cannot be created
// 128+N  ended by signal N (130 for SIGINT); the partial output has been
//      removed (see installInterruptCleanup)
#pragma once

#include <string>
#include <utility>

namespace klorfx {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitInput = 3,
    kExitOutput = 4,
    kExitPlugin = 5,
    kExitInterrupted = 130,
};

// Result of every step that can fail. `message` is printed after
// "klor-fx: " on one line; it never ends with a newline or a full stop.
struct Status {
    int exitCode = kExitOk;
    std::string message;

    bool ok() const { return exitCode == kExitOk; }
    static Status success() { return Status(); }
    static Status failure(int code, std::string text) {
        Status s;
        s.exitCode = code;
        s.message = std::move(text);
        return s;
    }
};

}  // namespace klorfx
