/*
 * Picks the address to advertise by asking the container for one kind of address after another and
 * taking the first that exists. The choice holds its own interface, address and protocol, and is
 * then turned into host text, either numeric or a DNS name. Only that second step does a look-up,
 * and it works on the choice alone, without the container.
 */
#include "TSNetworkInspector.h"

#include "TSException.h"

TSNetworkInspector::Choice TSNetworkInspector::chooseAddress(TSInterfaceContainer& container, bool ipv6) const {
    Choice choice;
    if (ipv6) {
        // Checked first because the last branch below takes the loopback interface without asking
        // whether IPv6 is configured.
        if (!container.hasInterfaceWithIPV6Address())
            TS_THROW("No network interfaces have a configured IPV6 address.", 69, 0);
        if (container.hasInterfaceWithGlobalIPV6Address()) {
            choice.interface = container.interfaceWithGlobalIPV6Address();
            choice.address = choice.interface.globalIPV6Address();
        } else if (container.hasInterfaceWithSiteLocalIPV6AddressNotEndingInOne()) {
            choice.interface = container.interfaceWithSiteLocalIPV6AddressNotEndingInOne();
            choice.address = choice.interface.siteLocalIPV6Address();
        } else if (container.hasInterfaceWithSiteLocalIPV6Address()) {
            // Reached only when the query for an address not ending in one found nothing, so here
            // such an address is better than falling to a lesser kind. The link-local pair below
            // works the same way.
            choice.interface = container.interfaceWithSiteLocalIPV6Address();
            choice.address = choice.interface.siteLocalIPV6Address();
        } else if (container.hasInterfaceWithLinkLocalIPV6AddressNotEndingInOne()) {
            choice.interface = container.interfaceWithLinkLocalIPV6AddressNotEndingInOne();
            choice.address = choice.interface.linkLocalIPV6Address();
        } else if (container.hasInterfaceWithLinkLocalIPV6Address()) {
            choice.interface = container.interfaceWithLinkLocalIPV6Address();
            choice.address = choice.interface.linkLocalIPV6Address();
        } else {
            choice.interface = container.loopbackInterface();
            choice.address = choice.interface.ipv6LoopbackAddress();
        }
        // A link-local address means nothing without its interface.
        if (choice.address.isLinkLocal() && choice.interface.hasName())
            choice.address.addScopeToPresentationName(choice.interface.name());
        // Protocol 2 stands for IPv6 and 1 for IPv4, the same numbers that the socket code derives
        // from AF_INET6 and AF_INET.
        choice.protocol = 2;
        return choice;
    }
    // IPv4 has no check up front: with neither a global nor a private address the choice falls to
    // loopback.
    if (container.hasInterfaceWithGlobalIPV4Address()) {
        choice.interface = container.interfaceWithGlobalIPV4Address();
        choice.address = choice.interface.globalIPV4Address();
    } else if (container.hasInterfaceWithPrivateIPV4AddressNotEndingInOne()) {
        choice.interface = container.interfaceWithPrivateIPV4AddressNotEndingInOne();
        choice.address = choice.interface.privateIPV4Address();
    } else if (container.hasInterfaceWithPrivateIPV4Address()) {
        choice.interface = container.interfaceWithPrivateIPV4Address();
        choice.address = choice.interface.privateIPV4Address();
    } else {
        choice.interface = container.loopbackInterface();
        choice.address = choice.interface.ipv4LoopbackAddress();
    }
    choice.protocol = 1;
    return choice;
}

TSNetworkInspector::Result TSNetworkInspector::hostText(Choice choice) const {
    Result result;
    result.protocol = choice.protocol;
    // With both families on the interface a name could lead a peer to the other family; the
    // numeric text stays with the protocol chosen.
    if (choice.interface.hasIPV6Address() && choice.interface.hasIPV4Address()) {
        result.host = choice.address.presentationName();
        return result;
    }
    // The choice was passed by value, so the look-up result is stored in this copy and not in the
    // caller's.
    choice.address.lookUpDomainName(true);
    result.host = choice.address.hasDomainName() ? choice.address.domainName() : choice.address.presentationName();
    return result;
}
