// klor-fx's option parsing, unit by unit: every value parser at and around
// its limits, and how the operands and options combine into a mode.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fx_options.h"

namespace {

using klorfx::kExitOk;
using klorfx::kExitUsage;
using klorfx::Mode;
using klorfx::Options;
using klorfx::Status;

// ---------------------------------------------------------------------------
// Value parsers: accepted texts give the value, refused ones exit code 2
// and leave the target untouched.

struct MaskCase {
    // text is the argument, ok whether it is accepted, and value the mask expected on success;
    // value is unused on refusal.
    const char* text;
    bool ok;
    uint16_t value;
};

TEST(ParseMask, Boundaries) {
    // Decimal, hex with either letter case and binary are accepted. Refusals include the first
    // value past 16 bits in each base, signs, empty input, bare prefixes, a bad digit, surrounding
    // blanks, hex too long for 64 bits and an exponent.
    const MaskCase cases[] = {
        {"0", true, 0},           {"65535", true, 0xFFFF},   {"0xFFFF", true, 0xFFFF},
        {"0xffff", true, 0xFFFF}, {"0b101", true, 5},        {"0X3", true, 3},
        {"65536", false, 0},      {"0x10000", false, 0},     {"0b10000000000000000", false, 0},
        {"-1", false, 0},         {"", false, 0},            {"0x", false, 0},
        {"0b", false, 0},         {"0b102", false, 0},       {" 1", false, 0},
        {"1 ", false, 0},         {"+1", false, 0},          {"0xFFFFFFFFFFFFFFFFF", false, 0},
        {"1e3", false, 0},
    };
    for (const MaskCase& c : cases) {
        // The sentinel 0x1234 is none of the accepted values, so any write on refusal shows up.
        uint16_t mask = 0x1234;
        const Status status = klorfx::parseMask(c.text, &mask);
        EXPECT_EQ(status.ok(), c.ok) << "'" << c.text << "' " << status.message;
        EXPECT_EQ(mask, c.ok ? c.value : 0x1234) << "'" << c.text << "'";
        if (!c.ok) {
            EXPECT_EQ(status.exitCode, kExitUsage);
        }
    }
}

TEST(ParseBlock, Boundaries) {
    const struct {
        const char* text;
        bool ok;
        unsigned value;
    } cases[] = {{"1", true, 1},        {"512", true, 512},   {"65536", true, 65536},
                 {"0x200", true, 512},  {"0", false, 0},      {"65537", false, 0},
                 {"4294967296", false, 0}, {"-512", false, 0}, {"12k", false, 0}};
    for (const auto& c : cases) {
        // The sentinel 77 catches writes on refusal. The range is 1 to 65536, hex is accepted, and
        // 4294967296 must be refused, not wrap to 0.
        unsigned block = 77;
        const Status status = klorfx::parseBlock(c.text, &block);
        EXPECT_EQ(status.ok(), c.ok) << c.text;
        EXPECT_EQ(block, c.ok ? c.value : 77u) << c.text;
    }
}

TEST(ParseLevel, FiniteNumbersFromZeroToOne) {
    // message has to appear in the refusal text. It separates range errors from texts that are not
    // numbers.
    const struct {
        const char* text;
        bool ok;
        float value;
        const char* message;  // part of the refusal
    } cases[] = {
        {"0.5", true, 0.5f, ""},       {"0", true, 0.0f, ""},          {"1", true, 1.0f, ""},
        {"-0", true, -0.0f, ""},       {"1e-3", true, 1e-3f, ""},      {"0x1p-1", true, 0.5f, ""},
        // Finite, only too small for a float: not "not a finite number".
        {"1e-50", true, 0.0f, ""},     {"1e-40", true, 1e-40f, ""},
        // Outside the range, however large.
        {"1.0000001", false, 0, "is outside 0 to 1"}, {"2", false, 0, "is outside 0 to 1"},
        {"-1", false, 0, "is outside 0 to 1"},        {"-0.0000001", false, 0, "is outside 0 to 1"},
        {"-1e30", false, 0, "is outside 0 to 1"},     {"3.4e38", false, 0, "is outside 0 to 1"},
        {"1e39", false, 0, "is outside 0 to 1"},      {"-1e400", false, 0, "is outside 0 to 1"},
        // Not numbers.
        {"nan", false, 0, "is not a finite number"},  {"inf", false, 0, "is not a finite number"},
        {"-inf", false, 0, "is not a finite number"}, {"infinity", false, 0, "is not a finite number"},
        {"abc", false, 0, "is not a finite number"},  {"0.5x", false, 0, "is not a finite number"},
        {"", false, 0, "is not a finite number"},     {" 0.5", false, 0, "is not a finite number"},
        {"0,5", false, 0, "is not a finite number"}};
    // Every value outside 0 to 1 reports the range, even ones no float holds (1e39) or no double
    // holds (-1e400). Leading blanks and a comma decimal are refused as not finite numbers.
    for (const auto& c : cases) {
        float level = 0.25f;
        const Status status = klorfx::parseLevel(c.text, &level);
        EXPECT_EQ(status.ok(), c.ok) << c.text;
        // Exact float comparison. -0.0f equals 0.0f here, so the "-0" case passes whether or not
        // the sign is kept.
        EXPECT_EQ(level, c.ok ? c.value : 0.25f) << c.text;
        if (!c.ok) {
            EXPECT_EQ(status.exitCode, kExitUsage) << c.text;
            EXPECT_NE(status.message.find(c.message), std::string::npos) << c.text << ": " << status.message;
        }
    }
}

// Only acceptance is checked, and that mix is untouched on refusal; accepted values are not
// compared.
TEST(ParseMix, ZeroToOne) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"0", true},        {"1", true},     {"0.5", true},  {"-0", true},  {"1.0000001", false},
                 {"-0.0000001", false}, {"2", false}, {"nan", false}, {"", false}};
    for (const auto& c : cases) {
        float mix = 0.25f;
        EXPECT_EQ(klorfx::parseMix(c.text, &mix).ok(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(mix, 0.25f) << c.text;
        }
    }
}

TEST(ParseBits, OnlyPcmDepths) {
    for (const char* text : {"8", "16", "24", "32"}) {
        int bits = 0;
        // std::stoi of the same text gives the expected depth.
        EXPECT_TRUE(klorfx::parseBits(text, &bits).ok()) << text;
        EXPECT_EQ(bits, std::stoi(text));
    }
    for (const char* text : {"0", "12", "20", "64", "", "16bit"}) {
        int bits = 0;
        EXPECT_FALSE(klorfx::parseBits(text, &bits).ok()) << text;
        // A refused depth leaves the target at 0.
        EXPECT_EQ(bits, 0);
    }
}

TEST(ParseRaw, ChannelsAndRate) {
    int channels = 0, rate = 0;
    ASSERT_TRUE(klorfx::parseRaw("2:48000", &channels, &rate).ok());
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000);
    // 1024 channels and a rate of 1 are accepted; 1025 channels and a rate of 1536001 are refused.
    ASSERT_TRUE(klorfx::parseRaw("1024:1", &channels, &rate).ok());
    EXPECT_EQ(channels, 1024);
    for (const char* text : {"0:48000", "1025:48000", "2:0", "2", ":", "2:", ":48000", "2:48000:1", "2x48000",
                             "-2:48000", "2:1536001"}) {
        // Both are reset to 7 on every case, so a half-valid text such as "2:0" proves neither
        // part was written.
        channels = rate = 7;
        const Status status = klorfx::parseRaw(text, &channels, &rate);
        EXPECT_FALSE(status.ok()) << text;
        EXPECT_EQ(status.exitCode, kExitUsage) << text;
        EXPECT_EQ(channels, 7) << text;
        EXPECT_EQ(rate, 7) << text;
    }
}

// ---------------------------------------------------------------------------
// The whole command line.

Status parse(std::vector<std::string> args, Options* options) {
    // parseOptions expects argv[0], so the program name goes in front. args is taken by value, and
    // its strings outlive the c_str pointers through the call.
    args.insert(args.begin(), "klor-fx");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return klorfx::parseOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(ParseOptions, DefaultsAreTheEffectsOwn) {
    Options o;
    // Two operands with no options gives Process with every default.
    ASSERT_TRUE(parse({"in.wav", "out.wav"}, &o).ok());
    EXPECT_EQ(o.mode, Mode::Process);
    EXPECT_EQ(o.input, "in.wav");
    EXPECT_EQ(o.output, "out.wav");
    EXPECT_EQ(o.level, 0.5f);
    EXPECT_EQ(o.mask, 0xFFFF);
    EXPECT_EQ(o.block, 512u);
    EXPECT_EQ(o.mix, 1.0f);
    EXPECT_FALSE(o.quiet);
    EXPECT_FALSE(o.dither) << "dither is opt-in: default outputs stay bit-exact";
    EXPECT_EQ(o.outDir, "demo-out");
}

TEST(ParseOptions, BothSpellingsAndTheLastValueWins) {
    Options o;
    // Both spellings mix freely with the operands, and the later --level 0.3 overrides 0.2.
    ASSERT_TRUE(parse({"--level=0.2", "a", "--level", "0.3", "b", "--mask=3", "--block", "64", "-q",
                       "--plugin", "/x/lib.so", "--format=flac", "--bits", "24"},
                      &o)
                    .ok());
    EXPECT_EQ(o.level, 0.3f);
    EXPECT_EQ(o.mask, 3);
    EXPECT_EQ(o.block, 64u);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.plugin, "/x/lib.so");
    EXPECT_EQ(o.format, "flac");
    EXPECT_EQ(o.bits, 24);
    EXPECT_EQ(o.input, "a");
    EXPECT_EQ(o.output, "b");
}

TEST(ParseOptions, Modes) {
    const struct {
        std::vector<std::string> args;
        Mode mode;
        const char* input;
        const char* output;
    } cases[] = {
        {{"--plot", "p.png"}, Mode::PlotOnly, "", ""},
        {{"--plot", "p.png", "in.wav"}, Mode::PlotOnly, "in.wav", ""},
        {{"in.wav", "out.wav", "--plot", "p.png"}, Mode::Process, "in.wav", "out.wav"},
        {{"--plot", "-", "in.wav"}, Mode::PlotOnly, "in.wav", ""},
        {{"--plot=-", "in.wav", "out.wav", "--dither"}, Mode::Process, "in.wav", "out.wav"},
        {{"--demo"}, Mode::Demo, "", ""},
        {{"--demo", "--out-dir", "d", "--level", "0.7"}, Mode::Demo, "", ""},
        {{"--help", "in.wav", "out.wav", "--level", "0.7"}, Mode::Help, "", ""},
        {{"--version"}, Mode::Version, "", ""},
        {{"--list-formats"}, Mode::ListFormats, "", ""},
        {{"-", "-", "--raw", "2:44100"}, Mode::Process, "-", "-"},
        {{"--", "-q", "-x"}, Mode::Process, "-q", "-x"},  // names after -- are files
    };
    for (const auto& c : cases) {
        Options o;
        const Status status = parse(c.args, &o);
        // The first argument labels each case in failure messages.
        ASSERT_TRUE(status.ok()) << c.args.front() << ": " << status.message;
        EXPECT_EQ(o.mode, c.mode) << c.args.front();
        EXPECT_EQ(o.input, c.input) << c.args.front();
        EXPECT_EQ(o.output, c.output) << c.args.front();
    }
}

// --antialias is the default factor; --oversample, given anywhere, wins.
TEST(ParseOptions, OversampleAndPreset) {
    const struct {
        std::vector<std::string> args;
        unsigned oversample;
        const char* preset;
    } cases[] = {
        {{"a", "b"}, 1, ""},
        {{"a", "b", "--antialias"}, 4, ""},
        {{"a", "b", "--oversample", "16"}, 16, ""},
        {{"a", "b", "--oversample=2", "--antialias"}, 2, ""},
        {{"a", "b", "--antialias", "--oversample", "1"}, 1, ""},
        {{"a", "b", "--oversample", "0x8"}, 8, ""},
        {{"a", "b", "--preset", "warm", "--preset=bright"}, 1, "bright"},
    };
    for (const auto& c : cases) {
        Options o;
        const Status status = parse(c.args, &o);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(o.oversample, c.oversample) << c.args.back();
        EXPECT_EQ(o.preset, c.preset) << c.args.back();
    }
}

TEST(ParseOptions, RefusedCombinations) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "missing input and output files"},
        {{"in.wav"}, "missing output file"},
        {{"a", "b", "c"}, "too many operands: 'c'"},
        {{"--plot", "p.png", "a", "b", "c"}, "too many operands"},
        {{"--demo", "a"}, "--demo takes no file operands"},
        {{"a", "b", "--bits", "16", "--float"}, "--bits and --float exclude each other"},
        {{"-", "b"}, "reading standard input needs --raw CHANNELS:RATE"},
        {{"a", "-", "--float"}, "standard output is always raw 32-bit float"},
        {{"a", "-", "--format", "wav"}, "standard output is always raw 32-bit float"},
        {{"--raw", "2:48000", "--demo"}, "--raw describes an input"},
        {{"a", "b", "--plot"}, "--plot: needs a value"},
        {{"a", "b", "--plot="}, "--plot: needs a PNG file name"},
        {{"a", "-", "--plot", "-"}, "--plot - and OUT - would both write to standard output"},
        {{"a", "b", "--level", "-1"}, "--level: '-1' is outside 0 to 1"},
        {{"a", "b", "--format="}, "--format: needs a container name"},
        {{"a", "b", "--levels", "1"}, "unknown option '--levels'"},
        {{"a", "b", "-l"}, "unknown option '-l'"},
        {{"a", "b", "--quiet=1"}, "unknown option '--quiet=1'"},
        {{"a", "b", "--oversample", "3"}, "--oversample: '3' is not one of 1, 2, 4, 8, 16"},
        {{"a", "b", "--oversample=32"}, "--oversample: '32' is not one of"},
        {{"a", "b", "--oversample", "0"}, "--oversample: '0' is not one of"},
        {{"a", "b", "--oversample"}, "--oversample: needs a value"},
        {{"a", "b", "--preset="}, "--preset: needs a preset name"},
        {{"a", "b", "--preset"}, "--preset: needs a value"},
        {{"--demo", "--antialias"}, "apply to files, not to --demo"},
        {{"--demo", "--oversample", "2"}, "apply to files, not to --demo"},
        {{"--demo", "--preset", "warm"}, "apply to files, not to --demo"},
        {{"a", "b", "--preset", "crunch", "--level", "0.3"}, "--preset sets level, gain, mix and oversampling; drop --level"},
        {{"a", "b", "--antialias", "--preset", "crunch"}, "drop --antialias"},
        {{"a", "b", "--preset", "crunch", "--oversample=8", "--mix", "1"}, "drop --oversample"},
    };
    for (const auto& c : cases) {
        Options o;
        o.level = 0.125f;
        const Status status = parse(c.args, &o);
        // Every refusal here exits with the usage code, and the expected text is matched as a
        // substring of the message.
        EXPECT_EQ(status.exitCode, kExitUsage) << c.message;
        EXPECT_NE(status.message.find(c.message), std::string::npos)
            << "expected \"" << c.message << "\", got \"" << status.message << "\"";
        EXPECT_EQ(o.level, 0.125f) << "options are only written on success";
    }
}

}  // namespace
