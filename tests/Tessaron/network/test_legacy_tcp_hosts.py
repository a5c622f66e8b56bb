"""The legacy TCP device's locally-visible listener in a fixture whose host
name maps to 127.0.1.1 (a UTS and mount namespace with its own /etc/hosts):
a peer from 127.0.0.1 is still taken, since the check asks for a loopback
or same-address peer, not for the host's own address."""
import os
import shutil
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("TS_TEST_BINARY")
NAME = "ks-legacy-fixture"


@unittest.skipUnless(BINARY and os.geteuid() == 0 and shutil.which("unshare"),
                     "needs root (namespaces) and the test binary")
class HostMappedAway(unittest.TestCase):
    def test_local_only_peer_from_loopback(self):
        with tempfile.TemporaryDirectory() as scratch:
            hosts = os.path.join(scratch, "hosts")
            with open(hosts, "w") as f:
                f.write("127.0.0.1 localhost\n127.0.1.1 %s\n" % NAME)
            script = ('hostname "$1" && mount --bind "$2" /etc/hosts && '
                      'exec "$3" --gtest_filter=LegacyTCPTest.LocalOnlyListenerTakesLoopbackPeers')
            r = subprocess.run(["timeout", "120", "unshare", "-u", "-m", "--propagation", "private",
                                "sh", "-c", script, "sh", NAME, hosts, BINARY],
                               capture_output=True,
                               env=dict(os.environ, KS_EXPECT_HOST_ADDRESS="127.0.1.1",
                                        ASAN_OPTIONS="detect_leaks=0"))
            out = r.stdout.decode(errors="replace")
            self.assertEqual(r.returncode, 0, out + r.stderr.decode(errors="replace"))
            self.assertIn("[  PASSED  ] 1 test", out)


if __name__ == "__main__":
    unittest.main()
