#include "TSYieldRecord.h"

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
    if (record != nullptr)
        ++record->callCount;
    if (function == nullptr)
        return 0;
    return static_cast<std::int16_t>(function(cookie, record));
}

void TSCallMessageHandler(TSMessageHandler handler, void* cookie, std::int64_t code, std::int64_t argument) {
    if (handler != nullptr)
        handler(cookie, static_cast<std::int32_t>(code), static_cast<std::int32_t>(argument));
}
