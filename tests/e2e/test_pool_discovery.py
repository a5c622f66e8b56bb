"""The pool-server stand-in published as a DNS-SD service (--publish) and
found by korvanescript, in the DNS-SD sandbox (avahi_sandbox.sh): its record
as a standard browser resolves it, -dravserver with the service's name, and
a bare -dravserver whose default address is refused."""
import os
import unittest

import kstest
from test_service_discovery import listed, sandbox

SERVER = os.path.join(kstest.BUILD_DIR, "testing", "poolserver", "ks_poolserver")


@unittest.skipUnless(os.geteuid() == 0, "namespaces and the daemon need root")
@unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
class PoolDiscovery(unittest.TestCase):
    def test_published_server_is_found_and_used(self):
        script = f"""
            # The run's files, its home and its configuration (a run writes
            # its configuration and cache there) go with the script.
            d=$(mktemp -d) && trap 'rm -rf "$d"' EXIT || exit 1
            out=$d/out log=$d/log fifo=$d/fifo
            export HOME="$d" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache"
            mkfifo "$fifo"
            '{SERVER}' --publish DRAVServer-Instance-1 --log "$log" <"$fifo" >"$out" 2>&1 & s=$!
            exec 3>"$fifo"
            i=0; until grep -q PUBLISHED "$out"; do i=$((i+1)); [ $i -gt 100 ] && break; sleep 0.05; done
            port=$(sed -n 's/^PORT //p' "$out")
            echo "port=$port"
            cat "$out"
            sleep 1
            echo '--- resolve'
            avahi-browse -rpt _DRAVServer._tcp
            echo '--- list'
            '{kstest.BINARY}' -listdravservers
            echo '--- by name'
            '{kstest.BINARY}' -dravserver DRAVServer-Instance-1 -code '1+1'; echo "rc=$?"
            echo '--- bare'
            '{kstest.BINARY}' -dravserver -code '2+2'; echo "rc=$?"
            echo '--- log'
            cat "$log"
            exec 3>&-
            wait $s; echo "server=$?"
        """
        done = sandbox(script)
        self.assertEqual(done.returncode, 0, done.stderr)
        head, rest = done.stdout.split("--- resolve\n")
        port = head.split("port=")[1].split()[0]
        self.assertIn("PUBLISHED DRAVServer-Instance-1", head)
        resolve, rest = rest.split("--- list\n")
        records = [line.split(";") for line in resolve.splitlines() if line.startswith("=;")]
        self.assertTrue(records, resolve)
        # Peers publish the port with its bytes swapped and connect through
        # linkname, so a standard browser shows the swapped number.
        self.assertEqual(int(records[0][8]), ((int(port) & 0xFF) << 8) | (int(port) >> 8))
        txt = records[0][9]
        for item in ('"protocol=TCPIP"', '"options=260"', '"linkname=%s@127.0.0.1"' % port):
            self.assertIn(item, txt)
        listing, rest = rest.split("--- by name\n")
        self.assertEqual(listed(listing)[1], ["DRAVServer-Instance-1"])
        by_name, rest = rest.split("--- bare\n")
        self.assertEqual(by_name, "2\nrc=0\n", done.stderr)
        bare, log = rest.split("--- log\n")
        self.assertIn("server=0", log)
        self.assertEqual(bare, "4\nrc=0\n", done.stderr)
        self.assertEqual(log.count('"request":"SilentBridge[]"'), 2, log)


if __name__ == "__main__":
    unittest.main()
