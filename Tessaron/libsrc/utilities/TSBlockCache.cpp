#include "TSBlockCache.h"

#include <cstring>

TSBlockCache::~TSBlockCache() { drain(); }

std::uint64_t TSBlockCache::sizeOf(const void* block) {
    std::uint64_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(block) - sizeof size, sizeof size);
    return size;
}

void* TSBlockCache::take(const TSAllocatorPair* pair, std::size_t count) {
    int best = -1;
    if (pair == pair_) {
        for (int i = 0; i < kSlots; ++i) {
            if (slots_[i] == nullptr)
                continue;
            std::uint64_t size = sizeOf(slots_[i]);
            if (size >= count && size / 4 <= count && (best < 0 || size < sizeOf(slots_[best])))
                best = i;
        }
    }
    if (best < 0)
        return pair->allocateWithSize(count);
    void* block = slots_[best];
    slots_[best] = nullptr;
    return block;
}

void TSBlockCache::give(const TSAllocatorPair* pair, void* block) {
    if (block == nullptr)
        return;
    std::uint64_t size = sizeOf(block);
    if (size < kSmallest || size > kLargest) {
        pair->deallocateWithSize(block);
        return;
    }
    if (pair != pair_) {
        drain();
        pair_ = pair;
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
        pair->deallocateWithSize(slots_[slot]);
    }
    slots_[slot] = block;
}

void TSBlockCache::drain() {
    for (void*& block : slots_) {
        if (block != nullptr && pair_ != nullptr)
            pair_->deallocateWithSize(block);
        block = nullptr;
    }
}
