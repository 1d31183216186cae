// The LADSPA object as hosts see it: opened with dlopen, its descriptors
// walked, its ports, hints and defaults, and its samples against the
// reference host's at any block length, in place, without activate(), with
// ports connected in any order or not at all; and where it finds the module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ladspa_host.h"
#include "lv2_test_support.h"
#include "oversampler_factor.h"

namespace {

namespace fs = std::filesystem;
using ladspatest::LadspaInstance;
using ladspatest::LadspaLibrary;
using Channels = std::vector<std::vector<float>>;

constexpr char kStereo[] = "klor_distortion";
constexpr char kMono[] = "klor_distortion_mono";

class LadspaPlugin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library_.ok()) << KLOR_LADSPA_PATH << ": " << library_.error(); }
    LadspaLibrary library_{KLOR_LADSPA_PATH};
};

// The test signal, stereo or its left channel alone.
Channels signal(int channels, size_t frames = 20000) {
    const lv2test::Stereo s = lv2test::testSignal(frames);
    return channels == 1 ? Channels{s.left} : Channels{s.left, s.right};
}

// The reference host's output for `in` at `level`, in one read call.
Channels reference(const Channels& in, float level) {
    if (in.size() == 1) {
        return {lv2test::referenceRender(in[0], 1, level)};
    }
    lv2test::Stereo s;
    s.left = in[0];
    s.right = in[1];
    const lv2test::Stereo out = lv2test::referenceRender(s, level);
    return {out.left, out.right};
}

::testing::AssertionResult sameChannels(const Channels& actual, const Channels& expected) {
    if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "channel count differs";
    for (size_t c = 0; c < actual.size(); ++c) {
        ::testing::AssertionResult same = lv2test::sameBits(actual[c], expected[c]);
        if (!same) return same << " (channel " << c << ")";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Description

struct ExpectedPort {
    const char* name;
    LADSPA_PortDescriptor kind;
    float minimum, maximum, fallback;  // NaN: no bound or no default
};

constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kControlOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;

// The controls, with the LV2 ports' ranges and defaults.
const std::vector<ExpectedPort> kControls = {
    {"Level", kControlIn, 0.0f, 1.0f, 0.5f},
    {"Output gain (dB)", kControlIn, -24.0f, 12.0f, 0.0f},
    {"Mix", kControlIn, 0.0f, 1.0f, 1.0f},
    {"Anti-aliasing", kControlIn, NAN, NAN, 0.0f},
    {"latency", kControlOut, 0.0f, float(klor::chain::largestLatency()), NAN},
};

TEST_F(LadspaPlugin, DescribesTwoPluginsWithTheirLabelsIdsAndMaker) {
    const std::vector<const LADSPA_Descriptor*> all = library_.descriptors();
    ASSERT_EQ(all.size(), 2u);
    struct Expected {
        const char* label;
        unsigned long id;
        const char* name;
    };
    const Expected expected[] = {{kStereo, 4934657, "KLOR Distortion"}, {kMono, 4934658, "KLOR Distortion (mono)"}};
    for (size_t i = 0; i < 2; ++i) {
        const LADSPA_Descriptor* d = all[i];
        SCOPED_TRACE(expected[i].label);
        EXPECT_STREQ(d->Label, expected[i].label);
        EXPECT_EQ(d->UniqueID, expected[i].id);
        EXPECT_LT(d->UniqueID, 0x1000000u) << "hosts may assume IDs below 0x1000000";
        EXPECT_STREQ(d->Name, expected[i].name);
        EXPECT_STREQ(d->Maker, "KLOR developers");
        EXPECT_NE(std::string(d->Copyright).find("ISC"), std::string::npos) << d->Copyright;
        EXPECT_TRUE(LADSPA_IS_HARD_RT_CAPABLE(d->Properties));
        EXPECT_FALSE(LADSPA_IS_INPLACE_BROKEN(d->Properties)) << "sox and ffmpeg run plug-ins in place";
        EXPECT_NE(d->instantiate, nullptr);
        EXPECT_NE(d->connect_port, nullptr);
        EXPECT_NE(d->run, nullptr);
        EXPECT_NE(d->cleanup, nullptr);
        EXPECT_EQ(d->run_adding, nullptr);
        EXPECT_EQ(d->set_run_adding_gain, nullptr);
    }
}

TEST_F(LadspaPlugin, PortsHintsAndDefaultsAreTheLv2Ones) {
    const std::vector<ExpectedPort> audio[] = {
        {{"Input L", kAudioIn, NAN, NAN, NAN}, {"Input R", kAudioIn, NAN, NAN, NAN},
         {"Output L", kAudioOut, NAN, NAN, NAN}, {"Output R", kAudioOut, NAN, NAN, NAN}},
        {{"Input", kAudioIn, NAN, NAN, NAN}, {"Output", kAudioOut, NAN, NAN, NAN}},
    };
    const char* labels[] = {kStereo, kMono};
    for (int v = 0; v < 2; ++v) {
        const LADSPA_Descriptor* d = library_.byLabel(labels[v]);
        ASSERT_NE(d, nullptr) << labels[v];
        std::vector<ExpectedPort> ports = audio[v];
        ports.insert(ports.end(), kControls.begin(), kControls.end());
        ASSERT_EQ(d->PortCount, ports.size()) << labels[v];
        for (size_t p = 0; p < ports.size(); ++p) {
            SCOPED_TRACE(std::string(labels[v]) + " port " + std::to_string(p));
            const ExpectedPort& e = ports[p];
            const LADSPA_PortRangeHint& hint = d->PortRangeHints[p];
            EXPECT_STREQ(d->PortNames[p], e.name);
            EXPECT_EQ(d->PortDescriptors[p], e.kind);
            EXPECT_EQ(LADSPA_IS_HINT_BOUNDED_BELOW(hint.HintDescriptor) != 0, !std::isnan(e.minimum));
            EXPECT_EQ(LADSPA_IS_HINT_BOUNDED_ABOVE(hint.HintDescriptor) != 0, !std::isnan(e.maximum));
            if (!std::isnan(e.minimum)) {
                EXPECT_EQ(hint.LowerBound, e.minimum);
            }
            if (!std::isnan(e.maximum)) {
                EXPECT_EQ(hint.UpperBound, e.maximum);
            }
            const float fallback = ladspatest::defaultOf(hint);
            if (std::isnan(e.fallback)) {
                EXPECT_TRUE(std::isnan(fallback)) << fallback;
            } else {
                EXPECT_EQ(fallback, e.fallback);
            }
        }
        const unsigned long aa = d->PortCount - 2;
        EXPECT_TRUE(LADSPA_IS_HINT_TOGGLED(d->PortRangeHints[aa].HintDescriptor));
        EXPECT_TRUE(LADSPA_IS_HINT_INTEGER(d->PortRangeHints[aa + 1].HintDescriptor)) << "latency counts frames";
    }
}

// ---------------------------------------------------------------------------
// Processing

// Every block length a host may choose, from 1 frame to more than the
// core's chunk (512) and its largest chunk (16384), and the whole signal.
TEST_F(LadspaPlugin, AnyBlockLengthGivesTheModuleSamplesBitForBit) {
    for (const char* label : {kStereo, kMono}) {
        const LADSPA_Descriptor* d = library_.byLabel(label);
        ASSERT_NE(d, nullptr);
        const Channels in = signal(label == kStereo ? 2 : 1);
        for (float level : {0.5f, 0.8f}) {
            const Channels expected = reference(in, level);
            for (size_t block : {1, 3, 64, 511, 512, 513, 1000, 4096, 16385, 20000}) {
                SCOPED_TRACE(std::string(label) + ", level " + std::to_string(level) + ", block " +
                             std::to_string(block));
                LadspaInstance host(d);
                ASSERT_TRUE(host.ok());
                host.control("Level") = level;
                EXPECT_TRUE(sameChannels(host.stream(in, block), expected));
            }
        }
    }
}

// Input and output on one buffer, as sox and ffmpeg connect them, at the
// defaults (the core's pass) and with gain and mix moving (the blend
// route, which sets inputs aside): the samples of separate buffers.
TEST_F(LadspaPlugin, InPlaceGivesTheSamplesOfSeparateBuffers) {
    for (const char* label : {kStereo, kMono}) {
        const LADSPA_Descriptor* d = library_.byLabel(label);
        const Channels in = signal(label == kStereo ? 2 : 1, 6000);
        for (bool moving : {false, true}) {
            SCOPED_TRACE(std::string(label) + (moving ? ", gain and mix moving" : ", defaults"));
            LadspaInstance apart(d), shared(d);
            ASSERT_TRUE(apart.ok() && shared.ok());
            Channels separate(in.size(), std::vector<float>(in[0].size()));
            Channels inPlace = in;
            size_t at = 0;
            for (size_t block : {1000, 7, 2000, 1, 993, 1999}) {
                if (moving && at == 1000) {
                    for (LadspaInstance* h : {&apart, &shared}) {
                        h->control("Output gain (dB)") = -6.0f;
                        h->control("Mix") = 0.5f;
                    }
                }
                std::vector<float*> ins, outs, both;
                for (size_t c = 0; c < in.size(); ++c) {
                    ins.push_back(const_cast<float*>(&in[c][at]));
                    outs.push_back(&separate[c][at]);
                    both.push_back(&inPlace[c][at]);
                }
                apart.connectAudio(ins, outs);
                apart.run(block);
                shared.connectAudio(both, both);
                shared.run(block);
                at += block;
            }
            ASSERT_EQ(at, in[0].size());
            EXPECT_TRUE(sameChannels(inPlace, separate));
            if (!moving) {
                EXPECT_TRUE(sameChannels(inPlace, reference(in, 0.5f)));
            }
        }
    }
}

// A run of 0 frames between blocks changes nothing, and an instance run
// without activate() starts as a fresh stream. With the anti-aliased mode
// on (the effect's filters hold state), activate() starts a fresh stream
// again: the second pass repeats the first.
TEST_F(LadspaPlugin, ActivateIsOptionalAndRestartsTheStream) {
    const LADSPA_Descriptor* d = library_.byLabel(kStereo);
    const Channels in = signal(2, 3000);
    LadspaInstance host(d);
    ASSERT_TRUE(host.ok());
    Channels first = host.stream(in, 256);
    Channels zero(2, std::vector<float>(1, 7.0f));
    host.connectAudio({&zero[0][0], &zero[1][0]}, {&zero[0][0], &zero[1][0]});
    host.run(0);
    EXPECT_EQ(zero[0][0], 7.0f);
    EXPECT_TRUE(sameChannels(first, reference(in, 0.5f)));

    host.control("Anti-aliasing") = 1.0f;
    host.activate();
    first = host.stream(in, 256);
    host.activate();
    const Channels second = host.stream(in, 256);
    EXPECT_TRUE(sameChannels(second, first));
    EXPECT_FALSE(sameChannels(first, reference(in, 0.5f))) << "the anti-aliased mode did not run";
}

// Ports connected in reverse order, audio before controls, some controls
// never: an unconnected control keeps its default. An index past the last
// port is ignored.
TEST_F(LadspaPlugin, PortsConnectInAnyOrderAndUnconnectedControlsKeepTheirDefaults) {
    for (const char* label : {kStereo, kMono}) {
        SCOPED_TRACE(label);
        const LADSPA_Descriptor* d = library_.byLabel(label);
        const Channels in = signal(label == kStereo ? 2 : 1, 2048);
        Channels out(in.size(), std::vector<float>(in[0].size()));
        LADSPA_Handle h = d->instantiate(d, ladspatest::kRate);
        ASSERT_NE(h, nullptr);
        float stray = 0.9f, latency = -1.0f;
        d->connect_port(h, d->PortCount, &stray);
        d->connect_port(h, d->PortCount + 1000, &stray);
        size_t outs = out.size(), ins = in.size();
        for (unsigned long p = d->PortCount; p-- > 0;) {
            const LADSPA_PortDescriptor kind = d->PortDescriptors[p];
            if (LADSPA_IS_PORT_AUDIO(kind)) {
                float* buffer = LADSPA_IS_PORT_OUTPUT(kind) ? out[--outs].data() : const_cast<float*>(in[--ins].data());
                d->connect_port(h, p, buffer);
            } else if (LADSPA_IS_PORT_OUTPUT(kind)) {
                d->connect_port(h, p, &latency);
            }
        }
        d->run(h, 2048);
        d->cleanup(h);
        EXPECT_TRUE(sameChannels(out, reference(in, 0.5f)));
        EXPECT_EQ(latency, 0.0f);
    }
}

// Controls beyond their hinted range are held to it (a level of 5 is a
// level of 1, a gain of +40 dB is +12 dB); NaN keeps the value before it.
TEST_F(LadspaPlugin, ControlsOutsideTheirRangeAreHeldToIt) {
    const LADSPA_Descriptor* d = library_.byLabel(kMono);
    const Channels in = signal(1, 1024);
    struct Case {
        const char* control;
        float value, same;
    };
    for (const Case& c : {Case{"Level", 5.0f, 1.0f}, Case{"Level", -1.0f, 0.0f}, Case{"Level", NAN, 0.5f},
                          Case{"Output gain (dB)", 40.0f, 12.0f}, Case{"Mix", 3.0f, 1.0f}}) {
        SCOPED_TRACE(std::string(c.control) + " " + std::to_string(c.value));
        LadspaInstance outside(d), inside(d);
        ASSERT_TRUE(outside.ok() && inside.ok());
        outside.control(c.control) = c.value;
        inside.control(c.control) = c.same;
        EXPECT_TRUE(sameChannels(outside.stream(in, 256), inside.stream(in, 256)));
    }
}

// 0 while the mode is off; switched on mid-stream the delay glides to the
// factor's latency (no click), switched on before a fresh stream it is
// there from the first block.
TEST_F(LadspaPlugin, ReportsTheAntiAliasedModesLatency) {
    const LADSPA_Descriptor* d = library_.byLabel(kStereo);
    const float full = float(klor::chain::latencyOf(klor::chain::kDefaultFactor));
    ASSERT_GT(full, 0.0f);
    LadspaInstance host(d);
    ASSERT_TRUE(host.ok());
    host.stream(signal(2, 512), 512);
    EXPECT_EQ(host.control("latency"), 0.0f);
    host.control("Anti-aliasing") = 1.0f;
    host.stream(signal(2, 512), 512);
    EXPECT_GT(host.control("latency"), 0.0f);
    host.stream(signal(2, 48000), 512);
    EXPECT_EQ(host.control("latency"), full) << "after a second";

    LadspaInstance fresh(d);
    ASSERT_TRUE(fresh.ok());
    fresh.control("Anti-aliasing") = 1.0f;
    fresh.activate();
    fresh.stream(signal(2, 64), 64);
    EXPECT_EQ(fresh.control("latency"), full);
}

// ---------------------------------------------------------------------------
// Where the module is found

class LadspaModuleLocation : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("klor-ladspa-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "ladspa");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string copyFace(const fs::path& where) {
        const fs::path face = where / "klor_distortion_ladspa.so";
        fs::copy_file(KLOR_LADSPA_PATH, face);
        return face.string();
    }
    // Instantiates the stereo plug-in of the object at `face` and checks
    // its samples; false when instantiate refused.
    static bool instantiates(const std::string& face) {
        LadspaLibrary library(face);
        EXPECT_TRUE(library.ok()) << library.error();
        if (!library.ok()) return false;
        LadspaInstance host(library.byLabel(kStereo));
        if (!host.ok()) return false;
        const Channels in = signal(2, 700);
        EXPECT_TRUE(sameChannels(host.stream(in, 700), reference(in, 0.5f)));
        return true;
    }

    fs::path dir_;
};

TEST_F(LadspaModuleLocation, FindsTheModuleOneDirectoryUpAsInstalled) {
    fs::copy_file(KLOR_PLUGIN_PATH, dir_ / "libklor_distortion.so");
    EXPECT_TRUE(instantiates(copyFace(dir_ / "ladspa")));
}

TEST_F(LadspaModuleLocation, FindsTheModuleBesideItself) {
    fs::copy_file(KLOR_PLUGIN_PATH, dir_ / "ladspa" / "libklor_distortion.so");
    EXPECT_TRUE(instantiates(copyFace(dir_ / "ladspa")));
}

// Without the module, instantiate returns null (the host reports it) and
// nothing crashes; the descriptors are still there to list.
TEST_F(LadspaModuleLocation, RefusesToInstantiateWithoutTheModule) {
    EXPECT_FALSE(instantiates(copyFace(dir_ / "ladspa")));
}

}  // namespace
