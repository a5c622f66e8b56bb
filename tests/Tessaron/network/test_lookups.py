"""Host-text resolution, reverse names and the host's domain inside a
namespace with its own hosts file and a name server that never answers."""
import json
import sys
import unittest

from nettest import needs_namespace, netdump, netns

HOSTS = """127.0.0.1 localhost
::1 localhost
127.0.1.1 node7.lab.example node7
10.9.0.5 printer.local
10.9.0.6 nodot
10.9.0.7 node7.lab.example
"""
LAYOUT = {"hostname": "node7.lab.example", "hosts": HOSTS}


def python_gai_errno(host, family):
    """The errno field Python's getaddrinfo failure carries, in the same namespace."""
    program = ("import socket,sys\n"
               "try:\n"
               "  socket.getaddrinfo(sys.argv[1], None, int(sys.argv[2]), socket.SOCK_STREAM); print(0)\n"
               "except socket.gaierror as e:\n"
               "  print(e.errno)\n")
    result = netns.run(LAYOUT, [sys.executable, "-c", program, host, str(family)])
    return int(result.stdout)


@needs_namespace
class Lookups(unittest.TestCase):
    def test_resolution(self):
        cases = [
            (("localhost",), {"error": "Argument localhost generated more than one binary IP address.",
                              "code": 3, "errno": 0}),
            (("localhost", "1"), {"text": "127.0.0.1", "family": 4}),
            (("localhost", "2"), {"text": "::1", "family": 6}),
            (("printer.local",), {"text": "10.9.0.5", "family": 4}),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(netdump(LAYOUT, "resolve", *args), want)
        answer = netdump(LAYOUT, "resolve", "10.1.2.3", "2")
        self.assertEqual(answer["code"], 18)
        self.assertTrue(answer["error"].startswith("Getaddrinfo generated the following error: "))
        self.assertEqual(answer["errno"], python_gai_errno("10.1.2.3", 10))
        self.assertNotEqual(answer["errno"], 0)

    def test_reverse_names(self):
        cases = [
            ("10.9.0.5", {"domainName": None, "domainOnlyName": "local"}),
            ("10.9.0.6", {"domainName": None, "domainOnlyName": None}),
            # Its name leads forward to 127.0.1.1 first, which is accepted.
            ("10.9.0.7", {"domainName": "node7.lab.example", "domainOnlyName": "lab.example"}),
            ("10.9.0.8", {"domainName": None, "domainOnlyName": None}),
        ]
        for address, want in cases:
            with self.subTest(address=address):
                self.assertEqual(netdump(LAYOUT, "lookup", address), want)

    def test_host_domain(self):
        dump = netdump(LAYOUT)
        self.assertEqual(dump["hostname"], "node7.lab.example")
        self.assertEqual(dump["domainName"], "lab.example")
        short = netdump({"hostname": "node7"})
        self.assertEqual(short["domainName"], "")


if __name__ == "__main__":
    unittest.main()
