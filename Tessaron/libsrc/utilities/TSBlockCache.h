#pragma once
// TSBlockCache: the last few large blocks a link handed out and was given
// back, kept for its next ones. A block of megabytes freed to the system and
// taken again costs a page fault for every 4 KiB written into it, many times
// the cost of the copy itself; a block kept is warm. Blocks are those of
// TSAllocatorPair::allocateWithSize (their usable size sits before them), so
// one taken from here is disposed of like any other.
//
// Not locked: its owner's lock covers it.

#include <cstddef>
#include <cstdint>

#include "TSAllocatorPair.h"

class TSBlockCache {
public:
    // Smaller blocks are left to the allocator, which serves them well; a
    // larger one is not kept, so a cache never holds more than
    // kSlots * kLargest bytes.
    static constexpr std::uint64_t kSmallest = std::uint64_t(64) << 10;
    static constexpr std::uint64_t kLargest = std::uint64_t(64) << 20;
    static constexpr int kSlots = 2;

    TSBlockCache() = default;
    TSBlockCache(const TSBlockCache&) = delete;
    TSBlockCache& operator=(const TSBlockCache&) = delete;
    ~TSBlockCache();

    // A block of at least count bytes: the smallest kept one that holds it
    // without wasting more than three quarters of itself, else a new one
    // from `pair`. Null when memory runs out. Example:
    //   void* b = cache.take(&pair, n); ... cache.give(&pair, b);
    [[nodiscard]] void* take(const TSAllocatorPair* pair, std::size_t count);
    // Keeps a block from take (or allocateWithSize) for a later take, or
    // frees it; null is ignored.
    void give(const TSAllocatorPair* pair, void* block);
    // Frees every kept block; the cache stays usable.
    void drain();

private:
    static std::uint64_t sizeOf(const void* block);

    void* slots_[kSlots] = {};
    const TSAllocatorPair* pair_ = nullptr;  // the pair the kept blocks go back to
};
