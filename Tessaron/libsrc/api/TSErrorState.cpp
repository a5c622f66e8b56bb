// Reading, setting and clearing a link's error, and its message in every
// text form.
#include <cstring>

#include "TSApiFrame.h"
#include "TSLink.h"
#include "TSUTF8String.h"
#include "tessaron.h"

namespace {

// The message converted into 16- or 32-bit units from the library's hook.
template <class Unit, class Size, class Convert>
const Unit* convertedMessage(TSLINK link, int* count, Size size, Convert convert) {
    if (link == nullptr)
        return nullptr;
    return TSGuarded(nullptr, static_cast<const Unit*>(nullptr), [&]() -> const Unit* {
        TSSmartPointer<TSUTF8String> text = TSUTF8String::createFromCString(TSErrorMessage(link));
        std::uint64_t bytes = size(*text);
        Unit* units = static_cast<Unit*>(TSHookMalloc(bytes));
        if (units == nullptr)
            return nullptr;
        convert(*text, units, bytes / sizeof(Unit));
        if (count != nullptr)
            *count = static_cast<int>(bytes / sizeof(Unit));
        return units;
    });
}

}  // namespace

extern "C" {

int TSGetErrorCode(TSLINK link) {
    if (link == nullptr)
        return kTSErrorConnectionLost;
    TSLinkLock hold(link);
    return link->errorNumber();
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
    return TSLinkErrorText(TSGetErrorCode(link));
}

const char* TSErrorMessageUTF8(TSLINK link, int* length) {
    const char* text = TSErrorMessage(link);
    if (text != nullptr && length != nullptr)
        *length = static_cast<int>(std::strlen(text));
    return text;
}

const unsigned short* TSErrorMessageUCS2(TSLINK link, int* count) {
    return convertedMessage<unsigned short>(
        link, count, [](const TSUTF8String& s) { return s.ucs2ByteSize(); },
        [](const TSUTF8String& s, unsigned short* units, std::uint64_t n) {
            s.convertToUCS2(units, n);
        });
}

const unsigned short* TSErrorMessageUTF16(TSLINK link, int* count) {
    return convertedMessage<unsigned short>(
        link, count, [](const TSUTF8String& s) { return s.utf16ByteSize(); },
        [](const TSUTF8String& s, unsigned short* units, std::uint64_t n) {
            s.convertToUTF16(units, n);
        });
}

const unsigned int* TSErrorMessageUTF32(TSLINK link, int* count) {
    return convertedMessage<unsigned int>(
        link, count, [](const TSUTF8String& s) { return s.utf32ByteSize(); },
        [](const TSUTF8String& s, unsigned int* units, std::uint64_t n) {
            s.convertToUTF32(units, n);
        });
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
