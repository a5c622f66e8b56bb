#pragma once
// TSAllocatorPair: an environment's own allocate and free functions, through
// which link records and the blocks handed to callers of the public interface
// are taken. A plain record, itself made with its own allocate function.
//
// Every allocation is tried twice before it gives up with null: embedders'
// allocators may free memory on a first failure.

#include <cstddef>
#include <cstdint>

#include <new>
#include <utility>

#include "TSMemoryHooks.h"

struct TSAllocatorPair {
    TSMallocFunction allocateFunction = nullptr;
    TSFreeFunction freeFunction = nullptr;

    // A new pair made with its own allocate function; null when that fails.
    // Example: TSAllocatorPair* pair = TSAllocatorPair::create(malloc, free);
    [[nodiscard]] static TSAllocatorPair* create(TSMallocFunction allocate, TSFreeFunction release);
    // Frees a pair made by create with its own free function; null is ignored.
    static void destroy(TSAllocatorPair* pair);

    void set(TSMallocFunction allocate, TSFreeFunction release) {
        allocateFunction = allocate;
        freeFunction = release;
    }
    // Null-safe getters.
    static TSMallocFunction getAllocateFunction(const TSAllocatorPair* pair) {
        return pair != nullptr ? pair->allocateFunction : nullptr;
    }
    static TSFreeFunction getFreeFunction(const TSAllocatorPair* pair) {
        return pair != nullptr ? pair->freeFunction : nullptr;
    }
    TSFreeFunction deallocFunction() const { return freeFunction; }

    // A block of count bytes (0 asks for 1), one retry; may be null.
    [[nodiscard]] void* allocate(std::size_t count) const;
    void deallocate(void* block) const;

    // A T built in a block from the allocate function (one retry): the form
    // of link records, which never come from plain new. Null, with nothing
    // built, when both tries fail; a throwing constructor frees the block.
    // Example: TSLink* link = pair->construct<TSLink>(); ... pair->destroyObject(link);
    template <class T, class... Args>
    [[nodiscard]] T* construct(Args&&... arguments) const {
        void* block = allocate(sizeof(T));
        if (block == nullptr)
            return nullptr;
        try {
            return ::new (block) T(std::forward<Args>(arguments)...);
        } catch (...) {
            deallocate(block);
            throw;
        }
    }
    // Runs the (virtual) destructor and frees the block; null is ignored.
    template <class T>
    void destroyObject(T* object) const {
        if (object == nullptr)
            return;
        object->~T();
        deallocate(const_cast<void*>(static_cast<const volatile void*>(object)));
    }

    // A block whose usable size (count rounded up to 8) sits in the 8 bytes
    // before it; the size goes to *size when asked. May be null.
    [[nodiscard]] void* allocateWithSize(std::size_t count, std::uint64_t* size = nullptr) const;
    // Frees a block from allocateWithSize; null is ignored.
    void deallocateWithSize(void* data) const;
    // The usable size of a block from allocateWithSize (not null).
    static std::uint64_t usableSize(const void* data);
    // A block at least count bytes long whose first `keep` bytes are those
    // of `data` (all of them when keep is past its size): the same block when
    // it is already larger, else one grown in place where the allocator can
    // (realloc, for the C library's own pair: a large block's pages move,
    // its bytes are not copied), else a new one into which they are copied,
    // the old one freed. On failure null, and the old block is left untouched.
    [[nodiscard]] void* reallocateWithSize(void* data, std::size_t count, std::uint64_t* size = nullptr,
                                           std::size_t keep = SIZE_MAX) const;
};
