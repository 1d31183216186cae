// Which kernel set the read path runs: a KernelFamily (src/cpu_features)
// over the four tables of distortion_kernels.h.
//
// The choice is made on the first block, not at load time: the family is
// constant-initialised, so the library has no static initialiser of its own
// beyond the description's list node. Two threads racing on the first block
// both compute and store the same answer, and every later block costs one
// load.
//
// Audio thread: chosenKernels() allocates nothing, locks nothing, makes no
// system call. Its first call probes the CPU (CPUID twice, XGETBV once),
// which a hypervisor may trap (about 60 microseconds in some VMs); a
// host-facing path that runs before audio starts can call chosenKernels()
// to take that cost off the audio thread.
#pragma once

#include "cpu_features/cpu_features.h"
#include "distortion_curve.h"
#include "distortion_kernels.h"

namespace KLOR {
namespace distortion {

// Hidden: the read callback loads the chosen table with one instruction.
[[gnu::visibility("hidden")]] extern klor::cpu::KernelFamily<Kernels> gKernelFamily;

inline const Kernels& chosenKernels() { return gKernelFamily.chosen(); }

// The widest set whose instructions the CPU has and whose registers the OS
// saves across context switches (XCR0). Never Scalar: SSE2 is the x86-64
// baseline.
inline KernelSet widestKernelSet() { return klor::cpu::widestIsa(); }

// True when `set` can run here: Scalar and Sse2 always.
inline bool kernelSetRuns(KernelSet set) { return gKernelFamily.has(set); }

inline const char* kernelSetName(KernelSet set) { return klor::cpu::isaName(set); }

// Test and benchmark hook, never called by the library: makes every later
// block use `set`. Returns false, changing nothing, when the set cannot
// run on this CPU. Not for use while another thread is inside read.
inline bool forceKernelSetForTesting(KernelSet set) { return gKernelFamily.forceForTesting(set); }

// Test hook: forgets any choice, so the next block chooses again.
inline void clearKernelChoiceForTesting() { gKernelFamily.clearForTesting(); }

}  // namespace distortion
}  // namespace KLOR
