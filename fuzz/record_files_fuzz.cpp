// Record files in the shared temporary folder are written by other
// processes, or planted by anyone who can write there. Whatever they hold,
// the segment record and the sync-object name record are read without
// reading outside the file, give values that write back to the same
// record, and fail only with their documented errors.
// Input: byte 0 picks the reader (even: segment record, odd: name record);
// the rest is the file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "TSData.h"
#include "TSException.h"
#include "sharedmemory/TSSHMRecordManager.h"
#include "TSSyncObjectNameRecord.h"

#include "FuzzSupport.h"

namespace {

void segmentRecord(const std::uint8_t* data, std::size_t size) {
    TSData bytes(size == 0 ? nullptr : data, size);
    TSSHMRecord record;
    try {
        record = TSSHMRecordFileFormat::parse(bytes);
    } catch (const TSException& failure) {
        FUZZ_CHECK(failure.code() == 15);
        return;
    }
    TSSmartPointer<TSData> written = TSSHMRecordFileFormat::format(record);
    FUZZ_CHECK(TSSHMRecordFileFormat::parse(*written) == record);
}

void nameRecord(const std::uint8_t* data, std::size_t size) {
    TSData bytes(size == 0 ? nullptr : data, size);
    TSSyncObjectNameRecordList records;
    try {
        records = TSSyncObjectNameRecordFileFormat::readRecords(bytes);
    } catch (const TSException& failure) {
        FUZZ_CHECK(failure.code() == 70);
        return;
    }
    TSSyncObjectNameRecordList known;
    for (const TSSyncObjectNameRecord& record : records) {
        FUZZ_CHECK(record.objectName.find('\n') == TSString::npos && record.objectName.find(':') == TSString::npos);
        (void)TSIsSafeSyncObjectName(record.objectName);
        if (record.objectType != TSSyncObjectUnknown)
            known.push_back(record);
    }
    TSSmartPointer<TSData> written = TSSyncObjectNameRecordFileFormat::writeRecords(records);
    TSSyncObjectNameRecordList again = TSSyncObjectNameRecordFileFormat::readRecords(*written);
    FUZZ_CHECK(again == known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16)
        return 0;
    if (data[0] % 2 == 0)
        segmentRecord(data + 1, size - 1);
    else
        nameRecord(data + 1, size - 1);
    return 0;
}
