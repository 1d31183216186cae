// The anti-aliased mode on the audio thread: process() and processChannel()
// allocate, release, lock, wait and sleep never, with the module's read as
// the shaping callback. Counted by the real-time probe, so the checks run in
// a child of this binary started under LD_PRELOAD (AntialiasRealtimeChild
// tests are skipped unless run that way).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "antialias_measure.h"
#include "klor_antialias.h"
#include "klor_host.h"
#include "klor_rt_probe.h"

namespace {

using klor::host::AntialiasShaper;
using klor::host::Instance;
using klor::host::Plugin;

constexpr char kChildFlag[] = "KLOR_ANTIALIAS_RT_CHILD";

bool inChild() { return std::getenv(kChildFlag) != nullptr; }

void runModule(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<Instance*>(context)->process(in, out, frames, 1);
}

TEST(AntialiasRealtimeChild, ProcessingCallsNothingAnAudioThreadMustNot) {
    if (!inChild()) GTEST_SKIP() << "runs under the probe only";
    auto arm = reinterpret_cast<KlorRtProbeArmFn>(dlsym(RTLD_DEFAULT, KLOR_RT_PROBE_ARM_SYMBOL));
    auto disarm =
        reinterpret_cast<KlorRtProbeDisarmFn>(dlsym(RTLD_DEFAULT, KLOR_RT_PROBE_DISARM_SYMBOL));
    ASSERT_NE(arm, nullptr);
    ASSERT_NE(disarm, nullptr);

    std::string error;
    auto plugin = Plugin::load(KLOR_PLUGIN_PATH, &error);
    ASSERT_NE(plugin, nullptr) << error;
    auto instance = Instance::create(*plugin, nullptr);
    ASSERT_NE(instance, nullptr);
    instance->setChannelMask(1);
    instance->setParameter(0, 0.8f);

    // Set-up (allocation allowed), then one of each call on the armed thread,
    // including a block longer than maxFrames and an in-place one.
    const uint32_t frames = 512;
    AntialiasShaper mono(frames), left(frames), right(frames), wide(frames);
    std::vector<float> signal = klor::antialias_measure::sine(2 * frames * 3, 997.0, 0.9, 48000.0);
    std::vector<float> out(signal.size());
    KlorRtProbeCounts counts{};
    arm();
    mono.process(signal.data(), out.data(), frames, &runModule, instance.get());
    mono.process(signal.data(), out.data(), 3 * frames, &runModule, instance.get());
    mono.process(out.data(), out.data(), 100, &runModule, instance.get());
    left.processChannel(signal.data(), out.data(), frames, 2, 0, &runModule, instance.get());
    right.processChannel(signal.data(), out.data(), frames, 2, 1, &runModule, instance.get());
    wide.processChannel(signal.data(), out.data(), frames, 3, 2, &runModule, instance.get());
    mono.reset();
    disarm(&counts);

    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.releases, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_EQ(counts.waits, 0u);
    EXPECT_EQ(counts.sleeps, 0u);
}

TEST(AntialiasRealtime, PassesUnderTheProbe) {
    if (inChild()) GTEST_SKIP() << "the parent runs the child";
    const std::string command = std::string("env ") + kChildFlag + "=1 LD_PRELOAD='" +
                                KLOR_RT_PROBE_PATH + "' '" + KLOR_TEST_BINARY_DIR +
                                "/antialias_realtime_test' --gtest_filter='AntialiasRealtimeChild.*' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[1024];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
