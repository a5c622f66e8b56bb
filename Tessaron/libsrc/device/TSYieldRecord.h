#pragma once
// The record a waiting device hands to its link's yield function, and the two
// helpers through which devices call a link's yield function and message
// handler. Devices never call the hooks directly, so that the call count is
// kept in one place and the argument widths are the same for every world.

#include <cstdint>

#include "TSCallbackHandlers.h"
// The record and these helpers are public: callers' yield functions read
// the record, so its layout and the functions' C linkage come from there.
#include "tessaron.h"

constexpr std::uint64_t kTSYieldTimeoutLimit = 600;

// Example:
//   TSYieldRecord r; TSYieldRecordPrepare(&r); TSYieldRecordInit(&r, 3);
//   TSYieldRecordSetTimeout(&r, 12);
//   while (!ready) if (TSCallYieldFunction(f, cookie, &r) != 0) backOut();
//   TSYieldRecordDone(&r);
void TSYieldRecordPrepare(TSYieldRecord* record);
// Time-out 0, the kind, count 0.
void TSYieldRecordInit(TSYieldRecord* record, std::int64_t kind);
// Values above 600 become 600.
void TSYieldRecordSetTimeout(TSYieldRecord* record, std::uint64_t seconds);
void TSYieldRecordSetCount(TSYieldRecord* record, std::uint64_t count);
// 0 for a null record.
std::uint64_t TSYieldRecordGetTimeout(const TSYieldRecord* record);
std::uint64_t TSYieldRecordGetCount(const TSYieldRecord* record);
void TSYieldRecordDone(TSYieldRecord* record);

// Counts the call in the record (when there is one) and calls the function
// with (cookie, record); its answer cut to 16 bits, non-zero meaning "back
// out". A null function answers 0.
int TSCallYieldFunction(TSYieldFunction function, void* cookie, TSYieldRecord* record);
// When a device asks its yield function. Between empty waits it always
// asks. A call that hands over bytes (or room), whether it found them at
// once or they came within a wait, asks too, before it hands them over,
// once kTSYieldPaceMicroseconds have passed since the last ask. Otherwise a
// peer that sends faster than we read, or a byte within every wait's slice,
// would never let the yield function see its deadline: a single token can
// be gigabytes long. One pace per device (a link's waits and reads share
// it), so a run of short calls is paced as one long one.
// Example:
//   if (pace.askIfDue(f, cookie, nullptr) != 0) backOut();
constexpr std::int64_t kTSYieldPaceMicroseconds = 50000;

// Plain data, so that the plain records of the pipes and legacy TCP links
// can hold one: zeroed, it has never asked. Safe to share between threads.
struct TSYieldPace {
    // Asks now and notes the time; the function's answer (0 without one).
    int ask(TSYieldFunction function, void* cookie, TSYieldRecord* record);
    // Asks when the last ask is kTSYieldPaceMicroseconds old; else 0. Cheap
    // when not due (a few nanoseconds): a read that finds its bytes at once
    // calls it every time.
    int askIfDue(TSYieldFunction function, void* cookie, TSYieldRecord* record);
    // True when the last ask is kTSYieldPaceMicroseconds old (or none was
    // made). It reads the coarse clock, which never runs ahead of the clock
    // an ask notes, so it may answer up to one clock tick late, never early.
    bool askIsDue() const;

    std::int64_t lastAsk;  // monotonic microseconds; 0: never
};

// Calls the handler with the cookie and the code and argument as 32-bit
// values; a null handler is not called.
void TSCallMessageHandler(TSMessageHandler handler, void* cookie, std::int64_t code, std::int64_t argument);
