#pragma once
// TSMutexHandle: a lock the library only ever talks to through these virtual
// operations. Kind 1 is a thread mutex (TSPthreadMutexHandle); kind 0, the
// file lock between processes, is made by the threads factory by name.

#include <atomic>
#include <ostream>

#include "TSObject.h"

class TSMutexHandle : public TSObject {
public:
    TSMutexHandle() = default;
    TSMutexHandle(const TSMutexHandle&) = delete;
    TSMutexHandle& operator=(const TSMutexHandle&) = delete;
    ~TSMutexHandle() override = default;

    virtual void NoOperation() {}
    // True when the lock was taken / given back.
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
    // Informative only: whether a holder has it locked right now.
    virtual bool LockedQ() const { return locked.load(std::memory_order_relaxed); }

protected:
    std::atomic<bool> locked{false};
};

// The debug text of a lock is empty.
inline std::ostream& operator<<(std::ostream& out, const TSMutexHandle&) { return out; }

// A new non-recursive lock of the given kind (1: thread mutex), owned by the
// caller; null when none can be made. This is the lock of every TSSmartPointer
// made with the thread-safe flag.
// Example: TSMutexHandle* m = TSCreateMutexHandle(1); m->Lock(); m->Unlock(); delete m;
[[nodiscard]] TSMutexHandle* TSCreateMutexHandle(int kind);
