#ifndef TSCALLBACKHANDLERS_H
#define TSCALLBACKHANDLERS_H

#include <cstdint>
#include <ostream>

#include "TSObject.h"

struct TSYieldRecord;
// Called between waits with the installing link as cookie; a non-zero answer
// asks the waiting operation to back out.
typedef int (*TSYieldFunction)(void* cookie, TSYieldRecord* record);
// Called with the installing link as cookie for an out-of-band message.
typedef void (*TSMessageHandler)(void* cookie, int code, int argument);

// The yield function and message handler of one in-process connection, with
// their cookies and the pending-message fields.  Plain data: the in-process
// transport reads and writes the fields under its own lock and copies the
// record whole.
class TSCallbackHandlers : public TSObject {
public:
    TSCallbackHandlers() = default;
    TSCallbackHandlers(const TSCallbackHandlers&) = default;
    TSCallbackHandlers& operator=(const TSCallbackHandlers&) = default;
    ~TSCallbackHandlers() override = default;

    void* YieldCookie = nullptr;
    TSYieldFunction YieldFunction = nullptr;
    void* MessageCookie = nullptr;
    TSMessageHandler MessageHandler = nullptr;
    unsigned char messagePending = 0;
    std::int32_t messageCode = 0;
    std::int32_t messageArgument = 0;
};

std::ostream& operator<<(std::ostream& out, const TSCallbackHandlers& handlers);

#endif
