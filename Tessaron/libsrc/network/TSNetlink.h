#pragma once
// The pieces of the kernel's routing netlink interface that the interface
// inspection reads: the socket address of a netlink end (TSNetlinkAddress)
// and one reply message taken apart (NLMsgHdr).
//
// Parsing failures are TSException: "Header is smaller than struct
// ifinfomsg." / "... ifaddrmsg." and "Rattr struct difference." (code 10),
// "Constructor argument cannot be NULL." (code 3).

#include <linux/netlink.h>

#include <cstdint>
#include <memory>
#include <ostream>

#include "TSAddress.h"
#include "TSString.h"

class TSNetlinkAddress : public TSAddress {
public:
    // Port id 0 is the kernel; groups are always 0 here.
    explicit TSNetlinkAddress(std::uint32_t portId = 0, std::uint32_t groups = 0);
    ~TSNetlinkAddress() override = default;

    std::uint32_t pid() const;
    std::uint32_t groups() const;
    socklen_t SocketAddressLength() const override { return sizeof(sockaddr_nl); }
};

// "<TSNetlinkAddress><nl_pid>port</nl_pid><nl_groups>groups</nl_groups></TSNetlinkAddress>"
std::ostream& operator<<(std::ostream& out, const TSNetlinkAddress& address);

class NLMsgHdr : public TSObject {
public:
    enum Kind { Empty = 0, Link = 1, AddressMessage = 2 };

    NLMsgHdr() = default;
    // The message's nlmsg_len bytes must be readable (the reply walk checks
    // it against the datagram before a message gets here).
    explicit NLMsgHdr(const nlmsghdr* message);
    NLMsgHdr(const NLMsgHdr& other);
    NLMsgHdr& operator=(const NLMsgHdr& other);
    ~NLMsgHdr() override = default;

    const unsigned char* message() const { return message_.get(); }
    int kind() const { return kind_; }
    std::int32_t index() const { return index_; }
    const char* name() const { return name_.c_str(); }
    std::uint32_t family() const { return family_; }
    const unsigned char* address() const { return address_.get(); }
    std::int32_t addressLength() const { return addressLength_; }

    bool operator==(const NLMsgHdr& other) const;
    bool operator!=(const NLMsgHdr& other) const { return !(*this == other); }

private:
    std::uint32_t messageLength() const;

    std::unique_ptr<unsigned char[]> message_;
    std::int32_t index_ = -1;
    TSString name_;
    std::uint32_t family_ = 0;
    std::unique_ptr<unsigned char[]> address_;
    std::int32_t addressLength_ = 0;
    int kind_ = Empty;
};
