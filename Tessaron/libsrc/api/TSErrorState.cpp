// Reading, setting and clearing a link's error, and its message in every
// text form.
#include <cstring>

#include "TSApiFrame.h"
#include "TSDeviceStream.h"
#include "TSEnvironment.h"
#include "TSLink.h"
#include "TSMemoryHooks.h"
#include "TSTextForms.h"
#include "tessaron.h"

namespace {

// The message in 16- or 32-bit units from the library's hook; count is
// written only when the copy is made.
template <class Unit>
const Unit* convertedMessage(TSLINK link, int* count, TSTextForm form) {
    const char* message = TSErrorMessage(link);
    std::int64_t units = 0;
    void* copy = TSCopyTextInForm(message, form, &units);
    if (copy != nullptr && count != nullptr)
        *count = static_cast<int>(units);
    return static_cast<const Unit*>(copy);
}

}  // namespace

extern "C" {

int TSGetErrorCode(TSLINK link) {
    if (link == nullptr)
        return kTSErrorConnectionLost;
    TSLinkLock hold(link);
    return link->reportedError();
}

int TSSetErrorCode(TSLINK link, int number) {
    if (link == nullptr || link->errorNumber() != kTSErrorNone)
        return 0;
    TSLinkLock hold(link);
    link->setError(number);
    return 1;
}

int TSRecoverFromError(TSLINK link) {
    if (link == nullptr)
        return 0;
    {
        TSLinkLock hold(link);
        int number = link->errorNumber();
        if (number == kTSErrorConnectionLost || number == kTSErrorAcceptFailed)
            return 0;
        // A link being closed has let its writer and reader go.
        if (link->closingRefuses())
            return 0;
        // A put that failed part-way left bytes the peer cannot read on from.
        if (link->stream != nullptr && link->stream->broken)
            return 0;
        if (number != kTSErrorDeferred) {
            link->setError(kTSErrorNone);
            return 1;
        }
    }
    // A deferred connection is completed, never simply forgotten.
    return TSCompleteConnectionForIO(link);
}

const char* TSErrorMessage(TSLINK link) {
    if (link == nullptr)
        return nullptr;
    int number = TSGetErrorCode(link);
    const char* text = ts_lookup_error_message(TSLinkEnvironment(link), number);
    return text != nullptr ? text : TSLinkErrorText(number);
}

const char* TSErrorMessageUTF8(TSLINK link, int* length) {
    const char* text = TSErrorMessage(link);
    if (text != nullptr && length != nullptr)
        *length = static_cast<int>(std::strlen(text));
    return text;
}

const unsigned short* TSErrorMessageUCS2(TSLINK link, int* count) {
    return convertedMessage<unsigned short>(link, count, TSTextForm::UCS2);
}

const unsigned short* TSErrorMessageUTF16(TSLINK link, int* count) {
    return convertedMessage<unsigned short>(link, count, TSTextForm::UTF16);
}

const unsigned int* TSErrorMessageUTF32(TSLINK link, int* count) {
    return convertedMessage<unsigned int>(link, count, TSTextForm::UTF32);
}

void TSReleaseErrorMessage(TSLINK, const char*) {}
void TSReleaseErrorMessageUTF8(TSLINK, const char*) {}
void TSReleaseErrorMessageUCS2(TSLINK, const unsigned short* text) {
    TSHookFree(const_cast<unsigned short*>(text));
}
void TSReleaseErrorMessageUTF16(TSLINK, const unsigned short* text) {
    TSHookFree(const_cast<unsigned short*>(text));
}
void TSReleaseErrorMessageUTF32(TSLINK, const unsigned int* text) {
    TSHookFree(const_cast<unsigned int*>(text));
}

const char* TSErrorText(int number) { return TSLinkErrorText(number); }

}  // extern "C"
