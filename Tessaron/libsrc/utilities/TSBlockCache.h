#pragma once
// TSBlockCache: the last few large blocks a link handed out and was given
// back, kept for its next ones. A block of megabytes freed to the system and
// taken again costs a page fault for every 4 KiB written into it, many times
// the cost of the copy itself; a block kept is warm. Blocks are those of
// TSAllocatorPair::allocateWithSize (their usable size sits before them), so
// one taken from here is disposed of like any other, and every kept block
// came from, and goes back to, the pair's own functions.
//
// What is kept is bounded three ways, so that a process that once read a
// string of hundreds of MiB does not hold copies of it for good: a cache
// keeps at most one block above kHugeFrom, and gives it back once
// kHugeIdleTakes takes in a row went by without using it; and the caches of
// the whole process together keep at most kProcessBudget bytes (a block that
// would pass it goes back at once).
//
// Not locked: its owner's lock covers it. The process-wide count is atomic.

#include <cstddef>
#include <cstdint>

#include "TSAllocatorPair.h"

class TSBlockCache {
public:
    // Smaller blocks are left to the allocator, which serves them well.
    static constexpr std::uint64_t kSmallest = std::uint64_t(64) << 10;
    // Blocks up to this size share the kSlots slots; a larger one has the
    // one huge slot.
    static constexpr std::uint64_t kHugeFrom = std::uint64_t(64) << 20;
    static constexpr int kSlots = 2;
    // Takes in a row that may pass the huge block by before it goes back. A
    // packet of a large string and its head takes two or three, so a link
    // that keeps reading large strings keeps its block.
    static constexpr int kHugeIdleTakes = 64;
    static constexpr std::uint64_t kProcessBudget = std::uint64_t(1) << 30;
    // The least a getter reserves for a token whose bytes are still coming:
    // what it reserves follows the bytes that came, not what a peer
    // declared, and starts here when fewer have come.
    static constexpr std::uint64_t kFirstBlock = std::uint64_t(64) << 10;

    // The one growth step of a block that fills while more is owed: twice
    // its size (kFirstBlock at least), never past `whole`, the size the
    // token declares. Doubling keeps the copies of a growth that cannot be
    // done in place under one copy of the whole. Example:
    //   block = cache.grow(&pair, block, used, TSBlockCache::grownSize(size, whole));
    static std::size_t grownSize(std::size_t size, std::size_t whole);

    TSBlockCache() = default;
    TSBlockCache(const TSBlockCache&) = delete;
    TSBlockCache& operator=(const TSBlockCache&) = delete;
    ~TSBlockCache();

    // A block of at least count bytes: the smallest kept one that holds it
    // without wasting more than three quarters of itself, else a new one
    // from `pair`. Null when memory runs out. Example:
    //   void* b = cache.take(&pair, n); ... cache.give(&pair, b);
    [[nodiscard]] void* take(const TSAllocatorPair* pair, std::size_t count);
    // A kept block that holds count bytes, as take chooses it, or null:
    // never a new one. For a size a peer only declared, which a kept block
    // may take whole at no new cost, while a new block must follow the
    // bytes that came instead (see grow).
    [[nodiscard]] void* takeKept(const TSAllocatorPair* pair, std::size_t count);
    // A block of at least count bytes whose first `keep` bytes are those of
    // `block` (from take): `block` itself grown in place where the allocator
    // can, else a new one with those bytes copied; the outgrown block goes
    // back to the allocator, not to the cache (a cache that kept each step
    // of a growth held several times the text). On failure null, and
    // `block` is left as it was. Example:
    //   void* b = cache.take(&pair, TSBlockCache::kFirstBlock); ... b = cache.grow(&pair, b, used, n);
    [[nodiscard]] void* grow(const TSAllocatorPair* pair, void* block, std::size_t keep, std::size_t count);
    // Keeps a block from take (or allocateWithSize) for a later take, or
    // frees it; null is ignored.
    void give(const TSAllocatorPair* pair, void* block);
    // Frees every kept block; the cache stays usable.
    void drain();

    // Bytes this cache keeps, and all caches of the process together.
    std::uint64_t keptBytes() const;
    static std::uint64_t keptInProcess();

private:
    static std::uint64_t sizeOf(const void* block);
    // Counts a block into the process's kept bytes; false, counting nothing,
    // when that would pass the budget.
    static bool reserve(std::uint64_t size);
    static void unreserve(std::uint64_t size);
    // Frees a kept block and counts it out.
    void discard(void*& block);
    void keepHuge(const TSAllocatorPair* pair, void* block, std::uint64_t size);
    // The kept block take would use for count, or null.
    void** bestKept(const TSAllocatorPair* pair, std::size_t count);
    // Takes the block out of its slot and counts it out.
    void* takeOut(void** slot);

    void* slots_[kSlots] = {};
    void* huge_ = nullptr;
    int hugeIdle_ = 0;                       // takes since the huge block was last used
    const TSAllocatorPair* pair_ = nullptr;  // the pair the kept blocks go back to
};
