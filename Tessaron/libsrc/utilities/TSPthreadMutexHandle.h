#pragma once
// TSPthreadMutexHandle: the thread mutex (lock kind 1), recursive when asked.

#include <pthread.h>

#include "TSMutexHandle.h"
#include "TSUnixSyncObject.h"

class TSPthreadMutexHandle : public TSMutexHandle, public TSUnixSyncObject {
public:
    // Throws "Pthread_mutex_init error." (code 4, errno = the returned error).
    explicit TSPthreadMutexHandle(bool recursive = false);
    ~TSPthreadMutexHandle() override;

    // A failing pthread call gives false and leaves `locked` as it was.
    bool Lock() override;
    bool Unlock() override;

private:
    pthread_mutex_t mutex;
};
