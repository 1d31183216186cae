/*
 * Finds the plug-in module by asking the dynamic linker which file holds this code, then trying
 * that file's directory and its parent for a readable module.
 */
#include "module_location.h"

#include <dlfcn.h>
#include <unistd.h>

namespace klor {
namespace ladspa {

namespace {

constexpr char kModuleFile[] = "libklor_distortion.so";

}  // namespace

std::vector<std::string> moduleCandidates(const std::string& faceDir) {
    // An empty directory becomes ".", so a face with no known directory looks in the working
    // directory and its parent.
    const std::string dir = faceDir.empty() ? "." : faceDir;
    return {dir + "/" + kModuleFile, dir + "/../" + kModuleFile};
}

std::string faceDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&faceDirectory), &info) == 0 || info.dli_fname == nullptr) return "";
    const std::string path = info.dli_fname;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string modulePath() {
    const std::vector<std::string> candidates = moduleCandidates(faceDirectory());
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return candidates.front();
}

}  // namespace ladspa
}  // namespace klor
