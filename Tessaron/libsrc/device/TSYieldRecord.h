#pragma once
// The record a waiting device hands to its link's yield function, and the two
// helpers through which devices call a link's yield function and message
// handler. Devices never call the hooks directly, so that the call count is
// kept in one place and the argument widths are the same for every world.

#include <cstdint>

#include "TSCallbackHandlers.h"

struct TSYieldRecord {
    std::uint16_t header;    // 1 once prepared
    std::uint64_t timeout;   // seconds, at most kTSYieldTimeoutLimit
    std::int64_t kind;       // what the waiting operation is (given at set-up)
    std::uint64_t callCount; // calls of the yield function so far
};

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
// Calls the handler with the cookie and the code and argument as 32-bit
// values; a null handler is not called.
void TSCallMessageHandler(TSMessageHandler handler, void* cookie, std::int64_t code, std::int64_t argument);
