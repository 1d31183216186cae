// A host with nothing but dlopen and the headers: load the module, lay out
// one instance object, shape a buffer, release everything.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "klor/klor_dsp.h"

// Slot 10 of the operation table. create calls it to give the level its
// first value; a host hands every such call on to the plug-in.
static KLOR_RESULT setParameter(void* instance, int index, float value) {
    auto object = static_cast<KLOR_DSP_INSTANCE*>(instance);
    return object->description.setParameterFn(&object->state, index, value);
}

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: raw-host MODULE.so\n"), 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::fprintf(stderr, "%s\n", dlerror()), 1;
    auto entry = (KLOR_DSP_DESCRIPTION_EX* (*)())dlsym(module, "KLORGetDSPDescriptionEx");
    if (!entry) return std::fprintf(stderr, "%s: no entry point\n", argv[1]), 1;
    KLOR_DSP_DESCRIPTION_EX* d = entry();

    // The instance object: d->instanceSize bytes (472), zeroed, 16-byte
    // aligned, owned by the host, which fills in its own parts.
    static const KLOR_DSP_HOST_OPERATIONS operations = {{}, setParameter};
    static KLOR::Global global;  // the host's record; all zeros is a valid start
    size_t size = (d->instanceSize + 15) / 16 * 16;
    auto object = static_cast<KLOR_DSP_INSTANCE*>(std::aligned_alloc(16, size));
    if (!object) return 1;
    std::memset(object, 0, size);
    object->operations = &operations;       // byte 0
    object->global = &global;               // byte 48
    std::memcpy(&object->description, d, sizeof *d);  // byte 168
    object->state.channelMask = 0x3;        // shape channels 0 and 1

    if (d->createFn(&object->state) != KLOR_OK) return 1;  // level is now 0.5
    d->setParameterFn(&object->state, 0, 0.8f);
    float block[4] = {0.5f, -0.25f, 1.0f, 0.0f};       // 2 frames of 2 channels
    d->readFn(&object->state, block, block, 2, 2, 2);  // in may equal out
    for (float sample : block) std::printf("%g\n", sample);

    d->releaseFn(&object->state);
    std::free(object);
    dlclose(module);
}
