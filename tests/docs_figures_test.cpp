// The latency figures the documents give, against the filters that make
// them: a new filter design that changes a latency fails here until every
// document says the new figure.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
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

// The first number after the first match of `pattern` (one capture group).
long figureAfter(const std::string& document, const std::string& pattern) {
    const std::string text = readDocument(document);
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(pattern))) return -1;
    return std::stol(found[1].str());
}

TEST(DocumentedFigures, LatencyTableGivesEveryFactorsLatency) {
    const std::string text = readDocument("docs/antialias.md");
    std::smatch row;
    ASSERT_TRUE(std::regex_search(text, row, std::regex(R"(\| latency, frames \| (\d+) \| (\d+) \| (\d+) \| (\d+) \|)")))
        << "docs/antialias.md has no latency row";
    const uint32_t factors[] = {2, 4, 8, 16};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::stoul(row[i + 1].str()), AntialiasShaper::latencyFrames(factors[i])) << factors[i] << "x";
    }
    EXPECT_EQ(figureAfter("docs/antialias.md", R"(`maxLatencyFrames\(\)` is the largest \((\d+)\))"),
              long(AntialiasShaper::maxLatencyFrames()));
}

TEST(DocumentedFigures, DefaultLatencyInProseIsTheDefaultFactors) {
    const long latency = AntialiasShaper::latencyFrames(AntialiasShaper::kDefaultFactor);
    EXPECT_EQ(figureAfter("docs/klor-fx.md", R"(\((\d+) at the default factor 4)"), latency);
    EXPECT_EQ(figureAfter("README.md", R"(the filters' delay \((\d+) frames at 4x\))"), latency);
    EXPECT_EQ(figureAfter("docs/ladspa.md", R"(control out, integer \| 0 to (\d+) frames)"),
              long(AntialiasShaper::maxLatencyFrames()));
}

}  // namespace
