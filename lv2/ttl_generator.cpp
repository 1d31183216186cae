// Build-time tool: finishes the bundle's Turtle from the configured
// templates and the tables the code already holds, so nothing is written
// down twice:
//
//   manifest.ttl            the template + one entry (with its label) per
//                           preset of effect_chain/presets.cpp, per plug-in
//   presets.ttl             every preset's values, for both plug-ins
//   klor-distortion*.ttl    the template with %LATENCY_MAXIMUM% replaced by
//                           the largest latency the oversampler reports
//
//   klor_lv2_ttl <templates dir> <bundle dir> <stereo URI> <mono URI>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "oversampler_factor.h"
#include "presets.h"

namespace {

using klor::chain::Preset;

// Reads the whole file into text. It returns false only when the file cannot be opened, and then
// leaves text as it was.
bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// Creates or truncates the file. The stream's state after the write becomes the result, so a
// failed open or a failed write both give false.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// Prints with up to nine significant digits, enough to carry a float unchanged. It appends ".0"
// when there is no point or exponent, so Turtle reads the value as a decimal rather than an
// integer: 1.0f prints "1" and becomes "1.0", -24.0f becomes "-24.0", and 0.5f stays "0.5".
std::string number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// The lines every preset entry starts with, in either file.
std::string entryHead(const std::string& uri, const Preset& p) {
    // The subject is the plug-in URI plus "#preset-" and the name. The last line ends in ";" so
    // that callers can append more predicates and the closing ".".
    return "\n<" + uri + "#preset-" + p.name + ">\n    a pset:Preset ;\n    lv2:appliesTo <" + uri +
           "> ;\n    rdfs:label \"" + p.label + "\" ;\n";
}

// The body of one blank node; the caller supplies the surrounding "[" and "]".
std::string portValue(const char* symbol, float value) {
    return std::string("        lv2:symbol \"") + symbol + "\" ;\n        pset:value " + number(value) + "\n";
}

std::string manifestEntries(const std::string& uri) {
    std::string out;
    for (size_t i = 0; i < klor::chain::presetCount(); ++i) {
        // Each manifest entry points at presets.ttl, where the same subject gets its port values.
        out += entryHead(uri, klor::chain::presets()[i]) + "    rdfs:seeAlso <presets.ttl> .\n";
    }
    return out;
}

std::string presetEntries(const std::string& uri) {
    std::string out;
    for (size_t i = 0; i < klor::chain::presetCount(); ++i) {
        const Preset& p = klor::chain::presets()[i];
        out += entryHead(uri, p) + "    rdfs:comment \"" + p.comment + "\" ;\n    lv2:port [\n" +
               portValue("level", p.level) + "    ] , [\n" + portValue("output", p.outputDb) + "    ] , [\n" +
               portValue("mix", p.mix) + "    ] , [\n" + portValue("antialias", p.antialias ? 1.0f : 0.0f) +
               "    ] , [\n" + portValue("oversampling", static_cast<float>(p.oversampling)) + "    ] .\n";
    }
    return out;
}

const char kPresetsHead[] =
    "# Named settings for both plug-ins, generated from effect_chain/presets.cpp\n"
    "# (lv2/ttl_generator.cpp); edit the table there. Each Output takes back the\n"
    "# loudness the curve adds to pink noise at -18 dBFS RMS. A preset leaves\n"
    "# `enabled` alone: choosing one never bypasses the effect.\n"
    "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";

bool withLatency(const std::string& from, const std::string& to) {
    std::string text;
    if (!readFile(from, &text)) return false;
    const std::string token = "%LATENCY_MAXIMUM%";
    const std::string maximum = std::to_string(klor::chain::largestLatency());
    // The search restarts from the top after each replacement. The replacement is only digits, so
    // it can never contain the token, and the loop ends once all occurrences are gone.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), maximum);
    }
    return writeFile(to, text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: klor_lv2_ttl <templates dir> <bundle dir> <stereo URI> <mono URI>\n";
        return 2;
    }
    // The separator is added without checking, so a directory given with a trailing slash yields a
    // doubled "//", which POSIX paths accept.
    const std::string from = std::string(argv[1]) + "/", to = std::string(argv[2]) + "/";
    const std::string stereo = argv[3], mono = argv[4];
    std::string manifest;
    // Each step runs only while all earlier ones succeeded. The first failure skips every later
    // file.
    bool ok = readFile(from + "manifest.ttl", &manifest);
    ok = ok && writeFile(to + "manifest.ttl", manifest + manifestEntries(stereo) + manifestEntries(mono));
    ok = ok && writeFile(to + "presets.ttl", kPresetsHead + presetEntries(stereo) + presetEntries(mono));
    ok = ok && withLatency(from + "klor-distortion.ttl", to + "klor-distortion.ttl");
    ok = ok && withLatency(from + "klor-distortion-mono.ttl", to + "klor-distortion-mono.ttl");
    // Any read or write failure exits with 1; a wrong argument count exits with 2.
    if (!ok) {
        std::cerr << "klor_lv2_ttl: cannot read the templates in " << from << " or write into " << to << "\n";
        return 1;
    }
    return 0;
}
