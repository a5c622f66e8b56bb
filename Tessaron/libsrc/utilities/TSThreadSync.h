#pragma once
// TSThreadSync: a worker thread with the mutex that guards its owner's shared
// state, the thread condition it sleeps on and a shutdown flag.
//
// The worker loops: until shouldShutdown(), work on the shared state under
// getLockHandle() (TSMutex), wait on the condition, then reset it. The owner
// changes the state under the lock and calls signal(). A signal stays pending
// until a wait takes it, so a wait after the signal returns at once.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "TSCondition.h"
#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSThread.h"

class TSThreadSync : public TSObject {
public:
    // Throws "Cannot allocate memory for lockHandle" / "... conditionHandle" (code 5).
    TSThreadSync();
    ~TSThreadSync() override;
    TSThreadSync(const TSThreadSync&) = delete;
    TSThreadSync& operator=(const TSThreadSync&) = delete;

    void lock();
    void unlock();
    TSMutexHandle* getLockHandle() const { return lockHandle; }
    bool isLocked() const;

    void signal();
    bool waitWithTimeout(std::int64_t microseconds);
    bool wait();
    void reset();

    bool isThreadRunning() const { return state.load(std::memory_order_acquire) == 1; }
    // Read by the worker after every wake-up; it returns when this is set.
    bool shouldShutdown() const { return shutdownThread.load(std::memory_order_acquire); }

    // Starts a worker running function(argument), first ending and deleting a
    // running one.
    void startThreadWithFunction(TSThreadFunction function, void* argument);
    // The same with the object's selected thread body; returns true.
    bool startThread(TSThreadableObject* object);
    // Ends a running worker (shutdown flag, signal, join); keeps its TSThread.
    void stopThread();

    std::ostream& Dump(std::ostream& out) const;

private:
    void endWorker();
    void replaceWorker(TSThread* worker);

    TSMutexHandle* lockHandle = nullptr;
    TSCondition* conditionHandle = nullptr;
    TSThread* threadHandle = nullptr;
    std::atomic<bool> shutdownThread{false};
    std::atomic<std::int32_t> state{0};
};

std::ostream& operator<<(std::ostream& out, const TSThreadSync& sync);
