/*
 * Holds the interfaces in a table keyed by name, beside two maps leading from host names and
 * addresses to interface names. Searches by kind walk the table through one helper that returns a
 * pointer or null, which the callers turn into an exception or a bool; the preferred searches try
 * a fixed row of names first. The name lists are members that their getters rebuild and return by
 * reference, so a later call overwrites what an earlier one returned. Domain names appear there
 * after the look-ups have run.
 */
#include "TSInterfaceContainer.h"

#include "TSException.h"

namespace {

// The order is the priority: eth0 is tried before eth1, and so on.
const char* const preferredNames[] = {"eth0", "eth1", "eth2", "eth3", "eth4", "eth5"};

} // namespace

// The tables are emptied before loading because addInterface refuses a name that is already
// present. References to interfaces or addresses handed out earlier are invalid after this call.
void TSInterfaceContainer::reload() {
    interfaces.clear();
    hostnames.clear();
    addresses.clear();
    Domainnames.clear();
    DomainOnlyNames.clear();
    Presentationnames.clear();
    Interfacenames.clear();
    loadInterfaces();
}

void TSInterfaceContainer::addInterface(const TSString& name) {
    // On a duplicate, emplace leaves the existing interface and its addresses untouched and
    // reports false, which becomes code 32.
    if (!interfaces.emplace(name, TSInterface(name)).second)
        TS_THROW("Unable to create interface " + name + ", the interface already exists.", 32, 0);
}

void TSInterfaceContainer::addAddressToInterface(const TSString& name, const TSIPAddress& address) {
    // Creates the interface on demand, so addresses may arrive before anyone has added it.
    if (!hasInterface(name))
        addInterface(name);
    interfaces.at(name).addAddress(address);
}

void TSInterfaceContainer::setInterfaceNumber(const TSString& name, std::uint32_t number) {
    // An unknown name is passed over silently, unlike in addAddressToInterface, which would create
    // it.
    auto found = interfaces.find(name);
    if (found != interfaces.end())
        found->second.setNumber(number);
}

void TSInterfaceContainer::mapHostnameToInterface(const TSString& interfaceName, const TSString& host) {
    // The last mapping of a host wins. The interface name is not checked against the table, so a
    // later interfaceNamed() on it can still throw.
    hostnames[host] = interfaceName;
}

void TSInterfaceContainer::mapAddressToInterface(const TSString& interfaceName, const TSIPAddress& address) {
    addresses[address] = interfaceName;
}

const TSInterface& TSInterfaceContainer::interfaceNamed(const TSString& name) const {
    auto found = interfaces.find(name);
    // A missing interface is code 33 here but 29 in the address getters below, which matters to
    // callers that go by the code.
    if (found == interfaces.end())
        TS_THROW("Interface " + name + " not found.", 33, 0);
    return found->second;
}

const TSString& TSInterfaceContainer::interfaceOfHostname(const TSString& host) const {
    auto found = hostnames.find(host);
    if (found == hostnames.end())
        TS_THROW("Hostname " + host + " not found.", 29, 0);
    return found->second;
}

namespace {

// The first global, else site-local, else link-local IPv6 address.
const TSIPAddress& bestIPv6(const TSInterface& interface) {
    // Each test guards its getter, so the first two steps cannot throw. The last is unguarded: an
    // interface whose IPv6 addresses are of none of the three kinds ends in code 29.
    if (interface.hasGlobalIPV6Address())
        return interface.globalIPV6Address();
    if (interface.hasSiteLocalIPV6Address())
        return interface.siteLocalIPV6Address();
    return interface.linkLocalIPV6Address();
}

} // namespace

const TSIPAddress& TSInterfaceContainer::ipv4AddressOfInterface(const TSString& name) const {
    auto found = interfaces.find(name);
    if (found == interfaces.end())
        TS_THROW("Interface " + name + " not found.", 29, 0);
    // Tested before the getter so that the message can name the interface; the getter's own
    // message does not.
    if (!found->second.hasIPV4Address())
        TS_THROW("Interface " + name + " has no assigned IPV4 address.", 29, 0);
    return found->second.ipv4Address();
}

const TSIPAddress& TSInterfaceContainer::ipv6AddressOfInterface(const TSString& name) const {
    auto found = interfaces.find(name);
    if (found == interfaces.end())
        TS_THROW("Interface " + name + " not found.", 29, 0);
    if (!found->second.hasIPV6Address())
        TS_THROW("Interface " + name + " has no assigned IPV6 address.", 29, 0);
    // The test above accepts any IPv6 address, so this can still throw for one that is neither
    // global, site-local nor link-local.
    return bestIPv6(found->second);
}

const TSIPAddress& TSInterfaceContainer::ipv4AddressOfHostname(const TSString& host) {
    // Goes from host to interface name to interface, so the answer is that interface's first IPv4
    // address, not one tied to the host. The subscript adds a nameless, empty interface if the
    // mapped name is not in the table, which is why the method is not const; the test below then
    // throws code 29.
    const TSInterface& interface = interfaces[interfaceOfHostname(host)];
    if (!interface.hasIPV4Address())
        TS_THROW(host + " has no IPV4 address.", 29, 0);
    return interface.ipv4Address();
}

const TSIPAddress& TSInterfaceContainer::ipv6AddressOfHostname(const TSString& host) {
    const TSInterface& interface = interfaces[interfaceOfHostname(host)];
    if (!interface.hasIPV6Address())
        TS_THROW(host + " has no IPV6 address.", 29, 0);
    return bestIPv6(interface);
}

namespace {

// Returns a pointer into the table, or null when nothing passes. The loop must bind by reference,
// since the address of a copy would dangle. When several interfaces pass, table order decides.
template <class Test>
const TSInterface* firstPassing(const TSInterfaceContainer::InterfaceTable& table, Test test) {
    for (const auto& entry : table)
        if (test(entry.second))
            return &entry.second;
    return nullptr;
}

} // namespace

const TSInterface& TSInterfaceContainer::siteLocalIPV6Interface() const {
    if (auto found = firstPassing(interfaces, [](const TSInterface& i) { return i.hasSiteLocalIPV6Address(); }))
        return *found;
    TS_THROW("Unable to locate site local IPV6 interface.", 33, 0);
}

const TSInterface& TSInterfaceContainer::linkLocalIPV6Interface() const {
    if (auto found = firstPassing(interfaces, [](const TSInterface& i) { return i.hasLinkLocalIPV6Address(); }))
        return *found;
    TS_THROW("Unable to locate link local IPV6 interface.", 33, 0);
}

const TSInterface& TSInterfaceContainer::loopbackInterface() const {
    if (auto found = firstPassing(interfaces, [](const TSInterface& i) { return i.isLoopbackInterface(); }))
        return *found;
    TS_THROW("Unable to locate loopback interface.", 33, 0);
}

const TSInterface& TSInterfaceContainer::privateIPV4Interface() const {
    if (auto found = firstPassing(interfaces, [](const TSInterface& i) { return i.hasPrivateIPV4Address(); }))
        return *found;
    TS_THROW("Unable to locate an interface with a private IPV4 address.", 33, 0);
}

// Each use defines one const method of the container that is true when at least one interface
// passes the named test. The two names must be paired by hand, as nothing checks that they speak
// of the same kind.
#define TS_ANY_INTERFACE(containerTest, interfaceTest)                                                     \
    bool TSInterfaceContainer::containerTest() const {                                                     \
        return firstPassing(interfaces, [](const TSInterface& i) { return i.interfaceTest(); }) != nullptr; \
    }
TS_ANY_INTERFACE(hasInterfaceWithIPV6Address, hasIPV6Address)
TS_ANY_INTERFACE(hasInterfaceWithGlobalIPV6Address, hasGlobalIPV6Address)
TS_ANY_INTERFACE(hasInterfaceWithSiteLocalIPV6Address, hasSiteLocalIPV6Address)
TS_ANY_INTERFACE(hasInterfaceWithSiteLocalIPV6AddressNotEndingInOne, hasSiteLocalIPV6AddressNotEndingInOne)
TS_ANY_INTERFACE(hasInterfaceWithLinkLocalIPV6Address, hasLinkLocalIPV6Address)
TS_ANY_INTERFACE(hasInterfaceWithLinkLocalIPV6AddressNotEndingInOne, hasLinkLocalIPV6AddressNotEndingInOne)
TS_ANY_INTERFACE(hasInterfaceWithGlobalIPV4Address, hasGlobalIPV4Address)
TS_ANY_INTERFACE(hasInterfaceWithPrivateIPV4Address, hasPrivateIPV4Address)
TS_ANY_INTERFACE(hasInterfaceWithPrivateIPV4AddressNotEndingInOne, hasPrivateIPV4AddressNotEndingInOne)
#undef TS_ANY_INTERFACE

TSList<TSString>& TSInterfaceContainer::interfaceNames() {
    Interfacenames.clear();
    for (const auto& entry : interfaces)
        Interfacenames.push_back(entry.first);
    return Interfacenames;
}

TSList<TSString>& TSInterfaceContainer::rebuild(TSList<TSString>& list, TSList<TSString>& (TSInterface::*names)()) {
    // The member pointer chooses which list each interface builds. Both sides of a merge must be
    // sorted, which holds because every getter passed here sorts its list: a, c merged with b
    // gives a, b, c.
    list.clear();
    // A stable merge: names already in the list stay ahead of equal ones
    // merged later, and each interface's cache is left empty.
    for (auto& entry : interfaces)
        list.merge((entry.second.*names)());
    return list;
}

TSList<TSString>& TSInterfaceContainer::domainNames() { return rebuild(Domainnames, &TSInterface::domainNames); }
TSList<TSString>& TSInterfaceContainer::presentationNames() {
    return rebuild(Presentationnames, &TSInterface::presentationNames);
}
TSList<TSString>& TSInterfaceContainer::domainOnlyNames() {
    return rebuild(DomainOnlyNames, &TSInterface::domainOnlyNames);
}

// Reads the list as it was last built, so call interfaceNames() first; interfaces added since then
// are not seen. The name is returned by value and survives a later rebuild.
TSString TSInterfaceContainer::interfaceName(std::uint64_t position) const {
    // With three names, positions 0 to 2 are valid and 3 throws code 8.
    if (position >= Interfacenames.size())
        TS_THROW("Subscript to large.", 8, 0);
    auto it = Interfacenames.begin();
    std::advance(it, position);
    return *it;
}

TSString TSInterfaceContainer::interfaceName(int position) const {
    // Turned away before the cast, which would make -1 a huge unsigned position.
    if (position < 0)
        TS_THROW("Subscript to large.", 8, 0);
    return interfaceName(std::uint64_t(position));
}

// The result is true whatever was found; a name that could not be looked up just stays absent from
// domainNames().
bool TSInterfaceContainer::lookupDomainNames() {
    for (auto& entry : interfaces)
        entry.second.lookupDomainNames();
    return true;
}

// Fills the domain-only names, so this is the look-up to run before domainOnlyNames().
bool TSInterfaceContainer::lookupAddressNames() {
    for (auto& entry : interfaces)
        entry.second.lookupDomainOnlyNames();
    return true;
}

// Walks both tables in step, which relies on their having the same order; equal sizes keep the
// second iterator in range. The host and address maps take no part. An interface without addresses
// equals nothing, so a container holding one is unequal even to itself.
bool TSInterfaceContainer::operator==(const TSInterfaceContainer& other) const {
    if (interfaces.size() != other.interfaces.size())
        return false;
    auto theirs = other.interfaces.begin();
    for (const auto& mine : interfaces) {
        if (mine.first != theirs->first || mine.second != theirs->second)
            return false;
        ++theirs;
    }
    return true;
}

// Tries the preferred names first, then every interface in table order. Preferred ones that failed
// are tested again in the second round, so the test must give the same answer when repeated.
const TSInterface& TSInterfaceContainer::preferredSearch(const std::function<bool(const TSInterface&)>& test,
                                                         const char* message) {
    for (const char* name : preferredNames) {
        auto found = interfaces.find(name);
        if (found != interfaces.end() && test(found->second))
            return found->second;
    }
    // A copy, so a test that rebuilds the member list cannot disturb the loop. The call also
    // refreshes the list that interfaceName() reads.
    TSList<TSString> names = interfaceNames();
    for (const TSString& name : names) {
        const TSInterface& interface = interfaces.at(name);
        if (test(interface))
            return interface;
    }
    TS_THROW(message, 13, 0);
}

TSString TSInterfaceContainer::preferredName() {
    for (const char* name : preferredNames) {
        auto found = interfaces.find(name);
        if (found != interfaces.end() && !found->second.hasAddressEndingInOne())
            return found->first;
    }
    TSList<TSString>& names = interfaceNames();
    return names.empty() ? TSString() : names.front();
}

std::ostream& operator<<(std::ostream& out, const TSInterfaceContainer& container) {
    // The table key is not printed; the name comes from the interface itself.
    for (const auto& entry : container.interfaceTable())
        out << entry.second << std::endl;
    return out;
}
