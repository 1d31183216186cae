/*
 * Finds the plug-in module relative to the directory of the running executable, which it reads
 * from /proc/self/exe. It tries a location built from KLOR_FX_BIN_TO_LIBDIR, then the executable
 * directory's parent.
 */
#include "fx_plugin_path.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#ifndef KLOR_FX_BIN_TO_LIBDIR
#error "KLOR_FX_BIN_TO_LIBDIR must name the library directory relative to the executable's"
#endif
#ifndef KLOR_FX_MODULE_NAME
#error "KLOR_FX_MODULE_NAME must name the plug-in module file"
#endif

namespace klorfx {

namespace {

std::string executableDirectory() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink does not terminate the buffer, so only its n bytes are used; failure falls back to
    // ".".
    if (n <= 0) return ".";
    const std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.find_last_of('/');
    // "/usr/bin/klor-fx" gives "/usr/bin"; a name without a slash gives ".".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> pluginCandidates(const std::string& executableDir) {
    const std::string libdir = KLOR_FX_BIN_TO_LIBDIR;
    // An absolute libdir is used as is; a relative one such as "../lib" gives "/usr/bin/../lib/"
    // plus the module name.
    const std::string installed =
        (!libdir.empty() && libdir[0] == '/' ? libdir : executableDir + "/" + libdir) + "/" +
        KLOR_FX_MODULE_NAME;
    return {installed, executableDir + "/../" KLOR_FX_MODULE_NAME};
}

std::string defaultPluginPath() {
    const std::vector<std::string> candidates = pluginCandidates(executableDirectory());
    for (const std::string& candidate : candidates) {
        char resolved[PATH_MAX];
        if (access(candidate.c_str(), R_OK) == 0) {
            // A readable candidate is canonicalised; if realpath fails, the unresolved path is
            // returned.
            return realpath(candidate.c_str(), resolved) != nullptr ? resolved : candidate;
        }
    }
    // With no readable candidate, the installed location is returned.
    return candidates.front();
}

}  // namespace klorfx
