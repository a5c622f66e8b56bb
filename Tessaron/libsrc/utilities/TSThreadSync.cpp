/*
 * Runs one worker thread for an owner and bundles the mutex and the condition the two share.
 * Starting, stopping and destroying all go through endWorker, which sets the shutdown flag,
 * signals the condition and joins. The state value is 1 from the moment a worker is installed
 * until that join has returned, and it decides whether there is anything to end.
 */
#include "TSThreadSync.h"

#include "TSThreadsFactory.h"

TSThreadSync::TSThreadSync() {
    TSThreadsFactory factory;
    lockHandle = factory.createMutexHandle(1, false);
    if (lockHandle == nullptr)
        TS_THROW("Cannot allocate memory for lockHandle", 5, 0);
    try {
        // The destructor does not run when a constructor throws, so both failure paths below free
        // the mutex by hand.
        conditionHandle = factory.createCondition(TSThreadConditionKind);
    } catch (...) {
        delete lockHandle;
        throw;
    }
    if (conditionHandle == nullptr) {
        delete lockHandle;
        TS_THROW("Cannot allocate memory for conditionHandle", 5, 0);
    }
}

TSThreadSync::~TSThreadSync() {
    try {
        endWorker();
    } catch (const TSException&) {
        // A destructor never throws; the worker has been asked to end.
    }
    delete lockHandle;
    delete conditionHandle;
    delete threadHandle;
}

void TSThreadSync::lock() {
    if (lockHandle != nullptr)
        (void)lockHandle->Lock();
}

void TSThreadSync::unlock() {
    if (lockHandle != nullptr)
        (void)lockHandle->Unlock();
}

bool TSThreadSync::isLocked() const { return lockHandle != nullptr && lockHandle->LockedQ(); }

void TSThreadSync::signal() {
    if (conditionHandle != nullptr)
        conditionHandle->Signal();
}

bool TSThreadSync::waitWithTimeout(std::int64_t microseconds) {
    return conditionHandle != nullptr && conditionHandle->WaitWithTimeout(microseconds);
}

bool TSThreadSync::wait() { return waitWithTimeout(-1); }

void TSThreadSync::reset() {
    if (conditionHandle != nullptr)
        conditionHandle->Reset();
}

// Returns at once unless state is 1, so a second stop, or a stop before any start, does nothing.
void TSThreadSync::endWorker() {
    if (state.load(std::memory_order_acquire) != 1)
        return;
    // The flag must be set before the signal: a worker woken by the signal then finds it set and
    // leaves its loop instead of sleeping again.
    shutdownThread.store(true, std::memory_order_release);
    signal();
    if (threadHandle != nullptr)
        threadHandle->join();
    // Cleared only after the join, so the old worker cannot miss it and the next one does not
    // start with it set.
    shutdownThread.store(false, std::memory_order_release);
    state.store(0, std::memory_order_release);
}

void TSThreadSync::replaceWorker(TSThread* worker) {
    delete threadHandle;
    threadHandle = worker;
    state.store(1, std::memory_order_release);
}

void TSThreadSync::startThreadWithFunction(TSThreadFunction function, void* argument) {
    endWorker();
    // Joined above (or never started); a stopped worker's TSThread goes too.
    TSThread* old = threadHandle;
    // Nulled before the new thread is made: if that construction throws, the destructor finds no
    // pointer to an already deleted thread.
    threadHandle = nullptr;
    delete old;
    replaceWorker(new TSThread(function, argument));
}

bool TSThreadSync::startThread(TSThreadableObject* object) {
    endWorker();
    TSThread* old = threadHandle;
    threadHandle = nullptr;
    delete old;
    TSThreadsFactory factory;
    replaceWorker(factory.createThreadForObject(object));
    return true;
}

void TSThreadSync::stopThread() { endWorker(); }

std::ostream& TSThreadSync::Dump(std::ostream& out) const {
    return out << "<TSThreadSync><lockHandle>" << static_cast<const void*>(lockHandle)
               << "</lockHandle><conditionHandle>" << static_cast<const void*>(conditionHandle)
               << "</conditionHandle><threadHandle>" << static_cast<const void*>(threadHandle)
               << "</threadHandle><shutdownThread>" << (shouldShutdown() ? 1 : 0)
               << "</shutdownThread><state>" << state.load(std::memory_order_acquire)
               << "</state></TSThreadSync>";
}

std::ostream& operator<<(std::ostream& out, const TSThreadSync& sync) { return sync.Dump(out); }
