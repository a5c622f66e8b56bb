// The yield record's fields by selector, for yield functions that read and
// change the record without knowing its layout.
#include <cstring>

#include "TSYieldRecord.h"
#include "tessaron.h"

namespace {

enum : int { kSelectorTimeout = 1, kSelectorCount = 2, kSelectorKind = 3 };
constexpr long kParameterSize = 8;

}  // namespace

extern "C" {

int TSSetYieldParameter(struct TSYieldRecord* record, int selector, const void* value, long* size) {
    if (record == nullptr || value == nullptr || size == nullptr)
        return 0;
    // The kind is read-only: its selector fails here but works in TSGetYieldParameter. An unknown
    // selector leaves *size untouched.
    if (selector != kSelectorTimeout && selector != kSelectorCount)
        return 0;
    // The size must match exactly; 4 or 16 is replaced by 8, which tells the caller what to pass
    // next time.
    if (*size != kParameterSize) {
        *size = kParameterSize;
        return 0;
    }
    std::uint64_t given;
    std::memcpy(&given, value, sizeof given);
    if (selector == kSelectorTimeout)
        TSYieldRecordSetTimeout(record, given);
    else
        TSYieldRecordSetCount(record, given);
    return 1;
}

int TSGetYieldParameter(const struct TSYieldRecord* record, int selector, void* value, long* size) {
    if (record == nullptr || value == nullptr || size == nullptr)
        return 0;
    if (selector != kSelectorTimeout && selector != kSelectorCount && selector != kSelectorKind)
        return 0;
    // Taken before *size is overwritten. Unlike in the setter, a larger buffer will do: 16
    // succeeds and reports 8 bytes written, while 4 fails and reports the 8 needed.
    const bool roomy = *size >= kParameterSize;
    *size = kParameterSize;
    if (!roomy)
        return 0;
    // Each field is widened to 64 bits so that the copy has one size.
    std::uint64_t answer = selector == kSelectorTimeout ? record->timeout
                           : selector == kSelectorCount ? record->callCount
                                                        : static_cast<std::uint64_t>(record->kind);
    std::memcpy(value, &answer, sizeof answer);
    return 1;
}

}  // extern "C"
