/*
 * Keeps one process-wide list of loaded modules keyed by path, each with a user count, all under
 * gLoadsLock. acquireModule reuses a matching load or loads and records a new one; releaseModule
 * counts down and drops the entry at zero.
 */
#include "shared_module.h"

#include <memory>
#include <mutex>
#include <vector>

namespace klor {
namespace chain {

namespace {

struct SharedLoad {
    std::string path;
    std::unique_ptr<klor::host::Plugin> module;
    int users;
};

std::mutex gLoadsLock;
std::vector<SharedLoad> gLoads;  // guarded by gLoadsLock; users >= 1 for each

}  // namespace

klor::host::Plugin* acquireModule(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> hold(gLoadsLock);
    for (SharedLoad& load : gLoads) {
        if (load.path == path) {
            ++load.users;
            // The Plugin lives on the heap behind unique_ptr, so this pointer survives later
            // push_backs that move the vector.
            return load.module.get();
        }
    }
    // Loading under the lock means two callers with one path never load it twice.
    std::unique_ptr<klor::host::Plugin> module = klor::host::Plugin::load(path, error);
    if (!module) return nullptr;
    gLoads.push_back(SharedLoad{path, std::move(module), 1});
    return gLoads.back().module.get();
}

void releaseModule(klor::host::Plugin* module) {
    std::lock_guard<std::mutex> hold(gLoadsLock);
    for (auto it = gLoads.begin(); it != gLoads.end(); ++it) {
        if (it->module.get() != module) continue;
        // Erasing destroys the Plugin; a pointer not in the list is ignored.
        if (--it->users == 0) gLoads.erase(it);
        return;
    }
}

}  // namespace chain
}  // namespace klor
