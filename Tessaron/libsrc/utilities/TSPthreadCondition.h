#pragma once
// TSPthreadCondition: condition kind 2, a condition variable with a
// `signaled` flag kept under its own mutex. Signal wakes every waiter; the
// first one to run takes the signal.

#include <pthread.h>

#include "TSCondition.h"

class TSPthreadCondition : public TSCondition {
public:
    // Throws "Pthread_mutex_init error." / "Pthread_cond_init error." (code 4).
    TSPthreadCondition();
    ~TSPthreadCondition() override;

    void Signal() override;
    // Deadlines come from the monotonic clock with microsecond precision;
    // spurious wake-ups keep waiting, and a signal that lands at the deadline
    // is still reported as a signal.
    bool WaitWithTimeout(std::int64_t microseconds) override;
    void Reset() override;
    // Throws "pthread condition has no associated file descriptor." (code 1).
    int Descriptor() override;
    int ConditionType() const override { return TSThreadConditionKind; }
    bool SignaledQ() override;

private:
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool signaled = false;  // guarded by mutex
};
