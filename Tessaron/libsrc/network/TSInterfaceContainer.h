#pragma once
// TSInterfaceContainer: all network interfaces of the host, in three tables
// (interfaces by name, host names and addresses to interface names) and four
// name lists that are snapshots of their last rebuild. A platform subclass
// fills it (TSLinuxInterfaceContainer) and implements the preference searches.
//
// Names order byte-wise, a proper prefix first (eth0 < eth0.1 < eth10 < eth2).
// Failures are TSException: 29 an address getter finds nothing, 32 an
// interface that exists already, 33 nothing of the kind, 8 a position past
// the end of the name list, 13 a preference search that finds nothing.
// Not locked: a shared container is guarded by its owner.

#include <cstdint>
#include <functional>
#include <ostream>

#include "TSInterface.h"

class TSInterfaceContainer : public TSObject {
public:
    using InterfaceTable = TSMap<TSString, TSInterface>;
    using HostnameTable = TSMap<TSString, TSString>;
    using AddressTable = TSMap<TSIPAddress, TSString>;

    TSInterfaceContainer() = default;
    TSInterfaceContainer(const TSInterfaceContainer&) = default;
    TSInterfaceContainer& operator=(const TSInterfaceContainer&) = default;
    ~TSInterfaceContainer() override = default;

    // Fills the tables from the system; the base does nothing.
    virtual bool loadInterfaces() { return true; }
    virtual const TSInterface& interfaceWithIPV6Address() = 0;
    virtual const TSInterface& interfaceWithIPV4Address() = 0;
    virtual const TSInterface& interfaceWithSiteLocalIPV6Address() = 0;
    virtual const TSInterface& interfaceWithSiteLocalIPV6AddressNotEndingInOne() = 0;
    virtual const TSInterface& interfaceWithLinkLocalIPV6Address() = 0;
    virtual const TSInterface& interfaceWithLinkLocalIPV6AddressNotEndingInOne() = 0;
    virtual const TSInterface& interfaceWithPrivateIPV4Address() = 0;
    virtual const TSInterface& interfaceWithPrivateIPV4AddressNotEndingInOne() = 0;
    virtual const TSInterface& interfaceWithGlobalIPV6Address() = 0;
    virtual const TSInterface& interfaceWithGlobalIPV4Address() = 0;
    virtual TSString preferredInterfaceName() { return TSString(); }
    // Whether the system's interfaces differ from the stored ones.
    virtual bool interfacesChanged() { return false; }

    // Empties every table and list, then loadInterfaces.
    void reload();

    void addInterface(const TSString& name);
    void addInterface(const char* name) { addInterface(TSString(name)); }
    void addAddressToInterface(const TSString& name, const TSIPAddress& address);
    void addAddressToInterface(const char* name, const TSIPAddress& address) {
        addAddressToInterface(TSString(name), address);
    }
    void setInterfaceNumber(const TSString& name, std::uint32_t number);
    void setInterfaceNumber(const char* name, std::uint32_t number) { setInterfaceNumber(TSString(name), number); }
    void mapHostnameToInterface(const TSString& interfaceName, const TSString& host);
    void mapHostnameToInterface(const char* interfaceName, const char* host) {
        mapHostnameToInterface(TSString(interfaceName), TSString(host));
    }
    void mapHostnameToInterface(const char* interfaceName, const TSString& host) {
        mapHostnameToInterface(TSString(interfaceName), host);
    }
    void mapAddressToInterface(const TSString& interfaceName, const TSIPAddress& address);

    bool hasInterface(const TSString& name) const { return interfaces.count(name) != 0; }
    bool hasInterface(const char* name) const { return hasInterface(TSString(name)); }
    const TSInterface& interfaceNamed(const TSString& name) const;
    const TSInterface& interfaceNamed(const char* name) const { return interfaceNamed(TSString(name)); }
    const TSString& interfaceOfHostname(const TSString& host) const;
    const TSIPAddress& ipv4AddressOfInterface(const TSString& name) const;
    const TSIPAddress& ipv4AddressOfInterface(const char* name) const { return ipv4AddressOfInterface(TSString(name)); }
    const TSIPAddress& ipv6AddressOfInterface(const TSString& name) const;
    const TSIPAddress& ipv6AddressOfInterface(const char* name) const { return ipv6AddressOfInterface(TSString(name)); }
    // A host mapped to an interface the table lacks enters that interface
    // (without name or addresses) before failing.
    const TSIPAddress& ipv4AddressOfHostname(const TSString& host);
    const TSIPAddress& ipv4AddressOfHostname(const char* host) { return ipv4AddressOfHostname(TSString(host)); }
    const TSIPAddress& ipv6AddressOfHostname(const TSString& host);
    const TSIPAddress& ipv6AddressOfHostname(const char* host) { return ipv6AddressOfHostname(TSString(host)); }
    const TSInterface& siteLocalIPV6Interface() const;
    const TSInterface& linkLocalIPV6Interface() const;
    const TSInterface& loopbackInterface() const;
    const TSInterface& privateIPV4Interface() const;

    bool hasInterfaceWithIPV6Address() const;
    bool hasInterfaceWithGlobalIPV6Address() const;
    bool hasInterfaceWithSiteLocalIPV6Address() const;
    bool hasInterfaceWithSiteLocalIPV6AddressNotEndingInOne() const;
    bool hasInterfaceWithLinkLocalIPV6Address() const;
    bool hasInterfaceWithLinkLocalIPV6AddressNotEndingInOne() const;
    bool hasInterfaceWithGlobalIPV4Address() const;
    bool hasInterfaceWithPrivateIPV4Address() const;
    bool hasInterfaceWithPrivateIPV4AddressNotEndingInOne() const;

    // Rebuilt on each call; sorted, repeats kept.
    TSList<TSString>& interfaceNames();
    TSList<TSString>& domainNames();
    TSList<TSString>& presentationNames();
    TSList<TSString>& domainOnlyNames();
    // From the list as interfaceNames last built it.
    TSString interfaceName(int position) const;
    TSString interfaceName(std::uint64_t position) const;
    std::size_t interfaceNameCount() const { return Interfacenames.size(); }
    bool atMostOneInterfaceName() const { return Interfacenames.size() <= 1; }
    // Reverse look-ups of every address; always true.
    bool lookupDomainNames();
    bool lookupAddressNames();

    const InterfaceTable& interfaceTable() const { return interfaces; }
    const HostnameTable& hostnameTable() const { return hostnames; }
    const AddressTable& addressTable() const { return addresses; }

    bool operator==(const TSInterfaceContainer& other) const;
    bool operator!=(const TSInterfaceContainer& other) const { return !(*this == other); }

protected:
    // The interface that passes the test, "eth0" to "eth5" first, then all
    // in name order; none throws the message (code 13).
    const TSInterface& preferredSearch(const std::function<bool(const TSInterface&)>& test,
                                       const char* message = "Interface not found.");
    TSString preferredName();

private:
    TSList<TSString>& rebuild(TSList<TSString>& list, TSList<TSString>& (TSInterface::*names)());

    InterfaceTable interfaces;
    HostnameTable hostnames;
    AddressTable addresses;
    TSList<TSString> Domainnames;
    TSList<TSString> DomainOnlyNames;
    TSList<TSString> Presentationnames;
    TSList<TSString> Interfacenames;
};

// Every interface in table order, each on its own line.
std::ostream& operator<<(std::ostream& out, const TSInterfaceContainer& container);
