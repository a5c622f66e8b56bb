#pragma once
// TSObject: the base of every class of the link library.
//
// It has no fields. Its job is to give every object a virtual destructor and
// to put every object's memory under the allocation hooks: the class
// allocation takes a 16-byte header more than asked and keeps the release hook
// that was current at that moment in its last 8 bytes, just before the
// object (the header is 16 bytes so objects stay 16-byte aligned). Release
// reads that hook back, so changing hooks later never frees a block with the
// wrong function.

#include <cstddef>
#include <new>

class TSObject {
public:
    TSObject() = default;
    TSObject(const TSObject&) = default;
    TSObject& operator=(const TSObject&) = default;
    virtual ~TSObject() = default;

    // Class allocation: never returns null; a failing hook throws std::bad_alloc.
    static void* operator new(std::size_t bytes);
    static void* operator new[](std::size_t bytes);
    // Over-aligned types pad the front of the block to their alignment; the
    // header still sits just before the object.
    static void* operator new(std::size_t bytes, std::align_val_t alignment);
    static void* operator new[](std::size_t bytes, std::align_val_t alignment);
    // Placement forms stay usable for classes that build in a given block.
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void* operator new[](std::size_t, void* where) noexcept { return where; }

    // Class release: null is ignored; a block whose recorded hook is null is
    // left alone.
    static void operator delete(void* object) noexcept;
    static void operator delete[](void* object) noexcept;
    static void operator delete(void* object, std::align_val_t alignment) noexcept;
    static void operator delete[](void* object, std::align_val_t alignment) noexcept;
    static void operator delete(void*, void*) noexcept {}
    static void operator delete[](void*, void*) noexcept {}

    // Raw forms of the class allocation, for allocators and containers.
    [[nodiscard]] static void* allocateBlock(std::size_t bytes);
    static void releaseBlock(void* object) noexcept;
    [[nodiscard]] static void* allocateAlignedBlock(std::size_t bytes, std::size_t alignment);
    static void releaseAlignedBlock(void* object, std::size_t alignment) noexcept;
};
