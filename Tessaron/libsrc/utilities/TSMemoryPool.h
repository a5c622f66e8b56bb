#pragma once
// TSMemoryPool: a pool of equal-sized byte blocks addressed by tokens. Each
// environment keeps one for the marks of its links, which are taken and given
// back at a high rate while a link reads: acquiring is a pop from the end of
// the free list, releasing a push, with no allocation once the pool is large
// enough. Free tokens are reused last-in first-out.

#include <atomic>
#include <cstdint>
#include <map>
#include <ostream>

#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"

class TSMemoryPoolObject : public TSObject {
public:
    // A block of `length` bytes (none for 0) and the next process-wide token.
    explicit TSMemoryPoolObject(std::uint64_t length);
    ~TSMemoryPoolObject() override;
    TSMemoryPoolObject(const TSMemoryPoolObject&) = delete;
    TSMemoryPoolObject& operator=(const TSMemoryPoolObject&) = delete;

    unsigned char* bytes() const { return theBytes; }
    std::uint64_t length() const { return theLength; }
    std::uint64_t token() const { return theToken; }

    bool operator==(const TSMemoryPoolObject& other) const;
    bool operator!=(const TSMemoryPoolObject& other) const { return !(*this == other); }

    std::ostream& Dump(std::ostream& out) const;

private:
    unsigned char* theBytes;
    std::uint64_t theLength;
    std::uint64_t theToken;
};

class TSMemoryPool : public TSObject {
public:
    TSMemoryPool();
    ~TSMemoryPool() override;
    TSMemoryPool(const TSMemoryPool&) = delete;
    TSMemoryPool& operator=(const TSMemoryPool&) = delete;

    // A new pool in a thread-safe holder (count 1, owning, its own lock).
    // Example: auto pool = TSMemoryPool::create(); pool->setBytesInEachObject(64);
    static TSSmartPointer<TSMemoryPool> create();

    // Changes the block size and rebuilds every object with it. With objects
    // in use it throws "Cannot change size of pool object memory while objects
    // are still in use." (code 1) and changes nothing.
    void setBytesInEachObject(std::uint64_t bytes);
    std::uint64_t getBytesInEachObject() const;

    // A free token; the first acquisition makes initialNumberOfObjects
    // objects, a later one that finds none free doubles the pool.
    std::uint64_t acquireToken();
    void releaseToken(std::uint64_t token);
    // The block of that token; null for a token this pool never issued.
    unsigned char* bytesForToken(std::uint64_t token) const;
    std::uint64_t objectsInUse() const;
    std::uint64_t numberOfObjects() const;

    // Drops every object and makes count new ones, all free.
    void rebuildWithCount(std::uint64_t count);
    // Grows (new objects, free) or shrinks (smallest tokens first; only
    // asked for while those are free) to count objects.
    void resize(std::uint64_t count);

    bool operator==(const TSMemoryPool& other) const;
    bool operator!=(const TSMemoryPool& other) const { return !(*this == other); }

    std::ostream& Dump(std::ostream& out) const;

    static constexpr std::uint64_t defaultInitialNumberOfObjects = 4;

private:
    void rebuildLocked(std::uint64_t count);
    void resizeLocked(std::uint64_t count);
    void addObjectsLocked(std::uint64_t count);

    // The object map uses the standard allocator: its nodes must not depend
    // on hooks that an environment may swap while the pool lives.
    std::map<std::uint64_t, TSMemoryPoolObject*> memoryPool;
    TSVector<std::uint64_t> freeTokens;
    std::uint64_t initialNumberOfObjects = defaultInitialNumberOfObjects;
    std::uint64_t bytesInEachObject = 0;
    TSMutexHandle* theMutexHandle;
};

std::ostream& operator<<(std::ostream& out, const TSMemoryPoolObject& object);
std::ostream& operator<<(std::ostream& out, const TSMemoryPool& pool);
