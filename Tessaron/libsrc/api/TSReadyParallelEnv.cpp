/*
 * Keeps one growable array of descriptors, taken from the memory hooks, and copies each caller's
 * list into it under a mutex. The slot count and the pointer change together, so a count of 0 goes
 * with a null array. A record is made by allocating the object and then its array, and destruction
 * runs through the same clear that callers can use directly.
 */
#include "TSReadyParallelEnv.h"

#include <cstring>

#include "TSMemoryHooks.h"

readyParallelEnv::~readyParallelEnv() { clear(this); }

readyParallelEnv* readyParallelEnv::create() {
    readyParallelEnv* record = nullptr;
    try {
        record = new readyParallelEnv();
    } catch (...) {
        return nullptr;
    }
    // Without its array the new object is useless, so it is deleted here and the caller gets null,
    // never a half-made record.
    if (init(record) != 0) {
        delete record;
        return nullptr;
    }
    return record;
}

void readyParallelEnv::dispose(readyParallelEnv* record) { delete record; }

int readyParallelEnv::init(readyParallelEnv* record) {
    std::lock_guard<std::mutex> hold(record->mutex);
    record->descriptors = static_cast<std::int32_t*>(TSHookMalloc(sizeof(std::int32_t) * kInitialCapacity));
    record->slots = record->descriptors != nullptr ? kInitialCapacity : 0;
    return record->descriptors != nullptr ? 0 : 8;
}

void readyParallelEnv::clear(readyParallelEnv* record) {
    std::lock_guard<std::mutex> hold(record->mutex);
    TSHookFree(record->descriptors);
    record->descriptors = nullptr;
    record->slots = 0;
}

bool readyParallelEnv::record(const std::int32_t* given, std::int64_t n) {
    std::lock_guard<std::mutex> hold(mutex);
    // With 20 slots, n = 25 replaces the array by one of 25; a later n = 5 keeps those 25 and
    // overwrites the first five. The old contents are not carried over, since the copy below
    // writes the whole new list.
    if (n > slots) {
        TSHookFree(descriptors);
        descriptors = static_cast<std::int32_t*>(TSHookMalloc(sizeof(std::int32_t) * static_cast<std::size_t>(n)));
        // A count of 0 after a failed allocation makes the next nonempty call allocate again
        // instead of copying through a null pointer.
        slots = descriptors != nullptr ? n : 0;
        if (descriptors == nullptr)
            return false;
    }
    std::memcpy(descriptors, given, sizeof(std::int32_t) * static_cast<std::size_t>(n));
    return true;
}

std::int64_t readyParallelEnv::capacity() const {
    std::lock_guard<std::mutex> hold(mutex);
    return slots;
}
