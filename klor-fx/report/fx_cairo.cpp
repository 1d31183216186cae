#include "fx_cairo.h"

#include <dlfcn.h>

#include <atomic>

namespace klorfx {

namespace {

// What the one load of the process found. `handle` is null when it failed,
// and then `error` says why.
struct LoadedCairo {
    CairoFunctions functions = {};
    void* handle = nullptr;
    std::string error;
};

// Set once the load is over; read by releaseCairoCaches, which must not load.
std::atomic<const LoadedCairo*> gLoaded{nullptr};

std::string lastLoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "no reason given";
}

template <typename Function>
bool lookUp(void* handle, const char* symbol, Function* out, std::string* error) {
    dlerror();
    void* address = dlsym(handle, symbol);
    if (address == nullptr) {
        *error = std::string(kCairoLibrary) + " has no " + symbol + ": " + lastLoaderError();
        return false;
    }
    *out = reinterpret_cast<Function>(address);
    return true;
}

LoadedCairo load() {
    LoadedCairo loaded;
    void* handle = dlopen(kCairoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        loaded.error = std::string("cannot load ") + kCairoLibrary + ": " + lastLoaderError();
        return loaded;
    }
#define KLOR_FX_CAIRO_LOOKUP(name)                                                             \
    if (!lookUp(handle, "cairo_" #name, &loaded.functions.name, &loaded.error)) {             \
        dlclose(handle);                                                                       \
        loaded.functions = CairoFunctions{};                                                   \
        return loaded;                                                                         \
    }
    KLOR_FX_CAIRO_FUNCTIONS(KLOR_FX_CAIRO_LOOKUP)
#undef KLOR_FX_CAIRO_LOOKUP
    loaded.handle = handle;
    return loaded;
}

const LoadedCairo& loadOnce() {
    // A function-local static: the first caller loads, concurrent callers
    // wait for it (C++11 guarantees it), later callers only read.
    static const LoadedCairo loaded = load();
    gLoaded.store(&loaded, std::memory_order_release);
    return loaded;
}

}  // namespace

const CairoFunctions* loadCairo(std::string* error) {
    const LoadedCairo& loaded = loadOnce();
    if (loaded.handle == nullptr) {
        if (error != nullptr) *error = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}

void releaseCairoCaches() {
    const LoadedCairo* loaded = gLoaded.load(std::memory_order_acquire);
    if (loaded == nullptr || loaded->handle == nullptr) return;
    loaded->functions.debug_reset_static_data();
    // dlsym on cairo's handle searches cairo and the libraries it brought in.
    void* fcFini = dlsym(loaded->handle, "FcFini");
    if (fcFini != nullptr) reinterpret_cast<void (*)()>(fcFini)();
}

}  // namespace klorfx
