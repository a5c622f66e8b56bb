"""The interface container against `ip -j addr` in namespaces of several
layouts, and its change test against `ip addr add` / `ip addr del`."""
import os
import tempfile
import unittest

from nettest import NETDUMP, ip_addresses, needs_namespace, netdump

MIXED = {"links": [
    {"name": "eth0", "addresses": ["192.168.1.10/24", "2001:db8::10/64", "fe80::10/64"]},
    {"name": "docker0", "addresses": ["172.17.0.1/16"]},
    {"name": "wlan0", "addresses": ["10.0.0.7/24", "fe80::7/64"]},
    {"name": "br0", "addresses": ["192.168.56.1/24", "fec0::56/64"]},
]}


def many_addresses_layout(folder):
    batch = os.path.join(folder, "batch")
    with open(batch, "w") as f:
        for i in range(1, 101):
            f.write("addr add 10.3.%d.%d/16 dev veth0\n" % (i // 250, i % 250 + 1))
            f.write("addr add 2001:db8:3::%x/64 dev veth0 nodad\n" % i)
    return {"links": [{"name": "veth0", "addresses": []}], "commands": [["ip", "-batch", batch]]}


@needs_namespace
class ContainerEqualsIp(unittest.TestCase):
    def check(self, layout):
        dump = netdump(layout)["container"]
        self.assertNotIn("error", dump)
        mine = {i["name"]: [a["text"] for a in i["addresses"]] for i in dump["interfaces"]}
        theirs = ip_addresses(layout)
        self.assertEqual(mine, theirs)
        # Names in byte order; every address mapped to its interface.
        self.assertEqual([i["name"] for i in dump["interfaces"]], sorted(theirs, key=lambda n: n.encode()))
        for name, texts in theirs.items():
            for text in texts:
                self.assertEqual(dump["hostnames"][text], name)
        self.assertEqual(sorted(t for t, _ in dump["addressTable"]),
                         sorted(t for texts in theirs.values() for t in texts))
        self.assertEqual(dump["presentationNames"],
                         sorted((t for texts in theirs.values() for t in texts), key=lambda t: t.encode()))
        return dump

    def test_loopback_only(self):
        dump = self.check({})
        self.assertEqual(dump["interfaces"], [{"name": "lo", "addresses": [
            {"text": "127.0.0.1", "family": 4}, {"text": "::1", "family": 6}]}])

    def test_mixed_interfaces(self):
        self.check(MIXED)

    def test_up_interface_without_addresses_is_absent(self):
        dump = self.check({"links": [{"name": "eth3", "addresses": []}]})
        self.assertEqual([i["name"] for i in dump["interfaces"]], ["lo"])

    def test_two_hundred_addresses(self):
        with tempfile.TemporaryDirectory() as folder:
            dump = self.check(many_addresses_layout(folder))
        veth = [i for i in dump["interfaces"] if i["name"] == "veth0"][0]
        self.assertEqual(len(veth["addresses"]), 200)

    def test_changes_are_seen(self):
        for command in (["ip", "addr", "add", "10.9.9.9/24", "dev", "eth0"],
                        ["ip", "addr", "del", "192.168.1.10/24", "dev", "eth0"]):
            answer = netdump(MIXED, "changed", *command)
            self.assertEqual(answer, {"before": False, "command": 0, "after": True})
        answer = netdump(MIXED, "changed", "true")
        self.assertEqual(answer, {"before": False, "command": 0, "after": False})


if __name__ == "__main__":
    unittest.main()
