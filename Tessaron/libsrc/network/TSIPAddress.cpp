/*
 * Holds an IP address with its port as a raw socket address, together with its printable text and,
 * on request, names from reverse look-ups. Constructors fill the storage from a binary address or
 * through resolve(), and setPresentation() then derives the text from the bytes. Comparisons and
 * range tests work on the bytes, but isGlobal(), isPrivate() and hash() also depend on the text,
 * so the two must change together. Ports go in after the address, since the family decides where
 * they are stored. Domain names stay absent until one of the look-up methods is called.
 */
#include "TSIPAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>

#include "TSException.h"

namespace {

// Frees a getaddrinfo list on every path out of a look-up.
struct AddrInfoList {
    // Owns the list; null means there is nothing to free. An instance must not be copied, since
    // both copies would free the same list.
    addrinfo* first = nullptr;
    ~AddrInfoList() {
        if (first != nullptr)
            freeaddrinfo(first);
    }
};

int familyForProtocol(int protocol) {
    switch (protocol) {
    case TSIPProtocolIPv4: return AF_INET;
    case TSIPProtocolIPv6: return AF_INET6;
    case TSIPProtocolLocal: return AF_UNIX;
    case TSIPProtocolNetlink: return AF_NETLINK;
    default: return AF_UNSPEC;
    }
}

const char* const noPresentation = "Presentation name does not exist for this address.";

// Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf pass and
// fec0 does not.
bool isV6LinkLocalBytes(const unsigned char* b) { return b[0] == 0xfe && (b[1] & 0xc0) == 0x80; }

} // namespace

// Text without a leading number gives 0, which hasPort() treats as no port.
unsigned short TSPortFromText(const TSString& text) {
    TSStringStream in(text);
    unsigned short value = 0;
    in >> value;
    return value;
}

TSIPAddress::TSIPAddress() = default;

TSIPAddress::TSIPAddress(const sockaddr* address) {
    setFromSockaddr(address);
    setPresentation();
}

TSIPAddress::TSIPAddress(const sockaddr_in* address)
    : TSIPAddress(reinterpret_cast<const sockaddr*>(address)) {}

TSIPAddress::TSIPAddress(const sockaddr_in6* address)
    : TSIPAddress(reinterpret_cast<const sockaddr*>(address)) {}

TSIPAddress::TSIPAddress(const in_addr* address) {
    // A null pointer leaves the object as the default constructor makes it, without an exception;
    // the constructor from length and bytes throws instead.
    if (address == nullptr)
        return;
    sockaddr_in& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr = *address;
    setPresentation();
}

TSIPAddress::TSIPAddress(const in6_addr* address) {
    if (address == nullptr)
        return;
    sockaddr_in6& in = reinterpret_cast<sockaddr_in6&>(storage);
    in.sin6_family = AF_INET6;
    in.sin6_addr = *address;
    setPresentation();
}

TSIPAddress::TSIPAddress(int length, const void* bytes) {
    if (bytes == nullptr)
        TS_THROW("TSIPAddress constructor cannot have a NULL address argument.", 3, 0);
    // The length is that of the bare address, 4 or 16 bytes, not of a sockaddr. The assignment
    // goes through a temporary, which also brings the presentation text.
    if (length == 4)
        *this = *static_cast<const in_addr*>(bytes);
    else if (length == 16)
        *this = *static_cast<const in6_addr*>(bytes);
    else
        TS_THROW("TSIPAddress must have either a sizeof(struct sockaddr_in) byte or sizeof(struct "
                 "sockaddr_in6) byte address length.",
                 3, 0);
}

TSIPAddress::TSIPAddress(const TSIPAddress& other)
    : TSAddress(other), domain_(other.domain_), domainOnly_(other.domainOnly_),
      presentation_(other.presentation_) {}

TSIPAddress::TSIPAddress(const TSString& host) { resolve(host); }
TSIPAddress::TSIPAddress(const char* host) : TSIPAddress(TSString(host)) {}

TSIPAddress::TSIPAddress(const TSString& host, unsigned short port) {
    resolve(host);
    // The port has to follow resolve(), which clears the whole storage and sets the family that
    // setPort() needs to find the port field.
    setPort(port);
}
TSIPAddress::TSIPAddress(const char* host, unsigned short port) : TSIPAddress(TSString(host), port) {}

TSIPAddress::TSIPAddress(const TSString& host, int protocol, unsigned short port) {
    resolve(host, protocol);
    setPort(port);
}
TSIPAddress::TSIPAddress(const char* host, int protocol, unsigned short port)
    : TSIPAddress(TSString(host), protocol, port) {}

TSIPAddress::TSIPAddress(const TSString& host, const TSString& portText) {
    resolve(host);
    setPort(portText);
}
TSIPAddress::TSIPAddress(const char* host, const TSString& portText) : TSIPAddress(TSString(host), portText) {}

TSIPAddress::TSIPAddress(const TSString& host, int protocol, const TSString& portText) {
    resolve(host, protocol);
    setPort(portText);
}
TSIPAddress::TSIPAddress(const char* host, int protocol, const TSString& portText)
    : TSIPAddress(TSString(host), protocol, portText) {}

TSIPAddress::~TSIPAddress() = default;

TSIPAddress TSIPAddress::anyAddress(int protocol) {
    if (protocol == TSIPProtocolIPv4) {
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        return TSIPAddress(&any);
    }
    if (protocol == TSIPProtocolIPv6)
        return TSIPAddress(&in6addr_any);
    // Any other protocol gives a default address, on which a later setPort() has no effect unless
    // it is IPv4 or IPv6.
    return TSIPAddress();
}

TSIPAddress TSIPAddress::anyAddressWithPort(unsigned short port, int protocol) {
    TSIPAddress any = anyAddress(protocol);
    any.setPort(port);
    return any;
}

TSIPAddress TSIPAddress::anyAddressWithPort(const TSString& portText, int protocol) {
    return anyAddressWithPort(TSPortFromText(portText), protocol);
}

TSIPAddress TSIPAddress::withPort(const TSIPAddress& address, const TSString& portText) {
    TSIPAddress copy(address);
    copy.setPort(portText);
    return copy;
}

TSIPAddress& TSIPAddress::operator=(const TSIPAddress& other) {
    if (this == &other)
        return *this;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, &other.storage, sizeof storage);
    domain_ = other.domain_;
    domainOnly_ = other.domainOnly_;
    presentation_ = other.presentation_;
    return *this;
}

TSIPAddress& TSIPAddress::operator=(const sockaddr_in& address) { return *this = TSIPAddress(&address); }
TSIPAddress& TSIPAddress::operator=(const sockaddr_in6& address) { return *this = TSIPAddress(&address); }
TSIPAddress& TSIPAddress::operator=(const in_addr& address) { return *this = TSIPAddress(&address); }
TSIPAddress& TSIPAddress::operator=(const in6_addr& address) { return *this = TSIPAddress(&address); }
TSIPAddress& TSIPAddress::operator=(const char* host) { return *this = TSIPAddress(host); }
TSIPAddress& TSIPAddress::operator=(const TSString& host) { return *this = TSIPAddress(host); }

// Copies only as many bytes as the family defines. A null pointer or another family leaves the
// storage untouched.
void TSIPAddress::setFromSockaddr(const sockaddr* address) {
    if (address == nullptr)
        return;
    if (address->sa_family == AF_INET)
        std::memcpy(&storage, address, sizeof(sockaddr_in));
    else if (address->sa_family == AF_INET6)
        std::memcpy(&storage, address, sizeof(sockaddr_in6));
}

// Must run after every change of the address bytes, or the text would describe the old address. A
// port change needs no new text, because inet_ntop writes the address alone. When there are no IP
// bytes, an earlier text is dropped.
void TSIPAddress::setPresentation() {
    char text[1025];
    const void* bytes = addressBytes();
    if (bytes != nullptr && inet_ntop(family(), bytes, text, sizeof text) != nullptr)
        presentation_ = TSString(text);
    else
        presentation_.reset();
}

// Points into this object's own storage, in network order: 4 bytes for IPv4, 16 for IPv6, null for
// any other family.
const unsigned char* TSIPAddress::addressBytes() const {
    if (isIPv4())
        return reinterpret_cast<const unsigned char*>(&v4().sin_addr);
    if (isIPv6())
        return v6().sin6_addr.s6_addr;
    return nullptr;
}

std::uint32_t TSIPAddress::v4HostOrder() const { return ntohl(v4().sin_addr.s_addr); }

bool TSIPAddress::inV6LinkLocalRange() const { return isIPv6() && isV6LinkLocalBytes(addressBytes()); }

void TSIPAddress::resolve(const TSString& host) { resolve(host, 0); }

void TSIPAddress::resolve(const TSString& host, int protocol) {
    addrinfo hints{};
    // Without a socket type getaddrinfo may list the same address once for each type, and a single
    // address would then fail the check for more than one answer below.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = familyForProtocol(protocol);
    AddrInfoList list;
    int result = getaddrinfo(host.c_str(), nullptr, &hints, &list.first);
    if (result != 0 || list.first == nullptr) {
        TSString message("Getaddrinfo generated the following error: ");
        message += gai_strerror(result);
        TS_THROW(message, 18, result);
    }
    // Only a look-up without a protocol insists on a single answer; with one, the first answer is
    // taken. Both throws come before the storage is touched, so a failed look-up keeps the old
    // address.
    if (hints.ai_family == AF_UNSPEC && list.first->ai_next != nullptr)
        TS_THROW(TSString("Argument ") + host + " generated more than one binary IP address.", 3, 0);
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = list.first->ai_addrlen;
    std::memcpy(&storage, list.first->ai_addr, length < storageSize ? length : storageSize);
    setPresentation();
}

// Ports, scope ids and names do not count. Two addresses of the same family that is neither IPv4
// nor IPv6 are equal.
bool TSIPAddress::operator==(const TSIPAddress& other) const {
    if (family() != other.family())
        return false;
    if (isIPv4())
        return std::memcmp(addressBytes(), other.addressBytes(), 4) == 0;
    if (isIPv6())
        return std::memcmp(addressBytes(), other.addressBytes(), 16) == 0;
    return true;
}

bool TSIPAddress::operator<(const TSIPAddress& other) const {
    if (isIPv4() && other.isIPv6())
        return true;
    if (isIPv4() && other.isIPv4()) {
        // The address word as it lies in memory, read in host order: on a
        // little-endian host the last octet weighs most. Table orders
        // depend on it, so it stays as it is.
        std::uint32_t mine, theirs;
        std::memcpy(&mine, addressBytes(), 4);
        std::memcpy(&theirs, other.addressBytes(), 4);
        return mine < theirs;
    }
    if (isIPv6() && other.isIPv6())
        return std::memcmp(addressBytes(), other.addressBytes(), 16) < 0;
    return false;
}

const TSString& TSIPAddress::presentationName() const {
    if (!presentation_)
        TS_THROW(noPresentation, 7, 0);
    return *presentation_;
}

// Does no look-up itself: lookUpDomainName() must have found a name before, otherwise this throws.
const TSString& TSIPAddress::domainName() const {
    if (!domain_)
        TS_THROW("Domain name does not exist for this address.", 7, 0);
    return *domain_;
}

const TSString& TSIPAddress::domainOnlyName() const {
    if (!domainOnly_)
        TS_THROW("Domain only name does not exist for this address.", 7, 0);
    return *domainOnly_;
}

namespace {

// The name getnameinfo finds for the address, or none.
bool reverseName(const sockaddr* address, int family, TSString& name) {
    char host[1025];
    char service[32];
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NAMEREQD makes the call fail when there is no name; without it the numeric address would
    // come back as if it were one.
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NAMEREQD) != 0)
        return false;
    name = host;
    return true;
}

} // namespace

void TSIPAddress::lookUpDomainName(bool skipPrivate) {
    // Returning here, before the reset, keeps a name found earlier. Past the reset, every failure
    // leaves the address without a domain name.
    if (skipPrivate && ((isIPv4() && isPrivate()) || inV6LinkLocalRange() || isLoopback()))
        return;
    if (!skipPrivate && ((isIPv4() && (v4HostOrder() >> 16) == 0xa9fe) || inV6LinkLocalRange()))
        return;
    domain_.reset();
    TSString name;
    if (!reverseName(SocketAddress(), family(), name))
        return;
    if (name.empty() || name.find("localhost") != TSString::npos)
        return;
    // Drops names without a dot and names whose last label is "local": printer.local goes,
    // local.example stays.
    TSString::size_type lastDot = name.rfind('.');
    if (lastDot == TSString::npos || name.compare(lastDot, TSString::npos, ".local") == 0)
        return;

    // The name counts only when it leads back to this address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    AddrInfoList list;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list.first) != 0 || list.first == nullptr)
        return;
    for (const addrinfo* entry = list.first; entry != nullptr; entry = entry->ai_next) {
        // The family has to be checked before ai_addr is cast to the matching structure. An answer
        // of another family ends the look-up without a name.
        if (entry->ai_family != family())
            return;
        if (isIPv4()) {
            const in_addr& found = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            if (std::memcmp(&found, addressBytes(), 4) == 0 || (ntohl(found.s_addr) >> 24) == 127) {
                domain_ = name;
                return;
            }
        } else {
            const in6_addr& found = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            if (std::memcmp(found.s6_addr, addressBytes(), 16) == 0) {
                domain_ = name;
                return;
            }
        }
    }
}

void TSIPAddress::lookUpDomainOnlyName(bool skipPrivate) {
    if (skipPrivate && ((isIPv4() && isPrivate()) || inV6LinkLocalRange() || isLoopback()))
        return;
    if (!skipPrivate && ((isIPv4() && (v4HostOrder() >> 16) == 0xa9fe) || inV6LinkLocalRange()))
        return;
    domainOnly_.reset();
    TSString name;
    if (!reverseName(SocketAddress(), family(), name))
        return;
    if (name.empty() || name.find("localhost") != TSString::npos)
        return;
    // Keeps what follows the first dot, so node7.lab.example gives lab.example. Unlike
    // lookUpDomainName(), this does not resolve the name back to the address.
    TSString::size_type dot = name.find('.');
    if (dot != TSString::npos)
        domainOnly_ = name.substr(dot + 1);
}

void TSIPAddress::addScopeToPresentationName(const TSString& scope) {
    if (!presentation_)
        TS_THROW(noPresentation, 7, 0);
    // Only the text changes, not the scope id in the storage: fe80::1 with scope eth0 becomes
    // fe80::1%eth0. That alters hash() but not equality, and the next setPresentation() drops it.
    // Other addresses are left as they are.
    if (inV6LinkLocalRange())
        *presentation_ += "%" + scope;
}

unsigned short TSIPAddress::port() const {
    if (isIPv4())
        return ntohs(v4().sin_port);
    if (isIPv6())
        return ntohs(v6().sin6_port);
    return 0;
}

void TSIPAddress::setPort(unsigned short port) {
    if (isIPv4())
        reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(port);
    else if (isIPv6())
        reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(port);
}

void TSIPAddress::setPort(const TSString& portText) { setPort(TSPortFromText(portText)); }

bool TSIPAddress::hasPort() const { return (isIPv4() || isIPv6()) && port() != 0; }

bool TSIPAddress::isGlobal() const {
    // Without a presentation text an address is not global, whatever its bytes say, and
    // isPrivate() then answers true.
    if (!presentation_)
        return false;
    if (isIPv4()) {
        std::uint32_t a = v4HostOrder();
        return (a >> 16) != 0xc0a8 && (a >> 24) != 10 && (a >> 16) != 0xa9fe && (a >> 24) != 127 &&
               (a >> 20) != 0xac1;
    }
    if (isIPv6()) {
        const unsigned char* b = addressBytes();
        // Rules out multicast (ff00::/8) and everything from fe80 to feff, which takes in
        // link-local and site-local addresses.
        if (b[0] == 0xff || (b[0] == 0xfe && b[1] >= 0x80))
            return false;
        static const unsigned char zero[16] = {};
        // Fifteen zero bytes followed by 0 or 1 are the unspecified address and the loopback
        // address.
        if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1))
            return false;
        return !isIPv4Mapped();
    }
    return false;
}

bool TSIPAddress::isPrivate() const {
    if (isGlobal())
        return false;
    if (!presentation_)
        return true;
    if (isIPv4()) {
        std::uint32_t a = v4HostOrder();
        return (a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8;
    }
    if (isIPv6()) {
        const unsigned char* b = addressBytes();
        // Testing only the top bit accepts fe80 to feff, wider than inV6LinkLocalRange(). The
        // unspecified address is private too, but ::1 is neither private nor global.
        if (b[0] == 0xfe && (b[1] & 0x80) == 0x80)
            return true;
        static const unsigned char zero[16] = {};
        return std::memcmp(b, zero, 16) == 0;
    }
    return false;
}

bool TSIPAddress::isLinkLocal() const {
    if (isIPv4())
        return (v4HostOrder() >> 16) == 0xa9fe;
    return inV6LinkLocalRange();
}

bool TSIPAddress::isLinkLocalByName() const {
    if (isGlobal() || isPrivate())
        return false;
    if (!presentation_)
        TS_THROW(noPresentation, 7, 0);
    if (isIPv4())
        return presentation_->find("169.254") != TSString::npos;
    return inV6LinkLocalRange();
}

bool TSIPAddress::isSiteLocal() const {
    if (!isIPv6())
        return false;
    const unsigned char* b = addressBytes();
    // Matches fec0::/10, the half of fe80 to feff that inV6LinkLocalRange() leaves out.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0xc0;
}

bool TSIPAddress::isLoopback() const {
    if (isIPv4()) {
        std::uint32_t a = v4HostOrder();
        return a == 0x7f000001 || a == 0x0100007f;
    }
    if (isIPv6())
        return IN6_IS_ADDR_LOOPBACK(&v6().sin6_addr);
    return false;
}

bool TSIPAddress::isIPv4Mapped() const { return isIPv6() && IN6_IS_ADDR_V4MAPPED(&v6().sin6_addr); }

bool TSIPAddress::lastByteIsOne() const {
    if (isIPv4())
        return addressBytes()[3] == 1;
    if (isIPv6())
        return addressBytes()[15] == 1;
    return false;
}

// Hashes the text, so it throws when there is none, and the port has no influence. The multiplier
// changes with every character, which makes the position count. With modulus 101, "::" (two
// characters of value 58) gives 58, then the multiplier becomes 95 and 58 * 95 + 58 = 5568 leaves
// 13; the result is 13 + 101 = 114.
std::uint64_t TSIPAddress::hash(std::uint64_t modulus) const {
    const TSString& text = presentationName();
    std::uint64_t h = 0;
    std::uint64_t a = 31415;
    for (unsigned char c : text) {
        h = h * a + c;
        if (modulus != 0)
            h %= modulus;
        a = a * 27813;
        // A modulus of 1 would make this a division by zero. A modulus of 0 wraps to the largest
        // 64-bit value, which is a valid divisor.
        if (modulus - 1 != 0)
            a %= modulus - 1;
    }
    // For a nonzero modulus the result lies from modulus to 2 * modulus - 1, so it is not an index
    // by itself. For modulus 0 the plain hash is returned.
    return h < modulus ? h + modulus : h;
}

socklen_t TSIPAddress::SocketAddressLength() const {
    if (isIPv4())
        return sizeof(sockaddr_in);
    if (isIPv6())
        return sizeof(sockaddr_in6);
    // Families other than IPv4 and IPv6 have no length here, so a caller must be ready for 0.
    return 0;
}

// Writes only the names already stored and starts no look-up; the port is not part of the output.
std::ostream& TSIPAddress::Dump(std::ostream& out) const {
    out << "<TSIPAddress>";
    if (domain_)
        out << "<DNS>" << *domain_ << "</DNS>";
    if (presentation_)
        out << "<Pre>" << *presentation_ << "</Pre>";
    if (domainOnly_)
        out << "<Domain>" << *domainOnly_ << "</Domain>";
    out << "</TSIPAddress>";
    return out;
}
