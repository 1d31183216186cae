// run() of both LADSPA plug-ins on the audio thread allocates, releases,
// locks, waits and sleeps never, whatever the host does between runs:
// blocks of any length, in place and apart, controls moving (level, gain,
// mix, the anti-aliased mode on and off). Counted by the real-time probe,
// so the checks run in a child of this binary started under LD_PRELOAD
// (LadspaRealtimeChild tests are skipped unless run that way).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ladspa_host.h"
#include "klor_rt_probe.h"
#include "rt_probe_child.h"

namespace {

constexpr char kChildFlag[] = "KLOR_LADSPA_RT_CHILD";

bool inChild() { return rtprobe::inChild(kChildFlag); }

TEST(LadspaRealtimeChild, RunCallsNothingAnAudioThreadMustNot) {
    if (!inChild()) GTEST_SKIP() << "runs under the probe only";
    const rtprobe::Probe probe;
    ASSERT_NE(probe.arm, nullptr);
    ASSERT_NE(probe.disarm, nullptr);
    ladspatest::LadspaLibrary library(KLOR_LADSPA_PATH);
    ASSERT_TRUE(library.ok()) << library.error();

    for (const char* label : {"klor_distortion", "klor_distortion_mono"}) {
        SCOPED_TRACE(label);
        ladspatest::LadspaInstance host(library.byLabel(label));
        ASSERT_TRUE(host.ok());
        std::vector<float> left(20000, 0.25f), right(20000, -0.5f), outL(20000), outR(20000);
        // Resolved before counting: the host's own look-ups allocate.
        float& level = host.control("Level");
        float& gain = host.control("Output gain (dB)");
        float& mix = host.control("Mix");
        float& antialias = host.control("Anti-aliasing");
        KlorRtProbeCounts counts{};
        probe.arm();
        size_t at = 0;
        unsigned step = 0;
        for (size_t block : {1u, 64u, 7u, 512u, 513u, 4096u, 1u, 300u, 2000u}) {
            for (int repeat = 0; repeat < 2 && at + block <= left.size(); ++repeat, ++step) {
                if (step == 2) level = 0.9f;
                if (step == 4) gain = -9.0f;
                if (step == 6) mix = 0.4f;
                if (step == 8) antialias = 1.0f;
                if (step == 14) antialias = 0.0f;
                // Odd steps in place. The mono plug-in reads the first of each.
                float* const ins[] = {&left[at], &right[at]};
                float* const outs[] = {step % 2 ? &left[at] : &outL[at], step % 2 ? &right[at] : &outR[at]};
                host.connectAudio(ins, outs);
                host.run(block);
                at += block;
            }
        }
        probe.disarm(&counts);
        EXPECT_GT(step, 14u) << "the stream ended before every control moved";
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.releases, 0u);
        EXPECT_EQ(counts.locks, 0u);
        EXPECT_EQ(counts.waits, 0u);
        EXPECT_EQ(counts.sleeps, 0u);
    }
}

TEST(LadspaRealtime, PassesUnderTheProbe) {
    if (inChild()) GTEST_SKIP() << "the parent runs the child";
    const rtprobe::ChildRun child =
        rtprobe::runChild(kChildFlag, "ladspa_realtime_test", "LadspaRealtimeChild.*");
    ASSERT_TRUE(child.started);
    EXPECT_TRUE(child.exitedZero) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
