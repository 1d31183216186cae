// The anti-aliased mode on the audio thread: process() and processChannel()
// allocate, release, lock, wait and sleep never, with the module's read as
// the shaping callback. Counted by the real-time probe, so the checks run in
// a child of this binary started under LD_PRELOAD (AntialiasRealtimeChild
// tests are skipped unless run that way).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antialias_measure.h"
#include "klor_antialias.h"
#include "klor_host.h"
#include "klor_rt_probe.h"
#include "rt_probe_child.h"

namespace {

using klor::host::AntialiasShaper;
using klor::host::Instance;
using klor::host::Plugin;

constexpr char kChildFlag[] = "KLOR_ANTIALIAS_RT_CHILD";

bool inChild() { return rtprobe::inChild(kChildFlag); }

void runModule(void* context, const float* in, float* out, uint32_t frames) {
    static_cast<Instance*>(context)->process(in, out, frames, 1);
}

TEST(AntialiasRealtimeChild, ProcessingCallsNothingAnAudioThreadMustNot) {
    if (!inChild()) GTEST_SKIP() << "runs under the probe only";
    const rtprobe::Probe probe;
    ASSERT_NE(probe.arm, nullptr);
    ASSERT_NE(probe.disarm, nullptr);

    std::string error;
    auto plugin = Plugin::load(KLOR_PLUGIN_PATH, &error);
    ASSERT_NE(plugin, nullptr) << error;
    auto instance = Instance::create(*plugin, nullptr);
    ASSERT_NE(instance, nullptr);
    instance->setChannelMask(1);
    instance->setParameter(0, 0.8f);

    // Set-up (allocation allowed), then one of each call on the armed thread,
    // at factors 2, 4, 8 and 16, including a block longer than maxFrames and
    // an in-place one.
    const uint32_t frames = 512;
    AntialiasShaper mono(frames, 2), left(frames), right(frames, 8), wide(frames, 16);
    std::vector<float> signal = klor::antialias_measure::sine(2 * frames * 3, 997.0, 0.9, 48000.0);
    std::vector<float> out(signal.size());
    KlorRtProbeCounts counts{};
    probe.arm();
    mono.process(signal.data(), out.data(), frames, &runModule, instance.get());
    mono.process(signal.data(), out.data(), 3 * frames, &runModule, instance.get());
    mono.process(out.data(), out.data(), 100, &runModule, instance.get());
    left.processChannel(signal.data(), out.data(), frames, 2, 0, &runModule, instance.get());
    right.processChannel(signal.data(), out.data(), frames, 2, 1, &runModule, instance.get());
    wide.processChannel(signal.data(), out.data(), frames, 3, 2, &runModule, instance.get());
    mono.reset();
    probe.disarm(&counts);

    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.releases, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_EQ(counts.waits, 0u);
    EXPECT_EQ(counts.sleeps, 0u);
}

TEST(AntialiasRealtime, PassesUnderTheProbe) {
    if (inChild()) GTEST_SKIP() << "the parent runs the child";
    const rtprobe::ChildRun child =
        rtprobe::runChild(kChildFlag, "antialias_realtime_test", "AntialiasRealtimeChild.*");
    ASSERT_TRUE(child.started);
    EXPECT_TRUE(child.exitedZero) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
