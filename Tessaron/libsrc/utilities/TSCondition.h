#pragma once
// TSCondition: a waitable event. Kind 2 is a thread condition variable, kind 1
// an anonymous pipe, kind 0 a named FIFO; the pipe and FIFO kinds also give a
// descriptor, so a condition can be polled together with sockets.
//
// Time-outs are signed microseconds: -1 (any negative) waits without limit,
// 0 only takes a pending signal.

#include <cstdint>

#include "TSObject.h"
#include "TSStdAllocator.h"

class TSCondition : public TSObject {
public:
    TSCondition() = default;
    TSCondition(const TSCondition&) = delete;
    TSCondition& operator=(const TSCondition&) = delete;
    ~TSCondition() override = default;

    virtual void NoOperation() {}
    // Marks the condition signalled and wakes a waiter; the signal stays until
    // a wait takes it or Reset clears it.
    virtual void Signal() {}
    // True when a signal was taken within the time-out; false on time-out.
    virtual bool WaitWithTimeout(std::int64_t microseconds) {
        (void)microseconds;
        return false;
    }
    virtual bool Wait() { return WaitWithTimeout(-1); }
    virtual void Reset() {}
    // The descriptor that turns readable when the condition is signalled.
    virtual int Descriptor() = 0;
    virtual int ConditionType() const = 0;
    // Whether a signal is pending, without taking it.
    virtual bool SignaledQ() { return false; }

    // The first condition of the list (in list order) found signalled, with
    // its signal taken; null when the time-out passes or the list is empty.
    // FIFO and pipe conditions may be mixed in one list; thread conditions
    // only with each other. Errors: "All condition objects must be of the
    // same type." / "Found unsupported condition." (code 3).
    // Example: TSCondition* woken = TSCondition::waitForAny({fifo, pipe}, 1000000);
    static TSCondition* waitForAny(const TSList<TSCondition*>& conditions, std::int64_t microseconds);
};

// Condition kinds.
enum : int { TSFifoConditionKind = 0, TSPipeConditionKind = 1, TSThreadConditionKind = 2 };
