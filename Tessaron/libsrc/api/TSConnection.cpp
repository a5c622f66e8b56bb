// Completing a deferred connection before a link's first read or write.
#include "TSLink.h"
#include "TSLinkErrors.h"
#include "tessaron.h"

extern "C" int TSCompleteConnectionForIO(TSLINK link) {
    if (link == nullptr)
        return 0;
    int number = link->errorNumber();
    if (number != kTSErrorDeferred)
        return number == kTSErrorNone ? 1 : 0;
    // Activation needs the link's device stream; a link without one stays
    // deferred and every read or write on it fails at the gate.
    return 0;
}
