// The environment's address and domain-name queries against what `ip`
// reports. Run inside a network namespace of known layout by
// tests/Tessaron/network/test_environment_addresses.py (TS_IN_NETNS set,
// TS_EXPECTED_DOMAINS the domains its hosts file gives), never on the host,
// whose interfaces and name service are nobody's test fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "tessaron.h"

namespace {

const char* kCompare = R"(
import ipaddress, json, subprocess, sys
def norm(text):
    return ipaddress.ip_address(text.split('%')[0])
ours = {norm(a) for a in sys.argv[1:]}
theirs = set()
for link in json.loads(subprocess.run(['ip', '-j', 'addr'], capture_output=True, text=True, timeout=10).stdout):
    for info in link.get('addr_info', []):
        theirs.add(norm(info['local']))
print('OK' if ours == theirs and len(ours) == len(sys.argv) - 1
      else 'ours %s ip %s' % (sorted(map(str, ours)), sorted(map(str, theirs))))
)";

class NetworkAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("TS_IN_NETNS") == nullptr)
            GTEST_SKIP() << "runs inside a namespace of its own (network_test_environment_addresses)";
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
    }
    void TearDown() override { TSDestroyEnvironment(environment); }
    TSENV environment = nullptr;
};

TEST_F(NetworkAddresses, SameSetAsIpReports) {
    long count = -1;
    char** addresses = TSGetNetworkAddresses(environment, &count);
    ASSERT_NE(addresses, nullptr);
    std::vector<std::string> args = {"python3", "-c", kCompare};
    for (long i = 0; i < count; ++i)
        args.push_back(addresses[i]);
    EXPECT_EQ(runCapture(args), "OK\n");
    TSReleaseNetworkAddresses(environment, addresses, count);
}

TEST_F(NetworkAddresses, DomainNamesSortedOnceWithTheHostsOwn) {
    long count = -1;
    char** domains = TSGetDomainNames(environment, &count);
    ASSERT_NE(domains, nullptr);
    std::vector<std::string> names(domains, domains + count);
    TSReleaseDomainNames(environment, domains, count);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

    std::vector<std::string> expected;
    std::istringstream given(std::getenv("TS_EXPECTED_DOMAINS") != nullptr ? std::getenv("TS_EXPECTED_DOMAINS") : "");
    for (std::string name; std::getline(given, name, ',');)
        expected.push_back(name);
    EXPECT_EQ(names, expected);
}

}  // namespace
