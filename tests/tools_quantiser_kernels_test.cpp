// klor-fx's float-to-integer conversion: every vector kernel against the
// one-sample rule, on a table of edge values worked out by hand and on
// sweeps over every float bit pattern in windows around the points where
// rounding and clipping change their answer, in all four rounding modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp_reference.h"
#include "fx_quantise_kernels.h"
#include "fx_sample_quantiser.h"

namespace {

using klorfx::QuantiseLimits;
using klorfx::QuantiseWidth;

using klortest::fromBits;

// The vector widths this processor runs, each compared with Scalar.
std::vector<QuantiseWidth> vectorWidths() {
    std::vector<QuantiseWidth> widths = {QuantiseWidth::Sse2};
    if (klorfx::widestQuantiseWidth() >= QuantiseWidth::Avx2) widths.push_back(QuantiseWidth::Avx2);
    return widths;
}

const char* widthName(QuantiseWidth width) {
    switch (width) {
        case QuantiseWidth::Scalar: return "scalar";
        case QuantiseWidth::Sse2: return "sse2";
        case QuantiseWidth::Avx2: return "avx2";
    }
    return "?";
}

// The output at the file's resolution; the bits below it must be zero.
int64_t code(int32_t out, int bits) {
    EXPECT_EQ(static_cast<uint32_t>(out) & ((uint64_t{1} << (32 - bits)) - 1), 0u) << "not left-justified";
    return static_cast<int64_t>(out) >> (32 - bits);
}

// ---------------------------------------------------------------------------
// Edge values, round to nearest with ties to even.

struct Edge {
    float x;
    int bits;
    int64_t expected;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kMax = std::numeric_limits<float>::max();

// x * 2^(bits-1) in the comment where it is not obvious.
const Edge kEdges[] = {
    // 2 bits: codes -2..1.
    {0.25f, 2, 0},                        // 0.5: tie to 0
    {0.75f, 2, 1},                        // 1.5 -> 2, clipped
    {-0.75f, 2, -2},                      // -1.5: tie to -2
    {-0.25f, 2, 0},                       // -0.5: tie to -0
    {0.5f, 2, 1},
    {-1.0f, 2, -2},
    // 8 bits.
    {0.5f, 8, 64},
    {1.0f, 8, 127},
    {-1.0f, 8, -128},
    {0.5f / 128, 8, 0},
    {1.5f / 128, 8, 2},
    {-1.5f / 128, 8, -2},
    {126.5f / 128, 8, 126},
    {127.5f / 128, 8, 127},               // 128 by the tie, clipped
    {-127.5f / 128, 8, -128},
    {-128.5f / 128, 8, -128},
    // 16 bits.
    {0.5f, 16, 16384},
    {1.0f, 16, 32767},
    {-1.0f, 16, -32768},
    {0.99999994f, 16, 32767},             // 32767.998
    {-0.99999994f, 16, -32768},
    {0.5f / 32768, 16, 0},
    {1.5f / 32768, 16, 2},
    {2.5f / 32768, 16, 2},
    {3.5f / 32768, 16, 4},
    {-0.5f / 32768, 16, 0},
    {-2.5f / 32768, 16, -2},
    {0.49999997f / 32768, 16, 0},
    {0.50000006f / 32768, 16, 1},
    {32766.5f / 32768, 16, 32766},
    {32767.5f / 32768, 16, 32767},        // 32768 by the tie, clipped
    {-32767.5f / 32768, 16, -32768},
    {1e-45f, 16, 0},                      // the smallest subnormal
    {-1e-45f, 16, 0},
    {-0.0f, 16, 0},
    {kMax, 16, 32767},
    {-kMax, 16, -32768},
    {kInf, 16, 32767},
    {-kInf, 16, -32768},
    {kNaN, 16, 0},
    {-kNaN, 16, 0},
    {fromBits(0x7F800001u), 16, 0},       // signalling NaN
    {fromBits(0xFFFFFFFFu), 16, 0},       // negative NaN, full payload
    // 24 bits: the deepest single-precision kernel.
    {1.0f, 24, 8388607},
    {-1.0f, 24, -8388608},
    {0.99999994f, 24, 8388607},           // 8388607.5: tie to 8388608, clipped
    {0.99999988f, 24, 8388607},
    {-0.99999994f, 24, -8388608},         // -8388607.5: tie to even
    {0.25f, 24, 2097152},
    {0x1p-24f, 24, 0},                    // 0.5
    {0x3p-24f, 24, 2},                    // 1.5
    {-0x3p-24f, 24, -2},
    {kMax, 24, 8388607},
    {-kInf, 24, -8388608},
    {kNaN, 24, 0},
    // 25 bits: the first in double precision.
    {0.99999994f, 25, 16777215},          // exact, the largest code
    {1.0f, 25, 16777215},
    {-1.0f, 25, -16777216},
    {0x1p-25f, 25, 0},
    {0x3p-25f, 25, 2},
    // 32 bits: 2^31 - 1 is not a float.
    {1.0f, 32, INT32_MAX},
    {-1.0f, 32, INT32_MIN},
    {1.0000001f, 32, INT32_MAX},
    {2.0f, 32, INT32_MAX},
    {-2.0f, 32, INT32_MIN},
    {0.99999994f, 32, 2147483520},        // 2^31 - 2^7
    {-0.99999994f, 32, -2147483520},
    {0.25f, 32, 536870912},
    {0x1p-32f, 32, 0},                    // 0.5
    {0x3p-32f, 32, 2},                    // 1.5
    {0x5p-32f, 32, 2},                    // 2.5
    {-0x3p-32f, 32, -2},
    {0x1.000002p-32f, 32, 1},             // just above 0.5
    {kMax, 32, INT32_MAX},
    {-kMax, 32, INT32_MIN},
    {kInf, 32, INT32_MAX},
    {-kInf, 32, INT32_MIN},
    {kNaN, 32, 0},
    {-kNaN, 32, 0},
};

// Each value fills a block long enough for the widest kernel's whole steps
// and a tail, so both the vector body and the one-sample rule see it.
TEST(QuantiseKernels, EdgeValuesInEveryKernel) {
    constexpr size_t kBlock = 37;
    std::vector<QuantiseWidth> widths = vectorWidths();
    widths.insert(widths.begin(), QuantiseWidth::Scalar);
    for (QuantiseWidth width : widths) {
        for (const Edge& e : kEdges) {
            const std::vector<float> in(kBlock, e.x);
            std::vector<int32_t> out(kBlock, 0x5A5A5A5A);
            klorfx::quantisePlain(width, QuantiseLimits(e.bits), in.data(), out.data(), kBlock);
            for (size_t i = 0; i < kBlock; ++i) {
                ASSERT_EQ(code(out[i], e.bits), e.expected)
                    << widthName(width) << ", " << e.bits << " bits, x = " << e.x << " (0x" << std::hex
                    << klortest::bits(e.x) << std::dec << "), sample " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Sweeps: vector kernels against the one-sample rule, bit for bit.

class RoundingMode {
public:
    explicit RoundingMode(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
    ~RoundingMode() { std::fesetround(saved_); }

private:
    int saved_;
};

// Every pattern within `radius` of each centre, both signs.
std::vector<float> windows(const std::vector<float>& centres, uint32_t radius) {
    std::vector<float> result;
    for (float centre : centres) {
        for (float value : {centre, -centre}) {
            const uint32_t middle = klortest::bits(value);
            const uint32_t sign = middle & 0x80000000u;
            const uint32_t magnitude = middle & 0x7FFFFFFFu;
            const uint32_t low = magnitude > radius ? magnitude - radius : 0;
            const uint32_t high = std::min<uint32_t>(magnitude + radius, 0x7FFFFFFFu);
            for (uint32_t m = low; m <= high; ++m) result.push_back(fromBits(sign | m));
        }
    }
    return result;
}

// The points where a depth's answer changes: the first ties (half a code,
// one and a half, two and a half), a tie far from zero, the last code and
// full scale, the top of the float range and the NaN patterns beyond
// infinity, and zero with the subnormals.
std::vector<float> interestingCentres(int bits) {
    const float lsb = std::ldexp(1.0f, 1 - bits);
    return {0.0f, 0.5f * lsb, 1.5f * lsb, 2.5f * lsb, 1000.5f * lsb, 0.5f, 1.0f - lsb, 1.0f,
            kMax, kInf, fromBits(0x7FC00000u)};
}

void expectKernelsMatchScalar(const std::vector<float>& in, int bits, const char* mode) {
    const QuantiseLimits limits(bits);
    std::vector<int32_t> expected(in.size()), got(in.size());
    klorfx::quantisePlain(QuantiseWidth::Scalar, limits, in.data(), expected.data(), in.size());
    for (QuantiseWidth width : vectorWidths()) {
        klorfx::quantisePlain(width, limits, in.data(), got.data(), in.size());
        size_t mismatches = 0;
        for (size_t i = 0; i < in.size() && mismatches < 5; ++i) {
            if (got[i] != expected[i]) {
                ++mismatches;
                ADD_FAILURE() << widthName(width) << ", " << bits << " bits, " << mode << ": x = " << in[i]
                              << " (0x" << std::hex << klortest::bits(in[i]) << std::dec << ") gave " << got[i]
                              << ", the rule " << expected[i];
            }
        }
    }
}

TEST(QuantiseKernels, SweepsMatchTheScalarRuleInEveryRoundingMode) {
    const struct {
        int mode;
        const char* name;
    } modes[] = {{FE_TONEAREST, "to nearest"},
                 {FE_UPWARD, "upward"},
                 {FE_DOWNWARD, "downward"},
                 {FE_TOWARDZERO, "toward zero"}};
    for (int bits : {2, 8, 16, 24, 25, 31, 32}) {
        const std::vector<float> in = windows(interestingCentres(bits), 1u << 15);
        for (const auto& m : modes) {
            RoundingMode scope(m.mode);
            expectKernelsMatchScalar(in, bits, m.name);
        }
    }
}

// A coarse pass over the whole bit-pattern space: every 65537th pattern
// (odd, so every lane sees every exponent) at the depths files use.
TEST(QuantiseKernels, StridedSweepOfEveryExponentMatchesTheScalarRule) {
    std::vector<float> in;
    for (uint64_t pattern = 0; pattern <= 0xFFFFFFFFu; pattern += 65537) {
        in.push_back(fromBits(static_cast<uint32_t>(pattern)));
    }
    for (int bits : {8, 16, 24, 32}) expectKernelsMatchScalar(in, bits, "to nearest");
}

// The rounding mode is the thread's, as for nearbyint: a tie goes the way
// the mode says, in every kernel.
TEST(QuantiseKernels, TiesFollowTheRoundingMode) {
    const struct {
        int mode;
        int64_t up, down;  // the codes for +2.5 and -2.5 LSB
    } cases[] = {{FE_TONEAREST, 2, -2}, {FE_UPWARD, 3, -2}, {FE_DOWNWARD, 2, -3}, {FE_TOWARDZERO, 2, -2}};
    std::vector<QuantiseWidth> widths = vectorWidths();
    widths.insert(widths.begin(), QuantiseWidth::Scalar);
    for (const auto& c : cases) {
        RoundingMode scope(c.mode);
        for (int bits : {16, 32}) {
            const float lsb = std::ldexp(1.0f, 1 - bits);
            const std::vector<float> in = {2.5f * lsb, -2.5f * lsb, 2.5f * lsb, -2.5f * lsb,
                                           2.5f * lsb, -2.5f * lsb, 2.5f * lsb, -2.5f * lsb};
            for (QuantiseWidth width : widths) {
                std::vector<int32_t> out(in.size());
                klorfx::quantisePlain(width, QuantiseLimits(bits), in.data(), out.data(), in.size());
                for (size_t i = 0; i < in.size(); i += 2) {
                    EXPECT_EQ(code(out[i], bits), c.up) << widthName(width) << ", " << bits << " bits";
                    EXPECT_EQ(code(out[i + 1], bits), c.down) << widthName(width) << ", " << bits << " bits";
                }
            }
        }
    }
}

// Any alignment and any count: every output sample written, none past the
// end.
TEST(QuantiseKernels, EveryOffsetAndCountStaysInBounds) {
    constexpr size_t kLongest = 40;
    constexpr int32_t kGuard = 0x7EADBEEF;
    std::vector<float> source(kLongest + 4);
    for (size_t i = 0; i < source.size(); ++i) source[i] = 0.037f * static_cast<float>(i) - 0.7f;
    std::vector<QuantiseWidth> widths = vectorWidths();
    for (QuantiseWidth width : widths) {
        for (int bits : {16, 32}) {
            const QuantiseLimits limits(bits);
            for (size_t offset = 0; offset < 4; ++offset) {
                for (size_t count = 0; count <= kLongest; ++count) {
                    std::vector<int32_t> out(offset + count + 8, kGuard), expected(count);
                    klorfx::quantisePlain(width, limits, source.data() + offset, out.data() + offset, count);
                    klorfx::quantisePlain(QuantiseWidth::Scalar, limits, source.data() + offset, expected.data(),
                                          count);
                    for (size_t i = 0; i < offset; ++i) ASSERT_EQ(out[i], kGuard) << "written before the start";
                    for (size_t i = 0; i < count; ++i) {
                        ASSERT_EQ(out[offset + i], expected[i])
                            << widthName(width) << ", offset " << offset << ", count " << count << ", sample " << i;
                    }
                    for (size_t i = offset + count; i < out.size(); ++i) {
                        ASSERT_EQ(out[i], kGuard)
                            << widthName(width) << ", count " << count << ": written past the end";
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// SampleQuantiser around the kernels.

// With dither, NaN and the infinities take no noise: the samples after
// them get the noise they would have had without them.
TEST(SampleQuantiserDither, NonFiniteSamplesLeaveTheNoiseSequenceAlone) {
    const std::vector<float> plain = {0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f};
    const std::vector<float> mixed = {kNaN, 0.1f, kInf, -0.2f, 0.3f, -kInf, 0.4f, -0.5f, 0.6f};
    std::vector<int32_t> a(plain.size()), b(mixed.size());
    klorfx::SampleQuantiser(16, true).convert(plain.data(), a.data(), plain.size());
    klorfx::SampleQuantiser(16, true).convert(mixed.data(), b.data(), mixed.size());
    EXPECT_EQ(b[0] >> 16, 0);
    EXPECT_EQ(b[2] >> 16, 32767);
    EXPECT_EQ(b[5] >> 16, -32768);
    const std::vector<int32_t> finite = {b[1], b[3], b[4], b[6], b[7], b[8]};
    EXPECT_EQ(finite, a);
}

// Without dither, one call or many, any cut: the integers do not depend on
// how a stream reaches convert().
TEST(SampleQuantiserPlain, CutsDoNotChangeTheResult) {
    std::vector<float> in(1000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 1.3f * std::sin(0.05f * static_cast<float>(i));
    for (int bits : {8, 16, 24, 32}) {
        std::vector<int32_t> whole(in.size()), cut(in.size());
        klorfx::SampleQuantiser(bits, false).convert(in.data(), whole.data(), in.size());
        klorfx::SampleQuantiser pieces(bits, false);
        for (size_t done = 0, n = 1; done < in.size(); done += n, n = n * 3 % 31 + 1) {
            n = std::min(n, in.size() - done);
            pieces.convert(in.data() + done, cut.data() + done, n);
        }
        EXPECT_EQ(whole, cut) << bits << " bits";
        std::vector<int32_t> scalar(in.size());
        klorfx::quantisePlain(QuantiseWidth::Scalar, QuantiseLimits(bits), in.data(), scalar.data(), in.size());
        EXPECT_EQ(whole, scalar) << bits << " bits";
    }
}

}  // namespace
