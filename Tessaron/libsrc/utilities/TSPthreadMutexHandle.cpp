#include "TSPthreadMutexHandle.h"

#include "TSException.h"

TSPthreadMutexHandle::TSPthreadMutexHandle(bool recursive) {
    int result;
    if (recursive) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        result = pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    } else {
        result = pthread_mutex_init(&mutex, nullptr);
    }
    if (result != 0)
        TS_THROW("Pthread_mutex_init error.", 4, result);
}

TSPthreadMutexHandle::~TSPthreadMutexHandle() { pthread_mutex_destroy(&mutex); }

bool TSPthreadMutexHandle::Lock() {
    if (pthread_mutex_lock(&mutex) != 0)
        return false;
    locked.store(true, std::memory_order_relaxed);
    return true;
}

bool TSPthreadMutexHandle::Unlock() {
    // Cleared before the unlock, so a new holder's `true` is never
    // overwritten. Plain relaxed loads and stores: the flag is informative
    // and must not cost a locked instruction on every unlock.
    bool was = locked.load(std::memory_order_relaxed);
    locked.store(false, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&mutex) != 0) {
        locked.store(was, std::memory_order_relaxed);
        return false;
    }
    return true;
}
