// Loaded into klor-fx with LD_PRELOAD: dlopen("libcairo.so.2") goes wrong
// the way $KLOR_CAIRO_SHIM says, as on a machine without cairo or with a
// library of that name that is not cairo:
//   missing        the load fails (dlerror: cannot open shared object file)
//   no-functions   the load gives libm, which has none of cairo's functions
// Every other dlopen, and every dlopen while the variable is unset, goes
// through untouched.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* file, int mode) noexcept {
    using OpenFunction = void* (*)(const char*, int);
    static const OpenFunction realOpen = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "dlopen"));
    const char* how = std::getenv("KLOR_CAIRO_SHIM");
    if (file != nullptr && how != nullptr && std::strcmp(file, "libcairo.so.2") == 0) {
        if (std::strcmp(how, "missing") == 0) return realOpen("libcairo-not-installed.so.2", mode);
        if (std::strcmp(how, "no-functions") == 0) return realOpen("libm.so.6", mode);
    }
    return realOpen(file, mode);
}
