// A link's name with its length and in the 16- and 32-bit forms, and the
// second entry of the serial number.
#include <cstring>

#include "TSApiFrame.h"
#include "TSLink.h"
#include "TSMemoryHooks.h"
#include "TSTextForms.h"
#include "tessaron.h"

namespace {

// The name converted under the link's lock, so a concurrent TSSetLinkName
// cannot free it half-way; count 0 when there is no copy.
template <class Unit>
const Unit* nameInForm(TSLINK link, int* count, TSTextForm form) {
    if (count != nullptr)
        *count = 0;
    if (link == nullptr)
        return nullptr;
    TSLinkLock hold(link);
    if (link->attributes == nullptr || link->attributes->name == nullptr)
        return nullptr;
    std::int64_t units = 0;
    void* copy = TSCopyTextInForm(link->attributes->name, form, &units);
    if (copy != nullptr && count != nullptr)
        *count = static_cast<int>(units);
    return static_cast<const Unit*>(copy);
}

}  // namespace

extern "C" {

const char* TSGetLinkNameWithLength(TSLINK link, long* length) {
    if (length != nullptr)
        *length = 0;
    if (link == nullptr)
        return nullptr;
    TSLinkLock hold(link);
    const char* name = link->attributes != nullptr ? link->attributes->name : nullptr;
    if (name != nullptr && length != nullptr)
        *length = static_cast<long>(std::strlen(name));
    return name;
}

void TSReleaseLinkName(TSLINK, const char*) {}

const unsigned short* TSGetLinkNameUCS2(TSLINK link, int* count) {
    return nameInForm<unsigned short>(link, count, TSTextForm::UCS2);
}

const unsigned short* TSGetLinkNameUTF16(TSLINK link, int* count) {
    return nameInForm<unsigned short>(link, count, TSTextForm::UTF16);
}

const unsigned int* TSGetLinkNameUTF32(TSLINK link, int* count) {
    return nameInForm<unsigned int>(link, count, TSTextForm::UTF32);
}

void TSReleaseLinkNameUCS2(TSLINK, const unsigned short* name) { TSHookFree(const_cast<unsigned short*>(name)); }

void TSReleaseLinkNameUTF16(TSLINK, const unsigned short* name) { TSHookFree(const_cast<unsigned short*>(name)); }

void TSReleaseLinkNameUTF32(TSLINK, const unsigned int* name) { TSHookFree(const_cast<unsigned int*>(name)); }

int64_t TSGetLinkSerialNumber(TSLINK link) { return TSLinkSerialNumber(link); }

}  // extern "C"
