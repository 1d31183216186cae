// mspace_free: release with backward and forward merging.
//
// Every check ends the release silently: a chunk below lowest_address, one
// not in use (so a second release of a pointer does nothing), one smaller than
// the smallest chunk, one reaching past the region's end, a previous chunk
// below lowest_address, a chunk not below its successor, a successor whose
// bit 0 is clear. A backward merge made before a later check fails stays made.
//
// Released headers left inside free memory. A chunk that merges into its free
// predecessor leaves its own header behind, 32 bytes or more into the merged
// chunk, in bytes no free-chunk format defines. Its in-use bit is cleared
// there, so that a second release of its pointer, or a resize, finds it free
// and changes nothing (see absorb_header). Example: blocks A, B, C of 112,
// 32 and 32 bytes; release A, then C, then B: B merges with both into one free
// chunk of 176 bytes at A, and B's old header at A + 112 now reads
// "32, free, previous free".
//
// Cost budget: a release whose neighbours are both in use (most of them)
// stays in release_chunk, about 50 instructions for a small chunk with no
// stack frame; a large chunk adds the out-of-line trie insertion. Merging
// with a neighbour, and every check that can only fail late, is the slow
// path, one tail call away.
#include "klor/region_alloc.h"
#include "region_internal.h"
#include "region_layout.h"
#include "region_sanitize.h"

namespace KLOR {

namespace {

// A header that the release just merged into the free chunk below it. Only its
// size word is touched; it lies at least 40 bytes into the merged chunk, so
// the links and trie fields written afterwards may cover it: a link is an
// 8-aligned address (bit 1 clear), and a bin index over it, the only value
// there that can show bit 1, reads as a size below 32, which the checks
// refuse (insert_tree_chunk clears the word's upper half).
KLOR_REGION_RAW_ACCESS inline void absorb_header(region_chunk* absorbed) {
    absorbed->size_flags &= ~uint64_t(REGION_CHUNK_IN_USE);
}

// ---- slow path: a free neighbour, or a check that fails late ------------------
//
// P in use and within the region, N = P + S; `usable` is what the release
// returns unless a check stops it.
KLOR_REGION_RAW_ACCESS __attribute__((noinline)) uint64_t release_merging(region_state* m,
                                                                         region_chunk* p,
                                                                         uint64_t s,
                                                                         region_chunk* n,
                                                                         uint64_t usable) {
    if (s < REGION_MIN_CHUNK) return 0;
    region_chunk* const released = p;
    if (!prev_in_use(p)) {
        const uint64_t prev_size = p->prev_size;
        region_chunk* q = chunk_at(address_of(p) - prev_size);
        if (below_lowest(m, q)) return 0;
        s += prev_size;
        p = q;
        if (p != m->victim) {
            unlink_free_chunk(m, p, prev_size);
        } else if ((n->size_flags & REGION_FLAG_BITS) == REGION_FLAG_BITS) {
            // The victim grows over the released chunk; its successor is in use.
            m->victim_size = s;
            clear_prev_in_use(n);
            n->prev_size = s;
            set_size_flags(p, s | REGION_PREV_IN_USE);
            absorb_header(released);
            return usable;
        }
    }

    if (address_of(p) >= address_of(n) || !prev_in_use(n)) return 0;
    if (p != released) absorb_header(released);

    if (!chunk_in_use(n)) {
        if (n == m->top) {
            m->top_size += s;
            m->top = p;
            set_size_flags(p, m->top_size | REGION_PREV_IN_USE);
            if (p == m->victim) {
                m->victim = nullptr;
                m->victim_size = 0;
            }
            if (m->top_size > m->trim_limit) trim_region(m, 0);
            return usable;
        }
        if (n == m->victim) {
            m->victim_size += s;
            m->victim = p;
            set_free_with_foot(p, m->victim_size);
            return usable;
        }
        const uint64_t next_size = chunk_size(n);
        unlink_free_chunk(m, n, next_size);
        s += next_size;
        set_free_with_foot(p, s);
        if (p == m->victim) {
            m->victim_size = s;
            return usable;
        }
    } else {
        clear_prev_in_use(n);
        n->prev_size = s;
        set_size_flags(p, s | REGION_PREV_IN_USE);
    }
    insert_free_chunk(m, p, s);
    return usable;
}

}  // namespace

// ---- fast path ------------------------------------------------------------------
//
// Neither neighbour free (P's bit 0 set, both of N's bits set): the checks,
// three header words and one bin insertion, with no frame for the merging.
KLOR_REGION_RAW_ACCESS uint64_t release_chunk(region_state* m, void* mem) {
    bind_region_params();
    region_chunk* p = mem_to_chunk(mem);
    if (below_lowest(m, p) || !chunk_in_use(p)) return 0;
    const uint64_t s = chunk_size(p);
    if (chunk_size_impossible(m, p, s)) return 0;
    const uint64_t usable = s - REGION_CHUNK_OVERHEAD;
    region_chunk* n = chunk_plus<region_chunk>(p, s);
    // N - 32 below P: a size below the smallest chunk, or one that wraps (an N
    // below 32 has failed the range check already).
    if (!prev_in_use(p) || (n->size_flags & REGION_FLAG_BITS) != REGION_FLAG_BITS ||
        address_of(n) - REGION_MIN_CHUNK < address_of(p)) {
        return release_merging(m, p, s, n, usable);
    }
    clear_prev_in_use(n);
    n->prev_size = s;
    set_size_flags(p, s | REGION_PREV_IN_USE);
    insert_free_chunk(m, p, s);
    return usable;
}

KLOR_REGION_RAW_ACCESS void mspace_free(void* msp, void* mem) {
    if (mem == nullptr) return;
    const uint64_t usable = release_chunk(static_cast<region_state*>(msp), mem);
    if (usable != 0) region_check::take_back(mem, usable);
}

}  // namespace KLOR
