// A link's name, serial number and user data.
#include <cstring>

#include "TSApiFrame.h"
#include "TSLink.h"
#include "tessaron.h"

extern "C" {

const char* TSGetLinkName(TSLINK link) {
    if (link == nullptr)
        return nullptr;
    // The caller gets the link's own storage, not a copy, so the pointer holds only until
    // TSSetLinkName frees that name. The lock ends with this call and does not cover later use of
    // the text.
    TSLinkLock hold(link);
    return link->attributes != nullptr ? link->attributes->name : nullptr;
}

const char* TSNameOfLink(TSLINK link) { return TSGetLinkName(link); }

const char* TSSetLinkName(TSLINK link, const char* name) {
    if (link == nullptr)
        return nullptr;
    TSLinkLock hold(link);
    TSLinkAttributes* attributes = link->attributes;
    if (attributes == nullptr)
        return nullptr;
    char* copy = nullptr;
    if (name != nullptr) {
        std::size_t length = std::strlen(name);
        // The copy is made before the old name is freed, so a failed allocation changes nothing
        // and `name` may even be the link's current name. A null `name` skips this and clears the
        // stored one.
        copy = static_cast<char*>(link->linkSet->pair.allocate(length + 1));
        if (copy == nullptr)
            return nullptr;  // the old name stays
        std::memcpy(copy, name, length + 1);
    }
    link->linkSet->pair.deallocate(attributes->name);
    attributes->name = copy;
    return copy;
}

int64_t TSLinkSerialNumber(TSLINK link) {
    if (link == nullptr)
        return 0;
    TSLinkLock hold(link);
    return link->attributes != nullptr ? link->attributes->serial : 0;
}

void TSSetUserData(TSLINK link, void* data, TSUserDataRelease release) {
    if (link == nullptr)
        return;
    TSLinkLock hold(link);
    // Only stores the pair: the release function of data being replaced is not called here.
    if (link->attributes != nullptr) {
        link->attributes->userData = data;
        link->attributes->userDataRelease = release;
    }
}

void* TSGetUserData(TSLINK link, TSUserDataRelease* release) {
    if (link == nullptr)
        return nullptr;
    TSLinkLock hold(link);
    if (link->attributes == nullptr)
        return nullptr;
    // With a null link or no attributes, `*release` is left unwritten.
    if (release != nullptr)
        *release = link->attributes->userDataRelease;
    return link->attributes->userData;
}

}  // extern "C"
