// The environment's address and domain-name queries against what `ip`
// reports for this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "tessaron.h"

namespace {

// Gets the library's addresses as arguments and compares them with ip's as sets, so order and
// duplicates don't count. norm drops a scope suffix and parses the rest, so "fe80::1%eth0" equals
// "fe80::1" and two spellings of one address match.
const char* kCompare = R"(
import ipaddress, json, subprocess, sys
def norm(text):
    return ipaddress.ip_address(text.split('%')[0])
ours = {norm(a) for a in sys.argv[1:]}
theirs = set()
for link in json.loads(subprocess.run(['ip', '-j', 'addr'], capture_output=True, text=True, timeout=10).stdout):
    for info in link.get('addr_info', []):
        theirs.add(norm(info['local']))
print('OK' if ours == theirs else 'ours %s ip %s' % (sorted(map(str, ours)), sorted(map(str, theirs))))
)";

TEST(NetworkAddresses, SameSetAsIpReports) {
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    long count = -1;
    char** addresses = TSGetNetworkAddresses(environment, &count);
    ASSERT_NE(addresses, nullptr);
    std::vector<std::string> args = {"python3", "-c", kCompare};
    for (long i = 0; i < count; ++i)
        args.push_back(addresses[i]);
    EXPECT_EQ(runCapture(args), "OK\n");
    // Must come before the next query, which overwrites count.
    TSReleaseNetworkAddresses(environment, addresses, count);

    char** domains = TSGetDomainNames(environment, &count);
    ASSERT_NE(domains, nullptr);
    std::vector<std::string> names(domains, domains + count);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Equal names are neighbours in a sorted list, so this rules out any duplicate.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    std::string host = runCapture({"python3", "-c", "import socket\n"
                                   "try:\n"
                                   "    print(socket.getaddrinfo(socket.gethostname(), None, "
                                   "flags=socket.AI_CANONNAME)[0][3])\n"
                                   "except OSError:\n"
                                   "    print()"});
    // Drops the newline that print adds; a failed lookup printed only that, which leaves host
    // empty and skips the domain check.
    if (!host.empty())
        host.pop_back();
    std::size_t dot = host.find('.');
    // "box.example.org" has its dot at 3, so "example.org" must be among the names; "box" and
    // "box." carry no domain to look for.
    if (dot != std::string::npos && dot + 1 < host.size()) {
        EXPECT_NE(std::find(names.begin(), names.end(), host.substr(dot + 1)), names.end()) << host;
    }
    TSReleaseDomainNames(environment, domains, count);
    TSDestroyEnvironment(environment);
}

}  // namespace
