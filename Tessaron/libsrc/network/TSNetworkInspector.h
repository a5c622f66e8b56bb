#pragma once
// TSNetworkInspector: chooses the host text and protocol that a listening
// TCP/IP link advertises, from an interface container. Global addresses
// first, then site-local, link-local and loopback (IPv6) or private and
// loopback (IPv4); within a kind "eth0".."eth5" first, then name order;
// addresses ending in one are passed over where another interface has one
// that does not.
//
// The choice and the reverse look-up are two steps, so an owner holding the
// container's lock can choose under it and release it before DNS:
//     TSNetworkInspector::Choice choice;
//     { TSMutex lock(world); choice = inspector.chooseAddress(container, ipv6); }
//     TSNetworkInspector::Result result = inspector.hostText(choice);
//
// Failures are TSException: 69 IPv6 wanted but none configured, 13 no
// interface found, 33 no loopback interface, 29 no loopback address.

#include "TSInterfaceContainer.h"

class TSNetworkInspector : public TSObject {
public:
    struct Choice {
        TSInterface interface;
        TSIPAddress address;
        int protocol = 0;
    };
    struct Result {
        TSString host;
        int protocol = 0;
    };

    TSNetworkInspector() = default;
    ~TSNetworkInspector() override = default;

    // Copies of the chosen interface and address; reads the container only
    // (its interface-name list may be rebuilt). A link-local IPv6 address
    // carries "%" + its interface name, so bind and connect work with it.
    Choice chooseAddress(TSInterfaceContainer& container, bool ipv6) const;
    // The numeric text when the interface has both families, else the
    // address's DNS name when a reverse look-up confirms one, else the numeric text.
    Result hostText(Choice choice) const;
    // Both steps in one.
    Result preferredAddress(TSInterfaceContainer& container, bool ipv6) const {
        return hostText(chooseAddress(container, ipv6));
    }
};
