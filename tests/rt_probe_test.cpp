// The real-time probe that klor-validate preloads: it must count every kind
// of call it wraps on the armed thread, nothing on any other thread and
// nothing while disarmed, and the program must keep working under it.
//
// The probe only works preloaded, so the Probe tests run this same binary
// again under LD_PRELOAD (ProbeChild tests, skipped unless run that way).
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "klor/klor_os.h"
#include "klor_rt_probe.h"
#include "rt_probe_child.h"

namespace {

using rtprobe::Probe;

constexpr char kChildFlag[] = "KLOR_RT_PROBE_CHILD";

bool inChild() { return rtprobe::inChild(kChildFlag); }

// Calls of every wrapped kind, through volatile pointers so that none is
// optimised away.
void callEveryKind() {
    void* (*volatile allocate)(size_t) = &std::malloc;
    void (*volatile release)(void*) = &std::free;
    release(allocate(32));
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    sem_t semaphore;
    sem_init(&semaphore, 0, 1);
    sem_wait(&semaphore);
    sem_destroy(&semaphore);
    usleep(0);
}

TEST(ProbeChild, CountsEachKindOnTheArmedThread) {
    if (!inChild()) GTEST_SKIP() << "runs under the probe only";
    Probe probe;
    ASSERT_NE(probe.arm, nullptr);
    KlorRtProbeCounts counts{};
    probe.arm();
    callEveryKind();
    probe.disarm(&counts);
    EXPECT_GE(counts.allocations, 1u);
    EXPECT_GE(counts.releases, 1u);
    EXPECT_GE(counts.locks, 1u);
    EXPECT_GE(counts.waits, 1u);
    EXPECT_GE(counts.sleeps, 1u);
}

TEST(ProbeChild, IgnoresOtherThreadsAndDisarmedCalls) {
    if (!inChild()) GTEST_SKIP() << "runs under the probe only";
    Probe probe;
    ASSERT_NE(probe.arm, nullptr);
    std::atomic<int> phase{0};
    std::thread other([&] {
        while (phase.load() != 1) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) callEveryKind();
        phase.store(2);
    });
    KlorRtProbeCounts counts{};
    probe.arm();
    phase.store(1);
    while (phase.load() != 2) {
    }
    probe.disarm(&counts);
    other.join();
    EXPECT_EQ(counts.allocations + counts.releases + counts.locks + counts.waits + counts.sleeps, 0u);

    callEveryKind();  // disarmed
    probe.arm();
    probe.disarm(&counts);
    EXPECT_EQ(counts.allocations + counts.releases + counts.locks + counts.waits + counts.sleeps, 0u);
}

TEST(ProbeChild, EveryAllocatorEntryStillWorks) {
    if (!inChild()) GTEST_SKIP() << "runs under the probe only";
    char* grown = static_cast<char*>(std::malloc(16));
    ASSERT_NE(grown, nullptr);
    std::memcpy(grown, "fifteen bytes..", 16);
    grown = static_cast<char*>(std::realloc(grown, 1 << 20));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "fifteen bytes..", 16), 0);
    std::free(grown);

    auto* zeroed = static_cast<unsigned char*>(std::calloc(1000, 3));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(zeroed[i], 0);
    std::free(zeroed);

    void* aligned = nullptr;
    ASSERT_EQ(posix_memalign(&aligned, 256, 100), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    std::free(aligned);
    void* page = valloc(10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    std::free(page);
    void* big = aligned_alloc(64, 640);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 64, 0u);
    std::free(big);
    void* old = memalign(32, 33);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(old) % 32, 0u);
    std::free(old);
}

// The library's critical sections keep glibc's protocol inline, without a
// call the probe could count; under the probe the library takes glibc's
// calls instead, so a section entered on the armed thread counts as a lock.
// Through the built module, as a plug-in's own code would enter one.
TEST(ProbeChild, CountsTheLibrarysCriticalSections) {
    if (!inChild()) GTEST_SKIP() << "runs under the probe only";
    Probe probe;
    ASSERT_NE(probe.arm, nullptr);
    void* module = dlopen(KLOR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = reinterpret_cast<KLOR_RESULT (*)(KLOR_OS_CRITICALSECTION**, bool)>(
        dlsym(module, "KLOR_OS_CriticalSection_Create"));
    auto enter = reinterpret_cast<KLOR_RESULT (*)(KLOR_OS_CRITICALSECTION*)>(
        dlsym(module, "KLOR_OS_CriticalSection_Enter"));
    auto leave = reinterpret_cast<KLOR_RESULT (*)(KLOR_OS_CRITICALSECTION*)>(
        dlsym(module, "KLOR_OS_CriticalSection_Leave"));
    auto release = reinterpret_cast<KLOR_RESULT (*)(KLOR_OS_CRITICALSECTION*, bool)>(
        dlsym(module, "KLOR_OS_CriticalSection_Free"));
    ASSERT_TRUE(create && enter && leave && release);

    KLOR_OS_CRITICALSECTION* section = nullptr;
    ASSERT_EQ(create(&section, true), KLOR_OK);  // the memory form: no pool needed
    KlorRtProbeCounts counts{};
    probe.arm();
    const KLOR_RESULT entered = enter(section);
    const KLOR_RESULT again = enter(section);
    const KLOR_RESULT left = leave(section);
    const KLOR_RESULT leftAgain = leave(section);
    probe.disarm(&counts);
    EXPECT_EQ(entered | again | left | leftAgain, KLOR_OK);
    EXPECT_EQ(counts.locks, 2u) << "one per enter";
    EXPECT_EQ(counts.allocations + counts.releases + counts.waits + counts.sleeps, 0u);
    EXPECT_EQ(release(section, true), KLOR_OK);
    dlclose(module);
}

TEST(Probe, PassesItsChecksWhenPreloaded) {
    if (inChild()) GTEST_SKIP() << "the parent runs the child";
    const rtprobe::ChildRun child = rtprobe::runChild(kChildFlag, "rt_probe_test", "ProbeChild.*");
    ASSERT_TRUE(child.started);
    EXPECT_TRUE(child.exitedZero) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 4 tests"), std::string::npos) << child.output;
}

}  // namespace
