// The real-time probe works only preloaded, so a test binary that counts
// with it runs itself again as a child: the child's cases skip unless the
// binary's flag variable is set, and one case of the parent starts the child
// under LD_PRELOAD (KLOR_RT_PROBE_PATH) and reads what it printed.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "klor_rt_probe.h"

namespace rtprobe {

// True in the child that runChild(flag, ...) started.
inline bool inChild(const char* flag) { return std::getenv(flag) != nullptr; }

// The probe's switches, found among the preloaded symbols; null where the
// probe is not preloaded.
struct Probe {
    KlorRtProbeArmFn arm = reinterpret_cast<KlorRtProbeArmFn>(dlsym(RTLD_DEFAULT, KLOR_RT_PROBE_ARM_SYMBOL));
    KlorRtProbeDisarmFn disarm =
        reinterpret_cast<KlorRtProbeDisarmFn>(dlsym(RTLD_DEFAULT, KLOR_RT_PROBE_DISARM_SYMBOL));
};

struct ChildRun {
    bool started = false;     // popen worked
    bool exitedZero = false;  // the child exited, with status 0
    std::string output;       // its standard output and error, interleaved
};

// Runs KLOR_TEST_BINARY_DIR/<binary> with <flag>=1, the probe preloaded and
// only the tests that match the gtest filter `filter`.
inline ChildRun runChild(const char* flag, const char* binary, const char* filter) {
    const std::string command = std::string("env ") + flag + "=1 LD_PRELOAD='" + KLOR_RT_PROBE_PATH + "' '" +
                                KLOR_TEST_BINARY_DIR + "/" + binary + "' --gtest_filter='" + filter + "' 2>&1";
    ChildRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    run.started = true;
    char buffer[1024];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
    const int status = pclose(pipe);
    run.exitedZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace rtprobe
