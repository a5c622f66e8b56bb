"""The network inspector's choice in namespaces of different layouts, with
answers worked out by hand from the preference rules: global before
site-local/private before link-local before loopback; eth0..eth5 first, then
name order; addresses ending in one passed over where another will do."""
import unittest

from nettest import ip_addresses, needs_namespace, netdump


def links(**interfaces):
    return [{"name": name, "addresses": addresses} for name, addresses in interfaces.items()]


HOSTS = "127.0.0.1 localhost\n::1 localhost\n198.51.100.7 gw.lab.example\n"
# lo keeps IPv6 (local delivery runs through it) but loses ::1.
LINK_LOCAL_ONLY = {"links": links(eth1=["fe80::a/64", "fe80::1/64"], eth2=["fe80::b/64"]),
                   "commands": [["ip", "-6", "addr", "del", "::1/128", "dev", "lo"]]}

CASES = [
    # (what, layout, family, expected choice or failure)
    ("private addresses, eth0 by name",
     {"links": links(eth0=["192.168.1.10/24"], docker0=["172.17.0.1/16"])}, "ipv4",
     {"interface": "eth0", "host": "192.168.1.10", "protocol": 1}),
    ("private address not ending in one beats name order",
     {"links": links(br0=["192.168.56.1/24"], wlan0=["10.0.0.7/24"])}, "ipv4",
     {"interface": "wlan0", "host": "10.0.0.7", "protocol": 1}),
    ("global beats the preferred name; its DNS name is used",
     {"hosts": HOSTS, "links": links(wlan0=["198.51.100.7/24"], eth0=["192.168.1.10/24"])}, "ipv4",
     {"interface": "wlan0", "host": "gw.lab.example", "protocol": 1}),
    ("an interface with both families gives the numeric text",
     {"hosts": HOSTS, "links": links(wlan0=["198.51.100.7/24", "2001:db8::7/64"])}, "ipv4",
     {"interface": "wlan0", "host": "198.51.100.7", "protocol": 1}),
    ("loopback only, IPv4", {}, "ipv4", {"interface": "lo", "host": "127.0.0.1", "protocol": 1}),
    ("loopback only, IPv6", {}, "ipv6", {"interface": "lo", "host": "::1", "protocol": 2}),
    ("no IPv6 at all", {"commands": [["sysctl", "-qw", "net.ipv6.conf.lo.disable_ipv6=1"]]}, "ipv6",
     {"error": "No network interfaces have a configured IPV6 address.", "code": 69, "errno": 0}),
    ("global IPv6: eth3 by name over wlan0",
     {"links": links(wlan0=["2001:db8::7/64"], eth3=["2001:db8::3/64"])}, "ipv6",
     {"interface": "eth3", "host": "2001:db8::3", "protocol": 2}),
    ("site-local not ending in one",
     {"links": links(eth0=["fec0::1/64"], eth2=["fec0::5/64"])}, "ipv6",
     {"interface": "eth2", "host": "fec0::5", "protocol": 2}),
]


@needs_namespace
class Choices(unittest.TestCase):
    def test_table(self):
        for what, layout, family, want in CASES:
            with self.subTest(what):
                self.assertEqual(netdump(layout)["container"][family], want)

    def test_link_local_only_gets_its_scope_and_can_listen(self):
        first = [a for a in ip_addresses(LINK_LOCAL_ONLY)["eth1"] if a.startswith("fe80")][0]
        want = {"interface": "eth1", "host": first + "%eth1", "protocol": 2}
        self.assertEqual(netdump(LINK_LOCAL_ONLY)["container"]["ipv6"], want)
        answer = netdump(LINK_LOCAL_ONLY, "listen6")
        self.assertEqual(answer["host"], first + "%eth1")
        self.assertGreater(answer["port"], 0)
        self.assertTrue(answer["peer"].startswith("fe80::"), answer)

    def test_preferred_interface_name(self):
        cases = [({"links": links(eth0=["10.0.0.1/24"], eth1=["10.0.0.2/24"])}, "eth1"),
                 ({"links": links(wlan0=["10.0.0.7/24"])}, "lo")]
        for layout, want in cases:
            with self.subTest(want=want):
                self.assertEqual(netdump(layout)["container"]["preferredInterfaceName"], want)


if __name__ == "__main__":
    unittest.main()
