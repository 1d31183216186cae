// The latency figures the documents give, against the filters that make
// them: a new filter design that changes a latency fails here until every
// document says the new figure.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "klor_antialias.h"

namespace {

using klor::host::AntialiasShaper;

std::string readDocument(const std::string& relative) {
    std::ifstream file(std::string(KLOR_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The whole number that follows the first `before` in a document, or -1.
long figureAfter(const std::string& document, const std::string& before) {
    const std::string text = readDocument(document);
    const size_t at = text.find(before);
    if (at == std::string::npos) return -1;
    size_t end = at + before.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at + before.size()) return -1;
    return std::stol(text.substr(at + before.size(), end - at - before.size()));
}

TEST(DocumentedFigures, LatencyTableGivesEveryFactorsLatency) {
    const uint32_t factors[] = {2, 4, 8, 16};
    std::string row = "| latency, frames |";
    for (uint32_t factor : factors) row += " " + std::to_string(AntialiasShaper::latencyFrames(factor)) + " |";
    EXPECT_NE(readDocument("docs/antialias.md").find(row + "\n"), std::string::npos)
        << "docs/antialias.md has no row " << row;
    EXPECT_EQ(figureAfter("docs/antialias.md", "`maxLatencyFrames()` is the largest ("),
              long(AntialiasShaper::maxLatencyFrames()));
}

TEST(DocumentedFigures, DefaultLatencyInProseIsTheDefaultFactors) {
    const long latency = AntialiasShaper::latencyFrames(AntialiasShaper::kDefaultFactor);
    EXPECT_EQ(figureAfter("docs/klor-fx.md", "`AntialiasShaper::latencyFrames()` frames\n("), latency);
    EXPECT_EQ(figureAfter("README.md", "with the filters' delay ("), latency);
    EXPECT_EQ(figureAfter("docs/ladspa.md", "control out, integer | 0 to "),
              long(AntialiasShaper::maxLatencyFrames()));
}

}  // namespace
