// mspace_malloc: the order of trials.
//
//   small request (n <= 240, padded nb <= 248):
//     a. exact bin, or the bin 8 bytes larger, taken whole (no split: the
//        surplus would be at most 8 bytes)
//     b. the designated victim, if it holds nb
//     c. the lowest non-empty larger small bin, split; the remainder becomes
//        the victim
//     d. the best chunk of the lowest non-empty tree bin, split the same way
//   large request: the best fit of the trees, used only when it fits strictly
//   better than the victim; its remainder goes back into a bin
//   then: the designated victim, then the top chunk (only when strictly larger
//   than nb, so that it never shrinks to nothing), else null.
//
// Cost budget. Fast path (allocate_chunk below): a small request whose exact
// bin or the next one holds a chunk is one mask test and one list pop, about
// 50 instructions with no stack frame and no branch on the data but the size
// class. Everything else is a tail call to a slow path, bounded by one trie
// descent (at most 64 levels) plus a leftmost walk; inside them the choices
// that follow random sizes (which child, whether a node fits better, whether
// a bin was left empty) are conditional moves, not branches, and an exact fit
// ends the search at once. Measured under callgrind on the churn of 4096 live
// blocks of 8 to 512 bytes, one release plus one allocation per step: 274
// instructions, 32 branches, 3.45 mispredicted (about 1 of them the size
// class of each operation, which no layout of the code can predict), 3.1 L1
// data misses.
#include "klor/region_alloc.h"
#include "region_internal.h"
#include "region_layout.h"
#include "region_sanitize.h"

namespace KLOR {

namespace {

// The old victim is always small here: it was smaller than the request that
// replaces it (step b did not take it).
KLOR_REGION_RAW_ACCESS void replace_victim(region_state* m, region_chunk* r, uint64_t size) {
    if (m->victim_size != 0) {
        insert_small_chunk(m, reinterpret_cast<region_free_chunk*>(m->victim), m->victim_size);
    }
    m->victim = r;
    m->victim_size = size;
}

// Hands out nb bytes from the front of free chunk p (size `have`); a
// remainder of 32 bytes or more becomes the designated victim.
KLOR_REGION_RAW_ACCESS void* split_for_small(region_state* m, region_chunk* p, uint64_t have,
                                             uint64_t nb) {
    const uint64_t r = have - nb;
    if (r < REGION_MIN_CHUNK) {
        set_in_use_whole(p, have);
    } else {
        set_size_flags(p, nb | REGION_FLAG_BITS);
        region_chunk* rest = chunk_plus<region_chunk>(p, nb);
        set_free_with_foot(rest, r);
        replace_victim(m, rest, r);
    }
    return chunk_to_mem(p);
}

// The leftmost walk from t (null: none): every node on it whose remainder
// beats *best_rest becomes *best; the first met wins a tie.
KLOR_REGION_RAW_ACCESS inline void walk_leftmost(region_tree_chunk* t, uint64_t nb,
                                                 region_tree_chunk** best, uint64_t* best_rest) {
    region_tree_chunk* b = *best;
    uint64_t rest = *best_rest;
    for (; t != nullptr; t = leftmost_child(t)) keep_if_smaller(chunk_size(t) - nb, t, &rest, &b);
    *best = b;
    *best_rest = rest;
}

// A chunk found in a bin is usable only if it passes the address check and
// p + nb does not wrap.
inline bool usable_for(const region_state* m, const void* p, uint64_t nb) {
    return !below_lowest(m, p) && address_of(p) + nb > address_of(p);
}

// The best fit for a large nb among the trees, and its remainder in *rest;
// null when no tree chunk holds nb. Among equal fits the first met wins, and
// of a same-size ring only its trie node is ever chosen.
KLOR_REGION_RAW_ACCESS inline region_tree_chunk* best_tree_fit(region_state* m, uint64_t nb,
                                                               uint64_t* rest) {
    const uint32_t idx = tree_bin_index(nb);
    region_tree_chunk* best = nullptr;
    uint64_t best_rest = uint64_t(0) - nb;  // chunks smaller than nb wrap above it
    region_tree_chunk* t = m->tree_bin_roots[idx];

    if (t != nullptr) {
        uint64_t key = nb << tree_key_shift(idx);
        region_tree_chunk* rst = nullptr;  // deepest right subtree not taken
        for (;;) {
            const uint64_t r = chunk_size(t) - nb;
            // An exact fit ends the search: no remainder is below 0, so the
            // leftmost walk of its subtree could never replace it.
            if (r == 0) {
                *rest = 0;
                return t;
            }
            keep_if_smaller(r, t, &best_rest, &best);
            region_tree_chunk* rt = t->children[1];
            t = t->children[key >> 63];
            rst = right_subtree_not_taken(rt, t, rst);
            if (t == nullptr) {
                t = rst;
                break;
            }
            key <<= 1;
        }
    }
    if (t == nullptr && best == nullptr) {
        const uint32_t above = m->tree_bin_mask & bits_above(idx);
        if (above != 0) t = m->tree_bin_roots[lowest_bit_index(above)];
    }
    walk_leftmost(t, nb, &best, &best_rest);
    *rest = best_rest;
    return best;
}

// Best fit among the trees for a large nb; null when nothing fits strictly
// better than the designated victim.
KLOR_REGION_RAW_ACCESS void* allocate_from_trees(region_state* m, uint64_t nb) {
    uint64_t best_rest;
    region_tree_chunk* best = best_tree_fit(m, nb, &best_rest);

    // Unsigned: a victim smaller than nb wraps and never wins.
    if (best == nullptr || best_rest >= m->victim_size - nb) return nullptr;
    if (!usable_for(m, best, nb)) return nullptr;
    unlink_tree_chunk(m, best);
    if (best_rest < REGION_MIN_CHUNK) {
        set_in_use_whole(best, nb + best_rest);
    } else {
        set_size_flags(best, nb | REGION_FLAG_BITS);
        region_chunk* rest = chunk_plus<region_chunk>(best, nb);
        set_free_with_foot(rest, best_rest);
        insert_free_chunk(m, rest, best_rest);
    }
    return chunk_to_mem(best);
}

KLOR_REGION_RAW_ACCESS void* allocate_from_victim(region_state* m, uint64_t nb) {
    region_chunk* p = m->victim;
    const uint64_t have = m->victim_size;
    const uint64_t r = have - nb;
    if (r >= REGION_MIN_CHUNK) {
        region_chunk* rest = chunk_plus<region_chunk>(p, nb);
        m->victim = rest;
        m->victim_size = r;
        set_free_with_foot(rest, r);
        set_size_flags(p, nb | REGION_FLAG_BITS);
    } else {
        m->victim = nullptr;
        m->victim_size = 0;
        set_in_use_whole(p, have);
    }
    return chunk_to_mem(p);
}

// Only called with nb < top_size.
KLOR_REGION_RAW_ACCESS void* allocate_from_top(region_state* m, uint64_t nb) {
    region_chunk* p = m->top;
    m->top_size -= nb;
    m->top = chunk_plus<region_chunk>(p, nb);
    set_size_flags(m->top, m->top_size | REGION_PREV_IN_USE);
    set_size_flags(p, nb | REGION_FLAG_BITS);
    return chunk_to_mem(p);
}

// The last two trials of every request.
KLOR_REGION_RAW_ACCESS inline void* allocate_from_victim_or_top(region_state* m, uint64_t nb) {
    if (nb <= m->victim_size) return allocate_from_victim(m, nb);
    if (nb < m->top_size) return allocate_from_top(m, nb);
    return nullptr;
}

// ---- slow paths -----------------------------------------------------------------
//
// Out of line, so that the fast path below saves no registers for them.

// Steps b to d for a small nb whose exact and next bins are empty, then the
// victim and the top chunk.
KLOR_REGION_RAW_ACCESS __attribute__((noinline)) void* allocate_small_slow(region_state* m,
                                                                          uint64_t nb) {
    if (nb > m->victim_size) {  // b: else the victim holds nb
        const uint32_t larger = m->small_bin_mask & bits_above(small_bin_index(nb));
        if (larger != 0) {  // c
            const uint32_t i = lowest_bit_index(larger);
            region_free_chunk* p = take_small_bin_front(m, i);
            return split_for_small(m, reinterpret_cast<region_chunk*>(p), uint64_t(i) << 3, nb);
        }
        if (m->tree_bin_mask != 0) {  // d
            // Every chunk of a tree holds nb here, so the root is the first best.
            region_tree_chunk* v = nullptr;
            uint64_t r = ~uint64_t(0);
            walk_leftmost(m->tree_bin_roots[lowest_bit_index(m->tree_bin_mask)], nb, &v, &r);
            if (usable_for(m, v, nb)) {
                unlink_tree_chunk(m, v);
                return split_for_small(m, reinterpret_cast<region_chunk*>(v), nb + r, nb);
            }
        }
    }
    return allocate_from_victim_or_top(m, nb);
}

// A request above 240 bytes: the trees, then the victim and the top chunk.
KLOR_REGION_RAW_ACCESS __attribute__((noinline)) void* allocate_large(region_state* m,
                                                                     uint64_t n) {
    uint64_t nb = ~uint64_t(0);  // 2^64 - 128 and above: fails both last trials
    if (n < REGION_MAX_REQUEST) {
        nb = padded_size(n);
        if (m->tree_bin_mask != 0) {
            if (void* mem = allocate_from_trees(m, nb)) return mem;
        }
    }
    return allocate_from_victim_or_top(m, nb);
}

}  // namespace

// ---- fast path --------------------------------------------------------------------
//
// A small request whose exact bin, or the bin 8 bytes larger, holds a chunk:
// one mask test and one list pop, no frame. Everything else is one tail call.
KLOR_REGION_RAW_ACCESS void* allocate_chunk(region_state* m, uint64_t n) {
    bind_region_params();
    if (n > REGION_MAX_SMALL_REQUEST) return allocate_large(m, n);
    const uint64_t nb = padded_size(n);
    const uint32_t idx = small_bin_index(nb);
    const uint32_t bits = m->small_bin_mask >> idx;
    if ((bits & 3) == 0) return allocate_small_slow(m, nb);
    const uint32_t i = idx + ((~bits) & 1);  // idx if non-empty, else idx + 1
    region_free_chunk* p = take_small_bin_front(m, i);
    set_in_use_whole(p, uint64_t(i) << 3);
    return chunk_to_mem(p);
}

KLOR_REGION_RAW_ACCESS void* mspace_malloc(void* msp, size_t bytes) {
    void* mem = allocate_chunk(static_cast<region_state*>(msp), bytes);
    if (mem != nullptr) region_check::hand_out(mem, bytes);
    return mem;
}

}  // namespace KLOR
