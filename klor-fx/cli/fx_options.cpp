/*
 * Turns argv into Options in three passes. parseArguments matches each argument against
 * kOptionRows and lets the row's handler fill a Parsed scratch record. chooseMode picks the mode
 * from the flags and the operand count, and checkCombinations refuses options that contradict each
 * other. *options is written only when all three succeed. Integer values take decimal, 0x or 0b
 * digits up to 2^32 - 1, and real values must be finite and fully consumed. Options a preset would
 * also set are noted in firstPresetOption so that --preset can refuse them.
 */
#include "fx_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace klorfx {

namespace {

Status usage(const std::string& text) { return Status::failure(kExitUsage, text); }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Digits only, in decimal, 0x hexadecimal or 0b binary; no sign, no spaces.
// Values above 2^32 - 1 are refused, so every caller can range-check in
// 64 bits without overflow.
bool parseUnsigned(const std::string& text, uint64_t* value) {
    int base = 10;
    size_t start = 0;
    // Requiring more than two characters keeps "0x" and "0b" alone out of the prefix test; in
    // decimal the 'x' is refused, and 'b' decodes as 11, which fails the digit-base check.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        start = 2;
    }
    // Start is 0, or 2 with at least three characters, so only empty text is refused here.
    if (start >= text.size()) return false;
    uint64_t result = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // Hex letters decode in every base and are refused here instead: "12a" in decimal gives
        // digit 10, and "0b102" fails at '2'.
        if (digit >= base) return false;
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checked after each digit, so the accumulator stays under 2^36 and cannot wrap;
        // "0x100000000" fails on its last digit, while leading zeros such as "0001" pass.
        if (result > 0xFFFFFFFFull) return false;
    }
    *value = result;
    return true;
}

// A finite number written in full: "0.5", "1e-3", "-2". Leading spaces,
// trailing text, "nan" and "inf" are refused. A number too small for a
// float is still finite: "1e-50" gives 0 (or a subnormal). One too large
// for a float ("1e39") becomes +-infinity here, so that the range checks
// name it as outside their range rather than as not a number.
bool parseFinite(const std::string& text, float* value) {
    // strtod would skip leading whitespace on its own, so " 0.5" must be refused before the call.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double result = std::strtod(text.c_str(), &end);
    // The end test refuses trailing text ("0.5x") and text with no number at all ("abc"), where
    // strtod leaves end at the start.
    if (end != text.c_str() + text.size() || std::isnan(result)) return false;
    // strtod gives +-HUGE_VAL for both "inf" and "1e400"; only the
    // spelled-out infinity is refused.
    if (std::isinf(result) && text.find_first_of("iI") != std::string::npos) return false;
    if (std::fabs(result) > static_cast<double>(std::numeric_limits<float>::max())) {
        *value = result > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
        *value = static_cast<float>(result);
    }
    return true;
}

// A finite number from 0 to 1, or the option's usage error.
Status parseUnitInterval(const char* option, const std::string& text, float* out) {
    const std::string name(option);
    float value;
    if (!parseFinite(text, &value)) return usage(name + ": " + quoted(text) + " is not a finite number");
    // Written as a negated range so that anything not comparable also fails; "-0" passes as 0 and
    // "1.0001" is refused.
    if (!(value >= 0.0f && value <= 1.0f)) return usage(name + ": " + quoted(text) + " is outside 0 to 1");
    *out = value;
    return Status::success();
}

}  // namespace

// The plug-in itself never clamps its level; outside 0..1 its curve folds
// over (negative levels) or turns to infinities.
Status parseLevel(const std::string& text, float* out) { return parseUnitInterval("--level", text, out); }

// 0x10000 passes parseUnsigned, which allows up to 2^32 - 1, and is refused by the 16-channel test
// below; 0 is accepted as a mask.
Status parseMask(const std::string& text, uint16_t* out) {
    uint64_t value;
    if (!parseUnsigned(text, &value)) {
        return usage("--mask: " + quoted(text) + " is not a channel mask (decimal, 0x hex or 0b binary)");
    }
    if (value > 0xFFFF) return usage("--mask: " + quoted(text) + " is above 0xFFFF (16 channels)");
    *out = static_cast<uint16_t>(value);
    return Status::success();
}

Status parseBlock(const std::string& text, unsigned* out) {
    uint64_t value;
    if (!parseUnsigned(text, &value)) return usage("--block: " + quoted(text) + " is not a frame count");
    // Zero parses but is refused; kMaxBlock itself, 65536, is allowed.
    if (value == 0) return usage("--block: must be at least 1 frame");
    if (value > kMaxBlock) {
        return usage("--block: " + quoted(text) + " is above " + std::to_string(kMaxBlock) + " frames");
    }
    *out = static_cast<unsigned>(value);
    return Status::success();
}

Status parseMix(const std::string& text, float* out) { return parseUnitInterval("--mix", text, out); }

Status parseGain(const std::string& text, float* decibels) {
    float value;
    // "1e39" arrives as +infinity and fails the range, so too-large and unparsable values share
    // one message; -60 and 24 are both allowed.
    if (!parseFinite(text, &value) || !(value >= kMinGainDb && value <= kMaxGainDb)) {
        return usage("--gain: " + quoted(text) + " is not a gain from -60 to +24 dB");
    }
    *decibels = value;
    return Status::success();
}

Status parseBits(const std::string& text, int* out) {
    uint64_t value;
    if (!parseUnsigned(text, &value) ||
        (value != 8 && value != 16 && value != 24 && value != 32)) {
        return usage("--bits: " + quoted(text) + " is not one of 8, 16, 24, 32");
    }
    *out = static_cast<int>(value);
    return Status::success();
}

Status parseRaw(const std::string& text, int* channels, int* rate) {
    // Splits at the first colon: ":48000" leaves empty channel text and "2:48000:1" leaves
    // "48000:1" for the rate, and both are refused.
    const size_t colon = text.find(':');
    uint64_t c, r;
    if (colon == std::string::npos || !parseUnsigned(text.substr(0, colon), &c) ||
        !parseUnsigned(text.substr(colon + 1), &r)) {
        return usage("--raw: " + quoted(text) + " is not CHANNELS:RATE (for example 2:48000)");
    }
    // Both counts are range-checked as 64-bit values before the narrowing casts to int.
    if (c < 1 || c > static_cast<uint64_t>(kMaxChannels)) {
        return usage("--raw: channel count must be 1 to " + std::to_string(kMaxChannels));
    }
    if (r < 1 || r > static_cast<uint64_t>(kMaxRate)) {
        return usage("--raw: sample rate must be 1 to " + std::to_string(kMaxRate) + " Hz");
    }
    *channels = static_cast<int>(c);
    *rate = static_cast<int>(r);
    return Status::success();
}

Status parseOversample(const std::string& text, unsigned* out) {
    uint64_t value;
    // "0b100" gives 4 and is accepted; 3 or 32 are refused.
    if (!parseUnsigned(text, &value) || (value != 1 && value != 2 && value != 4 && value != 8 && value != 16)) {
        return usage("--oversample: " + quoted(text) + " is not one of 1, 2, 4, 8, 16");
    }
    *out = static_cast<unsigned>(value);
    return Status::success();
}

namespace {

// What the command line says before it is checked as a whole.
struct Parsed {
    Options o;
    std::vector<std::string> operands;
    // Flags that select a mode; chooseMode tests them in the order help, version, list-formats,
    // demo.
    bool demo = false, help = false, version = false, listFormats = false;
    // oversampleGiven lets an explicit --oversample win over --antialias's factor of 4, whichever
    // comes first.
    bool antialias = false, oversampleGiven = false;
    const char* firstPresetOption = nullptr;  // the first option given that a preset would set
};

// One option: its names, whether it takes a value ("--name value" or
// "--name=value"), and what it does with it.
struct OptionRow {
    const char* name;
    const char* shortName;  // or null
    bool takesValue;
    // Options without a value get an empty string.
    Status (*apply)(const std::string& value, Parsed* p);
};

// The first failure of two steps, or success.
Status either(const Status& first, const Status& second) { return first.ok() ? second : first; }

// Only the first option is kept, so the --preset error names the earliest one given.
Status presetSetting(const char* option, Parsed* p) {
    if (p->firstPresetOption == nullptr) p->firstPresetOption = option;
    return Status::success();
}

// The value is stored even when empty, but the failure then ends parsing before Parsed is copied
// out.
Status nonEmpty(const std::string& value, const char* what, std::string* out) {
    *out = value;
    return value.empty() ? usage(what) : Status::success();
}

// Scanned in order by findOption. --mask, --block, --bits and --raw do not call presetSetting, so
// they may be combined with --preset.
const OptionRow kOptionRows[] = {
    {"--help", "-h", false, [](const std::string&, Parsed* p) { p->help = true; return Status::success(); }},
    {"--version", nullptr, false, [](const std::string&, Parsed* p) { p->version = true; return Status::success(); }},
    {"--quiet", "-q", false, [](const std::string&, Parsed* p) { p->o.quiet = true; return Status::success(); }},
    {"--float", nullptr, false, [](const std::string&, Parsed* p) { p->o.floatOutput = true; return Status::success(); }},
    {"--dither", nullptr, false, [](const std::string&, Parsed* p) { p->o.dither = true; return Status::success(); }},
    {"--demo", nullptr, false, [](const std::string&, Parsed* p) { p->demo = true; return Status::success(); }},
    {"--list-formats", nullptr, false,
     [](const std::string&, Parsed* p) { p->listFormats = true; return Status::success(); }},
    {"--antialias", nullptr, false,
     [](const std::string&, Parsed* p) {
         // Only the flag is recorded; the factor is applied after all arguments are read.
         p->antialias = true;
         return presetSetting("--antialias", p);
     }},
    {"--level", nullptr, true,
     [](const std::string& v, Parsed* p) { return either(parseLevel(v, &p->o.level), presetSetting("--level", p)); }},
    {"--mask", nullptr, true, [](const std::string& v, Parsed* p) { return parseMask(v, &p->o.mask); }},
    {"--block", nullptr, true, [](const std::string& v, Parsed* p) { return parseBlock(v, &p->o.block); }},
    {"--mix", nullptr, true,
     [](const std::string& v, Parsed* p) { return either(parseMix(v, &p->o.mix), presetSetting("--mix", p)); }},
    {"--gain", nullptr, true,
     [](const std::string& v, Parsed* p) { return either(parseGain(v, &p->o.gainDb), presetSetting("--gain", p)); }},
    {"--oversample", nullptr, true,
     [](const std::string& v, Parsed* p) {
         p->oversampleGiven = true;
         // Both calls run before either picks a result, so the option counts as a preset setting
         // even when its value is refused.
         return either(parseOversample(v, &p->o.oversample), presetSetting("--oversample", p));
     }},
    {"--preset", nullptr, true,
     [](const std::string& v, Parsed* p) { return nonEmpty(v, "--preset: needs a preset name", &p->o.preset); }},
    {"--bits", nullptr, true, [](const std::string& v, Parsed* p) { return parseBits(v, &p->o.bits); }},
    {"--raw", nullptr, true,
     [](const std::string& v, Parsed* p) {
         // raw is set before the value is checked; a failure ends parsing anyway.
         p->o.raw = true;
         return parseRaw(v, &p->o.rawChannels, &p->o.rawRate);
     }},
    {"--format", nullptr, true,
     [](const std::string& v, Parsed* p) { return nonEmpty(v, "--format: needs a container name", &p->o.format); }},
    {"--plugin", nullptr, true,
     [](const std::string& v, Parsed* p) { return nonEmpty(v, "--plugin: needs a path", &p->o.plugin); }},
    {"--plot", nullptr, true,
     [](const std::string& v, Parsed* p) { return nonEmpty(v, "--plot: needs a PNG file name", &p->o.plotPath); }},
    {"--out-dir", nullptr, true,
     [](const std::string& v, Parsed* p) { return nonEmpty(v, "--out-dir: needs a directory", &p->o.outDir); }},
};

// The row `arg` names, and where its value is: after '=' in `arg`
// (*inline set) or the next argument. Null for an unknown option.
const OptionRow* findOption(const std::string& arg, bool* inlineValue) {
    *inlineValue = false;
    // Exact long or short names match first; "--name=value" is tried only for rows that take a
    // value, so "--help=1" and "-h=1" are unknown options.
    for (const OptionRow& row : kOptionRows) {
        if (arg == row.name || (row.shortName != nullptr && arg == row.shortName)) return &row;
        const size_t length = std::strlen(row.name);
        // The '=' test keeps "--formatx=1" from matching "--format"; "--level=" matches with an
        // empty value, which parseLevel then refuses.
        if (row.takesValue && arg.size() > length && arg.compare(0, length, row.name) == 0 && arg[length] == '=') {
            *inlineValue = true;
            return &row;
        }
    }
    return nullptr;
}

Status parseArguments(int argc, const char* const* argv, Parsed* p) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-", an empty argument and everything after "--" are operands; any other argument
        // starting with '-' must name an option.
        if (optionsEnded || arg == kStdStream || arg.empty() || arg[0] != '-') {
            p->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        bool inlineValue = false;
        const OptionRow* row = findOption(arg, &inlineValue);
        if (row == nullptr) return usage("unknown option " + quoted(arg) + " (see --help)");
        std::string value;
        if (inlineValue) {
            value = arg.substr(std::strlen(row->name) + 1);
        } else if (row->takesValue) {
            if (i + 1 >= argc) return usage(arg + ": needs a value");
            // The next argument is taken as is, even when it begins with '-', so "--gain -6"
            // works.
            value = argv[++i];
        }
        const Status status = row->apply(value, p);
        if (!status.ok()) return status;
    }
    // --antialias is the default factor unless --oversample says otherwise.
    if (p->antialias && !p->oversampleGiven) p->o.oversample = 4;
    return Status::success();
}

// The mode, from the flags and the operands.
Status chooseMode(Parsed* p) {
    Options& o = p->o;
    const std::vector<std::string>& operands = p->operands;
    // The first three modes ignore the operands here, but checkCombinations still runs afterwards,
    // so "--help --bits 8 --float" is refused.
    if (p->help) {
        o.mode = Mode::Help;
    } else if (p->version) {
        o.mode = Mode::Version;
    } else if (p->listFormats) {
        o.mode = Mode::ListFormats;
    } else if (p->demo) {
        if (!operands.empty()) return usage("--demo takes no file operands");
        // oversample != 1 catches both --oversample and --antialias, since --antialias sets 4;
        // "--gain 0" and "--oversample 1" leave the defaults and pass.
        if (o.gainDb != 0.0f || o.oversample != 1 || !o.preset.empty()) {
            return usage("--gain, --antialias, --oversample and --preset apply to files, not to --demo");
        }
        o.mode = Mode::Demo;
    } else if (!o.plotPath.empty() && operands.size() <= 1) {
        o.mode = Mode::PlotOnly;
        if (!operands.empty()) o.input = operands[0];
    } else if (operands.size() == 2) {
        o.mode = Mode::Process;
        o.input = operands[0];
        o.output = operands[1];
    } else if (operands.size() < 2) {
        return usage(operands.empty() ? "missing input and output files (see --help)"
                                      : "missing output file (see --help)");
    } else {
        return usage("too many operands: " + quoted(operands[2]) + " (see --help)");
    }
    return Status::success();
}

Status checkCombinations(const Parsed& p) {
    const Options& o = p.o;
    // Any one of --level, --mix, --gain, --oversample or --antialias alongside --preset is
    // refused.
    if (!o.preset.empty() && p.firstPresetOption != nullptr) {
        return usage(std::string("--preset sets level, gain, mix and oversampling; drop ") + p.firstPresetOption);
    }
    if (o.bits != 0 && o.floatOutput) return usage("--bits and --float exclude each other");
    if (o.input == kStdStream && !o.raw) return usage("reading standard input needs --raw CHANNELS:RATE");
    if (o.output == kStdStream && o.plotPath == kStdStream) {
        return usage("--plot - and OUT - would both write to standard output");
    }
    if (o.output == kStdStream && (!o.format.empty() || o.bits != 0 || o.floatOutput)) {
        return usage("standard output is always raw 32-bit float; drop --format, --bits and --float");
    }
    // chooseMode sets input only in Process and PlotOnly, so --raw is refused in every other mode,
    // including --demo and --help.
    if (o.raw && o.input.empty()) return usage("--raw describes an input; none was given");
    return Status::success();
}

}  // namespace

Status parseOptions(int argc, const char* const* argv, Options* options) {
    Parsed parsed;
    Status status = parseArguments(argc, argv, &parsed);
    if (status.ok()) status = chooseMode(&parsed);
    if (status.ok()) status = checkCombinations(parsed);
    if (!status.ok()) return status;
    *options = parsed.o;
    return Status::success();
}

}  // namespace klorfx
