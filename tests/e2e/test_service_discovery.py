"""Pool-server discovery against a real DNS-SD daemon.

Each case runs in avahi_sandbox.sh: new mount, network and host-name
namespaces with a veth pair, a private system bus and avahi-daemon with its
own configuration. Cases skip only when that sandbox cannot start here.
"""
import os
import re
import subprocess
import time
import unittest

import kstest

SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "avahi_sandbox.sh")
FRONTEND_TEST = os.path.join(kstest.BUILD_DIR, "frontend", "frontend_test")
TESSARON_TEST = os.path.join(kstest.BUILD_DIR, "Tessaron", "tessaron_test")
DISCOVERY_BENCH = os.path.join(kstest.BUILD_DIR, "bench", "discovery_benchmark")


def sandbox(script, *flags, env=None, timeout=90):
    """Runs a shell script in the sandbox; skips the case when it cannot start."""
    run_env = dict(os.environ)
    run_env.update(env or {})
    run_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    try:
        done = subprocess.run([SANDBOX, *flags, "sh", "-c", script], capture_output=True, text=True,
                              timeout=timeout, env=run_env, stdin=subprocess.DEVNULL)
    except FileNotFoundError as e:
        raise unittest.SkipTest(f"sandbox tools missing: {e}")
    if done.returncode == 77:
        raise unittest.SkipTest("DNS-SD sandbox cannot start: " + done.stderr.strip()[-300:])
    return done


def unescape(name):
    """avahi-browse -p writes bytes of names as \\DDD (decimal)."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), name)


def listed(stdout):
    lines = stdout.splitlines()
    return lines[0], sorted(l[1:] for l in lines[1:] if l.startswith("\t"))


@unittest.skipUnless(os.geteuid() == 0, "namespaces and the daemon need root")
class ServiceDiscovery(unittest.TestCase):
    def test_list_matches_a_standard_browser(self):
        # Two services of the type (one name with a blank) and one of another
        # type, all published by the standard tool.
        script = f"""
            avahi-publish -s 'Pool One' _DRAVServer._tcp 4001 >/dev/null 2>&1 & a=$!
            avahi-publish -s 'DRAVServer-Instance-1' _DRAVServer._tcp 4002 >/dev/null 2>&1 & b=$!
            avahi-publish -s 'Other' _OtherThing._tcp 4003 >/dev/null 2>&1 & c=$!
            sleep 1.5
            echo '--- browse'
            avahi-browse -pt _DRAVServer._tcp
            echo '--- ours'
            '{kstest.BINARY}' -listdravservers; echo "rc=$?"
            kill $a $b $c
        """
        done = sandbox(script)
        self.assertEqual(done.returncode, 0, done.stderr)
        browse, ours = done.stdout.split("--- ours\n")
        theirs = sorted(unescape(l.split(";")[3]) for l in browse.splitlines() if l.startswith("+;"))
        heading, names = listed(ours)
        self.assertEqual(heading, "Printing discovered DRAVServer services:")
        self.assertEqual(names, theirs)
        self.assertEqual(names, ["DRAVServer-Instance-1", "Pool One"])
        self.assertIn("rc=0", ours)

    def test_library_against_the_daemon(self):
        done = sandbox(f"'{FRONTEND_TEST}' --gtest_filter='PoolDiscoveryDaemon.*'",
                       env={"KS_AVAHI_TEST_MODE": "daemon"}, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-2000:])
        # The third case is the one for a bus without daemon.
        self.assertIn("[  PASSED  ] 3 tests", done.stdout)

    def test_publishing_against_the_daemon(self):
        # Publishing link servers and links, watched by avahi-browse.
        done = sandbox(f"'{TESSARON_TEST}' --gtest_filter='ServicePublishingDaemon.*'",
                       env={"KS_AVAHI_TEST_MODE": "daemon"}, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-2000:])
        self.assertIn("[  PASSED  ] 3 tests", done.stdout)

    def test_discovery_benchmark_runs(self):
        # One round only: it proves the benchmark still works, times nothing.
        if not os.path.exists(DISCOVERY_BENCH):
            self.skipTest("benchmark not built")
        done = sandbox(f"'{DISCOVERY_BENCH}'", env={"KS_DISCOVERY_BENCH_ROUNDS": "1"}, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-2000:])
        self.assertIn("publish until established: ours median", done.stdout)

    def test_explicit_address_does_no_discovery(self):
        # A -dravserver given as PORT@HOST is used as it is: the run never
        # opens the system bus, whether it connects or is refused (nothing
        # listens on port 1). -listdravservers, under the same trace, does.
        world = kstest.World()
        self.addCleanup(world.cleanup)
        env = {k: world.env[k] for k in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR", "TESSARON_TMPDIR")}
        script = f"""
            cd '{world.root}'
            strace -f -qq -e trace=connect -o explicit.trace \
                '{kstest.BINARY}' -dravserver 1@127.0.0.1 -code 1+1 >/dev/null 2>&1
            strace -f -qq -e trace=connect -o listing.trace '{kstest.BINARY}' -listdravservers >/dev/null 2>&1
            echo done
        """
        done = sandbox(script, env=env, timeout=120)
        self.assertIn("done", done.stdout, done.stderr)
        with open(world.path("listing.trace")) as f:
            self.assertIn("system_bus_socket", f.read())
        with open(world.path("explicit.trace")) as f:
            explicit = f.read()
        self.assertNotIn("system_bus_socket", explicit)
        self.assertNotIn("avahi", explicit)

    def test_bus_without_daemon(self):
        script = f"""
            '{FRONTEND_TEST}' --gtest_filter='PoolDiscoveryDaemon.BusWithoutDaemon' || exit 1
            '{kstest.BINARY}' -listdravservers; echo "rc=$?"
        """
        done = sandbox(script, "--no-daemon", env={"KS_AVAHI_TEST_MODE": "nodaemon"})
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", done.stdout)
        self.assertTrue(done.stdout.endswith("Printing discovered DRAVServer services:\nrc=0\n"), done.stdout)

    def test_without_avahi_libraries(self):
        # A service is announced, but the libraries are hidden from our
        # programs (bind mounts inside the sandbox's own mount namespace).
        script = f"""
            avahi-publish -s 'Pool One' _DRAVServer._tcp 4001 >/dev/null 2>&1 & a=$!
            sleep 1
            for lib in libavahi-client.so.3 libavahi-common.so.3; do
                for path in $(ldconfig -p | awk -v l=$lib '$1 == l {{print $NF}}'); do
                    mount --bind /dev/null "$path" || exit 1
                done
            done
            '{FRONTEND_TEST}' --gtest_filter='PoolDiscoveryDaemon.WithoutTheAvahiLibraries' || exit 1
            '{kstest.BINARY}' -listdravservers; echo "rc=$?"
            kill $a
        """
        done = sandbox(script, env={"KS_AVAHI_TEST_MODE": "nolibs"})
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", done.stdout)
        self.assertTrue(done.stdout.endswith("Printing discovered DRAVServer services:\nrc=0\n"), done.stdout)

    def test_no_bus_lists_heading_only_promptly(self):
        start = time.monotonic()
        done = sandbox(f"'{kstest.BINARY}' -listdravservers", "--no-bus")
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "Printing discovered DRAVServer services:\n")


if __name__ == "__main__":
    unittest.main()
