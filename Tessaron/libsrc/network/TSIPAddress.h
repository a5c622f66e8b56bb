#pragma once
// TSIPAddress: an IPv4 or IPv6 socket address (or the empty address, family 0)
// with its numeric text and, when looked up, its DNS names. Built from bytes,
// socket addresses or host texts; compares by family and address bytes only
// (ports, scope and names take no part) and tells the range it lies in.
//
// Failures are TSException: 3 bad argument or an ambiguous host text, 7 a
// name that is absent, 18 a failed getaddrinfo (its result in the errno field).

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "TSAddress.h"
#include "TSString.h"

class TSIPAddress : public TSAddress {
public:
    TSIPAddress();
    // Null arguments, and families other than 2 and 10, copy nothing.
    explicit TSIPAddress(const sockaddr* address);
    explicit TSIPAddress(const sockaddr_in* address);
    explicit TSIPAddress(const sockaddr_in6* address);
    explicit TSIPAddress(const in_addr* address);
    explicit TSIPAddress(const in6_addr* address);
    // 4 or 16 address bytes; anything else throws (code 3).
    TSIPAddress(int length, const void* bytes);
    TSIPAddress(const TSIPAddress& other);

    // Host texts are resolved with getaddrinfo; without a protocol a text
    // that gives more than one address is refused (code 3).
    // Example: TSIPAddress loop("127.0.0.1", TSIPProtocolIPv4, 8080);
    explicit TSIPAddress(const TSString& host);
    explicit TSIPAddress(const char* host);
    TSIPAddress(const TSString& host, unsigned short port);
    TSIPAddress(const char* host, unsigned short port);
    TSIPAddress(const TSString& host, int protocol, unsigned short port);
    TSIPAddress(const char* host, int protocol, unsigned short port);
    // Port texts are read as an unsigned 16-bit number (above 65535 gives
    // 65535, text that is no number gives 0).
    TSIPAddress(const TSString& host, const TSString& portText);
    TSIPAddress(const char* host, const TSString& portText);
    TSIPAddress(const TSString& host, int protocol, const TSString& portText);
    TSIPAddress(const char* host, int protocol, const TSString& portText);
    ~TSIPAddress() override;

    static TSIPAddress anyAddress(int protocol);
    static TSIPAddress anyAddressWithPort(unsigned short port, int protocol);
    static TSIPAddress anyAddressWithPort(const TSString& portText, int protocol);
    static TSIPAddress withPort(const TSIPAddress& address, const TSString& portText);

    TSIPAddress& operator=(const TSIPAddress& other);
    TSIPAddress& operator=(const sockaddr_in& address);
    TSIPAddress& operator=(const sockaddr_in6& address);
    TSIPAddress& operator=(const in_addr& address);
    TSIPAddress& operator=(const in6_addr& address);
    TSIPAddress& operator=(const char* host);
    TSIPAddress& operator=(const TSString& host);

    bool operator==(const TSIPAddress& other) const;
    bool operator!=(const TSIPAddress& other) const { return !(*this == other); }
    bool operator==(const sockaddr_in& other) const { return *this == TSIPAddress(&other); }
    bool operator!=(const sockaddr_in& other) const { return !(*this == other); }
    bool operator==(const sockaddr_in6& other) const { return *this == TSIPAddress(&other); }
    bool operator!=(const sockaddr_in6& other) const { return !(*this == other); }
    bool operator==(const in_addr& other) const { return *this == TSIPAddress(&other); }
    bool operator!=(const in_addr& other) const { return !(*this == other); }
    bool operator==(const in6_addr& other) const { return *this == TSIPAddress(&other); }
    bool operator!=(const in6_addr& other) const { return !(*this == other); }
    bool operator==(const char* host) const { return *this == TSIPAddress(host); }
    bool operator!=(const char* host) const { return !(*this == host); }
    bool operator==(const TSString& host) const { return *this == TSIPAddress(host); }
    bool operator!=(const TSString& host) const { return !(*this == host); }
    // IPv4 before IPv6; IPv4 by the address word in host order, IPv6 bytewise.
    bool operator<(const TSIPAddress& other) const;

    // Replaces the address with the first getaddrinfo answer for the text.
    void resolve(const TSString& host);
    void resolve(const TSString& host, int protocol);

    const TSString& presentationName() const;
    const char* presentationNameText() const { return presentationName().c_str(); }
    const TSString& domainName() const;
    const char* domainNameText() const { return domainName().c_str(); }
    const TSString& domainOnlyName() const;
    const char* domainOnlyNameText() const { return domainOnlyName().c_str(); }
    bool hasPresentationName() const { return presentation_.has_value(); }
    bool hasDomainName() const { return domain_.has_value(); }
    bool hasDomainOnlyName() const { return domainOnly_.has_value(); }

    // Reverse look-ups; they only add information and never throw for a
    // name that cannot be found.
    void lookUpDomainName(bool skipPrivate);
    void lookUpDomainOnlyName(bool skipPrivate);
    // An IPv6 link-local address gets "%" + scope on its presentation name.
    void addScopeToPresentationName(const TSString& scope);
    void addScopeToPresentationName(const char* scope) { addScopeToPresentationName(TSString(scope)); }

    unsigned short family() const { return storage.ss_family; }
    unsigned short port() const;
    void setPort(unsigned short port);
    void setPort(const TSString& portText);
    bool hasPort() const;

    static bool textHasDot(const TSString& text) { return text.find('.') != TSString::npos; }
    static bool textHasColon(const TSString& text) { return text.find(':') != TSString::npos; }

    bool isIPv4() const { return family() == AF_INET; }
    bool isIPv6() const { return family() == AF_INET6; }
    bool isGlobal() const;
    bool isPrivate() const;
    bool isLinkLocal() const;
    bool isLinkLocalByName() const;
    bool isSiteLocal() const;
    bool isLoopback() const;
    bool isIPv4Mapped() const;
    bool lastByteIsOne() const;
    std::uint64_t hash(std::uint64_t modulus) const;

    socklen_t SocketAddressLength() const override;
    std::ostream& Dump(std::ostream& out) const override;

    // The 4 or 16 address bytes (null for the empty address).
    const unsigned char* addressBytes() const;

private:
    void setFromSockaddr(const sockaddr* address);
    void setPresentation();
    const sockaddr_in& v4() const { return reinterpret_cast<const sockaddr_in&>(storage); }
    const sockaddr_in6& v6() const { return reinterpret_cast<const sockaddr_in6&>(storage); }
    std::uint32_t v4HostOrder() const;
    bool inV6LinkLocalRange() const;

    std::optional<TSString> domain_;
    std::optional<TSString> domainOnly_;
    std::optional<TSString> presentation_;
};

// The unsigned 16-bit number at the start of the text, read as a formatted
// stream extraction reads it (65535 past the range, 0 for no number).
unsigned short TSPortFromText(const TSString& text);
