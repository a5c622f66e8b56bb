#pragma once
// TSThreadsFactory: the stateless factory of the library's locks, conditions
// and threads, made on the stack where needed. Objects it returns belong to
// the caller, who deletes them through their virtual destructor.
//
// Lock kinds: 1 thread mutex, 0 file lock between processes (by name).
// Condition kinds: 2 thread condition, 1 pipe, 0 named FIFO.

#include "TSCondition.h"
#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"
#include "TSThread.h"

class TSThreadsFactory : public TSObject {
public:
    TSThreadsFactory() = default;
    ~TSThreadsFactory() override = default;

    // Kind 1: a thread mutex (the name is ignored); kind 0: a file lock on
    // the lock file of that name in the sync-object directory, shared with
    // every process that names it. Other kinds give null.
    [[nodiscard]] TSMutexHandle* createMutexHandleWithName(const TSString& name, int kind,
                                                           bool recursive) const;
    // Kind 1: a thread mutex. Other kinds: a lock under a generated name,
    // trying up to 16 names of each length from 6 to 56; null when none works.
    // Example: std::unique_ptr<TSMutexHandle> m(factory.createMutexHandle(1, false));
    [[nodiscard]] TSMutexHandle* createMutexHandle(int kind, bool recursive) const;

    // A file lock on the named lock file (lock kind 0).
    [[nodiscard]] TSMutexHandle* createFileLockingMutexHandleWithName(const TSString& name) const;
    // createMutexHandle with kind 0.
    [[nodiscard]] TSMutexHandle* createNamedMutexHandle(bool recursive) const;

    // Kind 0: creates a FIFO of that name in the sync-object directory; kind
    // 1: a pipe condition; kind 2: a thread condition (the name is ignored
    // for both). Kinds above 2 throw "Unsupported condition type." (code 1).
    [[nodiscard]] TSCondition* createConditionWithName(const TSString& name, int kind) const;
    // Opens an existing condition: kind 0 opens the named FIFO (to signal
    // it); kind 2 gives a new thread condition; kind 1
    // throws "Pipe mode argument cannot be TSOPEN." (code 3); kinds above 2
    // throw "Unsupported condition type" (code 1).
    [[nodiscard]] TSCondition* openConditionWithName(const TSString& name, int kind) const;
    // A condition under a generated name (as createMutexHandle), or null.
    [[nodiscard]] TSCondition* createCondition(int kind) const;
    // A new FIFO condition of that name / under a generated name.
    [[nodiscard]] TSCondition* createFifoConditionWithName(const TSString& name) const;
    [[nodiscard]] TSCondition* createFifoCondition() const;

    // Starts a thread running function(argument).
    [[nodiscard]] TSThread* createThread(TSThreadFunction function, void* argument) const;
    // Starts a thread running the object's selected thread body.
    [[nodiscard]] TSThread* createThreadForObject(TSThreadableObject* object) const;

    // createMutexHandle wrapped in a new thread-safe TSSmartPointer that owns it.
    [[nodiscard]] TSSmartPointer<TSMutexHandle> createSharedMutexHandle(int kind, bool recursive) const;
    // createMutexHandleWithName (not recursive) wrapped the same way.
    [[nodiscard]] TSSmartPointer<TSMutexHandle> createSharedMutexHandleWithName(const TSString& name,
                                                                              int kind) const;
};
