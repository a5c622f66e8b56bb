/*
 * Keeps large blocks that a caller gives back and hands them out again while they fit. A block
 * enters through give, which puts it in a slot or the huge place once reserve has counted its
 * bytes into keptTotal, the sum shared by the caches of the process. It leaves through takeOut to
 * a caller or through discard to the allocator, and both count it out again. take and takeKept
 * share the choice made by bestKept.
 */
#include "TSBlockCache.h"

#include <atomic>
#include <cstring>

namespace {
// Bytes kept by every cache of the process.
std::atomic<std::uint64_t> keptTotal{0};
}  // namespace

TSBlockCache::~TSBlockCache() { drain(); }

std::uint64_t TSBlockCache::sizeOf(const void* block) { return TSAllocatorPair::usableSize(block); }

bool TSBlockCache::reserve(std::uint64_t size) {
    std::uint64_t kept = keptTotal.load(std::memory_order_relaxed);
    // A failed exchange reloads kept and the test runs again, so caches on several threads cannot
    // pass the budget together. Testing size first keeps the subtraction from wrapping.
    do {
        if (size > kProcessBudget || kept > kProcessBudget - size)
            return false;
    } while (!keptTotal.compare_exchange_weak(kept, kept + size, std::memory_order_relaxed));
    return true;
}

void TSBlockCache::unreserve(std::uint64_t size) { keptTotal.fetch_sub(size, std::memory_order_relaxed); }

std::uint64_t TSBlockCache::keptInProcess() { return keptTotal.load(std::memory_order_relaxed); }

std::uint64_t TSBlockCache::keptBytes() const {
    std::uint64_t total = huge_ != nullptr ? sizeOf(huge_) : 0;
    for (void* block : slots_)
        if (block != nullptr)
            total += sizeOf(block);
    return total;
}

void TSBlockCache::discard(void*& block) {
    if (block == nullptr)
        return;
    unreserve(sizeOf(block));
    pair_->deallocateWithSize(block);
    block = nullptr;
}

void** TSBlockCache::bestKept(const TSAllocatorPair* pair, std::size_t count) {
    void** best = nullptr;
    auto consider = [&](void*& slot) {
        if (slot == nullptr)
            return;
        std::uint64_t size = sizeOf(slot);
        // An 8 MiB block serves a count of 2 MiB, since 8 / 4 <= 2, but not one of 1 MiB.
        if (size >= count && size / 4 <= count && (best == nullptr || size < sizeOf(*best)))
            best = &slot;
    };
    if (pair == pair_) {
        for (void*& slot : slots_)
            consider(slot);
        consider(huge_);
    }
    // Takes under another pair count as idle too, and storing a huge block restarts the count. The
    // block goes back through pair_, not the caller's pair.
    if (huge_ != nullptr && best != &huge_ && ++hugeIdle_ >= kHugeIdleTakes)
        discard(huge_);
    return best;
}

void* TSBlockCache::takeOut(void** slot) {
    void* block = *slot;
    *slot = nullptr;
    unreserve(sizeOf(block));
    return block;
}

void* TSBlockCache::take(const TSAllocatorPair* pair, std::size_t count) {
    void** best = bestKept(pair, count);
    return best != nullptr ? takeOut(best) : pair->allocateWithSize(count);
}

void* TSBlockCache::takeKept(const TSAllocatorPair* pair, std::size_t count) {
    void** best = bestKept(pair, count);
    return best != nullptr ? takeOut(best) : nullptr;
}

std::size_t TSBlockCache::grownSize(std::size_t size, std::size_t whole) {
    std::size_t next = size < kFirstBlock ? static_cast<std::size_t>(kFirstBlock) : size;
    // Comparing with half of whole keeps the doubling from overflowing: 384 KiB of 640 KiB is past
    // 320, so the step goes straight to 640.
    next = next > whole / 2 ? whole : 2 * next;
    return next < whole ? next : whole;
}

void* TSBlockCache::grow(const TSAllocatorPair* pair, void* block, std::size_t keep, std::size_t count) {
    return pair->reallocateWithSize(block, count, nullptr, keep);
}

void TSBlockCache::keepHuge(const TSAllocatorPair* pair, void* block, std::uint64_t size) {
    // One huge block at most: the larger of the two, which holds more.
    if (huge_ != nullptr && sizeOf(huge_) >= size) {
        pair->deallocateWithSize(block);
        return;
    }
    // Counted out before the new block is counted in: with 512 MiB kept here and nothing
    // elsewhere, 768 MiB fits the 1 GiB budget only in this order.
    discard(huge_);
    if (!reserve(size)) {
        pair->deallocateWithSize(block);
        return;
    }
    huge_ = block;
    hugeIdle_ = 0;
}

void TSBlockCache::give(const TSAllocatorPair* pair, void* block) {
    if (block == nullptr)
        return;
    std::uint64_t size = sizeOf(block);
    if (size < kSmallest) {
        pair->deallocateWithSize(block);
        return;
    }
    if (pair != pair_) {
        // Must come before pair_ changes, because drain frees the old blocks through it. A pair
        // therefore has to outlive the blocks kept under it.
        drain();
        pair_ = pair;
    }
    if (size > kHugeFrom) {
        keepHuge(pair, block, size);
        return;
    }
    // An empty slot, else the one holding the smallest block, if smaller.
    int slot = 0;
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i] == nullptr) {
            slot = i;
            break;
        }
        if (sizeOf(slots_[i]) < sizeOf(slots_[slot]))
            slot = i;
    }
    if (slots_[slot] != nullptr) {
        if (sizeOf(slots_[slot]) >= size) {
            pair->deallocateWithSize(block);
            return;
        }
        discard(slots_[slot]);
    }
    if (!reserve(size)) {
        pair->deallocateWithSize(block);
        return;
    }
    slots_[slot] = block;
}

void TSBlockCache::drain() {
    if (pair_ == nullptr)
        return;
    for (void*& block : slots_)
        discard(block);
    discard(huge_);
}
