#pragma once
// Scoped locks.
//
// TSMutex locks a plain TSMutexHandle for its scope; a null handle is allowed
// and locks nothing. TSSmartMutex locks a handle shared through TSSmartPointer
// and holds a reference to it for its scope, so the handle outlives the lock
// even when every other holder lets go.

#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSSmartPointer.h"

class TSMutex : public TSObject {
public:
    // Example: { TSMutex hold(pool->mutex()); ... }  // unlocked at the brace
    explicit TSMutex(TSMutexHandle* handle) : handle(handle) {
        if (handle != nullptr)
            (void)handle->Lock();
    }
    ~TSMutex() override {
        if (handle != nullptr)
            (void)handle->Unlock();
    }
    TSMutex(const TSMutex&) = delete;
    TSMutex& operator=(const TSMutex&) = delete;

private:
    TSMutexHandle* handle;
};

class TSSmartMutex : public TSObject {
public:
    // An empty holder throws "Argument cannot be NULL." (code 3).
    explicit TSSmartMutex(const TSSmartPointer<TSMutexHandle>& shared);
    ~TSSmartMutex() override;
    TSSmartMutex(const TSSmartMutex&) = delete;
    TSSmartMutex& operator=(const TSSmartMutex&) = delete;

private:
    TSSmartPointer<TSMutexHandle> reference;
};
