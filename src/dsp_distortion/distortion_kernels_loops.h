// The vector kernels' sample loops, written once over a lane type and
// compiled once per instruction set.
//
// Include this file INSIDE an anonymous namespace of KLOR::distortion, after
// <cstring>, "distortion_kernels.h" and "distortion_kernels_lanes.h"; it
// includes nothing itself. Every template here then has internal linkage in
// the including file and is instantiated with that file's instruction-set
// flags only: no copy built for AVX can be the one the linker keeps for code
// that runs without it (tests/kernel_isa_isolation.sh checks the built
// objects).
//
// A lane type L supplies, all static and inline:
//
//   Vec, Select              kWidth floats; which of its lanes are selected
//   kWidth                   lanes per vector: 4, 8 or 16
//   kMaskedMemory            loads and stores can be limited to some lanes
//                            without touching (or faulting on) the others
//   load, store              a whole vector, unaligned
//   broadcast, broadcastBits one float, or one bit pattern, in every lane
//   mul, add, bitAnd, div    lane by lane, one rounding each, as scalar code
//   divSelected(s, p, q, x)  p / q in the lanes of s, x's bits in the others
//   select(bits)             lane i selected when bit i of bits is set
//   with kMaskedMemory only:
//   MemoryLanes              which lanes a masked load or store touches
//   firstLanes(n)            lanes 0 .. n-1, n < kWidth
//   loadLanes, storeLanes    masked: other lanes read as zero / left alone
//
// Block edges:
//
//   kMaskedMemory   the tail (count mod kWidth samples) is one masked load
//                   and one masked store; any count, 0 included, runs here
//   otherwise       blocks shorter than one vector go to the scalar loops;
//                   the last whole vector is read before anything is written
//                   and shaped again at the very end when kWidth does not
//                   divide the count. In place, the samples it overlaps are
//                   rewritten with the bits they already hold: every output
//                   depends only on the input at its own index.
//
// Mixed masks: every lane is computed and the division result kept only in
// selected lanes, so unselected lanes are the input register's bits, NaN
// payloads included; no arithmetic result reaches them.
#pragma once

// The curve's constants, one per lane, and the curve on a vector:
// p = gain * x; a = |x|; q = (a * k) + 1; y = p / q, in that operand order
// (which NaN operand survives depends on it). gain = k + 1 is added here,
// lane by lane, with k as the first operand: the same rounding, flush and
// NaN result as the scalar k + 1.0f under any MXCSR.
template <class L>
struct Shaper {
    using Vec = typename L::Vec;

    Vec k;
    Vec one;
    Vec gain;
    Vec magnitude;  // every bit but the sign

    // `one` is hidden from the optimiser, so that gain is one vector
    // addition of two registers the loop needs anyway, not a scalar
    // addition and a second broadcast.
    explicit Shaper(float bend)
        : k(L::broadcast(bend)),
          one(opaque(L::broadcast(1.0f))),
          gain(L::add(k, one)),
          magnitude(L::broadcastBits(0x7FFFFFFFu)) {}

    static Vec opaque(Vec v) {
        __asm__("" : "+v"(v));
        return v;
    }

    Vec numerator(Vec x) const { return L::mul(gain, x); }
    Vec denominator(Vec x) const { return L::add(L::mul(L::bitAnd(x, magnitude), k), one); }

    Vec shape(Vec x) const { return L::div(numerator(x), denominator(x)); }

    Vec shapeSelected(Vec x, typename L::Select lanes) const {
        return L::divSelected(lanes, numerator(x), denominator(x), x);
    }
};

// Lane pattern walks for one width, built at compile time.
template <int kWidth>
constexpr PatternWalks kWalks = patternWalks(kWidth);

// The end of a block past its last whole vector, one of the two plans above.
template <class L, bool kMasked = L::kMaskedMemory>
struct BlockTail;

template <class L>
struct BlockTail<L, true> {
    BlockTail(const float*, size_t) {}

    template <class Op>
    void finish(const float* in, float* out, size_t done, size_t count, const Op& op) const {
        const typename L::MemoryLanes lanes = L::firstLanes(count - done);
        L::storeLanes(out + done, lanes, op.tail(L::loadLanes(in + done, lanes)));
    }
};

template <class L>
struct BlockTail<L, false> {
    // Read before the block's first store: in place, these samples may be
    // overwritten with shaped output by the time the tail is reached.
    typename L::Vec last;

    BlockTail(const float* in, size_t count) : last(L::load(in + count - L::kWidth)) {}

    template <class Op>
    void finish(const float*, float* out, size_t, size_t count, const Op& op) const {
        L::store(out + count - L::kWidth, op.tail(last));
    }
};

// Every sample of the block, one vector at a time: kUnroll vectors per step
// while they fit, then single vectors, then the tail. `op(x, u)` is what
// vector u of the current step becomes; `op.tail(x)` what the tail vector
// becomes.
template <class L, class Op>
[[gnu::always_inline]] inline void walkBlock(const float* in, float* out, size_t count, Op& op) {
    constexpr size_t kWidth = static_cast<size_t>(L::kWidth);
    constexpr size_t kStep = kUnroll * kWidth;
    const BlockTail<L> tail(in, count);
    // Pointers that move and a count that falls: at 64 samples and 16
    // lanes the loop runs once, and a loop over an index would first work
    // out where it ends (five instructions) for that one pass, and where
    // it ended (eight more) after it.
    const float* from = in;
    float* to = out;
    size_t left = count;
    while (left >= kStep) {
        const typename L::Vec x0 = L::load(from);
        const typename L::Vec x1 = L::load(from + kWidth);
        const typename L::Vec x2 = L::load(from + 2 * kWidth);
        const typename L::Vec x3 = L::load(from + 3 * kWidth);
        L::store(to, op(x0, 0));
        L::store(to + kWidth, op(x1, 1));
        L::store(to + 2 * kWidth, op(x2, 2));
        L::store(to + 3 * kWidth, op(x3, 3));
        op.advanceStep();
        from += kStep;
        to += kStep;
        left -= kStep;
        // Opaque to the optimiser, so that it keeps the loop as written
        // instead of working out the pointers' final values after it.
        __asm__("" : "+r"(from), "+r"(to), "+r"(left));
    }
    // Host blocks are usually whole steps: one compare ends them.
    if (__builtin_expect(left == 0, 1)) {
        return;
    }
    while (left >= kWidth) {
        L::store(to, op(L::load(from), 0));
        op.advanceOne();
        from += kWidth;
        to += kWidth;
        left -= kWidth;
    }
    if (left != 0) {
        tail.finish(in, out, count - left, count, op);
    }
}

// Flat pass: every lane shaped.
template <class L>
struct ShapeEveryLane {
    const Shaper<L>& shaper;

    typename L::Vec operator()(typename L::Vec x, int) const { return shaper.shape(x); }
    typename L::Vec tail(typename L::Vec x) const { return shaper.shape(x); }
    void advanceStep() {}
    void advanceOne() {}
};

// Mixed mask, fewer than 16 channels: the lanes of vector e of the block are
// pattern[e mod period] (distortion_kernels_lanes.h); j is the entry of the
// current step's first vector.
template <class L>
struct ShapePatternLanes {
    using Select = typename L::Select;

    const Shaper<L>& shaper;
    const Select* pattern;
    PatternWalk walk;
    Select lastLanes;  // the tail's lanes when the last whole vector is redone
    int j;

    typename L::Vec operator()(typename L::Vec x, int u) const {
        return shaper.shapeSelected(x, pattern[j + u]);
    }
    typename L::Vec tail(typename L::Vec x) const {
        return shaper.shapeSelected(x, L::kMaskedMemory ? pattern[j] : lastLanes);
    }
    void advanceStep() {
        j += walk.advance;
        if (j >= walk.period) {
            j -= walk.period;
        }
    }
    void advanceOne() {
        if (++j == walk.period) {
            j = 0;
        }
    }
};

template <class L>
inline void copyBits(const float* in, float* out, size_t count) {
    constexpr size_t kWidth = static_cast<size_t>(L::kWidth);
    size_t i = 0;
    for (; i + kWidth <= count; i += kWidth) {
        L::store(out + i, L::load(in + i));
    }
    if constexpr (L::kMaskedMemory) {
        if (i < count) {
            const typename L::MemoryLanes lanes = L::firstLanes(count - i);
            L::storeLanes(out + i, lanes, L::loadLanes(in + i, lanes));
        }
    } else {
        for (; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, in + i, sizeof bits);
            std::memcpy(out + i, &bits, sizeof bits);
        }
    }
}

// channels >= 16: only the first 16 samples of a frame can be selected. The
// block is copied first (out of place), then each frame's head is shaped a
// vector at a time, skipping vectors with no selected lane.
template <class L>
void shapeFrameHeads(const float* in, float* out, size_t frames, size_t channels,
                     uint32_t selected, const Shaper<L>& shaper) {
    if (in != out) {
        copyBits<L>(in, out, frames * channels);
    }
    constexpr int kHeadVectors = kMaskedChannels / L::kWidth;
    typename L::Select lanes[kHeadVectors];
    size_t offsets[kHeadVectors];
    int used = 0;
    for (int first = 0; first < kMaskedChannels; first += L::kWidth) {
        const uint32_t bits = (selected >> first) & ((1u << L::kWidth) - 1u);
        if (bits != 0) {
            lanes[used] = L::select(bits);
            offsets[used] = static_cast<size_t>(first);
            ++used;
        }
    }
    for (size_t f = 0; f < frames; ++f) {
        const float* src = in + f * channels;
        float* dst = out + f * channels;
        for (int u = 0; u < used; ++u) {
            const typename L::Vec x = L::load(src + offsets[u]);
            L::store(dst + offsets[u], shaper.shapeSelected(x, lanes[u]));
        }
    }
}

template <class L>
[[gnu::always_inline]] inline KLOR_RESULT shapeAllLanes(const float* in, float* out, size_t count, float k) {
    if (!L::kMaskedMemory && count < static_cast<size_t>(L::kWidth)) {
        return shapeAllScalar(in, out, count, k);
    }
    const Shaper<L> shaper(k);
    ShapeEveryLane<L> op{shaper};
    walkBlock<L>(in, out, count, op);
    return KLOR_OK;
}

// The table's entries (distortion_kernels.h): the read callback's arguments.
template <class L>
KLOR_RESULT readAllLanes(const void*, const float* in, float* out, unsigned int frames,
                         int channels, uint32_t, float k) {
    return shapeAllLanes<L>(in, out, static_cast<size_t>(frames) * static_cast<unsigned>(channels), k);
}

template <class L>
KLOR_RESULT readMaskedLanes(const void*, const float* in, float* out, unsigned int frames,
                            int channels, uint32_t selected, float k) {
    const size_t stride = static_cast<size_t>(channels);
    const Shaper<L> shaper(k);
    if (channels >= kMaskedChannels) {
        shapeFrameHeads<L>(in, out, frames, stride, selected, shaper);
        return KLOR_OK;
    }
    const size_t count = frames * stride;
    constexpr size_t kWidth = static_cast<size_t>(L::kWidth);
    if (!L::kMaskedMemory && count < kWidth) {
        return shapeMaskedScalar(in, out, frames, channels, selected, k);
    }

    const uint64_t repeated = repeatedChannelBits(selected, channels);
    const PatternWalk walk = kWalks<L::kWidth>.byChannels[channels];
    // With masked memory the tail is one more vector of the pattern.
    const size_t vectors = L::kMaskedMemory ? (count + kWidth - 1) / kWidth : count / kWidth;
    const int wanted = walk.period + kUnroll - 1;
    const int built = vectors < static_cast<size_t>(wanted) ? static_cast<int>(vectors) : wanted;
    typename L::Select pattern[kMaxPatternEntries];
    for (int e = 0, phase = 0; e < built; ++e) {
        pattern[e] = L::select(laneBits(repeated, phase, L::kWidth));
        phase = nextPhase(phase, walk.step, channels);
    }
    const typename L::Select lastLanes =
        L::kMaskedMemory
            ? typename L::Select{}
            : L::select(laneBits(repeated, lastVectorPhase(walk.step, channels), L::kWidth));
    ShapePatternLanes<L> op{shaper, pattern, walk, lastLanes, 0};
    walkBlock<L>(in, out, count, op);
    return KLOR_OK;
}
