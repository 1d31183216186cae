// Block sizes and channel layouts: the module is its own reference.
//
//   block sizes  a signal cut into blocks of 1, 2, 3, 64, 511, 4096 frames,
//                or random sizes, gives exactly the output of one call, in
//                separate and in shared (in-place) buffers;
//   channels     in a block of 1 to 64 channels, a selected channel (below
//                16, its mask bit set) comes out as it does processed alone,
//                every other channel as a bit-exact copy of its input.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "klor_validate.h"

namespace klor {
namespace validate {

namespace {

// Channel count of the interleaved block and the channel mask set on every instance that processes
// it.
struct Layout {
    int channels;
    uint16_t mask;
};

// Every selected, partly selected and unselected read path.
const Layout kLayouts[] = {{2, 0xFFFF}, {3, 0x0005}, {1, 0x0000}, {6, 0x0032}};

// Three full 4096-frame blocks and a ragged end.
constexpr unsigned kSignalFrames = 3 * 4096 + 97;

// A zero-frame call must write nothing: it gets a guarded buffer.
constexpr size_t kGuardSamples = 64;
// A fixed bit pattern that fills every guard sample. It is copied in with memcpy and later
// compared bit for bit, so any write that changes a guard sample is caught.
constexpr uint32_t kGuardBits = 0x7FC0DEADu;

// Splits an interleaved index into frame and channel. For example, index 7 with 3 channels gives
// frame 2, channel 1.
std::string where(long index, int channels) {
    char text[96];
    std::snprintf(text, sizeof text, "sample %ld (frame %ld, channel %ld)", index,
                  index / channels, index % channels);
    return text;
}

// Gives text such as "6 ch mask 0x0032". The 48-byte buffer holds any int channel count with a
// four-digit mask.
std::string layoutText(const Layout& layout) {
    char text[48];
    std::snprintf(text, sizeof text, "%d ch mask 0x%04X", layout.channels, layout.mask);
    return text;
}

// Frames per call: the fixed size, or random sizes up to 4096 with an
// occasional zero-frame call.
std::vector<unsigned> blockPlan(Context& context, unsigned fixedSize, unsigned frames) {
    std::vector<unsigned> plan;
    unsigned done = 0;
    // A zero-frame entry leaves `done` unchanged, so only a fixed size above zero or a nonzero
    // draw advances the loop.
    while (done < frames) {
        unsigned size = fixedSize;
        // With a random plan, below(8) == 0 gives a zero-frame call about one time in eight;
        // otherwise the size is 1 to 4096.
        if (size == 0) size = context.below(8) == 0 ? 0 : 1 + context.below(4096);
        // Clamps the last piece. For example, size 511 over 12385 frames gives 24 pieces of 511
        // and a last one of 121.
        size = std::min(size, frames - done);
        plan.push_back(size);
        done += size;
    }
    return plan;
}

// What one planned run produced. `calls` counts plan entries, so a zero-frame entry counts once
// although it makes two process calls.
struct Pieces {
    Samples separate;
    Samples inPlace;
    bool guardIntact = true;
    size_t calls = 0;
};

// Walks the plan once. Each piece is processed into the separate buffer and then in place within
// `inPlace`, through the same instance and at the same sample offset.
Pieces processInPieces(host::Instance& effect, const Samples& in, int channels,
                       const std::vector<unsigned>& plan) {
    Pieces pieces;
    pieces.separate.assign(in.size(), 0.0f);
    pieces.inPlace = in;
    Samples guard(kGuardSamples);
    for (float& g : guard) std::memcpy(&g, &kGuardBits, sizeof g);
    const Samples guardBefore = guard;

    size_t offset = 0;
    for (unsigned frames : plan) {
        if (frames == 0) {
            // Zero-frame calls get the guard as output, first from the input and then in place. A
            // correct module leaves all kGuardSamples untouched.
            effect.process(in.data() + offset, guard.data(), 0, channels);
            effect.process(guard.data(), guard.data(), 0, channels);
        } else {
            effect.process(in.data() + offset, pieces.separate.data() + offset, frames, channels);
            effect.process(pieces.inPlace.data() + offset, pieces.inPlace.data() + offset, frames,
                           channels);
        }
        // Offsets are in samples, not frames. For example, 64 frames of 6 channels advance it by
        // 384.
        offset += static_cast<size_t>(frames) * channels;
        ++pieces.calls;
    }
    pieces.guardIntact = firstBitDifference(guard, guardBefore) < 0;
    return pieces;
}

}  // namespace

// Each layout gets a reference output from one whole call on a fresh instance. Every size then
// runs each layout on another fresh instance with the same level and mask. A size fails at its
// first faulty layout, and the remaining sizes still run.
void checkBlockSizes(Context& context) {
    const unsigned kSizes[] = {1, 2, 3, 64, 511, 4096, 0 /* random */};
    // One level for parameter 0 is drawn for all layouts and sizes, so the references and the
    // pieced runs agree on it.
    const float level = context.uniform(0.05f, 0.95f);

    struct Prepared {
        Layout layout;
        Samples in;
        Samples whole;
    };
    std::vector<Prepared> prepared;
    std::string why;
    for (const Layout& layout : kLayouts) {
        auto reference = context.newInstance(&why);
        // A failed create here ends the check with a single failure and no line per size.
        if (!reference) {
            context.report.fail("block sizes", why);
            return;
        }
        reference->setParameter(0, level);
        reference->setChannelMask(layout.mask);
        // The signal holds kSignalFrames × channels samples. For example, 6 channels give 12385 ×
        // 6 = 74310 samples.
        Prepared p{layout, randomSignal(context, static_cast<size_t>(kSignalFrames) * layout.channels), {}};
        p.whole = processWhole(*reference, p.in, kSignalFrames, layout.channels);
        prepared.push_back(std::move(p));
    }

    for (unsigned size : kSizes) {
        const std::string name = size ? "block size " + std::to_string(size) : "block size random";
        std::string failure;
        size_t calls = 0;
        for (const Prepared& p : prepared) {
            auto effect = context.newInstance(&why);
            if (!effect) {
                failure = why;
                break;
            }
            effect->setParameter(0, level);
            effect->setChannelMask(p.layout.mask);
            const Pieces pieces =
                processInPieces(*effect, p.in, p.layout.channels, blockPlan(context, size, kSignalFrames));
            calls += pieces.calls;
            const long separate = firstBitDifference(pieces.separate, p.whole);
            const long inPlace = firstBitDifference(pieces.inPlace, p.whole);
            // A guard write is reported ahead of any sample difference. A difference in the
            // separate buffer is reported ahead of one in place.
            if (!pieces.guardIntact) {
                failure = layoutText(p.layout) + ": a zero-frame call wrote to its output";
            } else if (separate >= 0 || inPlace >= 0) {
                const long at = separate >= 0 ? separate : inPlace;
                const Samples& got = separate >= 0 ? pieces.separate : pieces.inPlace;
                failure = layoutText(p.layout) + (separate >= 0 ? "" : " in place") + ": " +
                          where(at, p.layout.channels) + " is " + describeSample(got[at]) +
                          ", one call gives " + describeSample(p.whole[at]);
            }
            if (!failure.empty()) break;
        }
        if (!failure.empty()) {
            context.report.fail(name, failure);
            // A size that fails prints one failure line and the loop moves on to the next size.
            continue;
        }
        char detail[160];
        std::snprintf(detail, sizeof detail,
                      "%u frames in %zu calls over %zu layouts, separate and in place: "
                      "identical to one call",
                      kSignalFrames, calls, prepared.size());
        context.report.pass(name, detail);
    }
}

// Two instances serve every block. `effect` takes the mask under test, and `alone` keeps mask
// 0x0001 and processes one deinterleaved channel at a time to give the expected result.
void checkChannels(Context& context) {
    const char* kName = "channels 1..64";
    std::string why;
    auto effect = context.newInstance(&why);
    auto alone = context.newInstance(&why);
    if (!effect || !alone) {
        context.report.fail(kName, why);
        return;
    }
    alone->setChannelMask(0x0001);

    size_t blocks = 0;
    for (int channels = 1; channels <= 64; ++channels) {
        const int maskable = std::min(channels, 16);
        // Has exactly the present channels set. For example, 3 channels give 0x0007, and 20
        // channels give 0xFFFF, since maskable caps at 16.
        const uint16_t exact = static_cast<uint16_t>((1u << maskable) - 1u);
        // Six masks per channel count: none, all, exactly the present channels, two random masks
        // and one random single bit.
        const uint16_t masks[] = {
            0x0000, 0xFFFF, exact,
            static_cast<uint16_t>(context.below(0x10000)),
            static_cast<uint16_t>(context.below(0x10000)),
            static_cast<uint16_t>(1u << context.below(16)),
        };
        for (uint16_t mask : masks) {
            const unsigned frames = 1 + context.below(40);
            const float level = context.uniform(0.0f, 1.0f);
            const Samples in = randomSignal(context, static_cast<size_t>(frames) * channels);
            effect->setParameter(0, level);
            effect->setChannelMask(mask);
            // `alone` follows the level. Its mask stays 0x0001, so it always processes its single
            // channel.
            alone->setParameter(0, level);
            const Samples out = processWhole(*effect, in, frames, channels);
            Samples shared = in;
            effect->process(shared.data(), shared.data(), frames, channels);
            ++blocks;

            Samples expected(in.size());
            for (int c = 0; c < channels; ++c) {
                Samples column(frames);
                for (unsigned f = 0; f < frames; ++f) column[f] = in[static_cast<size_t>(f) * channels + c];
                // Channels 16 and above have no mask bit, so they are expected as copies whatever
                // the mask.
                const bool selected = c < 16 && ((mask >> c) & 1u);
                // A selected channel is expected as `alone` gives it. An unselected one is
                // expected as its input column unchanged.
                const Samples result = selected ? processWhole(*alone, column, frames, 1) : column;
                for (unsigned f = 0; f < frames; ++f) expected[static_cast<size_t>(f) * channels + c] = result[f];
            }
            const long separate = firstBitDifference(out, expected);
            const long inPlace = firstBitDifference(shared, expected);
            if (separate >= 0 || inPlace >= 0) {
                const long at = separate >= 0 ? separate : inPlace;
                const Samples& got = separate >= 0 ? out : shared;
                const int c = static_cast<int>(at % channels);
                const bool selected = c < 16 && ((mask >> c) & 1u);
                char head[96];
                std::snprintf(head, sizeof head, "%d ch mask 0x%04X%s, %u frames: ", channels, mask,
                              separate >= 0 ? "" : " in place", frames);
                context.report.fail(kName, head + where(at, channels) + " is " +
                                               describeSample(got[at]) + ", expected " +
                                               describeSample(expected[at]) +
                                               (selected ? " (the channel alone)" : " (a copy)"));
                // The first mismatch ends the check with one failure line.
                return;
            }
        }
    }
    // A full pass covers 64 channel counts × 6 masks = 384 blocks.
    context.report.pass(kName, std::to_string(blocks) +
                                   " blocks with random masks: selected channels as processed "
                                   "alone, the others copied bit for bit");
}

}  // namespace validate
}  // namespace klor
