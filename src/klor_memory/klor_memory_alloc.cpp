// The pool's allocating and releasing operations, and the thread slots.
//
// Each of alloc, realloc and free chooses its way on its own callback field
// first (non-null: callback mode), then on blockMode (0: region, else block
// bitmap). Where the header lives depends on blockMode alone:
//
//   blockMode 0   [ AllocHeader | caller's bytes ... ]   caller gets +16
//   blockMode 1   AllocHeader record from Global.memPool  caller gets it
//                 -> blocks at blockBase + startBlock * blockSize
//
// Accounting (under the lock):
//   main account   slotBytes[0] += length, slotBytes[header.threadSlot] += length
//   side account   sideBytes += length   (type has KLOR_MEMORY_SIDE_ACCOUNT)
//   peaks          peakBytes, sidePeakBytes, peakBlocks only ever rise
//
// Cost outside the callee: a scan of at most 31 thread IDs; in block mode the
// bitmap search. The failure path allocates nothing and reports after the
// lock is left.
//
// Fast path and slow path. Region mode with a free lock is the path hosts
// run in a loop: alloc and free serve it inline and send the other two
// modes, a lock held (by this thread or another) or not yet created, refused
// arguments and failures to functions of their own, which keep the order of
// the steps. Budget of the inline path, per allocation and release together
// beside the region's own work (x86-64, GCC -O2, callgrind on a churn): about
// 150 instructions, 50 of them the lock's, no call but the region's, and
// once threads exist the lock's two atomics per operation. Every decision is
// made on the fields as they are once the lock is held.
//
// What callers guarantee (a length of 0 or more; a live, non-null pointer of
// this pool) is checked with one compare each, so that a host breaking it by
// mistake gets null or nothing rather than a corrupted heap:
//   length < 0                      alloc, calloc, realloc return null with
//                                   the failure report; no lock, account or
//                                   header is touched
//   pointer null                    free does nothing, getSize gives 0
//   region mode, header outside     free and realloc ignore it before any
//     the region                    account is touched
//   header.threadSlot not 1..32     free and realloc ignore it: no live
//                                   allocation has such a slot (free writes
//                                   0, a double free finds the region's or
//                                   the heap's links there)
#include <cstring>

#include "klor/klor_memory.h"
#include "klor/region_alloc.h"
#include "klor_memory_internal.h"
#include "klor_os_internal.h"

namespace KLOR {

using namespace pool_detail;

namespace {

constexpr int kFirstSlot = 1;
constexpr int kLastOwnedSlot = 31;
constexpr int kOverflowSlot = 32;

// A live header is charged to a slot 1..32; anything else is a released or
// foreign header whose slot would index outside slotBytes.
bool chargedToASlot(const AllocHeader* header) {
    return header->threadSlot - 1u < static_cast<uint32_t>(kOverflowSlot);
}

// Region mode serves only from the region's one segment [base, base + size).
bool insideRegion(const MemPool& pool, const AllocHeader* header) {
    const auto* state = static_cast<const region_state*>(pool.region);
    if (state == nullptr) return false;
    return reinterpret_cast<uintptr_t>(header) - state->segment.base < state->segment.size;
}

// The slot of thread `id`: slots 1..31 go to the first 31 distinct threads
// and are never given back while the pool lives; every further thread
// shares the overflow slot 32. Under the lock.
int slotOf(MemPool& pool, unsigned int id) {
    for (int slot = kFirstSlot; slot <= kLastOwnedSlot; ++slot) {
        if (pool.threadIds[slot] == id) return slot;
        if (pool.threadIds[slot] == 0) {
            pool.threadIds[slot] = id;
            pool.slotBytes[slot] = 0;
            return slot;
        }
    }
    return kOverflowSlot;
}

// The owned slot the calling thread last got from any pool, 1..31: a guess
// that one compare settles. The scan above fills threadIds from slot 1 up
// with distinct IDs and only set-up empties it, all at once; so an ID found
// at slot s is the scan's first match and no free slot lies before it, and
// a confirmed guess is exactly the scan's answer. A pool where the thread
// holds another slot, or none, costs the scan and a new guess.
__thread int tSlotGuess __attribute__((tls_model("initial-exec"))) = kFirstSlot;

[[gnu::noinline]] uint32_t scanForCallingThread(MemPool& pool, unsigned int id) {
    const int slot = slotOf(pool, id);
    if (slot != kOverflowSlot) tSlotGuess = slot;
    return static_cast<uint32_t>(slot);
}

// The calling thread's slot, its ID read inline rather than through the OS
// layer's exported call. Under the lock.
inline uint32_t callingThreadSlot(MemPool& pool) {
    const unsigned int id = os_detail::currentThreadId();
    const int guess = tSlotGuess;
    if (__builtin_expect(pool.threadIds[guess] == id, 1)) return static_cast<uint32_t>(guess);
    return scanForCallingThread(pool, id);
}

AllocHeader* headerOf(const MemPool& pool, void* pointer) {
    return pool.blockMode != 0 ? static_cast<AllocHeader*>(pointer)
                               : static_cast<AllocHeader*>(pointer) - 1;
}

void* resultOf(const MemPool& pool, AllocHeader* header) {
    return pool.blockMode != 0 ? static_cast<void*>(header) : static_cast<void*>(header + 1);
}

// The request outside block mode as requestSize gives it (32-bit, so it
// wraps) widened with its sign: a length near INT_MAX asks for too much.
inline size_t regionRequest(int length) {
    return static_cast<size_t>(static_cast<int64_t>(
        static_cast<int>(static_cast<uint32_t>(length) + static_cast<uint32_t>(kHeaderBytes))));
}

void chargeMain(MemPool& pool, uint32_t slot, uint32_t bytes) {
    pool.slotBytes[0] += bytes;
    pool.slotBytes[slot] += bytes;
    if (pool.slotBytes[0] > pool.peakBytes) pool.peakBytes = pool.slotBytes[0];
}

void unchargeMain(MemPool& pool, uint32_t slot, uint32_t bytes) {
    pool.slotBytes[0] -= bytes;
    pool.slotBytes[slot] -= bytes;
}

// Called after the byte peak is up to date, so wastedBytes compares the two
// peaks of the same moment.
void holdBlocks(MemPool& pool, int blocks) {
    if (blocks == 0) return;  // outside block mode always
    pool.blocksInUse += blocks;
    if (pool.blocksInUse > pool.peakBlocks) {
        pool.peakBlocks = pool.blocksInUse;
        pool.peakBlockBytes = static_cast<int>(static_cast<uint32_t>(pool.peakBlocks) *
                                               static_cast<uint32_t>(pool.blockSize));
        pool.wastedBytes = static_cast<int>(static_cast<uint32_t>(pool.peakBlockBytes) -
                                            pool.peakBytes);
    }
}

// Block mode: marks a first-fit run and takes a header record for it from
// Global.memPool. When no record can be had the run is cleared again, which
// also puts the hint back where it was, and the allocation fails like any
// other. A block-mode pool that is itself Global.memPool cannot hold its own
// records (each would need another), so it fails the same way.
AllocHeader* allocateBlocks(MemPool& pool, int blocks) {
    const int start = pool.findFreeBlocks(pool.firstFreeHint, pool.blockCount, blocks);
    if (start < 0) return nullptr;
    MemPool* records = gGlobal->memPool;
    if (records == &pool) return nullptr;
    pool.set(start, 1, blocks);
    auto header = static_cast<AllocHeader*>(
        records->alloc(kHeaderBytes, kPoolTagFile, kLineHeaderAlloc, 0, false));
    if (header == nullptr) {
        pool.set(start, 0, blocks);
        return nullptr;
    }
    header->startBlock = start;
    return header;
}

// Block mode resize of the caller's record: the old run is cleared first, so
// a run of the same or fewer blocks always stays in place; a longer one stays
// if the blocks after it are free, else moves to the first fit. No content is
// copied. Null when no run is long enough; the old run is then cleared (the
// caller marks it again).
AllocHeader* resizeBlocks(MemPool& pool, AllocHeader* header, int blocks) {
    const int oldStart = header->startBlock;
    pool.set(oldStart, 0, header->blocks);
    // The in-place window ends at the run's end; capped at blockCount so that
    // a huge count cannot overflow it (such a run cannot fit either way).
    const int inPlaceEnd = blocks > pool.blockCount - oldStart ? pool.blockCount : oldStart + blocks;
    if (pool.findFreeBlocks(oldStart, inPlaceEnd, blocks) == oldStart) {
        pool.set(oldStart, 1, blocks);
        return header;
    }
    const int start = pool.findFreeBlocks(pool.firstFreeHint, pool.blockCount, blocks);
    if (start < 0) return nullptr;
    pool.set(start, 1, blocks);
    header->startBlock = start;
    return header;
}

// Fills a new header and charges it: the steps every mode shares once it
// has a header. The slot is taken only now, so that a failed allocation
// claims none.
inline void recordAllocation(MemPool& pool, AllocHeader* header, int length, int blocks,
                             unsigned int type) {
    const uint32_t slot = callingThreadSlot(pool);
    header->size = static_cast<uint32_t>(length);
    header->blocks = blocks;
    header->threadSlot = slot;
    if (__builtin_expect((type & KLOR_MEMORY_SIDE_ACCOUNT) != 0, 0)) {
        pool.sideBytes += static_cast<uint32_t>(length);
        if (pool.sideBytes > pool.sidePeakBytes) pool.sidePeakBytes = pool.sideBytes;
    } else {
        chargeMain(pool, slot, static_cast<uint32_t>(length));
    }
    holdBlocks(pool, blocks);
}

// Takes a released allocation out of the accounts; its header then reads as
// charged to no slot.
inline void recordRelease(MemPool& pool, AllocHeader* header, unsigned int type) {
    if (__builtin_expect((type & KLOR_MEMORY_SIDE_ACCOUNT) != 0, 0)) {
        pool.sideBytes -= header->size;
    } else {
        unchargeMain(pool, header->threadSlot, header->size);
    }
    pool.blocksInUse -= header->blocks;
    header->threadSlot = 0;
}

// The failure tail of alloc and realloc: the lock is left before the report,
// so that Global.errorCallback may allocate.
[[gnu::cold, gnu::noinline]] void* failUnderLock(MemPool& pool, const char* file, int line,
                                                 int length) {
    leavePoolLock(pool);
    reportAllocationFailure(file, line, length);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] void* refuseLength(const char* file, int line, int length) {
    reportAllocationFailure(file, line, length);
    return nullptr;
}

// alloc in callback or block mode, entered with the lock held.
[[gnu::noinline]] void* allocateOutsideRegion(MemPool& pool, int length, const char* file,
                                              int line, unsigned int type, bool clear) {
    const int request = requestSize(pool, length);
    AllocHeader* header = nullptr;
    int blocks = 0;
    if (pool.mallocCallback != nullptr) {
        header = static_cast<AllocHeader*>(
            pool.mallocCallback(static_cast<unsigned int>(request), callbackType(type)));
    } else {
        blocks = blocksFor(pool, request);
        header = allocateBlocks(pool, blocks);
    }
    if (header == nullptr) return failUnderLock(pool, file, line, length);

    recordAllocation(pool, header, length, blocks, type);
    void* result = resultOf(pool, header);
    if (pool.blockMode == 0 && clear && length > 0) {
        std::memset(result, 0, static_cast<size_t>(length));
    }
    leavePoolLock(pool);
    return result;
}

// alloc in region mode, entered with the lock held and left holding it: the
// caller's memory, or null with nothing charged (the caller then takes the
// failure tail). Inlined into both ways of alloc.
[[gnu::always_inline]] inline void* allocateInRegionHeld(MemPool& pool, int length,
                                                         unsigned int type, bool clear) {
    auto header = static_cast<AllocHeader*>(mspace_malloc(pool.region, regionRequest(length)));
    if (__builtin_expect(header == nullptr, 0)) return nullptr;
    recordAllocation(pool, header, length, 0, type);
    void* result = header + 1;
    if (__builtin_expect(clear, 0) && length > 0) std::memset(result, 0, static_cast<size_t>(length));
    return result;
}

// alloc by the general way: the length refused, the lock created if need be
// and entered even when held (recursion, or another thread to wait for),
// then every mode. Region mode comes here when the lock was not free.
[[gnu::noinline]] void* allocateTakingLock(MemPool& pool, int length, const char* file, int line,
                                           unsigned int type, bool clear) {
    if (length < 0) return refuseLength(file, line, length);
    if (!enterPoolLock(pool)) return nullptr;
    if (pool.mallocCallback != nullptr || pool.blockMode != 0) {
        return allocateOutsideRegion(pool, length, file, line, type, clear);
    }
    void* result = allocateInRegionHeld(pool, length, type, clear);
    if (result == nullptr) return failUnderLock(pool, file, line, length);
    leavePoolLock(pool);
    return result;
}

// The second half of free by the general way, in any mode: entered with the
// lock held and the allocation already out of the accounts. In block mode the
// header record goes back to Global.memPool after this pool's lock is left,
// and only when the run was cleared through the bitmap (a record that a free
// callback released is gone already).
[[gnu::noinline]] void giveBack(MemPool& pool, AllocHeader* header, unsigned int type) {
    bool returnRecord = false;
    if (pool.freeCallback != nullptr) {
        pool.freeCallback(header, callbackType(type));
    } else if (pool.blockMode == 0) {
        mspace_free(pool.region, header);
    } else {
        pool.set(header->startBlock, 0, header->blocks);
        returnRecord = true;
    }
    leavePoolLock(pool);

    if (returnRecord) gGlobal->memPool->free(header, kPoolTagFile, kLineHeaderFree, 0);
}

// free in any mode, entered with the lock held: a header charged to no
// slot gives the lock back untouched.
[[gnu::noinline]] void releaseHeld(MemPool& pool, AllocHeader* header, unsigned int type) {
    if (!chargedToASlot(header)) {
        leavePoolLock(pool);
        return;
    }
    recordRelease(pool, header, type);
    giveBack(pool, header, type);
}

// free by the general way, from the start, in the order the operation is
// described in: the header and the region check follow the mode as free
// finds it, then the lock is created if need be and entered even when held
// (recursion, or another thread to wait for).
[[gnu::noinline]] void releaseTakingLock(MemPool& pool, void* pointer, unsigned int type) {
    AllocHeader* header = headerOf(pool, pointer);
    if (pool.freeCallback == nullptr && pool.blockMode == 0 && !insideRegion(pool, header)) return;
    if (!enterPoolLock(pool)) return;
    releaseHeld(pool, header, type);
}

}  // namespace

// Region mode with a free lock inline; everything else by the general way.
void* MemPool::alloc(int length, const char* file, int line, unsigned int type, bool clear) {
    KLOR_OS_CRITICALSECTION* const lock = crit;
    if (__builtin_expect(length < 0 || lock == nullptr || !os_detail::takeFreeSection(lock), 0)) {
        return allocateTakingLock(*this, length, file, line, type, clear);
    }
    if (__builtin_expect(mallocCallback != nullptr || blockMode != 0, 0)) {
        return allocateOutsideRegion(*this, length, file, line, type, clear);
    }

    void* result = allocateInRegionHeld(*this, length, type, clear);
    if (__builtin_expect(result == nullptr, 0)) return failUnderLock(*this, file, line, length);
    os_detail::releaseTakenSection(crit);
    return result;
}

void* MemPool::calloc(int length, const char* file, int line, unsigned int type) {
    return alloc(length, file, line, type, true);
}

// A failed resize leaves the caller's allocation exactly as it was: its old
// figures go back into the main account and, in block mode, its old run is
// marked again, so the later free of the still-live pointer balances.
void* MemPool::realloc(void* pointer, int length, const char* file, int line, unsigned int type) {
    if (length < 0) return refuseLength(file, line, length);
    if (pointer == nullptr) return alloc(length, file, line, 0, false);
    AllocHeader* header = headerOf(*this, pointer);
    if (reallocCallback == nullptr && blockMode == 0 && !insideRegion(*this, header)) return nullptr;
    if (!enterPoolLock(*this)) return nullptr;
    if (!chargedToASlot(header)) {
        leavePoolLock(*this);
        return nullptr;
    }

    const int request = requestSize(*this, length);
    const uint32_t oldSize = header->size;
    const uint32_t oldSlot = header->threadSlot;
    const int oldBlocks = header->blocks;
    unchargeMain(*this, oldSlot, oldSize);
    blocksInUse -= oldBlocks;

    AllocHeader* moved = nullptr;
    int blocks = 0;
    bool throughBitmap = false;
    if (reallocCallback != nullptr) {
        moved = static_cast<AllocHeader*>(
            reallocCallback(header, static_cast<unsigned int>(request), callbackType(type)));
    } else if (blockMode == 0) {
        moved = static_cast<AllocHeader*>(mspace_realloc(region, header, regionRequest(length)));
    } else {
        throughBitmap = true;
        blocks = blocksFor(*this, request);
        moved = resizeBlocks(*this, header, blocks);
    }

    if (moved == nullptr) {
        if (throughBitmap) set(header->startBlock, 1, oldBlocks);
        blocksInUse += oldBlocks;
        slotBytes[0] += oldSize;
        slotBytes[oldSlot] += oldSize;
        leavePoolLock(*this);
        reportAllocationFailure(file, line, length);
        return nullptr;
    }

    moved->size = static_cast<uint32_t>(length);
    moved->blocks = blocks;
    moved->threadSlot = callingThreadSlot(*this);
    chargeMain(*this, moved->threadSlot, static_cast<uint32_t>(length));
    holdBlocks(*this, blocks);

    void* result = resultOf(*this, moved);
    leavePoolLock(*this);
    return result;
}

// The slot charged is the one recorded in the header, whichever thread
// releases. Region mode with a free lock inline; everything else by the
// general way. Inline, the lock is taken before the mode is read and the
// header checked, so the mode is read once; a header refused then gives the
// lock straight back, which leaves the section as it found it.
void MemPool::free(void* pointer, const char* /*file*/, int /*line*/, unsigned int type) {
    if (pointer == nullptr) return;
    KLOR_OS_CRITICALSECTION* const lock = crit;
    if (__builtin_expect(lock == nullptr || !os_detail::takeFreeSection(lock), 0)) {
        releaseTakingLock(*this, pointer, type);
        return;
    }
    if (__builtin_expect(freeCallback != nullptr || blockMode != 0, 0)) {
        releaseHeld(*this, headerOf(*this, pointer), type);
        return;
    }
    AllocHeader* header = static_cast<AllocHeader*>(pointer) - 1;
    if (__builtin_expect(!insideRegion(*this, header) || !chargedToASlot(header), 0)) {
        os_detail::releaseTakenSection(crit);
        return;
    }

    recordRelease(*this, header, type);
    mspace_free(region, header);
    os_detail::releaseTakenSection(crit);
}

unsigned int MemPool::getSize(void* pointer, const char* /*file*/, int /*line*/) {
    if (pointer == nullptr) return 0;
    return headerOf(*this, pointer)->size;
}

// 0 stands for the calling thread (KLOR_OS_Thread_GetCurrentID's ID).
int MemPool::getCurrentThreadID(unsigned int threadId) {
    return slotOf(*this, threadId != 0 ? threadId : os_detail::currentThreadId());
}

}  // namespace KLOR
