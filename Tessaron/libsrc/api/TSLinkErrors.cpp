#include "TSLinkErrors.h"

#include <cstdio>

const TSLinkErrorRow TSLinkErrorRows[] = {
#define TS_LINK_ERROR_ROW(name, number, message) {message, number},
    TS_LINK_ERROR_TABLE(TS_LINK_ERROR_ROW)
#undef TS_LINK_ERROR_ROW
    {nullptr, 0},
};

const char* TSLinkErrorRowText(std::int64_t number) {
    for (const TSLinkErrorRow* row = TSLinkErrorRows; row->message != nullptr; ++row)
        if (row->number == number)
            return row->message;
    return nullptr;
}

const char* TSLinkErrorText(std::int64_t number) {
    if (const char* text = TSLinkErrorRowText(number))
        return text;
    // Per thread, so two threads composing texts never see each other's digits;
    // "Error " and any 64-bit number with its sign take at most 27 bytes.
    thread_local char composed[32];
    std::snprintf(composed, sizeof composed, "Error %lld", static_cast<long long>(number));
    return composed;
}
