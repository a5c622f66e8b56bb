/*
 * Turns raw rtnetlink data into plain values for interface inspection. A netlink socket address is
 * written in place into the storage of its base class. A reply message is first copied whole, then
 * its fixed header is read at known byte offsets, and the attributes behind it are walked into a
 * table from which the name or address is taken. Copying and comparing both work from the owned
 * message bytes, whose length is read back from the message itself.
 */
#include "TSNetlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "TSException.h"

TSNetlinkAddress::TSNetlinkAddress(std::uint32_t portId, std::uint32_t groups) {
    sockaddr_nl& nl = reinterpret_cast<sockaddr_nl&>(storage);
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = portId;
    nl.nl_groups = groups;
}

std::uint32_t TSNetlinkAddress::pid() const { return reinterpret_cast<const sockaddr_nl*>(SocketAddress())->nl_pid; }

std::uint32_t TSNetlinkAddress::groups() const {
    return reinterpret_cast<const sockaddr_nl*>(SocketAddress())->nl_groups;
}

std::ostream& operator<<(std::ostream& out, const TSNetlinkAddress& address) {
    return out << "<TSNetlinkAddress><nl_pid>" << address.pid() << "</nl_pid><nl_groups>" << address.groups()
               << "</nl_groups></TSNetlinkAddress>";
}

namespace {

struct Attribute {
    const unsigned char* payload = nullptr;
    std::uint32_t length = 0;  // payload bytes
};

// Walks the attributes of one message into a table by type (types above
// the maximum are passed over, a later one of a type replaces an earlier).
// Every attribute must fit and the walk must end exactly at the end.
void walkAttributes(const unsigned char* start, long remaining, Attribute* table, int maximum) {
    for (int i = 0; i <= maximum; ++i)
        table[i] = Attribute();
    // An attribute header takes 4 bytes, so 1 to 3 bytes left over cannot start another one and
    // end in the check below.
    while (remaining > 3) {
        std::uint16_t length, type;
        std::memcpy(&length, start, 2);
        std::memcpy(&type, start + 2, 2);
        // The length counts its own 4-byte header. A length of 0 would give a step of 0 and the
        // walk would never end; 1 to 3 would make the payload length wrap around.
        if (length < 4 || length > remaining)
            TS_THROW("Rattr struct difference.", 10, 0);
        if (type <= maximum)
            table[type] = Attribute{start + 4, std::uint32_t(length - 4)};
        // Attributes start on 4-byte boundaries: a length of 10 holds 6 payload bytes and moves
        // the walk on by 12.
        long step = RTA_ALIGN(length);
        start += step;
        remaining -= step;
    }
    if (remaining != 0)
        TS_THROW("Rattr struct difference.", 10, 0);
}

} // namespace

NLMsgHdr::NLMsgHdr(const nlmsghdr* message) {
    if (message == nullptr)
        TS_THROW("Constructor argument cannot be NULL.", 3, 0);
    std::uint32_t length = message->nlmsg_len;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(message);
    message_.reset(new unsigned char[length]);
    std::memcpy(message_.get(), bytes, length);

    if (message->nlmsg_type == RTM_NEWLINK) {
        // 16 bytes of nlmsghdr and 16 of ifinfomsg come before the first attribute; the interface
        // index is 4 bytes into the second, at offset 20.
        if (length < 32)
            TS_THROW("Header is smaller than struct ifinfomsg.", 10, 0);
        std::memcpy(&index_, bytes + 20, 4);
        Attribute table[58];
        walkAttributes(bytes + 32, long(length) - 32, table, 57);
        const Attribute& name = table[IFLA_IFNAME];
        // The length bounds the search for the terminating zero, so a name without one stops at
        // the end of its payload.
        if (name.payload != nullptr)
            name_.assign(reinterpret_cast<const char*>(name.payload), strnlen(reinterpret_cast<const char*>(name.payload), name.length));
        kind_ = Link;
        return;
    }
    // Any type other than RTM_NEWLINK is read as an address message: 16 bytes of nlmsghdr and 8 of
    // ifaddrmsg, with the family at offset 16 and the index at 20.
    if (length < 24)
        TS_THROW("Header is smaller than struct ifaddrmsg.", 10, 0);
    std::uint32_t index;
    std::memcpy(&index, bytes + 20, 4);
    index_ = std::int32_t(index);
    family_ = bytes[16];
    Attribute table[11];
    walkAttributes(bytes + 24, long(length) - 24, table, 10);
    // On a point-to-point link IFA_ADDRESS is the far end and IFA_LOCAL our own, so the local one
    // wins when both are present.
    const Attribute& chosen = table[IFA_LOCAL].payload != nullptr ? table[IFA_LOCAL] : table[IFA_ADDRESS];
    if (chosen.payload != nullptr) {
        addressLength_ = std::int32_t(chosen.length);
        address_.reset(new unsigned char[chosen.length > 0 ? chosen.length : 1]);
        std::memcpy(address_.get(), chosen.payload, chosen.length);
    }
    kind_ = AddressMessage;
}

std::uint32_t NLMsgHdr::messageLength() const {
    std::uint32_t length = 0;
    if (message_)
        std::memcpy(&length, message_.get(), 4);
    return length;
}

NLMsgHdr::NLMsgHdr(const NLMsgHdr& other)
    : TSObject(other), index_(other.index_), name_(other.name_), family_(other.family_),
      addressLength_(other.addressLength_), kind_(other.kind_) {
    if (other.message_) {
        std::uint32_t length = other.messageLength();
        message_.reset(new unsigned char[length]);
        std::memcpy(message_.get(), other.message_.get(), length);
    }
    if (other.address_) {
        std::size_t length = addressLength_ > 0 ? std::size_t(addressLength_) : 0;
        address_.reset(new unsigned char[length > 0 ? length : 1]);
        std::memcpy(address_.get(), other.address_.get(), length);
    }
}

NLMsgHdr& NLMsgHdr::operator=(const NLMsgHdr& other) {
    if (this != &other) {
        // The buffers are allocated in the copy before this object changes; after the swaps the
        // copy frees the old ones.
        NLMsgHdr copy(other);
        std::swap(message_, copy.message_);
        std::swap(address_, copy.address_);
        index_ = copy.index_;
        name_ = copy.name_;
        family_ = copy.family_;
        addressLength_ = copy.addressLength_;
        kind_ = copy.kind_;
    }
    return *this;
}

bool NLMsgHdr::operator==(const NLMsgHdr& other) const {
    if (!message_ || !other.message_)
        return !message_ && !other.message_;
    // The whole message counts, header included, so two replies about one interface differ if only
    // their sequence numbers do.
    std::uint32_t length = messageLength();
    return length == other.messageLength() && std::memcmp(message_.get(), other.message_.get(), length) == 0;
}
