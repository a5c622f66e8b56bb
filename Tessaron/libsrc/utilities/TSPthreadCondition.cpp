/*
 * Turns a pthread condition variable into an event that clears itself: a signal sets a flag under
 * the mutex, and the wait that finds it set takes it and clears it. Since the flag outlasts the
 * broadcast, a signal sent while nobody waits is kept for the next wait, and two signals with no
 * wait between them count as one. SignaledQ looks without taking the signal; Reset drops a pending
 * one.
 */
#include "TSPthreadCondition.h"

#include <cerrno>
#include <ctime>

#include "TSException.h"
#include "TSMonotonicClock.h"

namespace {

// Unlocks on every way out of a scope, including the throws below. When the lock itself fails, the
// constructor throws, so the destructor does not run and a mutex not held is not unlocked.
class MutexLock {
public:
    MutexLock(pthread_mutex_t& mutex, const char* failure) : mutex_(mutex) {
        int result = pthread_mutex_lock(&mutex_);
        if (result != 0)
            TS_THROW(failure, 4, result);
    }
    ~MutexLock() { pthread_mutex_unlock(&mutex_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};

}  // namespace

TSPthreadCondition::TSPthreadCondition() {
    int result = pthread_mutex_init(&mutex, nullptr);
    if (result != 0)
        TS_THROW("Pthread_mutex_init error.", 4, result);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // pthread_cond_timedwait reads its absolute deadline on this clock, so it has to be the one
    // TSMonotonicDeadline uses.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    result = pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
    if (result != 0) {
        // A constructor that throws gets no destructor call, so the mutex made above is destroyed
        // here.
        pthread_mutex_destroy(&mutex);
        TS_THROW("Pthread_cond_init error.", 4, result);
    }
}

TSPthreadCondition::~TSPthreadCondition() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
}

void TSPthreadCondition::Signal() {
    MutexLock hold(mutex, "Pthread_mutex_lock error.");
    signaled = true;
    int result = pthread_cond_broadcast(&condition);
    if (result != 0)
        TS_THROW("Pthread_cond_broadcast error.", 4, result);
}

bool TSPthreadCondition::WaitWithTimeout(std::int64_t microseconds) {
    // The deadline is taken before the lock, so time spent waiting for the
    // mutex counts against the time-out.
    // Only -1 waits without limit; 0, and a time left that has gone below
    // zero, look once without waiting.
    bool limited = microseconds != -1;
    timespec deadline{};
    if (limited && microseconds > 0)
        deadline = TSMonotonicDeadline(microseconds);
    MutexLock hold(mutex, "Pthread_mutex_lock error.");
    if (limited && microseconds <= 0) {
        bool result = signaled;
        signaled = false;
        return result;
    }
    // A waiter that wakes after another took the signal finds the flag false and sleeps again,
    // towards the same deadline.
    while (!signaled) {
        int result = limited ? pthread_cond_timedwait(&condition, &mutex, &deadline)
                             : pthread_cond_wait(&condition, &mutex);
        if (result == ETIMEDOUT)
            break;
        if (result != 0)
            TS_THROW("Pthread_cond_wait(timedwait) error.", 4, result);
    }
    bool result = signaled;
    signaled = false;
    return result;
}

void TSPthreadCondition::Reset() {
    MutexLock hold(mutex, "pthread_mutex_lock failed in TSPthreadCondition::Reset");
    signaled = false;
}

int TSPthreadCondition::Descriptor() {
    TS_THROW("pthread condition has no associated file descriptor.", 1, 0);
}

bool TSPthreadCondition::SignaledQ() {
    try {
        MutexLock hold(mutex, "Pthread_mutex_lock error.");
        return signaled;
    } catch (const TSException& failure) {
        // A failed lock arrives here with code 4 and reads as not signaled.
        if (failure.code() == 4 || failure.code() == 7 || failure.code() == 17)
            return false;
        throw TSException(failure.content());
    }
}
