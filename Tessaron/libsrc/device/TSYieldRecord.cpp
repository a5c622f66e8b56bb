/*
 * Keeps the record handed to yield functions, makes the calls to yield functions and message
 * handlers, and paces how often a yield function is asked. askIfDue checks the age of the last ask
 * and, when it is old enough, goes through ask, which notes the time and calls
 * TSCallYieldFunction.
 */
#include "TSYieldRecord.h"

#include <time.h>

#include <atomic>

#include "TSMonotonicClock.h"

void TSYieldRecordPrepare(TSYieldRecord* record) {
    if (record != nullptr)
        record->header = 1;
}

void TSYieldRecordInit(TSYieldRecord* record, std::int64_t kind) {
    if (record == nullptr)
        return;
    record->timeout = 0;
    record->kind = kind;
    record->callCount = 0;
}

void TSYieldRecordSetTimeout(TSYieldRecord* record, std::uint64_t seconds) {
    if (record != nullptr)
        record->timeout = seconds > kTSYieldTimeoutLimit ? kTSYieldTimeoutLimit : seconds;
}

void TSYieldRecordSetCount(TSYieldRecord* record, std::uint64_t count) {
    if (record != nullptr)
        record->callCount = count;
}

std::uint64_t TSYieldRecordGetTimeout(const TSYieldRecord* record) { return record ? record->timeout : 0; }

std::uint64_t TSYieldRecordGetCount(const TSYieldRecord* record) { return record ? record->callCount : 0; }

void TSYieldRecordDone(TSYieldRecord*) {}

int TSCallYieldFunction(TSYieldFunction function, void* cookie, TSYieldRecord* record) {
    // Counted before the function is tested or called, so a missing function still counts and a
    // present one sees its own call included.
    if (record != nullptr)
        ++record->callCount;
    if (function == nullptr)
        return 0;
    // Only the low 16 bits count: an answer of 65536 becomes 0 and means go on.
    return static_cast<std::int16_t>(function(cookie, record));
}

void TSCallMessageHandler(TSMessageHandler handler, void* cookie, std::int64_t code, std::int64_t argument) {
    if (handler != nullptr)
        handler(cookie, static_cast<std::int32_t>(code), static_cast<std::int32_t>(argument));
}

int TSYieldPace::ask(TSYieldFunction function, void* cookie, TSYieldRecord* record) {
    // Noted before the call, so time spent inside the function counts towards the next pace.
    std::atomic_ref<std::int64_t>(lastAsk).store(TSMonotonicMicroseconds(), std::memory_order_relaxed);
    return TSCallYieldFunction(function, cookie, record);
}

namespace {

// The clock's last tick: about ten times cheaper to read than the precise
// clock, and never ahead of it.
std::int64_t coarseMonotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

bool TSYieldPace::askIsDue() const {
    const std::int64_t last =
        std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(lastAsk)).load(std::memory_order_relaxed);
    // With a last ask at 1000000, the next is due from 1050000. A coarse clock still behind the
    // last ask gives a negative age, which is not due.
    return last == 0 || coarseMonotonicMicroseconds() - last >= kTSYieldPaceMicroseconds;
}

int TSYieldPace::askIfDue(TSYieldFunction function, void* cookie, TSYieldRecord* record) {
    // Without a function no time is noted, so lastAsk stays unchanged.
    if (function == nullptr || !askIsDue())
        return 0;
    return ask(function, cookie, record);
}
