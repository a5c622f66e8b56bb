#pragma once
// TSInterface: one network interface of the host, its name and the IP
// addresses configured on it (in the order they were added, never two equal
// ones), with tests and getters that pick addresses by kind.
//
// Getters that find no address throw code 29; a missing name throws
// "Interface name not found." (code 6).

#include <cstdint>
#include <optional>
#include <ostream>

#include "TSIPAddress.h"
#include "TSStdAllocator.h"

class TSInterface : public TSObject {
public:
    TSInterface() = default;
    explicit TSInterface(const TSString& name) : name_(name) {}
    explicit TSInterface(const char* name) : name_(TSString(name)) {}
    // Copies name, addresses and number; the name caches start empty.
    TSInterface(const TSInterface& other);
    TSInterface& operator=(const TSInterface& other);
    ~TSInterface() override = default;

    const TSString& name() const;
    const char* nameText() const { return name().c_str(); }
    bool hasName() const { return name_.has_value(); }
    bool isLoopbackInterface() const;
    // Appends a copy unless an equal address is already there.
    void addAddress(const TSIPAddress& address);
    void addAddress(const TSAddress& address);
    // The addresses in the order they were added (empty when none was).
    const TSList<TSIPAddress>& addresses() const;
    bool hasAddressList() const { return addresses_.has_value(); }
    std::uint32_t number() const { return number_; }
    void setNumber(std::uint32_t number) { number_ = number; }

    bool hasIPV4Address() const;
    bool hasIPV6Address() const;
    bool hasGlobalIPV4Address() const;
    bool hasGlobalIPV6Address() const;
    bool hasSiteLocalIPV6Address() const;
    bool hasSiteLocalIPV6AddressNotEndingInOne() const;
    bool hasLinkLocalIPV6Address() const;
    bool hasLinkLocalIPV6AddressNotEndingInOne() const;
    bool hasPrivateIPV4Address() const;
    bool hasPrivateIPV4AddressNotEndingInOne() const;
    bool hasAddressEndingInOne() const;

    const TSIPAddress& ipv4Address() const;
    const TSIPAddress& globalIPV4Address() const;
    const TSIPAddress& privateIPV4Address() const;
    const TSIPAddress& globalIPV6Address() const;
    const TSIPAddress& siteLocalIPV6Address() const;
    const TSIPAddress& linkLocalIPV6Address() const;
    const TSIPAddress& loopbackAddress() const;
    const TSIPAddress& ipv4LoopbackAddress() const;
    const TSIPAddress& ipv6LoopbackAddress() const;

    // Reverse look-ups on every address (link-local ones are skipped).
    void lookupDomainNames();
    void lookupDomainOnlyNames();
    // Rebuilt on every call, sorted byte-wise (repeats kept).
    TSList<TSString>& domainNames();
    TSList<TSString>& domainOnlyNames();
    TSList<TSString>& presentationNames();

    bool operator==(const TSInterface& other) const;
    bool operator!=(const TSInterface& other) const { return !(*this == other); }

private:
    template <class Test>
    bool any(Test test) const;
    template <class Test>
    const TSIPAddress& first(Test test, const char* message) const;

    std::optional<TSString> name_;
    std::optional<TSList<TSIPAddress>> addresses_;
    TSList<TSString> domainNames_;
    TSList<TSString> domainOnlyNames_;
    TSList<TSString> presentationNames_;
    std::uint32_t number_ = 0;
};

// The name and ": " (or "Unnamed interface object <address>: "), then each
// address's dump followed by a blank.
std::ostream& operator<<(std::ostream& out, const TSInterface& interface);
