/*
 * Routes memory requests through a caller's pair of allocate and release functions, trying a
 * failed allocation once more before giving up. Sized blocks carry their rounded size in a header
 * just before the address handed out, so they must go back through deallocateWithSize and not
 * deallocate. The pair object itself lives in memory from its own allocate function, so create and
 * destroy belong together.
 */
#include "TSAllocatorPair.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr std::size_t kSizeHeader = 8;
}

TSAllocatorPair* TSAllocatorPair::create(TSMallocFunction allocate, TSFreeFunction release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    void* block = allocate(sizeof(TSAllocatorPair));
    if (block == nullptr)
        block = allocate(sizeof(TSAllocatorPair));
    if (block == nullptr)
        return nullptr;
    auto* pair = new (block) TSAllocatorPair;
    pair->set(allocate, release);
    return pair;
}

void TSAllocatorPair::destroy(TSAllocatorPair* pair) {
    if (pair == nullptr)
        return;
    // Read out first, because the pointer lives in the object that is about to be destroyed and
    // released.
    TSFreeFunction release = pair->freeFunction;
    pair->~TSAllocatorPair();
    release(pair);
}

void* TSAllocatorPair::allocate(std::size_t count) const {
    // An allocator may answer null for zero bytes, which would look like a failure.
    if (count == 0)
        count = 1;
    void* block = allocateFunction(count);
    if (block == nullptr)
        block = allocateFunction(count);
    return block;
}

void TSAllocatorPair::deallocate(void* block) const { freeFunction(block); }

void* TSAllocatorPair::allocateWithSize(std::size_t count, std::uint64_t* size) const {
    // Rounding adds up to 7 and the header 8, together less than 16, so the sums below cannot
    // wrap.
    if (count > SIZE_MAX - 2 * kSizeHeader)
        return nullptr;
    // Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
    std::uint64_t rounded = (count + 7) & ~std::uint64_t(7);
    if (size != nullptr)
        *size = rounded;
    auto* block = static_cast<unsigned char*>(allocateFunction(rounded + kSizeHeader));
    if (block == nullptr)
        block = static_cast<unsigned char*>(allocateFunction(rounded + kSizeHeader));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &rounded, kSizeHeader);
    return block + kSizeHeader;
}

void TSAllocatorPair::deallocateWithSize(void* data) const {
    if (data != nullptr)
        freeFunction(static_cast<unsigned char*>(data) - kSizeHeader);
}

std::uint64_t TSAllocatorPair::usableSize(const void* data) {
    // The data must be non-null and come from one of the sized functions, or these 8 bytes are no
    // size.
    std::uint64_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(data) - kSizeHeader, kSizeHeader);
    return size;
}

void* TSAllocatorPair::reallocateWithSize(void* data, std::size_t count, std::uint64_t* size, std::size_t keep) const {
    if (data == nullptr)
        return allocateWithSize(count, size);
    const std::uint64_t stored = usableSize(data);
    // Blocks never shrink: a stored 16 serves a request for 15 unchanged, while a request for 16
    // goes on to the paths below.
    if (stored > count) {
        if (size != nullptr)
            *size = stored;
        return data;
    }
    if (count > SIZE_MAX - 2 * kSizeHeader)
        return nullptr;
    if (TSIsPlainAllocator(allocateFunction, freeFunction)) {
        const std::uint64_t rounded = (count + 7) & ~std::uint64_t(7);
        auto* base = static_cast<unsigned char*>(data) - kSizeHeader;
        auto* grown = static_cast<unsigned char*>(std::realloc(base, rounded + kSizeHeader));
        // A failed realloc leaves the old block intact, so it can be tried again, and after a null
        // result the caller still owns data.
        if (grown == nullptr)
            grown = static_cast<unsigned char*>(std::realloc(base, rounded + kSizeHeader));
        if (grown == nullptr)
            return nullptr;
        // The header carried over by realloc still holds the old size.
        std::memcpy(grown, &rounded, kSizeHeader);
        if (size != nullptr)
            *size = rounded;
        return grown + kSizeHeader;
    }
    void* grown = allocateWithSize(count, size);
    if (grown == nullptr)
        return nullptr;
    // keep is limited to the old size so the copy stays inside the old block. The new block holds
    // at least count bytes, which is no less than stored here.
    std::memcpy(grown, data, static_cast<std::size_t>(keep < stored ? keep : stored));
    deallocateWithSize(data);
    return grown;
}
