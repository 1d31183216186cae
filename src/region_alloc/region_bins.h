// Small bins and tree bins: where free chunks other than the designated
// victim and the top chunk wait.
//
// Every link operation checks the addresses it is about to write through
// against lowest_address and skips just that operation when one fails; the
// bin heads and root words live in the state record, above lowest_address.
//
// Inline, because every allocation and every release runs one or two of them
// and a call across files costs as much as a small-bin pop. Where a link
// write must not happen (a failed check, a bin left empty), it is turned into
// a write of a head or node word with the value it already holds instead of
// being branched around: the cases follow the random sizes of the workload
// and would be mispredicted about half the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "klor/region_alloc.h"
#include "region_layout.h"
#include "region_sanitize.h"

namespace KLOR {

// ---- small bins ---------------------------------------------------------------
//
// Bin i is a circular list through next_free / prev_free around its
// pseudo-chunk head H; insertion and removal at the front make it a stack.
// An emptied bin only loses its mask bit: its head links are stale until the
// next insertion rewrites them.

KLOR_REGION_RAW_ACCESS inline void insert_small_chunk(region_state* m, region_free_chunk* p,
                                                      uint64_t size) {
    const uint32_t i = small_bin_index(size);
    const uint32_t bit = 1u << i;
    region_free_chunk* h = small_bin_head(m, i);
    region_free_chunk* first = h->next_free;  // stale, but a state word, while the bin is empty
    // F = the current front, or H itself for an empty bin or a damaged link.
    const bool filled = (m->small_bin_mask & bit) != 0;
    const bool first_ok = !below_lowest(m, first);
    region_free_chunk* f = choose(filled & first_ok, first, h);
    m->small_bin_mask |= bit;
    h->next_free = p;
    f->prev_free = p;
    p->next_free = f;
    p->prev_free = h;
}

KLOR_REGION_RAW_ACCESS inline void unlink_small_chunk(region_state* m, region_free_chunk* p,
                                                      uint64_t size) {
    const uint32_t i = small_bin_index(size);
    region_free_chunk* h = small_bin_head(m, i);
    region_free_chunk* f = p->next_free;
    region_free_chunk* b = p->prev_free;
    const bool alone = f == b;  // p was alone in its bin: only the mask bit goes
    m->small_bin_mask &= ~(uint32_t(alone) << i);
    const bool f_ok = !below_lowest(m, f);
    const bool b_ok = !below_lowest(m, b);
    const bool relink = (!alone) & ((f == h) | f_ok) & ((b == h) | b_ok);
    // F->prev_free = B and B->next_free = F, or H's own links rewritten.
    region_free_chunk* const head_prev = h->prev_free;
    region_free_chunk* const head_next = h->next_free;
    choose(relink, f, h)->prev_free = choose(relink, b, head_prev);
    choose(relink, b, h)->next_free = choose(relink, f, head_next);
}

// Takes the front chunk of the non-empty small bin i.
KLOR_REGION_RAW_ACCESS inline region_free_chunk* take_small_bin_front(region_state* m, uint32_t i) {
    region_free_chunk* h = small_bin_head(m, i);
    region_free_chunk* p = h->next_free;
    region_free_chunk* f = p->next_free;
    const bool last = f == h;
    m->small_bin_mask &= ~(uint32_t(last) << i);
    const bool f_ok = !below_lowest(m, f);
    const bool relink = (!last) & f_ok;
    // H->next_free = F and F->prev_free = H, or H's own links rewritten.
    region_free_chunk* const head_prev = h->prev_free;
    h->next_free = choose(relink, f, p);
    choose(relink, f, h)->prev_free = choose(relink, h, head_prev);
    return p;
}

// ---- tree bins ----------------------------------------------------------------
//
// Tree bin i is a bitwise trie over the key bits of its sizes (see
// tree_key_shift): one node per distinct size, further chunks of that size in
// the node's same-size ring with parent == null.

// Out of line: its descent needs registers that the callers' fast paths
// would otherwise have to save on every call.
KLOR_REGION_RAW_ACCESS __attribute__((noinline)) inline void insert_tree_chunk(
    region_state* m, region_tree_chunk* x, uint64_t size) {
    const uint32_t i = tree_bin_index(size);
    region_tree_chunk** root = tree_root_slot(m, i);
    // bin_index and the 4 bytes after it, as one word: the word may lie over a
    // released header's size word, which must then read as a size below 32
    // (region_free.cpp).
    const uint64_t index_word = i;
    std::memcpy(reinterpret_cast<unsigned char*>(x) + offsetof(region_tree_chunk, bin_index),
                &index_word, sizeof index_word);
    x->children[0] = nullptr;
    x->children[1] = nullptr;
    if ((m->tree_bin_mask & (1u << i)) == 0) {
        m->tree_bin_mask |= 1u << i;
        *root = x;
        x->parent = reinterpret_cast<region_tree_chunk*>(root);
        x->next_free = x;
        x->prev_free = x;
        return;
    }
    region_tree_chunk* t = *root;
    uint64_t key = size << tree_key_shift(i);
    for (;;) {
        if (chunk_size(t) != size) {
            region_tree_chunk** slot = &t->children[key >> 63];
            key <<= 1;
            if (*slot != nullptr) {
                t = *slot;
            } else {
                if (!below_lowest(m, slot)) {
                    *slot = x;
                    x->parent = t;
                    x->next_free = x;
                    x->prev_free = x;
                }
                return;
            }
        } else {
            region_tree_chunk* f = t->next_free;
            if (!below_lowest(m, t) && !below_lowest(m, f)) {
                f->prev_free = x;
                t->next_free = x;
                x->next_free = f;
                x->prev_free = t;
                x->parent = nullptr;
            }
            return;
        }
    }
}

// A ring reads node -> newest -> ... -> oldest -> node, so the replacement
// R = x->prev_free of a node with company is the ring's oldest member. A node
// alone is replaced by the leaf reached by always preferring children[1],
// detached from its slot first.
KLOR_REGION_RAW_ACCESS inline void unlink_tree_chunk(region_state* m, region_tree_chunk* x) {
    region_tree_chunk* xp = x->parent;
    region_tree_chunk* r;
    if (x->prev_free != x) {
        r = x->prev_free;
        region_tree_chunk* f = x->next_free;
        if (!below_lowest(m, f)) {
            f->prev_free = r;
            r->next_free = f;
        }
    } else {
        region_tree_chunk** rp = &x->children[x->children[1] != nullptr];
        r = *rp;
        if (r != nullptr) {
            for (;;) {
                region_tree_chunk** cp = &r->children[r->children[1] != nullptr];
                if (*cp == nullptr) break;
                rp = cp;
                r = *cp;
            }
            if (!below_lowest(m, rp)) *rp = nullptr;
        }
    }
    if (xp == nullptr) return;  // x hung in a ring and was no trie node

    // X's slot is its root word, or the child word of XP that holds X, which
    // is written only when XP passes the check (else the root word gets its
    // own value back).
    const uint32_t bin = x->bin_index;
    region_tree_chunk** root = tree_root_slot(m, bin);
    region_tree_chunk* const old_root = *root;
    const bool at_root = old_root == x;
    const bool parent_ok = !below_lowest(m, xp);
    const bool via_parent = (!at_root) & parent_ok;
    region_tree_chunk* parent = choose(via_parent, xp, x);  // x: any readable node
    region_tree_chunk** slot = choose(via_parent, &parent->children[parent->children[0] != x], root);
    *slot = choose(at_root | via_parent, r, old_root);
    m->tree_bin_mask &= ~(uint32_t(at_root & (r == nullptr)) << bin);

    if (r != nullptr && !below_lowest(m, r)) {
        r->parent = xp;
        // Each child of X passing the check moves under R; for one that does
        // not, R's words are written back as they are.
        for (int side = 0; side < 2; ++side) {
            region_tree_chunk* c = x->children[side];
            const bool c_ok = !below_lowest(m, c);
            const bool adopt = (c != nullptr) & c_ok;
            r->children[side] = choose(adopt, c, r->children[side]);
            choose(adopt, c, r)->parent = choose(adopt, r, xp);
        }
    }
}

// ---- either ---------------------------------------------------------------------

// Small-bin insertion below 256 bytes, tree insertion otherwise.
KLOR_REGION_RAW_ACCESS inline void insert_free_chunk(region_state* m, region_chunk* p,
                                                     uint64_t size) {
    if (is_small(size)) {
        insert_small_chunk(m, reinterpret_cast<region_free_chunk*>(p), size);
    } else {
        insert_tree_chunk(m, reinterpret_cast<region_tree_chunk*>(p), size);
    }
}

KLOR_REGION_RAW_ACCESS inline void unlink_free_chunk(region_state* m, region_chunk* p,
                                                     uint64_t size) {
    if (is_small(size)) {
        unlink_small_chunk(m, reinterpret_cast<region_free_chunk*>(p), size);
    } else {
        unlink_tree_chunk(m, reinterpret_cast<region_tree_chunk*>(p));
    }
}

}  // namespace KLOR
