// Every kernel family of the project, for tests: its name, the hooks that
// force and clear its choice, which sets it has, and a run that turns a
// fixed workload into bits through the family's public entry point. Two
// runs must give the same bits on every instruction set the family has
// (tests/kernel_family_test.cpp).
//
// Adding a family is one line in kKernelFamilies, given its run function:
//
//   KLOR_KERNEL_FAMILY("name", the::gFamily, runName),
//
// A run works on whatever set is forced at the time and returns 32-bit
// words: output samples as bits, counts, and so on. Its workload must give
// one answer on every set, so it avoids what a family is allowed to change
// between sets (for the statistics: the order of the sum of squares, so
// its samples square and add exactly in any order).
#pragma once

#include <cstdint>
#include <vector>

#include "cpu_features.h"

namespace klortest {

struct KernelFamilyEntry {
    const char* name;
    bool (*has)(klor::cpu::Isa isa);
    bool (*force)(klor::cpu::Isa isa);
    void (*clear)();
    klor::cpu::Isa (*chosen)();  // the set the family runs now
    std::vector<uint32_t> (*run)();
};

// The hooks of a family object with static storage; no capture, so each
// lambda is a plain function pointer.
#define KLOR_KERNEL_FAMILY(name, family, run)                                      \
    KernelFamilyEntry {                                                            \
        name, [](klor::cpu::Isa isa) { return (family).has(isa); },                \
            [](klor::cpu::Isa isa) { return (family).forceForTesting(isa); },      \
            [] { (family).clearForTesting(); }, [] { return (family).chosenIsa(); }, run \
    }

// kernel_family_test.cpp
std::vector<uint32_t> runDistortion();
std::vector<uint32_t> runQuantiser();
std::vector<uint32_t> runSignalStats();

}  // namespace klortest
