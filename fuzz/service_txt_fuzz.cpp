// A DNS-SD answer names a link: the SRV port, the host name and the TXT
// items "interface", "options", "protocol" and "linkname", all from whoever
// answers on the local network. Read as the service manager reads them and
// then split as the TCP/IP world splits a link name, none may crash, and
// the pieces are cut from the name they came from.
// Input: byte 0 is the host name's length (mod 64), bytes 1-2 the SRV port
// as it arrived, then the host name, then the TXT record in its wire form
// (length-prefixed strings).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "LinuxServiceManager.h"
#include "TSTCPIPWire.h"

#include "FuzzSupport.h"

namespace {

// The TXT wire parser of the same Avahi library the service manager loads.
struct AvahiListCalls {
    int (*parse)(const void*, size_t, AvahiStringList**) = nullptr;
    void (*release)(AvahiStringList*) = nullptr;
};

const AvahiListCalls& listCalls() {
    static const AvahiListCalls calls = [] {
        AvahiListCalls c;
        void* library = ::dlopen("libavahi-common.so.3", RTLD_NOW);
        if (library == nullptr)
            fuzzFail("libavahi-common.so.3 is missing");
        c.parse = reinterpret_cast<decltype(c.parse)>(::dlsym(library, "avahi_string_list_parse"));
        c.release = reinterpret_cast<decltype(c.release)>(::dlsym(library, "avahi_string_list_free"));
        if (c.parse == nullptr || c.release == nullptr || LinuxServiceManager::functions() == nullptr)
            fuzzFail("Avahi functions");
        return c;
    }();
    return calls;
}

bool within(const TSString& piece, const TSString& whole) { return piece.empty() || whole.find(piece) != TSString::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > 8192)
        return 0;
    const AvahiListCalls& calls = listCalls();
    const std::size_t hostLength = data[0] % 64;
    if (size < 3 + hostLength)
        return 0;
    const std::uint16_t port = std::uint16_t(data[1] | (data[2] << 8));
    const std::string host(reinterpret_cast<const char*>(data + 3), hostLength);
    const std::uint8_t* record = data + 3 + hostLength;
    const std::size_t recordSize = size - 3 - hostLength;

    AvahiStringList* txt = nullptr;
    if (recordSize > 0 && calls.parse(record, recordSize, &txt) != 0)
        return 0;
    TSResolvedLinkService found;
    const bool read = TSResolvedLinkServiceFromAnswer(port, hostLength > 0 ? host.c_str() : nullptr, txt, found);
    calls.release(txt);
    if (!read)
        return 0;
    const TSString name(found.linkName.data(), found.linkName.size());
    for (const TSString& location : {TSString(), TSString(host.c_str())}) {
        const TSNameAndPorts nap = TSNameAndPorts::parse(name, location);
        FUZZ_CHECK(within(nap.DataPort, name) && within(nap.MesgPort, name));
        FUZZ_CHECK(location.empty() ? within(nap.Hostname, name) : nap.Hostname == location);
    }
    return 0;
}
