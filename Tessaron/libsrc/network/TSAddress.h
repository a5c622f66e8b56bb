#pragma once
// TSAddress: a system socket address of up to 128 bytes, the base of the IP
// and netlink addresses. The family number sits in the first two bytes.

#include <sys/socket.h>

#include <ostream>

#include "TSObject.h"

// IP protocol numbers by which the network code names an address kind.
enum : int {
    TSIPProtocolIPv4 = 1,
    TSIPProtocolIPv6 = 2,
    TSIPProtocolLocal = 3,
    TSIPProtocolNetlink = 4,
};

class TSAddress : public TSObject {
public:
    static constexpr socklen_t storageSize = 128;

    // All 128 bytes zero.
    TSAddress();
    TSAddress(const TSAddress& other);
    TSAddress& operator=(const TSAddress& other);
    ~TSAddress() override;

    virtual sockaddr* SocketAddress();
    const sockaddr* SocketAddress() const { return reinterpret_cast<const sockaddr*>(&storage); }
    virtual socklen_t SocketAddressLength() const;
    // Copies the other address's 128 bytes and nothing else.
    virtual void Assign(const TSAddress& other);
    // Both compare the first byte of the storage, unsigned.
    virtual bool LessThan(const TSAddress& other) const;
    virtual bool SortsBefore(const TSAddress& other) const;
    // "<TSAddress>", the 128 bytes in hexadecimal with nothing between, "</TSAddress>".
    virtual std::ostream& Dump(std::ostream& out) const;

    unsigned short storageFamily() const { return storage.ss_family; }

protected:
    sockaddr_storage storage;
};

std::ostream& operator<<(std::ostream& out, const TSAddress& address);
