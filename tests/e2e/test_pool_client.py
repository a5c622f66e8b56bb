"""korvanescript -dravserver against the kernel-pool server stand-in: the
evaluation round trip through a pool kernel, the kernel id kept in the start
profile and reused by -continueprofile, pool matching by the profile's
criteria, the bridge replies, and the server failing at each step of the
dialogue."""
import glob
import os
import shutil
import sys
import time
import unittest

import kstest
from kstest import BUILD_DIR, SOURCE_DIR, KsTestCase

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "poolserver"))
from poolserver_harness import PoolServer  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "poolserver", "ks_poolserver")

COMMENT = (b"\n\n#This property-value pair is used by KorvaneScript to save the ID of\n"
           b"#\tthe exact kernel used by -startprofile for future use by -continueprofile\n"
           b"KORVANESCRIPT_CONTINUEID=")
NO_INFORMATION = b"Failed to obtain information concerning DRAVServer and its pools.\n"
NO_MATCH = b"Failed to find a suitable DRAVServer pool that matched the criteria of the provided profile file.\n"
NO_KERNEL = b"Failed to obtain DRAVServer kernel.\n"
NOT_CONNECTED = b"Failed to connect to DRAVServer kernel.\n"


@unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
class PoolClientTest(KsTestCase):
    def server(self, *args):
        server = PoolServer(BUILD_DIR, self.world.root, *args)
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        return server

    def pools(self, text):
        return self.world.write("pools-%d.json" % time.monotonic_ns(), text)

    def requests(self, server):
        return [e["request"] for e in server.entries() if "request" in e and "link" in e]

    def bridged(self, server):
        return [e["bridged"] for e in server.entries() if "bridged" in e]

    def implicit_profiles(self):
        return glob.glob(os.path.join(self.world.root, "**", "profile_*.tmp"), recursive=True)

    def test_code_runs_in_a_pool_kernel_and_the_implicit_profile_keeps_its_id(self):
        server = self.server()
        r = self.ks("-dravserver", server.address, "-code", "Print[6*7]; 1+1")
        self.assertEqual((r.returncode, r.stdout), (0, b"42\n2\n"), r.stderr)
        self.assertEqual(self.requests(server), ["SilentBridge[]"])
        profiles = self.implicit_profiles()
        self.assertEqual(len(profiles), 1, profiles)
        with open(profiles[0], "rb") as f:
            self.assertEqual(f.read(), COMMENT + self.bridged(server)[0].encode())

    def test_start_then_continue_profile_reaches_the_same_kernel(self):
        server = self.server()
        profile = self.world.write("p.ini", "DRAVSERVER=%s\n" % server.address)
        r = self.ks("-startprofile", profile, "-code", "x = 41")
        self.assertEqual(r.returncode, 0, r.stderr)
        kernel = self.bridged(server)[0]
        with open(profile, "rb") as f:
            self.assertEqual(f.read(), ("DRAVSERVER=%s\n" % server.address).encode() + COMMENT + kernel.encode())
        r = self.ks("-continueprofile", profile, "-code", "x + 1")
        self.assertEqual((r.returncode, r.stdout), (0, b"42\n"), r.stderr)
        self.assertEqual(self.requests(server), ["SilentBridge[]", 'SilentBridge["%s"]' % kernel])
        self.assertEqual(self.bridged(server), [kernel, kernel])

    def test_pool_matching(self):
        pools = self.pools('{"result": {"Pools": {'
                           '"A": {"KernelPath": "/opt/k1", "KeepAlive": false, "ReservePreviouslyBridgedKernels": true},'
                           '"B": {"KernelPath": "/opt/k2", "KeepAlive": true, "ReservePreviouslyBridgedKernels": false},'
                           '"C": {"KernelPath": "/opt/k2", "KeepAlive": false, "ReservePreviouslyBridgedKernels": false}'
                           '}}}')
        lacking = self.pools('{"result": {"Pools": {"A": {"KernelPath": "/opt/k1", "KeepAlive": true},'
                             '"B": {"KernelPath": "/opt/k1", "KeepAlive": true, '
                             '"ReservePreviouslyBridgedKernels": true}}}}')
        not_boolean = self.pools('{"result": {"Pools": {"A": {"KernelPath": "/k", "KeepAlive": "sometimes"}}}}')
        true_text = self.pools('{"result": {"Pools": {"A": {"KernelPath": "/k", "KeepAlive": "true"}}}}')
        cases = [  # (pools file, profile lines, the pool bridged to or the failure)
            (pools, "KERNELPATH=/opt/k2", "B"),
            (pools, "KERNELPATH=/opt/k2\nKEEPALIVE=off", "C"),
            (pools, "KEEPALIVE=on", "B"),
            (pools, "RESERVE=true", "A"),
            (pools, "RESERVE=false\nKEEPALIVE=false", "C"),
            (pools, "KERNELPATH=/opt/k", NO_MATCH),
            (pools, "KERNELPATH=/opt/k1\nKEEPALIVE=true", NO_MATCH),
            (lacking, "RESERVE=on", NO_INFORMATION),
            (not_boolean, "KEEPALIVE=on", NO_INFORMATION),
            (true_text, "KEEPALIVE=on", NO_INFORMATION),
            (self.pools('{"result": {"Pools": '), "KEEPALIVE=on", NO_INFORMATION),
            (self.pools('{"result": {"Kernels": {}}}'), "KEEPALIVE=on", NO_INFORMATION),
        ]
        for path, lines, expected in cases:
            with self.subTest(pools=os.path.basename(path), profile=lines):
                server = self.server("--pools", path)
                profile = self.world.write("match.ini", "DRAVSERVER=%s\n%s\n" % (server.address, lines))
                r = self.ks("-startprofile", profile, "-code", "1+1")
                if isinstance(expected, str):
                    self.assertEqual((r.returncode, r.stdout), (0, b"2\n"), r.stderr)
                    self.assertEqual(self.requests(server),
                                     ["GetServerInformation[]", 'SilentBridge["%s"]' % expected])
                else:
                    self.assertEqual((r.returncode, r.stderr), (255, expected + NOT_CONNECTED))
                    self.assertEqual(self.requests(server), ["GetServerInformation[]"])
                    self.assertTrue(server.wait_for_entry(lambda e: e.get("step") == "ended"))

    def test_an_oversized_information_answer_is_refused_without_being_held(self):
        # 200 MiB of server information: refused once the bound is passed,
        # with the process staying far below the size of the answer.
        pools = self.world.path("huge.json")
        with open(pools, "wb") as f:
            f.write(b'{"result": {"Pools": {"A": {"KeepAlive": true}}}}')
            # In pieces: the peak measured below counts what the child shared
            # with this process before it ran korvanescript.
            for _ in range(200):
                f.write(b" " * (1 << 20))
        server = self.server("--pools", pools)
        profile = self.world.write("huge.ini", "DRAVSERVER=%s\nKEEPALIVE=on\n" % server.address)
        r, usage = self.world.run_with_usage(["-startprofile", profile, "-code", "1+1"], deadline=120)
        self.assertEqual((r.returncode, r.stderr),
                         (255, b"DRAVServer's answer exceeds 8 MiB.\n" + NO_INFORMATION + NOT_CONNECTED))
        peak = usage.ru_maxrss / 1024
        print("\n  peak resident size with a 200 MiB answer (sanitizers as built): %.0f MB" % peak)
        self.assertLess(peak, 120)

    def test_bridge_replies(self):
        cases = [  # (stand-in options, the id kept, or None when refused)
            (("--bridge", "json"), lambda ids: ids[0]),
            (("--bridge", "raw", "--reply", "{0123456789ABC"), lambda ids: "{0123456789ABC"),
            (("--bridge", "raw", "--reply", '{"result":"0123456789ABCDEFGH"}'), lambda ids: "0123456789ABCD"),
            (("--bridge", "raw", "--reply", '{"result":"abc"}'), lambda ids: "abc"),
            (("--bridge", "raw", "--reply", r"K1\r\n"), None),
            (("--bridge", "raw", "--reply", 'K"1'), None),
            (("--bridge", "raw", "--reply", "K=1"), None),
            (("--bridge", "raw", "--reply", ""), None),
            (("--bridge", "refuse"), None),
        ]
        for options, kept in cases:
            with self.subTest(options=options):
                server = self.server(*options)
                before = "DRAVSERVER=%s\nKORVANESCRIPT_CONTINUEID=old\n" % server.address
                profile = self.world.write("reply.ini", before)
                r = self.ks("-startprofile", profile, "-code", "1+1")
                with open(profile) as f:
                    after = f.read()
                if kept is None:
                    self.assertEqual((r.returncode, r.stderr), (255, NO_KERNEL + NOT_CONNECTED))
                    self.assertEqual(after, before)
                else:
                    self.assertEqual((r.returncode, r.stdout), (0, b"2\n"), r.stderr)
                    self.assertEqual(after, before.replace("old", kept(self.bridged(server))))

    def test_refusal_when_continuing(self):
        server = self.server("--bridge", "refuse")
        text = "DRAVSERVER=%s\nKORVANESCRIPT_CONTINUEID=K1\n" % server.address
        profile = self.world.write("c.ini", text)
        r = self.ks("-continueprofile", profile, "-code", "1+1")
        self.assertEqual((r.returncode, r.stderr), (255, b"Failed to reconnect to DRAVServer kernel.\n" + NOT_CONNECTED))
        self.assertEqual(self.requests(server), ['SilentBridge["K1"]'])
        with open(profile) as f:
            self.assertEqual(f.read(), text)

    def test_server_failing_at_each_step(self):
        criteria = "KEEPALIVE=on\n"
        cases = [  # (stand-in options, profile criteria, message)
            (("--no-greeting",), "", b"Connection closed by DRAVServer\n"),
            (("--die-after", "connect"), "", b"Connection closed by DRAVServer\n"),
            (("--die-after", "greeting"), "", NO_KERNEL),
            (("--die-after", "greeting"), criteria, NO_INFORMATION),
            (("--die-after", "information"), criteria, NO_KERNEL),
            (("--die-after", "bridge"), "", b""),
            (("--bridge", "close"), "", NO_KERNEL),
        ]
        slowest = 0.0
        for options, lines, message in cases:
            with self.subTest(options=options, criteria=lines):
                server = self.server(*options)
                profile = self.world.write("f.ini", "DRAVSERVER=%s\n%s" % (server.address, lines))
                began = time.monotonic()
                r = self.ks("-startprofile", profile, "-code", "1+1")
                took = time.monotonic() - began
                if message:
                    self.assertEqual((r.returncode, r.stderr), (255, message + NOT_CONNECTED))
                else:  # the kernel's link ends before its first prompt
                    self.assertEqual((r.returncode, r.stderr), (255, b"Connection closed by KorvaneKernel.\n"))
                self.assertLess(took, 3.0)
                slowest = max(slowest, took)
        print("\n  slowest failing run (the whole process, sanitizers on): %.2f s" % slowest)

    def test_refused_address(self):
        server = self.server()
        port = server.port
        server.close()
        r = self.ks("-dravserver", "%d@127.0.0.1" % port, "-code", "1+1")
        self.assertEqual((r.returncode, r.stderr),
                         (255, b"Failed to connect to DRAVServer at: %d@127.0.0.1\n" % port + NOT_CONNECTED))

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_an_explicit_address_refused_starts_no_discovery(self):
        server = self.server()
        port = server.port
        server.close()
        for value, discovers in (("%d@127.0.0.1" % port, False), (None, True)):
            with self.subTest(value=value):
                trace = self.world.path("connect-%s.trace" % discovers)
                option = ["-dravserver"] + ([value] if value else [])
                # Without a value the default address is used: give it the closed port too.
                self.world.write("config/Korvane/KorvaneScript/KorvaneScript.conf",
                                 "KORVANESCRIPT_DRAVSERVERBASE=%d@127.0.0.1\n" % port)
                r = self.ks("-f", "-qq", "-e", "trace=connect", "-o", trace, kstest.BINARY, *option, "-code", "1+1",
                            binary=shutil.which("strace"))
                self.assertEqual(r.returncode, 255, r.stderr)
                with open(trace) as f:
                    calls = f.read()
                self.assertIn("htons(%d)" % port, calls)
                # The discovery reaches the system bus through a local socket.
                self.assertEqual("AF_UNIX" in calls, discovers, calls)

if __name__ == "__main__":
    unittest.main()
