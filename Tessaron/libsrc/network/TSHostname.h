#pragma once
// TSHostname: the local host's canonical name and its domain part, and the
// queries that tell whether a host text resolves to IPv6 or IPv4 addresses.
// Look-ups that fail leave the name empty or answer false; nothing throws.

#include <ostream>

#include "TSObject.h"
#include "TSString.h"

class TSHostname : public TSObject {
public:
    // gethostname, then the canonical name of a host look-up of it.
    TSHostname();
    TSHostname(const TSHostname&) = default;
    TSHostname& operator=(const TSHostname&) = default;
    ~TSHostname() override = default;

    const TSString& name() const { return hostname; }
    // The text after the first "."; empty without one or when it ends the name.
    // Example: node7.lab.example gives lab.example.
    TSString domainName() const;
    static TSString domainNameOf(const TSString& name);

    // True when the host resolves and every answer is of that protocol (1 IPv4, 2 IPv6).
    static bool hasAddressOfProtocol(const TSString& host, int protocol);
    static bool hasIPv6Address(const TSString& host) { return hasAddressOfProtocol(host, 2); }
    static bool hasIPv6Address(const char* host) { return hasIPv6Address(TSString(host)); }
    static bool hasIPv4Address(const TSString& host) { return hasAddressOfProtocol(host, 1); }
    static bool hasIPv4Address(const char* host) { return hasIPv4Address(TSString(host)); }
    // 2 when the host has an IPv6 address, else 1.
    static int protocol(const TSString& host) { return hasIPv6Address(host) ? 2 : 1; }
    static int protocol(const char* host) { return protocol(TSString(host)); }

    std::ostream& Dump(std::ostream& out) const;

private:
    TSString hostname;
};

std::ostream& operator<<(std::ostream& out, const TSHostname& host);
