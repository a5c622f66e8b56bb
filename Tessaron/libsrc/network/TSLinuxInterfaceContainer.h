#pragma once
// TSLinuxInterfaceContainer: the interface container filled from the
// kernel's routing netlink interface (link and address dumps per family),
// with the preference searches that choose an interface by kind.
//
// Each read opens its own netlink socket and lets the kernel choose its port
// id, so reads in one process (and resolver look-ups that open netlink
// sockets of their own) never collide. Every receive has a deadline.
//
// Failures are TSException: 11 end of file from the kernel, 9 no answer in
// time, 4 an NLMSG_ERROR (the kernel's errno), 10 a malformed or truncated
// reply, 33 an index with two link messages, 3 address bytes of a wrong
// length, and the socket's own failures.

#include <cstdint>

#include "TSInterfaceContainer.h"
#include "TSNetlink.h"
#include "TSSocket.h"

class TSLinuxInterfaceContainer : public TSInterfaceContainer {
public:
    using ReplyMap = TSMap<std::int32_t, TSList<NLMsgHdr>>;

    // A filled container the caller owns (IPv4, then IPv6); failures throw.
    // Example: std::unique_ptr<TSInterfaceContainer> c(TSLinuxInterfaceContainer::create());
    static TSLinuxInterfaceContainer* create();

    TSLinuxInterfaceContainer();
    TSLinuxInterfaceContainer(const TSLinuxInterfaceContainer&) = default;
    ~TSLinuxInterfaceContainer() override = default;

    bool loadInterfaces() override;
    const TSInterface& interfaceWithIPV6Address() override;
    const TSInterface& interfaceWithIPV4Address() override;
    const TSInterface& interfaceWithSiteLocalIPV6Address() override;
    const TSInterface& interfaceWithSiteLocalIPV6AddressNotEndingInOne() override;
    const TSInterface& interfaceWithLinkLocalIPV6Address() override;
    const TSInterface& interfaceWithLinkLocalIPV6AddressNotEndingInOne() override;
    const TSInterface& interfaceWithPrivateIPV4Address() override;
    const TSInterface& interfaceWithPrivateIPV4AddressNotEndingInOne() override;
    const TSInterface& interfaceWithGlobalIPV6Address() override;
    const TSInterface& interfaceWithGlobalIPV4Address() override;
    // "eth0".."eth5" whose addresses do not end in one, else the first name.
    TSString preferredInterfaceName() override;
    // Reads the system again and compares the interface tables.
    bool interfacesChanged() override;

    // The same preferred search with their own failure messages (code 13).
    const TSInterface& globalIPV6Interface();
    const TSInterface& ipv4Interface();
    const TSInterface& ipv6Interface();
    const TSInterface& globalIPV4Interface();

    // Reads the links and the addresses of one family (2 or 10) into the tables.
    bool readFamily(int family);

    // One reply datagram from the source port, walked into the map. Only
    // messages from the kernel (port 0) to our port with the current
    // sequence number count. True once NLMSG_DONE is seen; false when the
    // dump goes on in the next datagram.
    static bool takeReplyDatagram(const unsigned char* bytes, std::size_t length, std::uint32_t sourcePort,
                                  std::uint32_t ownPort, std::uint32_t sequence, bool truncated, ReplyMap& map);

    // How long one receive waits for the kernel.
    static constexpr std::int64_t replyDeadlineMicroseconds = 5000000;
    static constexpr std::size_t replyBufferSize = 32768;

private:
    TSSocket openSocket(std::uint32_t& ownPort);
    void sendRequest(TSSocket& socket, int family, int type);
    ReplyMap readReply(TSSocket& socket, std::uint32_t ownPort);

    std::uint32_t sequence;
};
