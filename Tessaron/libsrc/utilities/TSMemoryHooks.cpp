#include "TSMemoryHooks.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TSObject.h"

namespace {

void* plainMalloc(std::size_t bytes) { return std::malloc(bytes); }
void plainFree(void* block) { std::free(block); }

// Atomics, so that a thread allocating while an environment swaps the hooks
// reads either the old or the new function, never a torn value.
std::atomic<TSMallocFunction> mallocHook{plainMalloc};
std::atomic<TSFreeFunction> freeHook{plainFree};

// A class block starts with 16 bytes: the distance from the block's start to
// the object, then the release hook that was current at allocation (always the
// 8 bytes just before the object). Sixteen, not eight, so every object keeps
// the 16-byte alignment that malloc gives: binary128 members need it.
constexpr std::size_t kSlot = 8;
constexpr std::size_t kHeader = 2 * kSlot;
static_assert(sizeof(TSFreeFunction) == kSlot, "the header holds one function pointer");

void* placeObject(unsigned char* block, unsigned char* object, TSFreeFunction release) {
    std::uint64_t offset = static_cast<std::uint64_t>(object - block);
    std::memcpy(object - kSlot, &release, kSlot);
    std::memcpy(object - kHeader, &offset, kSlot);
    return object;
}

}  // namespace

void TSSetMemoryHooks(TSMallocFunction allocate, TSFreeFunction release) {
    TSSetMallocHook(allocate);
    TSSetFreeHook(release);
}

void TSSetMallocHook(TSMallocFunction allocate) {
    if (allocate != nullptr)
        mallocHook.store(allocate, std::memory_order_release);
}

void TSSetFreeHook(TSFreeFunction release) {
    if (release != nullptr)
        freeHook.store(release, std::memory_order_release);
}

void TSResetMemoryHooks() {
    mallocHook.store(plainMalloc, std::memory_order_release);
    freeHook.store(plainFree, std::memory_order_release);
}

TSMallocFunction TSGetMallocHook() { return mallocHook.load(std::memory_order_acquire); }
TSFreeFunction TSGetFreeHook() { return freeHook.load(std::memory_order_acquire); }

bool TSIsPlainAllocator(TSMallocFunction allocate, TSFreeFunction release) {
    return allocate == plainMalloc && release == plainFree;
}

void* TSHookMalloc(std::size_t bytes) { return TSGetMallocHook()(bytes); }

void TSHookFree(void* block) {
    if (block != nullptr)
        TSGetFreeHook()(block);
}

void* TSObject::allocateBlock(std::size_t bytes) {
    if (bytes > SIZE_MAX - kHeader)
        throw std::bad_alloc();
    // Read the release hook first: the block must go back to the allocator
    // that was current when it was made.
    TSFreeFunction release = TSGetFreeHook();
    auto* block = static_cast<unsigned char*>(TSGetMallocHook()(bytes + kHeader));
    if (block == nullptr)
        throw std::bad_alloc();
    return placeObject(block, block + kHeader, release);
}

void TSObject::releaseBlock(void* object) noexcept {
    if (object == nullptr)
        return;
    auto* bytes = static_cast<unsigned char*>(object);
    TSFreeFunction release;
    std::uint64_t offset;
    std::memcpy(&release, bytes - kSlot, kSlot);
    std::memcpy(&offset, bytes - kHeader, kSlot);
    if (release != nullptr)
        release(bytes - offset);
}

void* TSObject::allocateAlignedBlock(std::size_t bytes, std::size_t alignment) {
    if (alignment <= kHeader)
        return allocateBlock(bytes);
    // The hook promises no more than malloc's alignment: take room to move
    // the object up to its boundary behind the header.
    if (bytes > SIZE_MAX - 2 * alignment)
        throw std::bad_alloc();
    TSFreeFunction release = TSGetFreeHook();
    auto* block = static_cast<unsigned char*>(TSGetMallocHook()(bytes + 2 * alignment));
    if (block == nullptr)
        throw std::bad_alloc();
    auto address = reinterpret_cast<std::uintptr_t>(block) + kHeader;
    address = (address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    return placeObject(block, reinterpret_cast<unsigned char*>(address), release);
}

void TSObject::releaseAlignedBlock(void* object, std::size_t) noexcept { releaseBlock(object); }

void* TSObject::operator new(std::size_t bytes) { return allocateBlock(bytes); }
void* TSObject::operator new[](std::size_t bytes) { return allocateBlock(bytes); }
void* TSObject::operator new(std::size_t bytes, std::align_val_t alignment) {
    return allocateAlignedBlock(bytes, static_cast<std::size_t>(alignment));
}
void* TSObject::operator new[](std::size_t bytes, std::align_val_t alignment) {
    return allocateAlignedBlock(bytes, static_cast<std::size_t>(alignment));
}
void TSObject::operator delete(void* object) noexcept { releaseBlock(object); }
void TSObject::operator delete[](void* object) noexcept { releaseBlock(object); }
void TSObject::operator delete(void* object, std::align_val_t alignment) noexcept {
    releaseAlignedBlock(object, static_cast<std::size_t>(alignment));
}
void TSObject::operator delete[](void* object, std::align_val_t alignment) noexcept {
    releaseAlignedBlock(object, static_cast<std::size_t>(alignment));
}
