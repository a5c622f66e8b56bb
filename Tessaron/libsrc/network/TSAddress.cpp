/*
 * Keeps a socket address as one raw block, zeroed at construction and copied whole, so that any
 * address family can lay its own structure over it. The length reported here is that of the whole
 * block, not of the family's structure.
 */
#include "TSAddress.h"

#include <cstring>
#include <ios>

static_assert(sizeof(sockaddr_storage) == TSAddress::storageSize, "socket address storage is 128 bytes");

TSAddress::TSAddress() { std::memset(&storage, 0, sizeof storage); }

TSAddress::TSAddress(const TSAddress& other) : TSObject(other) { std::memcpy(&storage, &other.storage, sizeof storage); }

TSAddress& TSAddress::operator=(const TSAddress& other) {
    if (this != &other)
        std::memcpy(&storage, &other.storage, sizeof storage);
    return *this;
}

TSAddress::~TSAddress() = default;

sockaddr* TSAddress::SocketAddress() { return reinterpret_cast<sockaddr*>(&storage); }

socklen_t TSAddress::SocketAddressLength() const { return storageSize; }

void TSAddress::Assign(const TSAddress& other) {
    if (this == &other)
        return;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, &other.storage, sizeof storage);
}

// On a little-endian machine this is the family's low byte: AF_INET (2) sorts before AF_INET6
// (10), while two addresses of one family are equivalent.
bool TSAddress::LessThan(const TSAddress& other) const {
    return reinterpret_cast<const unsigned char*>(&storage)[0] <
           reinterpret_cast<const unsigned char*>(&other.storage)[0];
}

bool TSAddress::SortsBefore(const TSAddress& other) const { return LessThan(other); }

std::ostream& TSAddress::Dump(std::ostream& out) const {
    out << "<TSAddress>" << std::hex;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&storage);
    // Bytes are not padded: 0x0a prints as "a", and 0x01 0x10 as "110".
    for (socklen_t i = 0; i < storageSize; ++i)
        out << unsigned(bytes[i]);
    out << std::dec << "</TSAddress>";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSAddress& address) { return address.Dump(out); }
