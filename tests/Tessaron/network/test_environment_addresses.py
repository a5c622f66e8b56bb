"""The environment's address and domain-name queries, run as the gtest cases
NetworkAddresses.* inside a namespace whose interfaces and hosts file are
known: the addresses must be what `ip -j addr` shows there, the domains
exactly those the hosts file gives the addresses plus the host's own."""
import os
import unittest

from nettest import netns

BINARY = os.environ.get("TS_TEST_BINARY")

LAYOUT = {
    "hostname": "node7.lab.example",
    "hosts": "127.0.0.1 localhost\n::1 localhost\n"
             "127.0.1.1 node7.lab.example node7\n"
             "192.0.2.10 eth0.site.example\n"
             "2001:db8::10 v6.site.example\n"
             "198.51.100.7 wlan.other.example\n",
    "links": [
        {"name": "eth0", "addresses": ["192.0.2.10/24", "2001:db8::10/64", "fe80::10/64"]},
        {"name": "wlan0", "addresses": ["198.51.100.7/24"]},
        {"name": "eth3", "addresses": []},
    ],
}


@unittest.skipUnless(BINARY and netns.available(), "needs root, unshare, ip and the test binary")
class EnvironmentAddresses(unittest.TestCase):
    def test_in_namespace(self):
        env = dict(os.environ, TS_IN_NETNS="1",
                   TS_EXPECTED_DOMAINS="lab.example,other.example,site.example")
        result = netns.run(LAYOUT, [BINARY, "--gtest_filter=NetworkAddresses.*"], timeout=120, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("[  PASSED  ] 2 tests", result.stdout)


if __name__ == "__main__":
    unittest.main()
