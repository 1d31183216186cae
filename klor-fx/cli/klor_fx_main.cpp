// klor-fx: runs audio files through KLOR Distortion via the reference host.
// See --help or klor-fx(1).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fx_demo.h"
#include "fx_formats.h"
#include "fx_options.h"
#include "fx_pending_file.h"
#include "fx_plot.h"
#include "fx_run.h"
#include "fx_usage.h"

namespace {

klorfx::Status run(const klorfx::Options& options) {
    using namespace klorfx;
    switch (options.mode) {
        case Mode::Help: printHelp(stdout); break;
        case Mode::Version: printVersion(stdout); break;
        case Mode::ListFormats: listFormats(stdout); break;
        case Mode::Demo: return runDemo(options);
        case Mode::Process:
        case Mode::PlotOnly: return runFile(options);
    }
    return Status::success();
}

// Whatever went to standard output (help, the summary, the demo's table,
// raw audio) must have arrived: a full disk or a closed pipe is a failed
// run, not a quiet one.
klorfx::Status closeStandardOutput() {
    const bool failedBefore = std::ferror(stdout) != 0;
    const int before = errno;
    errno = 0;
    const bool closeFailed = std::fclose(stdout) != 0;
    // Started without a standard output at all (">&-"), and nothing written.
    if (closeFailed && !failedBefore && errno == EBADF) return klorfx::Status::success();
    if (closeFailed || failedBefore) {
        const int error = errno != 0 ? errno : before;
        return klorfx::Status::failure(klorfx::kExitOutput, std::string("write error on standard output: ") +
                                                                std::strerror(error != 0 ? error : EIO));
    }
    return klorfx::Status::success();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace klorfx;
    Options options;
    Status status = parseOptions(argc, argv, &options);
    if (status.ok()) {
        installInterruptCleanup();
        // Out of memory unwinds to here: the destructors on the way remove
        // the temporary output.
        try {
            status = run(options);
        } catch (const std::bad_alloc&) {
            status = Status::failure(kExitFailure, "out of memory");
        }
    }
    releasePlotCaches();
    const Status closed = closeStandardOutput();
    if (status.ok()) status = closed;
    if (!status.ok()) std::fprintf(stderr, "klor-fx: %s\n", status.message.c_str());
    return status.exitCode;
}
