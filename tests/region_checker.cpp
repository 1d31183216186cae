/*
 * Checks a region's heap against its invariants by reading its memory directly, and gives tests
 * raw views of chunks, bins and words. Checker::run first walks every chunk from the segment's
 * first chunk up to top, recording each free chunk in free_ with byte totals; the later checks
 * (top, victim, small bins, tree bins, coverage, statistics) compare the region's bins and
 * counters against that walk, so the walk must come first. binned_ counts how many bin structures
 * reach each free chunk, so coverage can demand exactly one. Problems are collected as strings and
 * checking goes on where it can, stopping only where further reading would be meaningless.
 */
#include "region_checker.h"

#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "region_alloc/region_sanitize.h"

namespace region_test {

namespace {

using KLOR::region_state;
using KLOR::region_tree_chunk;

// Size of the trailer after the top chunk: its size word must read exactly this, and its bytes
// count toward both covered and free bytes in the statistics check.
constexpr uint64_t kTrailer = 72;

// Under memcheck the never-written bytes of a live block are undefined; the
// raw views below hand their copies to comparisons, so they mark them defined.
void markDefined(const void* p, uint64_t n) {
#if defined(KLOR_REGION_MEMCHECK)
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Bin ranges as the layout tables give them, written out independently of the
// allocator's index arithmetic.
bool inTreeBin(uint64_t size, uint32_t i) {
    // Bin 31 has no upper bound: it takes every size from 12582912 up.
    if (i == 31) return size >= 12582912;
    const uint64_t k = i / 2;
    // Bin pair k covers [2^(k+8), 2^(k+9)); even i takes the lower half, odd i the upper. Example:
    // i = 5 gives k = 2, low = 1024 + 512 = 1536, range 1536..2047.
    const uint64_t low = (uint64_t(1) << (k + 8)) + (i & 1) * (uint64_t(1) << (k + 7));
    return size >= low && size < low + (uint64_t(1) << (k + 7));
}

// Size bit examined at trie depth d of bin i.
int keyBitPosition(uint32_t i, uint32_t d) { return (i == 31 ? 63 : int(i / 2) + 6) - int(d); }

// Single-use: the maps and totals fill during one run, so checkRegion builds a fresh Checker for
// every check.
class Checker {
public:
    explicit Checker(void* handle) : m_(static_cast<const region_state*>(handle)), handle_(handle) {}

    // A null top ends the check at once, since the walk uses top as its stopping point.
    KLOR_REGION_RAW_ACCESS std::vector<std::string> run() {
        if (m_->top == nullptr) {
            problem("region has no top chunk");
            return problems_;
        }
        walk();
        checkTop();
        checkVictim();
        checkSmallBins();
        checkTreeBins();
        checkBinCoverage();
        checkStatistics();
        return problems_;
    }

private:
    void problem(const std::string& text) { problems_.push_back(text); }

    KLOR_REGION_RAW_ACCESS void walk() {
        // The first chunk sits at the segment base rounded up to 8; its size word must equal one
        // exact value, flags included, and the region state begins 16 bytes past it.
        const uint64_t first = (m_->segment.base + 7) & ~uint64_t(7);
        const uint64_t end = m_->segment.base + m_->segment.size;
        const uint64_t top = reinterpret_cast<uintptr_t>(m_->top);
        if (wordAt(first + 8) != 915) problem("first chunk size word is " + hex(wordAt(first + 8)));
        if (reinterpret_cast<uintptr_t>(m_) != first + 16) problem("handle is not first chunk + 16");
        uint64_t at = first;
        // Starts true so that the first chunk's bit 0 is expected to be set.
        bool prevInUse = true;
        bool prevFree = false;
        while (at != top) {
            if (at < first || at >= end) {
                problem("walk left the region at " + hex(at));
                return;
            }
            const uint64_t word = wordAt(at + 8);
            // Bit 1 marks the chunk in use, bit 0 its predecessor in use; bit 2 must be clear,
            // since sizes are multiples of 8.
            ChunkView c{at, word & ~uint64_t(7), (word & 2) != 0, (word & 1) != 0};
            if ((word & 4) != 0) problem("size of " + hex(at) + " is not a multiple of 8");
            // A size below 32 stops the walk: stepping by it would misread the next header or, for
            // 0, loop forever.
            if (c.size < 32) {
                problem("chunk " + hex(at) + " has size " + hex(c.size));
                return;
            }
            if (c.prevInUse != prevInUse) problem("bit 0 of " + hex(at) + " disagrees with its predecessor");
            if (!c.inUse) {
                if (prevFree) problem("free chunks adjacent at " + hex(at));
                // A free chunk must end at or below top, and its size is repeated in the first
                // word past it as a foot.
                if (at + c.size > top) {
                    problem("free chunk " + hex(at) + " overlaps the top chunk");
                    return;
                }
                if (wordAt(at + c.size) != c.size) problem("free chunk " + hex(at) + " has no foot");
                free_[at] = c.size;
                freeBytes_ += c.size;
            }
            walkedBytes_ += c.size;
            prevInUse = c.inUse;
            prevFree = !c.inUse;
            at += c.size;
        }
        // Free chunks next to top are expected to have merged into it, so the last walked chunk
        // must be in use.
        if (!prevInUse) problem("the chunk below the top chunk is free");
    }

    KLOR_REGION_RAW_ACCESS void checkTop() {
        const uint64_t top = reinterpret_cast<uintptr_t>(m_->top);
        const uint64_t size = m_->top_size;
        if (size % 8 != 0) problem("top size " + hex(size) + " is not a multiple of 8");
        // Top's size word carries bit 0, matching the in-use predecessor the walk demanded; the
        // trailer's size word follows at top + size + 8.
        if (wordAt(top + 8) != (size | 1)) problem("top size word is " + hex(wordAt(top + 8)));
        if (wordAt(top + size + 8) != kTrailer) problem("trailer size word is " + hex(wordAt(top + size + 8)));
        if (top + size + kTrailer > m_->segment.base + m_->segment.size) problem("trailer ends past the region");
    }

    // victim_size 0 means no victim, and then the pointer must be null too; otherwise the victim
    // must be a walked free chunk of exactly that size.
    void checkVictim() {
        const uint64_t v = reinterpret_cast<uintptr_t>(m_->victim);
        if (m_->victim_size == 0) {
            if (v != 0) problem("victim set with victim_size 0");
            return;
        }
        if (m_->victim_size < 32) problem("victim_size " + hex(m_->victim_size) + " below 32");
        if (free_.count(v) == 0) {
            problem("victim " + hex(v) + " is not a free chunk of the walk");
            return;
        }
        if (free_.at(v) != m_->victim_size) problem("victim_size disagrees with victim");
    }

    // Size of a free chunk of the walk (0 for any other address).
    uint64_t walkedSize(uint64_t address) const {
        const auto it = free_.find(address);
        return it == free_.end() ? 0 : it->second;
    }

    // Bin i's head sits at handle + 64 + 16 * i with links at head + 16 and head + 24, the same
    // offsets as a chunk's, so the head acts as a chunk in the circular list. Bin i holds size 8 *
    // i (bin 6 holds 48); bins below 4 would hold sizes under 32 and must never be marked.
    KLOR_REGION_RAW_ACCESS void checkSmallBins() {
        const uint64_t handle = reinterpret_cast<uintptr_t>(m_);
        for (uint32_t i = 0; i < 32; ++i) {
            const bool marked = (m_->small_bin_mask >> i) & 1;
            if (!marked) continue;  // an emptied bin's links are stale
            if (i < 4) problem("small bin " + std::to_string(i) + " is marked");
            const uint64_t head = handle + 64 + 16 * i;
            uint64_t prev = head;
            uint64_t at = wordAt(head + 16);
            size_t steps = 0;
            if (at == head) problem("small bin " + std::to_string(i) + " marked but empty");
            while (at != head) {
                // No list can be longer than the number of free chunks, so more steps means a
                // cycle that misses the head.
                if (++steps > free_.size() + 1) {
                    problem("small bin " + std::to_string(i) + " does not return to its head");
                    break;
                }
                if (free_.count(at) == 0) {
                    problem("small bin " + std::to_string(i) + " holds " + hex(at) + ", not a free chunk");
                    break;
                }
                if (walkedSize(at) != 8 * uint64_t(i)) problem("small bin " + std::to_string(i) + " holds wrong size");
                if (wordAt(at + 24) != prev) problem("small bin " + std::to_string(i) + " backward link broken");
                ++binned_[at];
                prev = at;
                at = wordAt(at + 16);
            }
            if (wordAt(head + 24) != prev) problem("small bin " + std::to_string(i) + " head backward link broken");
        }
    }

    // Depth-first over each trie with an explicit stack. path records the side taken at each
    // depth, and every earlier key bit of a node's size must match it: in bin 4 a node reached
    // right at depth 0 needs bit 8 set, as 1472 (0x5C0) has. Sizes within a trie are unique; equal
    // sizes hang on a node's ring.
    KLOR_REGION_RAW_ACCESS void checkTreeBins() {
        for (uint32_t i = 0; i < 32; ++i) {
            const region_tree_chunk* root = m_->tree_bin_roots[i];
            const bool marked = (m_->tree_bin_mask >> i) & 1;
            if (marked != (root != nullptr)) problem("tree mask bit " + std::to_string(i) + " disagrees with root");
            if (root == nullptr) continue;
            std::set<uint64_t> sizes;
            struct Item {
                const region_tree_chunk* node;
                const region_tree_chunk* parent;
                uint32_t depth;
                uint64_t path;  // bit j = side taken at depth j
            };
            std::vector<Item> stack{{root, nullptr, 0, 0}};
            size_t visited = 0;
            while (!stack.empty()) {
                Item it = stack.back();
                stack.pop_back();
                const uint64_t at = reinterpret_cast<uintptr_t>(it.node);
                // The visit cap stops a cyclic trie; a node outside the walk's free chunks is
                // reported and not descended into.
                if (++visited > free_.size() + 1 || free_.count(at) == 0) {
                    problem("tree bin " + std::to_string(i) + " holds " + hex(at) + ", not a free chunk");
                    continue;
                }
                const uint64_t size = walkedSize(at);
                if (!inTreeBin(size, i)) problem("tree bin " + std::to_string(i) + " holds size " + hex(size));
                if (it.node->bin_index != i) problem("bin_index of " + hex(at) + " is wrong");
                if (!sizes.insert(size).second) problem("two trie nodes of size " + hex(size));
                // A root's parent is the address of its slot in tree_bin_roots, not null.
                const void* expectParent = it.parent ? static_cast<const void*>(it.parent)
                                                     : static_cast<const void*>(&m_->tree_bin_roots[i]);
                if (it.node->parent != expectParent) problem("parent of " + hex(at) + " is wrong");
                for (uint32_t d = 0; d < it.depth; ++d) {
                    const int bit = keyBitPosition(i, d);
                    // A negative bit position means the trie is deeper than the size has key bits.
                    if (bit < 0 || ((size >> bit) & 1) != ((it.path >> d) & 1)) {
                        problem("trie node " + hex(at) + " sits on the wrong side at depth " + std::to_string(d));
                        break;
                    }
                }
                ++binned_[at];
                checkRing(it.node, size, i);
                for (int side = 0; side < 2; ++side) {
                    const region_tree_chunk* child = it.node->children[side];
                    if (child != nullptr) {
                        stack.push_back({child, it.node, it.depth + 1, it.path | (uint64_t(side) << it.depth)});
                    }
                }
            }
        }
    }

    // Ring members share the node's size and bin, link through next_free and prev_free, and have a
    // null parent, which marks them as off the trie.
    KLOR_REGION_RAW_ACCESS void checkRing(const region_tree_chunk* node, uint64_t size, uint32_t i) {
        const region_tree_chunk* prev = node;
        const region_tree_chunk* at = node->next_free;
        size_t steps = 0;
        while (at != node) {
            const uint64_t a = reinterpret_cast<uintptr_t>(at);
            if (++steps > free_.size() || free_.count(a) == 0) {
                problem("ring of " + hex(reinterpret_cast<uintptr_t>(node)) + " holds " + hex(a));
                return;
            }
            if (walkedSize(a) != size) problem("ring member " + hex(a) + " has another size");
            if (at->parent != nullptr) problem("ring member " + hex(a) + " has a parent");
            if (at->bin_index != i) problem("ring member " + hex(a) + " has the wrong bin_index");
            if (at->prev_free != prev) problem("ring member " + hex(a) + " backward link broken");
            ++binned_[a];
            prev = at;
            at = at->next_free;
        }
        if (node->prev_free != prev) problem("ring node backward link broken");
    }

    // The victim is kept outside all bins; every other free chunk must be reached exactly once.
    void checkBinCoverage() {
        const uint64_t v = reinterpret_cast<uintptr_t>(m_->victim);
        for (const auto& entry : free_) {
            const uint64_t f = entry.first;
            const int count = binned_.count(f) ? binned_.at(f) : 0;
            if (f == v) {
                if (count != 0) problem("the victim is in a bin");
            } else if (count != 1) {
                problem("free chunk " + hex(f) + " is in " + std::to_string(count) + " bins");
            }
        }
    }

    // Top counts as one free chunk, and covered and free bytes include top and trailer. The
    // footprint must still equal the segment size: the region never grows or shrinks.
    void checkStatistics() {
        const KLOR::region_stats s = KLOR::mspace_mallinfo(handle_);
        const uint64_t covered = walkedBytes_ + m_->top_size + kTrailer;
        const uint64_t freeBytes = freeBytes_ + m_->top_size + kTrailer;
        if (s.covered_bytes != covered) problem("mallinfo covered_bytes " + hex(s.covered_bytes));
        if (s.free_chunks != free_.size() + 1) problem("mallinfo free_chunks " + hex(s.free_chunks));
        if (s.free_bytes != freeBytes) problem("mallinfo free_bytes " + hex(s.free_bytes));
        if (s.top_bytes != m_->top_size) problem("mallinfo top_bytes");
        if (s.covered_bytes + s.outside_bytes != m_->footprint) problem("covered + outside != footprint");
        if (s.used_bytes + s.free_bytes != m_->footprint) problem("used + free != footprint");
        if (s.peak_footprint != m_->max_footprint) problem("mallinfo peak_footprint");
        if (s.reserved1 != 0 || s.reserved2 != 0 || s.reserved3 != 0) problem("mallinfo reserved fields");
        if (m_->footprint != m_->segment.size || m_->max_footprint != m_->segment.size) {
            problem("footprint changed");
        }
    }

    const region_state* m_;
    void* handle_;
    std::vector<std::string> problems_;
    std::map<uint64_t, uint64_t> free_;  // free chunks of the walk: address -> size
    std::map<uint64_t, int> binned_;
    uint64_t walkedBytes_ = 0;
    uint64_t freeBytes_ = 0;
};

}  // namespace

std::vector<std::string> checkRegion(void* handle) { return Checker(handle).run(); }

// Walks without checking anything; a zero size stops it, since stepping by zero would never
// advance.
KLOR_REGION_RAW_ACCESS std::vector<ChunkView> walkChunks(void* handle) {
    const region_state* m = static_cast<const region_state*>(handle);
    std::vector<ChunkView> out;
    uint64_t at = (m->segment.base + 7) & ~uint64_t(7);
    const uint64_t top = reinterpret_cast<uintptr_t>(m->top);
    const uint64_t end = m->segment.base + m->segment.size;
    while (at != top && at < end) {
        const uint64_t word = wordAt(at + 8);
        out.push_back({at, word & ~uint64_t(7), (word & 2) != 0, (word & 1) != 0});
        if ((word & ~uint64_t(7)) == 0) break;
        at += word & ~uint64_t(7);
    }
    return out;
}

// An unmarked bin returns empty even though its head may still hold stale links; the 100000 cap
// stops on a cycle.
KLOR_REGION_RAW_ACCESS std::vector<uint64_t> smallBinMembers(void* handle, uint32_t i) {
    const region_state* m = static_cast<const region_state*>(handle);
    std::vector<uint64_t> out;
    if (((m->small_bin_mask >> i) & 1) == 0) return out;
    const uint64_t head = reinterpret_cast<uintptr_t>(m) + 64 + 16 * uint64_t(i);
    for (uint64_t at = wordAt(head + 16); at != head && out.size() < 100000; at = wordAt(at + 16)) {
        out.push_back(at);
    }
    return out;
}

// Returns nodes in preorder, root then left subtree then right, because right is pushed before
// left.
KLOR_REGION_RAW_ACCESS std::vector<uint64_t> treeNodes(void* handle, uint32_t i) {
    const region_state* m = static_cast<const region_state*>(handle);
    std::vector<uint64_t> out;
    std::vector<const region_tree_chunk*> stack;
    if (m->tree_bin_roots[i] != nullptr) stack.push_back(m->tree_bin_roots[i]);
    while (!stack.empty() && out.size() < 100000) {
        const region_tree_chunk* t = stack.back();
        stack.pop_back();
        out.push_back(reinterpret_cast<uintptr_t>(t));
        // Copied out here: the vector must not read region memory itself.
        const region_tree_chunk* right = t->children[1];
        const region_tree_chunk* left = t->children[0];
        if (right != nullptr) stack.push_back(right);
        if (left != nullptr) stack.push_back(left);
    }
    // The addresses were read from region memory through the node pointers, so under memcheck they
    // are marked defined before comparisons use them.
    markDefined(out.data(), out.size() * sizeof(uint64_t));
    return out;
}

// Follows the next_free word at offset 16 round the ring, excluding the node itself; the handle is
// not needed.
KLOR_REGION_RAW_ACCESS std::vector<uint64_t> ringMembers(void*, uint64_t node) {
    std::vector<uint64_t> out;
    for (uint64_t at = wordAt(node + 16); at != node && out.size() < 100000; at = wordAt(at + 16)) {
        out.push_back(at);
    }
    return out;
}

// The volatile read keeps the compiler from assuming anything about memory the region wrote.
KLOR_REGION_RAW_ACCESS uint64_t wordAt(uint64_t address) {
    uint64_t value = *reinterpret_cast<const volatile uint64_t*>(static_cast<uintptr_t>(address));
    markDefined(&value, sizeof value);
    return value;
}

KLOR_REGION_RAW_ACCESS void setWordAt(uint64_t address, uint64_t value) {
    *reinterpret_cast<volatile uint64_t*>(static_cast<uintptr_t>(address)) = value;
}

// Copies byte by byte through volatile so every byte is actually read, then marks the copy
// defined.
KLOR_REGION_RAW_ACCESS std::vector<uint8_t> snapshot(const void* address, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    const volatile uint8_t* from = static_cast<const volatile uint8_t*>(address);
    for (uint64_t i = 0; i < bytes; ++i) out[i] = from[i];
    markDefined(out.data(), bytes);
    return out;
}

// The size word sits 8 bytes before the block; minus its 3 flag bits and 8 more. Example:
// malloc(40) gets a 48-byte chunk, giving 40.
uint64_t usableSize(const void* mem) {
    return (wordAt(reinterpret_cast<uintptr_t>(mem) - 8) & ~uint64_t(7)) - 8;
}

// Each problem ends with a newline, so an empty list yields an empty string.
std::string joinProblems(const std::vector<std::string>& problems) {
    std::string out;
    for (const std::string& p : problems) out += p + "\n";
    return out;
}

}  // namespace region_test
