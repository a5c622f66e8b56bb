/*
 * Reads the host's links and addresses over a routing netlink socket, one address family at a
 * time. readFamily sends a link dump request and then an address dump request, and readReply
 * gathers the datagrams of each into a map keyed by interface index. The two maps are joined by
 * index and the addresses go into the base class tables. The member sequence ties a reply to its
 * request, so each reply has to be read to its end before the next request is sent. The preference
 * searches just hand a test to preferredSearch.
 */
#include "TSLinuxInterfaceContainer.h"

#include <linux/rtnetlink.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "TSException.h"
#include "TSMonotonicClock.h"

TSLinuxInterfaceContainer* TSLinuxInterfaceContainer::create() {
    // The unique_ptr frees a half-filled container when a read throws; the caller becomes owner
    // only after both reads.
    std::unique_ptr<TSLinuxInterfaceContainer> container(new TSLinuxInterfaceContainer());
    if (container->readFamily(AF_INET))
        container->readFamily(AF_INET6);
    return container.release();
}

TSLinuxInterfaceContainer::TSLinuxInterfaceContainer() : sequence(std::uint32_t(std::time(nullptr))) {}

// Adds to what the tables already hold; reload is the call that empties them first. If the IPv6
// read throws, the IPv4 entries stay.
bool TSLinuxInterfaceContainer::loadInterfaces() {
    bool result = readFamily(AF_INET);
    if (result)
        result = readFamily(AF_INET6);
    return result;
}

bool TSLinuxInterfaceContainer::interfacesChanged() {
    // Filled in the same order as create, IPv4 then IPv6, because equality depends on the order of
    // an interface's addresses. A failed read throws instead of counting as a change.
    TSLinuxInterfaceContainer now;
    now.readFamily(AF_INET);
    now.readFamily(AF_INET6);
    return !(now == *this);
}

TSSocket TSLinuxInterfaceContainer::openSocket(std::uint32_t& ownPort) {
    TSSocket socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int size = 32768;
    socket.setOption(SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    socket.setOption(SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Port 0: the kernel picks a free port id. Binding to the process id
    // fails once any other netlink socket of the process (a second read, a
    // resolver look-up with AI_ADDRCONFIG) took that id.
    socket.bind(TSNetlinkAddress(0, 0));
    TSNetlinkAddress local;
    // Asks which port id the kernel chose; takeReplyDatagram drops messages that are not addressed
    // to it.
    socket.localSocketAddress(local);
    ownPort = local.pid();
    return socket;
}

void TSLinuxInterfaceContainer::sendRequest(TSSocket& socket, int family, int type) {
    // Raised before each request, so late messages of an earlier dump no longer match and are
    // skipped.
    ++sequence;
    struct {
        nlmsghdr header;
        rtgenmsg body;
        unsigned char padding[3];
    } request{};
    // 16 bytes of nlmsghdr, 1 of rtgenmsg and 3 of padding, which request{} sets to zero.
    static_assert(sizeof request == 20, "a dump request is 20 bytes");
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = std::uint16_t(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.header.nlmsg_pid = 0;
    request.body.rtgen_family = std::uint8_t(family);
    if (socket.sendTo(TSNetlinkAddress(0, 0), &request, sizeof request, 0) != ssize_t(sizeof request))
        TS_THROW("Sendto error.", 18, errno);
}

bool TSLinuxInterfaceContainer::takeReplyDatagram(const unsigned char* bytes, std::size_t length,
                                                  std::uint32_t sourcePort, std::uint32_t ownPort,
                                                  std::uint32_t sequence, bool truncated, ReplyMap& map) {
    if (length == 0)
        TS_THROW("Read EOF while getting Kernel response.", 11, 0);
    // The rest of a cut datagram is lost: a table read from it would be
    // silently incomplete.
    if (truncated)
        TS_THROW("Msg set from Kernel was truncated.", 10, 0);
    std::size_t remaining = length;
    const unsigned char* at = bytes;
    while (remaining >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, at, sizeof header);
        // A length under 16 could keep the walk from advancing, and one above remaining would read
        // past the datagram. Both leave remaining above zero, so the check after the loop throws.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > remaining)
            break;
        // A foreign message is not stored, yet its length is still checked and stepped over, so
        // the messages behind it are reached.
        if (sourcePort == 0 && header.nlmsg_pid == ownPort && header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_DONE)
                return true;
            if (header.nlmsg_type == NLMSG_ERROR) {
                int error = 0;
                // Header (16), error code (4) and the echoed request header (16) make 36 bytes. A
                // code of -13 is thrown as 13; a shorter message is thrown with 0.
                if (header.nlmsg_len >= 36) {
                    std::int32_t kernelError;
                    std::memcpy(&kernelError, at + 16, 4);
                    // A negated errno; INT_MIN is none and cannot be negated.
                    error = kernelError == INT_MIN ? EPROTO : -kernelError;
                }
                map.clear();
                TS_THROW("Linux kernel netlink NLMSG_ERROR.", 4, error);
            }
            // Copied so the record is parsed from aligned memory of its own.
            std::unique_ptr<std::uint32_t[]> aligned(new std::uint32_t[(header.nlmsg_len + 3) / 4]);
            std::memcpy(aligned.get(), at, header.nlmsg_len);
            NLMsgHdr record(reinterpret_cast<const nlmsghdr*>(aligned.get()));
            map[record.index()].push_back(record);
        }
        // Messages start at multiples of 4, so a length of 33 steps 36. The last message may lack
        // its padding: with 33 bytes remaining the walk ends cleanly, where subtracting 36 would
        // wrap the unsigned count.
        std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= remaining) {
            remaining = 0;
            break;
        }
        at += step;
        remaining -= step;
    }
    if (remaining != 0)
        TS_THROW("Msg set from Kernel contains extra bytes.", 10, 0);
    // No NLMSG_DONE yet: readReply receives again and adds to the same map.
    return false;
}

TSLinuxInterfaceContainer::ReplyMap TSLinuxInterfaceContainer::readReply(TSSocket& socket, std::uint32_t ownPort) {
    ReplyMap map;
    std::unique_ptr<std::uint32_t[]> buffer(new std::uint32_t[replyBufferSize / 4]);
    // Set once for the whole dump, not per datagram: if the first datagrams took 1.2 of the 5
    // seconds, 3.8 are left for the rest. A stream that never brings NLMSG_DONE therefore ends
    // too.
    const std::int64_t deadline = TSMonotonicMicroseconds() + replyDeadlineMicroseconds;
    for (;;) {
        std::int64_t left = deadline - TSMonotonicMicroseconds();
        if (left <= 0 || !socket.hasData(left))
            TS_THROW("No answer from the Kernel in time.", 9, 0);
        TSNetlinkAddress source;
        iovec part{buffer.get(), replyBufferSize};
        // Built anew each turn, since a receive overwrites the name length and the flags.
        msghdr message{};
        message.msg_name = source.SocketAddress();
        message.msg_namelen = source.SocketAddressLength();
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t count = socket.receiveMessage(&message, 0);
        if (takeReplyDatagram(reinterpret_cast<const unsigned char*>(buffer.get()), std::size_t(count), source.pid(),
                              ownPort, sequence, (message.msg_flags & MSG_TRUNC) != 0, map))
            return map;
    }
}

// Returns true or throws; a failure never shows as false.
bool TSLinuxInterfaceContainer::readFamily(int family) {
    std::uint32_t ownPort = 0;
    TSSocket socket = openSocket(ownPort);
    sendRequest(socket, family, RTM_GETLINK);
    ReplyMap links = readReply(socket, ownPort);
    sendRequest(socket, family, RTM_GETADDR);
    ReplyMap addresses = readReply(socket, ownPort);
    socket.close();
    if (links.empty())
        return true;
    for (const auto& [index, linkRecords] : links) {
        // A link without an address of this family adds nothing, so it can be missing from the
        // container.
        auto found = addresses.find(index);
        if (found == addresses.end())
            continue;
        // An entry exists only once a record was pushed, so a size other than 1 means repeated
        // messages for one index.
        if (linkRecords.size() != 1)
            TS_THROW("NLMsgHdr list did not contain any interfaces.", 33, 0);
        TSString name(linkRecords.front().name());
        for (const NLMsgHdr& record : found->second) {
            TSIPAddress address(record.addressLength(), record.address());
            // An address without a text form is left out of all the tables.
            if (!address.hasPresentationName())
                continue;
            addAddressToInterface(name, address);
            if (address.hasDomainName())
                mapHostnameToInterface(name, address.domainName());
            // The address text is entered as a host name too, so interfaceOfHostname("::1") finds
            // lo.
            mapHostnameToInterface(name, address.presentationName());
            mapAddressToInterface(name, address);
        }
    }
    return true;
}

// With br0 and eth1 both passing, eth1 is returned although br0 sorts first, as eth0 to eth5 are
// tried before name order. The other searches differ only in their test and message.
const TSInterface& TSLinuxInterfaceContainer::interfaceWithIPV6Address() {
    return preferredSearch([](const TSInterface& i) { return i.hasIPV6Address(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithIPV4Address() {
    return preferredSearch([](const TSInterface& i) { return i.hasIPV4Address(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithSiteLocalIPV6Address() {
    return preferredSearch([](const TSInterface& i) { return i.hasSiteLocalIPV6Address(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithSiteLocalIPV6AddressNotEndingInOne() {
    return preferredSearch([](const TSInterface& i) { return i.hasSiteLocalIPV6AddressNotEndingInOne(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithLinkLocalIPV6Address() {
    return preferredSearch([](const TSInterface& i) { return i.hasLinkLocalIPV6Address(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithLinkLocalIPV6AddressNotEndingInOne() {
    return preferredSearch([](const TSInterface& i) { return i.hasLinkLocalIPV6AddressNotEndingInOne(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithPrivateIPV4Address() {
    return preferredSearch([](const TSInterface& i) { return i.hasPrivateIPV4Address(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithPrivateIPV4AddressNotEndingInOne() {
    return preferredSearch([](const TSInterface& i) { return i.hasPrivateIPV4AddressNotEndingInOne(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithGlobalIPV6Address() {
    return preferredSearch([](const TSInterface& i) { return i.hasGlobalIPV6Address(); });
}
const TSInterface& TSLinuxInterfaceContainer::interfaceWithGlobalIPV4Address() {
    return preferredSearch([](const TSInterface& i) { return i.hasGlobalIPV4Address(); });
}

const TSInterface& TSLinuxInterfaceContainer::globalIPV6Interface() {
    return preferredSearch([](const TSInterface& i) { return i.hasGlobalIPV6Address(); },
                           "Interface with global IPV6 address not found.");
}
const TSInterface& TSLinuxInterfaceContainer::ipv4Interface() {
    return preferredSearch([](const TSInterface& i) { return i.hasIPV4Address(); },
                           "Interface with IPV4 address not found.");
}
const TSInterface& TSLinuxInterfaceContainer::ipv6Interface() {
    return preferredSearch([](const TSInterface& i) { return i.hasIPV6Address(); },
                           "Interface with IPV6 address not found.");
}
const TSInterface& TSLinuxInterfaceContainer::globalIPV4Interface() {
    return preferredSearch([](const TSInterface& i) { return i.hasGlobalIPV4Address(); },
                           "Interface with global IPV4 address not found.");
}

TSString TSLinuxInterfaceContainer::preferredInterfaceName() { return preferredName(); }
