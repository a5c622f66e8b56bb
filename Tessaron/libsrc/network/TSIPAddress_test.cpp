/*
 * Checks address parsing, range flags, ordering, hashing, ports, failures and dumps, ending with
 * the host name helper. The range case gathers its results in one text report that a Python script
 * judges; the other cases compare with constants on the spot. Every case builds its own addresses,
 * so no order between them matters. The one look-up that has to fail runs inside a network
 * namespace and reports back as text.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FailureSupport.h"
#include "FoundationPython.h"
#include "network/NetworkTestSupport.h"
#include "TSHostname.h"
#include "TSIPAddress.h"

namespace {

using found_test::expectThrows;

// Goes through c_str() so that gtest compares and prints plain std::string values.
std::string str(const TSString& s) { return std::string(s.c_str()); }

// Text, numeric form and range flags of every input, plus the library's sort
// order, checked by Python's socket and ipaddress modules.
TEST(TSIPAddress, TextsRangesAndOrderAgreeWithPython) {
    const std::vector<std::string> inputs = {
        "0.0.0.0",       "1.2.3.4",       "8.8.8.8",        "10.0.0.1",       "10.255.255.255",
        "9.0.0.3",       "10.0.0.2",      "172.15.255.255", "172.16.0.1",     "172.31.255.254",
        "172.32.0.1",    "192.168.1.10",  "192.168.56.1",   "192.169.0.1",    "169.254.1.1",
        "169.253.0.1",   "127.0.0.1",     "127.0.0.2",      "1.0.0.127",      "192.0.2.1",
        "100.64.0.1",    "::",            "::1",            "::2",            "fe80::1",
        "fe80::abcd:1",  "febf::2",       "fec0::1",        "feff::1",        "fc00::1",
        "2001:db8::1",   "2001:0db8:0:0:1:0:0:1",           "ff02::1",        "::ffff:192.0.2.1",
        "2001:db8::2:0:0:1"};
    std::string report;
    std::vector<TSIPAddress> all;
    for (const std::string& text : inputs) {
        TSIPAddress a(text.c_str());
        all.push_back(a);
        report += text + "\t" + str(a.presentationName());
        // The flags are told apart by position alone, so this order and the columns the script
        // reads must change together.
        for (bool flag : {a.isGlobal(), a.isPrivate(), a.isLinkLocal(), a.isSiteLocal(), a.isLoopback(),
                          a.isIPv4Mapped(), a.lastByteIsOne()})
            report += flag ? "\t1" : "\t0";
        report += "\n";
    }
    // Sorts indices instead of addresses so that the ORDER line can show each input as it was
    // spelled. std::sort is not stable, so two equal addresses among the inputs would make that
    // line unpredictable.
    std::vector<std::size_t> order(inputs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return all[x] < all[y]; });
    report += "ORDER";
    for (std::size_t i : order)
        report += "\t" + inputs[i];
    report += "\n";
    // Comparing the script's whole answer with "OK" puts anything else it prints into the failure
    // message.
    EXPECT_EQ(foundation_test::runPythonCheck("network/check_addresses.py", report), "OK");
}

TEST(TSIPAddress, LinkLocalByNameAndHash) {
    EXPECT_FALSE(TSIPAddress("fe80::1").isLinkLocalByName());  // private, so false
    EXPECT_TRUE(TSIPAddress("169.254.7.7").isLinkLocalByName());
    EXPECT_FALSE(TSIPAddress("127.0.0.2").isLinkLocalByName());
    // With modulus 1 every remainder is 0, and the modulus added at the end gives 1 for whatever
    // text.
    for (const char* text : {"10.0.0.1", "::1", "2001:db8::1"})
        EXPECT_EQ(TSIPAddress(text).hash(1), 1u) << text;
    // h = (0*31415 + '1') mod 1000 = 49, then 49*(31415*27813 mod 999) + '.' ...
    std::uint64_t h = 0, a = 31415;
    for (unsigned char c : std::string("1.2.3.4")) {
        h = (h * a + c) % 1000;
        a = (a * 27813) % 999;
    }
    // The remainder is below 1000, so the modulus is added and 786 becomes 1786; results therefore
    // lie from 1000 to 1999.
    EXPECT_EQ(TSIPAddress("1.2.3.4").hash(1000), h < 1000 ? h + 1000 : h);
}

TEST(TSIPAddress, EqualityIgnoresPortsAndNames) {
    TSIPAddress a("2001:db8::1", 80), b("2001:db8::1", 81);
    EXPECT_TRUE(a == b);
    // The second text expands to 2001:db8:0:0:1:0:0:1, which differs from the first in the fifth
    // group alone, so a comparison of just the leading or trailing groups would not pass.
    EXPECT_FALSE(TSIPAddress("2001:db8::1") == TSIPAddress("2001:db8::1:0:0:1"));
    EXPECT_TRUE(TSIPAddress() == TSIPAddress());
    // The empty address is neither less nor greater than a real one, although the two are unequal.
    EXPECT_FALSE(TSIPAddress("10.0.0.2") < TSIPAddress());
    EXPECT_FALSE(TSIPAddress() < TSIPAddress("10.0.0.2"));
    EXPECT_TRUE(TSIPAddress("10.0.0.2") < TSIPAddress("9.0.0.3"));  // last octet weighs most
    EXPECT_TRUE(a == "2001:db8::1");
}

TEST(TSIPAddress, PortsFromTextAndNumbers) {
    struct Case {
        const char* text;
        unsigned short port;
    } cases[] = {{"80", 80}, {" 8080", 8080}, {"70000", 65535}, {"abc", 0}, {"", 0}, {"65535", 65535}};
    for (const Case& c : cases) {
        TSIPAddress a("127.0.0.1", TSString(c.text));
        EXPECT_EQ(a.port(), c.port) << c.text;
        // hasPort() goes by the number, so a text without a number looks the same as no port at
        // all.
        EXPECT_EQ(a.hasPort(), c.port != 0) << c.text;
    }
    // Protocol 2 asks for IPv6 and 1 for IPv4.
    TSIPAddress v6("::1", 2, 443);
    EXPECT_EQ(v6.port(), 443);
    // port() answers in host order while the socket structure holds network order, hence the
    // ntohs.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(v6.SocketAddress())->sin6_port), 443);
    EXPECT_EQ(v6.SocketAddressLength(), sizeof(sockaddr_in6));
}

TEST(TSIPAddress, EmptyAndAnyAddresses) {
    // 3 is neither protocol, which yields the empty address, family 0.
    TSIPAddress empty = TSIPAddress::anyAddress(3);
    EXPECT_EQ(empty.family(), 0);
    // Without a family there is no port field to fill, so the call has no effect and throws
    // nothing.
    empty.setPort(99);
    EXPECT_EQ(empty.port(), 0);
    EXPECT_TRUE(empty.isPrivate());
    EXPECT_FALSE(empty.isGlobal());
    EXPECT_EQ(empty.SocketAddressLength(), 0u);
    expectThrows([&] { empty.presentationName(); }, "Presentation name does not exist for this address.", 7, 0);
    EXPECT_FALSE(empty.isLinkLocalByName());  // private (no name), so false before the name is needed
    expectThrows([&] { empty.domainName(); }, "Domain name does not exist for this address.", 7, 0);
    expectThrows([&] { empty.domainOnlyName(); }, "Domain only name does not exist for this address.", 7, 0);

    TSIPAddress any4 = TSIPAddress::anyAddressWithPort(TSString("8080"), 1);
    EXPECT_EQ(str(any4.presentationName()), "0.0.0.0");
    EXPECT_EQ(any4.port(), 8080);
    EXPECT_EQ(str(TSIPAddress::anyAddress(2).presentationName()), "::");
}

TEST(TSIPAddress, ConstructionFailures) {
    unsigned char bytes[16] = {10, 0, 0, 1};
    expectThrows([&] { TSIPAddress(4, nullptr); }, "TSIPAddress constructor cannot have a NULL address argument.", 3, 0);
    expectThrows([&] { TSIPAddress(5, bytes); },
                 "TSIPAddress must have either a sizeof(struct sockaddr_in) byte or sizeof(struct sockaddr_in6) "
                 "byte address length.",
                 3, 0);
    EXPECT_EQ(str(TSIPAddress(4, bytes).presentationName()), "10.0.0.1");
    // The cast picks the host text constructor; a bare nullptr would fit several pointer
    // constructors and not compile.
    EXPECT_THROW(TSIPAddress(static_cast<const char*>(nullptr)), std::logic_error);
    try {
        TSIPAddress("10.1.2.3", 2, 0);  // an IPv4 text asked for as IPv6
        // Without this line a constructor that did not throw would let the case pass.
        ADD_FAILURE() << "resolved";
    } catch (const TSException& e) {
        EXPECT_EQ(e.code(), 18);
        // rfind with position 0 is a prefix test; the rest of the message depends on the system's
        // getaddrinfo.
        EXPECT_EQ(str(e.message()).rfind("Getaddrinfo generated the following error: ", 0), 0u);
        EXPECT_NE(e.errnoValue(), 0);
    }
}

// Names that do not resolve, looked up where no name server can be reached
// (a network namespace of its own), so no query leaves the machine.
TEST(TSIPAddress, FailedAssignmentKeepsTheTarget) {
    // The body reports by its return text: empty for success, otherwise what went wrong.
    net_test::inNetworkNamespace([]() -> std::string {
        TSIPAddress kept("10.1.1.1");
        try {
            // The text has to be resolved before the target changes, or a failure would lose the
            // old address.
            kept = "bad-host.invalid";
            return "resolved";
        } catch (const TSException& e) {
            if (e.code() != 18)
                return std::string("unexpected failure ") + e.message().c_str();
        }
        return str(kept.presentationName()) == "10.1.1.1" ? "" : "the target changed";
    });
}

TEST(TSIPAddress, ScopeAndDumps) {
    TSIPAddress link("fe80::5");
    link.addScopeToPresentationName("veth0");
    EXPECT_EQ(str(link.presentationName()), "fe80::5%veth0");
    TSIPAddress global("2001:db8::5");
    global.addScopeToPresentationName("veth0");
    EXPECT_EQ(str(global.presentationName()), "2001:db8::5");
    // Just the presentation name appears because no domain name was looked up.
    EXPECT_EQ(found_test::dumpOf(global), "<TSIPAddress><Pre>2001:db8::5</Pre></TSIPAddress>");
    TSAddress raw;
    std::string dump = found_test::dumpOf(raw);
    EXPECT_EQ(dump, "<TSAddress>" + std::string(128, '0') + "</TSAddress>");
}

// The domain starts after the first dot, so "node7.lab.example" gives "lab.example", while a
// missing dot and a trailing one both give an empty text.
TEST(TSHostname, DomainPart) {
    struct Case {
        const char* name;
        const char* domain;
    } cases[] = {{"node7", ""}, {"node7.lab.example", "lab.example"}, {"node7.", ""}, {".x", "x"}};
    for (const Case& c : cases)
        EXPECT_EQ(str(TSHostname::domainNameOf(c.name)), c.domain) << c.name;
    EXPECT_FALSE(TSHostname::hasIPv6Address("127.0.0.1"));
    EXPECT_TRUE(TSHostname::hasIPv4Address("127.0.0.1"));
    EXPECT_EQ(TSHostname::protocol("127.0.0.1"), 1);
    EXPECT_EQ(TSHostname::protocol("::1"), 2);
}

} // namespace
