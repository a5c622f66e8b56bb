/*
 * Tests the container at three levels. PlainContainer is filled by hand to check tables, names,
 * getters and equality without touching the system. takeReplyDatagram is fed datagrams built by a
 * Python script, both well-formed and broken. TSLinuxInterfaceContainer::create then reads the
 * real kernel inside a network namespace, where the test body reports by the string it returns,
 * empty meaning success. The last test uses PlainContainer again to drive TSNetworkInspector.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FailureSupport.h"
#include "network/NetworkTestSupport.h"
#include "TSLinuxInterfaceContainer.h"
#include "TSNetworkInspector.h"

namespace {

using found_test::expectThrows;

std::string str(const TSString& s) { return std::string(s.c_str()); }

std::vector<std::string> strings(const TSList<TSString>& list) {
    std::vector<std::string> out;
    for (const TSString& s : list)
        out.push_back(str(s));
    return out;
}

// A container whose load is the base behaviour (nothing), with the
// preference searches of the Linux container.
class PlainContainer : public TSInterfaceContainer {
public:
// Writes one override for each pure virtual search of the base. A search added there as pure needs
// a line here as well, or PlainContainer becomes abstract and the tests no longer compile.
#define TS_PLAIN_SEARCH(search, test) \
    const TSInterface& search() override { \
        return preferredSearch([](const TSInterface& i) { return i.test(); }); \
    }
    TS_PLAIN_SEARCH(interfaceWithIPV6Address, hasIPV6Address)
    TS_PLAIN_SEARCH(interfaceWithIPV4Address, hasIPV4Address)
    TS_PLAIN_SEARCH(interfaceWithSiteLocalIPV6Address, hasSiteLocalIPV6Address)
    TS_PLAIN_SEARCH(interfaceWithSiteLocalIPV6AddressNotEndingInOne, hasSiteLocalIPV6AddressNotEndingInOne)
    TS_PLAIN_SEARCH(interfaceWithLinkLocalIPV6Address, hasLinkLocalIPV6Address)
    TS_PLAIN_SEARCH(interfaceWithLinkLocalIPV6AddressNotEndingInOne, hasLinkLocalIPV6AddressNotEndingInOne)
    TS_PLAIN_SEARCH(interfaceWithPrivateIPV4Address, hasPrivateIPV4Address)
    TS_PLAIN_SEARCH(interfaceWithPrivateIPV4AddressNotEndingInOne, hasPrivateIPV4AddressNotEndingInOne)
    TS_PLAIN_SEARCH(interfaceWithGlobalIPV6Address, hasGlobalIPV6Address)
    TS_PLAIN_SEARCH(interfaceWithGlobalIPV4Address, hasGlobalIPV4Address)
#undef TS_PLAIN_SEARCH
    TSString preferredInterfaceName() override { return preferredName(); }
};

TEST(TSInterfaceContainer, EmptyContainer) {
    PlainContainer c;
    EXPECT_FALSE(c.hasInterfaceWithIPV6Address());
    EXPECT_FALSE(c.hasInterfaceWithGlobalIPV4Address());
    EXPECT_FALSE(c.hasInterfaceWithPrivateIPV4AddressNotEndingInOne());
    EXPECT_TRUE(c.interfaceNames().empty());
    EXPECT_EQ(c.interfaceNameCount(), 0u);
    EXPECT_TRUE(c.atMostOneInterfaceName());
    // Unlike the searches, which throw code 13, the preferred name of an empty container is just
    // an empty string.
    EXPECT_EQ(str(c.preferredInterfaceName()), "");
    expectThrows([&] { c.interfaceName(0); }, "Subscript to large.", 8, 0);
    expectThrows([&] { c.loopbackInterface(); }, "Unable to locate loopback interface.", 33, 0);
    expectThrows([&] { c.siteLocalIPV6Interface(); }, "Unable to locate site local IPV6 interface.", 33, 0);
    expectThrows([&] { c.linkLocalIPV6Interface(); }, "Unable to locate link local IPV6 interface.", 33, 0);
    expectThrows([&] { c.interfaceWithIPV4Address(); }, "Interface not found.", 13, 0);
    expectThrows([&] { c.interfaceNamed("eth0"); }, "Interface eth0 not found.", 33, 0);
    // Same message as interfaceNamed but another code: 33 for the plain look-up, 29 for an address
    // getter.
    expectThrows([&] { c.ipv4AddressOfInterface("eth0"); }, "Interface eth0 not found.", 29, 0);
    expectThrows([&] { c.interfaceOfHostname("h"); }, "Hostname h not found.", 29, 0);
}

TEST(TSInterfaceContainer, FillingAndNames) {
    PlainContainer c;
    c.addAddressToInterface("eth2", TSIPAddress("10.0.0.5"));
    c.addAddressToInterface("eth2", TSIPAddress("10.0.0.5"));  // kept once
    c.addAddressToInterface("eth10", TSIPAddress("10.0.0.1"));
    c.addAddressToInterface("Eth0", TSIPAddress("10.0.0.5"));  // same address elsewhere: kept there too
    // Entered without an address; addInterface refuses a name that exists, while
    // addAddressToInterface accepts one.
    c.addInterface("eth0");
    expectThrows([&] { c.addInterface("eth2"); }, "Unable to create interface eth2, the interface already exists.", 32,
                 0);
    EXPECT_EQ(c.interfaceNamed("eth2").addresses().size(), 1u);
    // Byte order: "E" (0x45) sorts before "e" (0x65), and "eth10" before "eth2" because "1" is
    // less than "2".
    EXPECT_EQ(strings(c.interfaceNames()), (std::vector<std::string>{"Eth0", "eth0", "eth10", "eth2"}));
    // Counts the list that interfaceNames built one line above; the count does not rebuild it.
    EXPECT_EQ(c.interfaceNameCount(), 4u);
    // The cast picks the 64-bit overload; a plain 2 would pick the int one.
    EXPECT_EQ(str(c.interfaceName(std::uint64_t(2))), "eth10");
    EXPECT_EQ(strings(c.presentationNames()), (std::vector<std::string>{"10.0.0.1", "10.0.0.5", "10.0.0.5"}));
    // eth0 has no address ending in one.
    EXPECT_EQ(str(c.preferredInterfaceName()), "eth0");
    c.reload();  // the base load adds nothing
    EXPECT_TRUE(c.interfaceTable().empty());
}

TEST(TSInterfaceContainer, AddressGetters) {
    PlainContainer c;
    c.addAddressToInterface("eth0", TSIPAddress("fe80::9"));
    c.addAddressToInterface("eth0", TSIPAddress("2001:db8::9"));
    c.addAddressToInterface("lo", TSIPAddress("::1"));
    c.addAddressToInterface("lo", TSIPAddress("127.0.0.1"));
    // The link-local fe80::9 was added first, yet the getter returns the global address.
    EXPECT_EQ(str(c.ipv6AddressOfInterface("eth0").presentationName()), "2001:db8::9");
    // lo holds only ::1, and the getter does not hand out a loopback address.
    expectThrows([&] { c.ipv6AddressOfInterface("lo"); }, "Interface does not have a LinkLocal IPV6 address.", 29, 0);
    expectThrows([&] { c.ipv4AddressOfInterface("eth0"); }, "Interface eth0 has no assigned IPV4 address.", 29, 0);
    EXPECT_EQ(str(c.loopbackInterface().name()), "lo");
    EXPECT_EQ(str(c.interfaceNamed("lo").ipv6LoopbackAddress().presentationName()), "::1");

    // A host may be mapped to an interface that the table lacks; the mapping alone does not enter
    // ghost0.
    c.mapHostnameToInterface("ghost0", TSString("ghost.example"));
    expectThrows([&] { c.ipv4AddressOfHostname("ghost.example"); }, "ghost.example has no IPV4 address.", 29, 0);
    EXPECT_TRUE(c.hasInterface("ghost0"));  // entered by the look-up
    // The table key is "ghost0", but the entry made by the look-up carries no name of its own.
    EXPECT_FALSE(c.interfaceNamed("ghost0").hasName());
}

TEST(TSInterfaceContainer, Equality) {
    PlainContainer a, b, c;
    for (PlainContainer* x : {&a, &b}) {
        x->addAddressToInterface("eth0", TSIPAddress("10.0.0.1"));
        x->addAddressToInterface("eth0", TSIPAddress("10.0.0.2"));
    }
    // The same two addresses in reverse order: equality compares them by position, so a and c
    // differ.
    c.addAddressToInterface("eth0", TSIPAddress("10.0.0.2"));
    c.addAddressToInterface("eth0", TSIPAddress("10.0.0.1"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    TSInterface unnamed;
    // An interface without a name equals nothing, not even itself.
    EXPECT_FALSE(unnamed == unnamed);
    std::ostringstream out;
    out << a;
    // Each address is followed by a space, hence the one before the line end.
    EXPECT_EQ(out.str(), "eth0: <TSIPAddress><Pre>10.0.0.1</Pre></TSIPAddress> "
                         "<TSIPAddress><Pre>10.0.0.2</Pre></TSIPAddress> \n");
}

// One case a line from the Python builder: name, source port, truncated, hex.
struct Datagram {
    std::uint32_t sourcePort = 0;
    bool truncated = false;
    std::vector<unsigned char> bytes;
};

// Runs the script and returns its cases by name. If the pipe cannot be opened or the script prints
// nothing, the map is empty, which the caller notices by the count.
std::map<std::string, Datagram> builtReplies() {
    std::map<std::string, Datagram> cases;
    // timeout ends a hanging script after 60 seconds, and the single quotes keep a source path
    // with spaces in one piece.
    std::string command = "timeout 60 /usr/bin/python3 '" + std::string(KS_SOURCE_DIR) +
                          "/tests/Tessaron/network/netlink_replies.py'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return cases;
    char name[64], hex[4096];
    unsigned port, truncated;
    // The widths leave room for the terminating zero in the 64 and 4096 byte buffers. A datagram
    // can thus have at most 2047 bytes; a longer one would be split and spoil the next scan.
    while (std::fscanf(pipe, "%63s %u %u %4095s", name, &port, &truncated, hex) == 4) {
        Datagram d;
        d.sourcePort = port;
        d.truncated = truncated != 0;
        // Two digits make a byte, so "0a10" gives 0x0a and 0x10. A "-" ends the loop at once and
        // yields an empty datagram, since %s cannot read an empty field.
        for (std::size_t i = 0; hex[i] != '-' && hex[i] && hex[i + 1]; i += 2)
            d.bytes.push_back(static_cast<unsigned char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
        cases[name] = d;
    }
    pclose(pipe);
    return cases;
}

TEST(TSLinuxInterfaceContainer, MalformedAndForeignReplies) {
    std::map<std::string, Datagram> cases = builtReplies();
    // Stops the test here, before cases.at could throw on a missing name. A case added to the
    // script needs this number raised and a row in the table.
    ASSERT_EQ(cases.size(), 16u) << "the Python reply builder did not run";
    // done and records are compared only in rows without a message; a row with one ends at the
    // expected exception.
    struct Expect {
        const char* name;
        const char* message;  // null: no failure
        int code;
        int err;
        bool done;
        std::size_t records;
    } table[] = {
        {"complete", nullptr, 0, 0, true, 2},
        {"continues", nullptr, 0, 0, false, 2},
        {"foreign_seq", nullptr, 0, 0, true, 0},
        {"foreign_pid", nullptr, 0, 0, true, 0},
        {"foreign_sender", nullptr, 0, 0, false, 0},
        {"error36", "Linux kernel netlink NLMSG_ERROR.", 4, 13, false, 0},
        {"error20", "Linux kernel netlink NLMSG_ERROR.", 4, 0, false, 0},
        // INT_MIN is no negated errno and has no positive counterpart.
        {"error_int_min", "Linux kernel netlink NLMSG_ERROR.", 4, EPROTO, false, 0},
        {"link24", "Header is smaller than struct ifinfomsg.", 10, 0, false, 0},
        {"address20", "Header is smaller than struct ifaddrmsg.", 10, 0, false, 0},
        {"unpadded_attribute", "Rattr struct difference.", 10, 0, false, 0},
        {"short_attribute", "Rattr struct difference.", 10, 0, false, 0},
        {"length_past_end", "Msg set from Kernel contains extra bytes.", 10, 0, false, 0},
        {"trailing_bytes", "Msg set from Kernel contains extra bytes.", 10, 0, false, 0},
        {"truncated", "Msg set from Kernel was truncated.", 10, 0, false, 0},
        {"empty", "Read EOF while getting Kernel response.", 11, 0, false, 0},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.name);
        const Datagram& d = cases.at(e.name);
        // A new map for each case, so the record count belongs to this datagram alone.
        TSLinuxInterfaceContainer::ReplyMap map;
        // 4242 and 77 are passed as our own port and sequence number, so the script has to build
        // matching messages with them. The foreign_seq and foreign_pid rows still end with true:
        // the stray record is dropped and a matching NLMSG_DONE is found behind it.
        auto take = [&] {
            return TSLinuxInterfaceContainer::takeReplyDatagram(d.bytes.data(), d.bytes.size(), d.sourcePort, 4242,
                                                               77, d.truncated, map);
        };
        if (e.message != nullptr) {
            expectThrows(take, e.message, e.code, e.err);
            continue;
        }
        EXPECT_EQ(take(), e.done);
        std::size_t records = 0;
        for (const auto& entry : map)
            records += entry.second.size();
        EXPECT_EQ(records, e.records);
        // Holds for "complete" and "continues": a link and an address message, both filed under
        // index 1 in order of arrival.
        if (records == 2) {
            const TSList<NLMsgHdr>& lo = map.at(1);
            EXPECT_EQ(lo.front().kind(), NLMsgHdr::Link);
            EXPECT_STREQ(lo.front().name(), "lo");
            EXPECT_EQ(lo.back().kind(), NLMsgHdr::AddressMessage);
            EXPECT_EQ(lo.back().family(), 2u);
            // ASSERT, because the next line reads from the address bytes.
            ASSERT_EQ(lo.back().addressLength(), 4);
            EXPECT_EQ(lo.back().address()[0], 127);
        }
    }
}

// Eight threads make containers while another resolves with AI_ADDRCONFIG
// (which opens netlink sockets of its own): no read collides with another.
TEST(TSLinuxInterfaceContainer, ConcurrentCreationBesideResolverLookups) {
    net_test::inNetworkNamespace([]() -> std::string {
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        std::atomic<bool> recorded{false};
        std::string firstFailure;
        // Keeps opening resolver look-ups until the makers are finished, so that both kinds of
        // netlink use overlap.
        std::thread resolver([&] {
            addrinfo hints{};
            hints.ai_flags = AI_ADDRCONFIG;
            hints.ai_socktype = SOCK_STREAM;
            while (!stop) {
                addrinfo* list = nullptr;
                if (getaddrinfo("127.0.0.1", "80", &hints, &list) == 0)
                    freeaddrinfo(list);
            }
        });
        std::vector<std::thread> makers;
        for (int t = 0; t < 8; ++t)
            makers.emplace_back([&] {
                // 8 threads with 125 rounds make 1000 containers, each opening one socket per
                // family. The try block sits inside the loop: an exception leaving the thread
                // would end the process, and a failed round must not skip the others.
                for (int i = 0; i < 125; ++i) {
                    try {
                        std::unique_ptr<TSLinuxInterfaceContainer> c(TSLinuxInterfaceContainer::create());
                        if (!c->hasInterface("lo"))
                            throw TSException("lo is missing", "test", 0, 0, 0);
                    } catch (const TSException& e) {
                        // exchange returns false to one thread only, so firstFailure has a single
                        // writer; it is read after the joins.
                        if (!recorded.exchange(true))
                            firstFailure = e.message().c_str();
                        ++failures;
                    }
                }
            });
        for (std::thread& t : makers)
            t.join();
        // Set only after the makers have joined. The resolver must be joined before the return, as
        // destroying a joinable thread ends the process.
        stop = true;
        resolver.join();
        if (failures != 0)
            return std::to_string(failures.load()) + " creations failed, first: " + firstFailure;
        return "";
    });
}

// A fresh namespace has only lo: IPv4 first, tables filled, nothing changed.
TEST(TSLinuxInterfaceContainer, LoopbackOnly) {
    net_test::inNetworkNamespace([]() -> std::string {
        std::unique_ptr<TSLinuxInterfaceContainer> c(TSLinuxInterfaceContainer::create());
        if (c->interfaceTable().size() != 1 || !c->hasInterface("lo"))
            return "not lo alone";
        const TSList<TSIPAddress>& all = c->interfaceNamed("lo").addresses();
        // The order shows that create read IPv4 before IPv6.
        if (all.size() != 2 || str(all.front().presentationName()) != "127.0.0.1" ||
            str(all.back().presentationName()) != "::1")
            return "lo should hold 127.0.0.1 then ::1";
        // The address text works as a host name, and the address table holds one entry for each of
        // the two addresses.
        if (str(c->interfaceOfHostname("::1")) != "lo" || c->addressTable().size() != 2)
            return "tables incomplete";
        // Reads the kernel a second time; an unchanged namespace must compare equal, including the
        // order of addresses.
        if (c->interfacesChanged())
            return "changed without a change";
        return "";
    });
}

TEST(TSNetworkInspector, LoopbackOnlyAndMissingIPv6) {
    PlainContainer c;
    c.addAddressToInterface("lo", TSIPAddress("127.0.0.1"));
    TSNetworkInspector inspector;
    TSNetworkInspector::Result v4 = inspector.preferredAddress(c, false);
    // With nothing but lo the inspector settles for the loopback address.
    EXPECT_EQ(str(v4.host), "127.0.0.1");
    EXPECT_EQ(v4.protocol, 1);
    // There is no such fallback here, as lo has no IPv6 address: the request fails with code 69.
    expectThrows([&] { inspector.preferredAddress(c, true); }, "No network interfaces have a configured IPV6 address.",
                 69, 0);
    PlainContainer none;
    // With no interface at all the failure has the message and code that loopbackInterface gives
    // on an empty container.
    expectThrows([&] { inspector.preferredAddress(none, false); }, "Unable to locate loopback interface.", 33, 0);
}

} // namespace
