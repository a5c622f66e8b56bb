/*
 * Keeps the addresses of one interface in a list that is created on the first add, and answers
 * questions by kind by running small predicates over it through any() and first(). A has-test and
 * the getter of the same kind share one predicate, so a true test means the getter finds an
 * address. Domain names live in the addresses: the look-ups must run before the domain lists have
 * anything to show.
 */
#include "TSInterface.h"

#include "TSException.h"

// The three name lists are left out because their getters rebuild them from addresses_ on each
// call.
TSInterface::TSInterface(const TSInterface& other)
    : TSObject(other), name_(other.name_), addresses_(other.addresses_), number_(other.number_) {}

// Carries the name lists along too, so a list reference taken earlier from the target shows the
// source's last built names until the next getter call.
TSInterface& TSInterface::operator=(const TSInterface& other) {
    if (this == &other)
        return *this;
    name_ = other.name_;
    addresses_ = other.addresses_;
    domainNames_ = other.domainNames_;
    domainOnlyNames_ = other.domainOnlyNames_;
    presentationNames_ = other.presentationNames_;
    number_ = other.number_;
    return *this;
}

const TSString& TSInterface::name() const {
    if (!name_)
        TS_THROW("Interface name not found.", 6, 0);
    return *name_;
}

// name_ is tested first because comparing through an empty optional is undefined. The addresses
// play no part; the name alone decides.
bool TSInterface::isLoopbackInterface() const { return name_ && (*name_ == "lo" || *name_ == "lo0"); }

void TSInterface::addAddress(const TSIPAddress& address) {
    if (!addresses_)
        addresses_.emplace();
    for (const TSIPAddress& present : *addresses_)
        if (present == address)
            return;
    addresses_->push_back(address);
}

// Just the socket address crosses over, so domain names held by a TSIPAddress passed as its base
// class are not taken along.
void TSInterface::addAddress(const TSAddress& address) { addAddress(TSIPAddress(address.SocketAddress())); }

const TSList<TSIPAddress>& TSInterface::addresses() const {
    // One shared empty list lets the method return a reference, and callers loop, without a null
    // case.
    static const TSList<TSIPAddress> none;
    return addresses_ ? *addresses_ : none;
}

// Stops at the first hit; an interface without a list gives false. The template body lives here,
// so its uses must stay in this source file.
template <class Test>
bool TSInterface::any(Test test) const {
    if (addresses_)
        for (const TSIPAddress& a : *addresses_)
            if (test(a))
                return true;
    return false;
}

template <class Test>
const TSIPAddress& TSInterface::first(Test test, const char* message) const {
    if (addresses_)
        for (const TSIPAddress& a : *addresses_)
            if (test(a))
                return a;
    // TS_THROW has to leave the function, since there is no address to return here.
    TS_THROW(message, 29, 0);
}

namespace {
bool v4(const TSIPAddress& a) { return a.isIPv4(); }
bool v6(const TSIPAddress& a) { return a.isIPv6(); }
bool globalV4(const TSIPAddress& a) { return a.isIPv4() && a.isGlobal(); }
bool globalV6(const TSIPAddress& a) { return a.isIPv6() && a.isGlobal(); }
bool siteV6(const TSIPAddress& a) { return a.isIPv6() && a.isSiteLocal(); }
bool linkV6(const TSIPAddress& a) { return a.isIPv6() && a.isLinkLocal(); }
bool privateV4(const TSIPAddress& a) { return a.isIPv4() && a.isPrivate(); }
} // namespace

bool TSInterface::hasIPV4Address() const { return any(v4); }
bool TSInterface::hasIPV6Address() const { return any(v6); }
bool TSInterface::hasGlobalIPV4Address() const { return any(globalV4); }
bool TSInterface::hasGlobalIPV6Address() const { return any(globalV6); }
bool TSInterface::hasSiteLocalIPV6Address() const { return any(siteV6); }
bool TSInterface::hasSiteLocalIPV6AddressNotEndingInOne() const {
    return any([](const TSIPAddress& a) { return siteV6(a) && !a.lastByteIsOne(); });
}
bool TSInterface::hasLinkLocalIPV6Address() const { return any(linkV6); }
bool TSInterface::hasLinkLocalIPV6AddressNotEndingInOne() const {
    return any([](const TSIPAddress& a) { return linkV6(a) && !a.lastByteIsOne(); });
}
bool TSInterface::hasPrivateIPV4Address() const { return any(privateV4); }
bool TSInterface::hasPrivateIPV4AddressNotEndingInOne() const {
    return any([](const TSIPAddress& a) { return privateV4(a) && !a.lastByteIsOne(); });
}
bool TSInterface::hasAddressEndingInOne() const {
    return any([](const TSIPAddress& a) { return a.lastByteIsOne(); });
}

const TSIPAddress& TSInterface::ipv4Address() const { return first(v4, "Interface does not have an IPv4 address."); }
const TSIPAddress& TSInterface::globalIPV4Address() const {
    return first(globalV4, "Interface does not have an IPv4 address.");
}
const TSIPAddress& TSInterface::privateIPV4Address() const {
    return first(privateV4, "Interface does not have an IPv4 address.");
}
const TSIPAddress& TSInterface::globalIPV6Address() const {
    return first(globalV6, "Interface does not have a Global IPV6 address.");
}
const TSIPAddress& TSInterface::siteLocalIPV6Address() const {
    return first(siteV6, "Interface does not have a SiteLocal IPV6 address.");
}
const TSIPAddress& TSInterface::linkLocalIPV6Address() const {
    return first(linkV6, "Interface does not have a LinkLocal IPV6 address.");
}
// Takes either family, whichever was added first. There is no has-test for loopback, so callers
// must be ready for code 29.
const TSIPAddress& TSInterface::loopbackAddress() const {
    return first([](const TSIPAddress& a) { return a.isLoopback(); }, "Interface does not have a Loopback address.");
}
const TSIPAddress& TSInterface::ipv4LoopbackAddress() const {
    return first([](const TSIPAddress& a) { return a.isLoopback() && a.isIPv4(); },
                 "Interface does not have an IPV4 Loopback address.");
}
const TSIPAddress& TSInterface::ipv6LoopbackAddress() const {
    return first([](const TSIPAddress& a) { return a.isLoopback() && a.isIPv6(); },
                 "Interface does not have an IPV6 Loopback address.");
}

void TSInterface::lookupDomainNames() {
    if (addresses_)
        for (TSIPAddress& a : *addresses_)
            a.lookUpDomainName(false);
}

void TSInterface::lookupDomainOnlyNames() {
    if (addresses_)
        for (TSIPAddress& a : *addresses_)
            a.lookUpDomainOnlyName(false);
}

// Returns the member itself, which the next call clears and which a caller may empty by merging it
// away.
TSList<TSString>& TSInterface::domainNames() {
    domainNames_.clear();
    for (const TSIPAddress& a : addresses())
        if (a.hasDomainName())
            domainNames_.push_back(a.domainName());
    // The sort is a requirement, not a nicety: the container merges these lists, and a merge needs
    // sorted input.
    domainNames_.sort();
    return domainNames_;
}

TSList<TSString>& TSInterface::domainOnlyNames() {
    domainOnlyNames_.clear();
    for (const TSIPAddress& a : addresses())
        if (a.hasDomainOnlyName())
            domainOnlyNames_.push_back(a.domainOnlyName());
    domainOnlyNames_.sort();
    return domainOnlyNames_;
}

// Reads each name without a has-test, so every address needs a presentation name; an empty address
// ends the call with code 7.
TSList<TSString>& TSInterface::presentationNames() {
    presentationNames_.clear();
    for (const TSIPAddress& a : addresses())
        presentationNames_.push_back(a.presentationName());
    presentationNames_.sort();
    return presentationNames_;
}

// An interface without a name or a list equals nothing, itself included. Addresses are compared by
// position, so the same set added in another order is unequal; number_ takes no part.
bool TSInterface::operator==(const TSInterface& other) const {
    if (!name_ || !addresses_ || !other.name_ || !other.addresses_)
        return false;
    if (*name_ != *other.name_ || addresses_->size() != other.addresses_->size())
        return false;
    // The sizes were found equal above, which keeps this iterator within its list.
    auto mine = addresses_->begin();
    for (const TSIPAddress& theirs : *other.addresses_)
        if (!(*mine++ == theirs))
            return false;
    return true;
}

std::ostream& operator<<(std::ostream& out, const TSInterface& interface) {
    // Asked first because name() would throw in the middle of the output.
    if (interface.hasName())
        out << interface.name() << ": ";
    else
        out << "Unnamed interface object " << static_cast<const void*>(&interface) << ": ";
    for (const TSIPAddress& a : interface.addresses()) {
        a.Dump(out);
        out << " ";
    }
    return out;
}
