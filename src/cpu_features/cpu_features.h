// The one place that asks the CPU what it can run. Every kernel family of
// the project (the read path's shaping kernels, the oversampling stages,
// klor-fx's quantiser and statistics) picks its instruction set from
// widestIsa() through a KernelFamily, never by probing on its own.
//
// Thread rules: widestIsa() probes once and keeps the answer in a relaxed
// atomic; racing first calls compute and store the same value. After that
// every call is one load: no allocation, no lock, no system call, so the
// audio thread may call it. The first call executes CPUID twice and XGETBV
// once, which a hypervisor may trap (tens of microseconds); a path that
// runs before audio starts can call it to take that cost off the audio
// thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "cpu_isa.h"

namespace klor {
namespace cpu {

// The widest set whose instructions the CPU has and whose registers the OS
// saves across context switches (XCR0). Never Scalar: SSE2 is the x86-64
// baseline. Avx512 means F, DQ, BW and VL together.
// No set implies FMA: kernels are built without it, so that no multiply
// and add are ever fused and results stay the same on every set.
Isa widestIsa();

// True when `isa` can run here: Scalar and Sse2 always.
inline bool isaRuns(Isa isa) {
    const int index = static_cast<int>(isa);
    return index >= 0 && index < kIsaCount && index <= static_cast<int>(widestIsa());
}

const char* isaName(Isa isa);

// One family of kernels: a table per instruction set (null where the family
// has no kernel for that set), the widest runnable one chosen on first use.
//
//   constexpr const Table* kTables[kIsaCount] = {&kScalar, &kSse2, &kAvx2, nullptr};
//   KernelFamily<Table> gFamily{kTables};       // constant-initialised
//   gFamily.chosen().run(...);
//
// A family with no static constructor: the chosen pointer starts null and
// is filled on first use, so a shared library holding one runs no code at
// load time.
template <typename Table>
class KernelFamily {
public:
    constexpr explicit KernelFamily(const Table* const (&tables)[kIsaCount])
        : tables_{tables[0], tables[1], tables[2], tables[3]} {}

    const Table& chosen() const {
        const Table* table = chosen_.load(std::memory_order_relaxed);
        return table != nullptr ? *table : choose();
    }

    // The chosen table, or null before the first choice: lets a hot path
    // branch to its own slow path instead of calling choose() in line.
    const Table* peek() const { return chosen_.load(std::memory_order_relaxed); }

    // The table for `isa`, or null when has(isa) is false.
    const Table* tableFor(Isa isa) const {
        return has(isa) ? tables_[static_cast<int>(isa)] : nullptr;
    }

    // The set chosen() would run now.
    Isa chosenIsa() const { return isaOf(chosen()); }

    // True when the family has a kernel for `isa` and the CPU runs it.
    bool has(Isa isa) const { return isaRuns(isa) && tables_[static_cast<int>(isa)] != nullptr; }

    // Test and benchmark hook: every later call runs `isa`. False, changing
    // nothing, when has(isa) is false. Not while another thread runs a kernel
    // of this family.
    bool forceForTesting(Isa isa) {
        if (!has(isa)) {
            return false;
        }
        chosen_.store(tables_[static_cast<int>(isa)], std::memory_order_relaxed);
        return true;
    }

    // Test hook: forgets the choice, so the next call chooses again.
    void clearForTesting() { chosen_.store(nullptr, std::memory_order_relaxed); }

private:
    const Table& choose() const {
        for (int index = static_cast<int>(widestIsa()); index >= 0; --index) {
            if (tables_[index] != nullptr) {
                chosen_.store(tables_[index], std::memory_order_relaxed);
                return *tables_[index];
            }
        }
        // Every family has a scalar or SSE2 table; reaching here is a
        // family built without one.
        __builtin_trap();
    }

    Isa isaOf(const Table& table) const {
        for (int index = 0; index < kIsaCount; ++index) {
            if (tables_[index] == &table) {
                return static_cast<Isa>(index);
            }
        }
        return Isa::Scalar;
    }

    const Table* const tables_[kIsaCount];
    mutable std::atomic<const Table*> chosen_{nullptr};
};

}  // namespace cpu
}  // namespace klor
