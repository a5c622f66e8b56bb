/*
 * Finds the first signalled condition of a list in one of two ways. Pipes and FIFOs are polled
 * together through their descriptors, while thread conditions are tried in turn, pass after pass,
 * until one is signalled or the time left runs out.
 */
#include <thread>

#include "TSCondition.h"
#include "TSException.h"
#include "TSPollSet.h"
#include "TSTime.h"

namespace {

bool hasDescriptor(int kind) { return kind == TSFifoConditionKind || kind == TSPipeConditionKind; }

}  // namespace

TSCondition* TSCondition::waitForAny(const TSList<TSCondition*>& conditions, std::int64_t microseconds) {
    if (conditions.empty())
        return nullptr;
    const int firstKind = conditions.front()->ConditionType();
    for (TSCondition* condition : conditions) {
        int kind = condition->ConditionType();
        if (kind != firstKind && !(hasDescriptor(kind) && hasDescriptor(firstKind)))
            TS_THROW("All condition objects must be of the same type.", 3, 0);
    }
    if (hasDescriptor(firstKind)) {
        TSPollSet set;
        for (TSCondition* condition : conditions)
            set.addDescriptor(condition->Descriptor());
        if (!set.wait(microseconds))
            return nullptr;
        // List order decides between several ready conditions; the ones after the first are not
        // reset and keep their signal for a later call.
        for (TSCondition* condition : conditions) {
            if (set.isReady(condition->Descriptor())) {
                condition->Reset();
                return condition;
            }
        }
        return nullptr;
    }
    // Reached when the whole list shares one unknown kind, which passes the check above.
    if (firstKind != TSThreadConditionKind)
        TS_THROW("Found unsupported condition.", 3, 0);
    std::int64_t left = microseconds;
    for (;;) {
        TSTime start;
        for (TSCondition* condition : conditions)
            if (condition->WaitWithTimeout(0))
                return condition;
        // Thread conditions have nothing to poll: the passes give the
        // processor away between them rather than spin on it.
        std::this_thread::yield();
        if (microseconds == -1)
            continue;
        TSTime now;
        now -= start;
        // Each pass deducts its own duration, so a time-out of 0 ends after one pass.
        left -= static_cast<std::int64_t>(now.inMicroseconds());
        if (left <= 0)
            return nullptr;
    }
}
