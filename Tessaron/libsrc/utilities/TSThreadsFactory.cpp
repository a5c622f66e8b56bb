/*
 * Turns kind numbers into concrete locks and conditions and starts threads. Callers who give no
 * name go through withGeneratedName, which draws random names and calls the matching by-name
 * method until one try succeeds. The shared variants wrap the same results in a smart pointer.
 */
#include "TSThreadsFactory.h"

#include "TSFifoCondition.h"
#include "TSFileLockingMutexHandle.h"
#include "TSPipeCondition.h"
#include "TSPthreadCondition.h"
#include "TSPthreadMutexHandle.h"
#include "TSRandomString.h"

namespace {

TSString generatedName(std::size_t length) { return TSRandomString(length).string(); }

// Tries up to 16 generated names of each length from 6 to 56. A TSException
// with code 4 (a system call failed, e.g. the name is taken) counts as a
// failed try, as does a null result; other failures are passed on.
template <class Make>
auto withGeneratedName(Make make) -> decltype(make(TSString())) {
    // At most 51 lengths times 16 tries, so 816 calls of make before the result is null.
    for (std::size_t length = 6; length <= 56; ++length) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            try {
                auto made = make(generatedName(length));
                if (made != nullptr)
                    return made;
            } catch (const TSException& failure) {
                // A code other than 4 would not be cured by another name, so it ends the search at
                // once.
                if (failure.code() != 4)
                    throw TSException(failure.content());
            }
        }
    }
    return nullptr;
}

}  // namespace

TSMutexHandle* TSThreadsFactory::createMutexHandleWithName(const TSString& name, int kind,
                                                           bool recursive) const {
    if (kind == 1)
        return new TSPthreadMutexHandle(recursive);
    // The recursive argument plays no part for file locks.
    if (kind == 0)
        return new TSFileLockingMutexHandle(name);
    return nullptr;
}

TSMutexHandle* TSThreadsFactory::createFileLockingMutexHandleWithName(const TSString& name) const {
    return new TSFileLockingMutexHandle(name);
}

TSMutexHandle* TSThreadsFactory::createNamedMutexHandle(bool recursive) const {
    return createMutexHandle(0, recursive);
}

TSMutexHandle* TSThreadsFactory::createMutexHandle(int kind, bool recursive) const {
    if (kind == 1)
        return new TSPthreadMutexHandle(recursive);
    // An unknown kind makes every try return null, so the caller gets null after all the tries,
    // not an exception.
    return withGeneratedName(
        [&](const TSString& name) { return createMutexHandleWithName(name, kind, recursive); });
}

TSCondition* TSThreadsFactory::createConditionWithName(const TSString& name, int kind) const {
    switch (kind) {
        case TSPipeConditionKind:
            return new TSPipeCondition();
        case TSThreadConditionKind:
            return new TSPthreadCondition();
        case TSFifoConditionKind:
            // The second argument separates creating the FIFO (false) from opening an existing one
            // (true, in openConditionWithName).
            return new TSFifoCondition(name, false);
        default:
            TS_THROW("Unsupported condition type.", 1, 0);
    }
}

TSCondition* TSThreadsFactory::openConditionWithName(const TSString& name, int kind) const {
    switch (kind) {
        case TSThreadConditionKind:
            return new TSPthreadCondition();
        case TSPipeConditionKind:
            TS_THROW("Pipe mode argument cannot be TSOPEN.", 3, 0);
        case TSFifoConditionKind:
            return new TSFifoCondition(name, true);
        default:
            TS_THROW("Unsupported condition type", 1, 0);
    }
}

// Unlike the mutex search, an unsupported kind throws here on the first try, because its code 1 is
// passed on. The result can still be null, which TSThreadSync's constructor checks.
TSCondition* TSThreadsFactory::createCondition(int kind) const {
    return withGeneratedName(
        [&](const TSString& name) { return createConditionWithName(name, kind); });
}

TSCondition* TSThreadsFactory::createFifoConditionWithName(const TSString& name) const {
    return new TSFifoCondition(name, false);
}

TSCondition* TSThreadsFactory::createFifoCondition() const { return createCondition(TSFifoConditionKind); }

TSThread* TSThreadsFactory::createThread(TSThreadFunction function, void* argument) const {
    return new TSThread(function, argument);
}

TSThread* TSThreadsFactory::createThreadForObject(TSThreadableObject* object) const {
    // Checked here because the lambda below is a valid callable even around a null object, so a
    // check for an empty function would not catch it.
    if (object == nullptr)
        TS_THROW("Thread function argument cannot be a NULL pointer.", 1, 0);
    // Only the pointer is captured: the object must outlive the thread's run, and its body must be
    // selected before this call.
    return new TSThread([object] { object->runSelectedThreadBody(); });
}

TSSmartPointer<TSMutexHandle> TSThreadsFactory::createSharedMutexHandle(int kind,
                                                                        bool recursive) const {
    return TSSmartPointer<TSMutexHandle>(createMutexHandle(kind, recursive), true);
}

TSSmartPointer<TSMutexHandle> TSThreadsFactory::createSharedMutexHandleWithName(
    const TSString& name, int kind) const {
    return TSSmartPointer<TSMutexHandle>(createMutexHandleWithName(name, kind, false), true);
}

// The caller owns the result, which is never recursive and may be null for a kind other than 1.
TSMutexHandle* TSCreateMutexHandle(int kind) {
    TSThreadsFactory factory;
    return factory.createMutexHandle(kind, false);
}
