"""-timeout N bounds every wait of a run, on the local road and the pool
road: a kernel that connects and then says nothing, a pool server that stops
answering in the middle of its dialogue, and a kernel that never reads the
program sent to it (the close then has bytes it cannot send). Each run ends
at N + 5 seconds and a little more, with the time-out text and exit code 0,
and leaves no kernel behind.

A deadline is a time, not a silence: a kernel or pool server that sends a
byte within every wait of our reads (200 bytes a second, a byte every 5 ms)
is given up at the time-out like a silent one, at every step of the run,
within N + 5 + 3 seconds; without a time-out the pool dialogue's own 30 s
limit per step holds while its bytes trickle."""
import os
import sys
import time
import unittest

from kstest import BUILD_DIR, SOURCE_DIR, KsTestCase, minikernel_path, pid_alive

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "poolserver"))
from poolserver_harness import PoolServer  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "poolserver", "ks_poolserver")
TIMEOUT = 1
# Past the time-out's own N + 5 seconds: the abort's second, stopping a
# local kernel (up to 2 s) and the close, with room for the sanitizers.
SLACK = 6.0
BIG = 40 << 20
# What the evaluation says when the time-out stops its wait for the answer
# (it prints the same after a time-out with a kernel that never answers).
STOPPED = b"Unable to evaluate expression.\n"
# Peers that trickle: the time-out they are run with, the bound on the run
# (N + 5 seconds, then a second for the abort, up to 2 s to stop a local
# kernel, and the close), and their pace, a byte every 5 ms: more often
# than a read's 50 ms waits.
TRICKLE_TIMEOUT = 2
TRICKLE_BOUND = TRICKLE_TIMEOUT + 5 + 3
TRICKLE_RATE = 200
# An answer of about 1.1 MB.
BIG_ANSWER = "ToString[Range[150000]]"


class TimeoutBoundsEveryWait(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")
        self.big = None

    def big_program(self):
        """A file whose one string is 40 MiB: more than the kernel's side
        of a connection holds unread."""
        if self.big is None:
            self.big = self.world.write("big.ks", b'StringLength["' + b"x" * BIG + b'"]')
        return self.big

    def timed(self, args, env=None):
        began = time.monotonic()
        r = self.world.run(["-timeout", str(TIMEOUT), *args], env=env, deadline=60)
        return r, time.monotonic() - began

    def assert_timed_out(self, r, took, what, stderr=b""):
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"$TimedOut", stderr), what)
        self.assertGreaterEqual(took, TIMEOUT + 5 - 0.1, what)
        self.assertLess(took, TIMEOUT + 5 + SLACK, what)
        print(f"\n  -timeout {TIMEOUT}, {what}: {took:.2f} s")

    def test_local_kernels_that_say_nothing_or_never_read(self):
        cases = [  # (what, kernel hook, program arguments, standard error)
            ("a kernel that connects and says nothing", "MINIKERNEL_SILENT", ["-code", "6*7"], b""),
            ("a kernel that never reads a 40 MiB program", "MINIKERNEL_DEAF", None, STOPPED),
        ]
        for what, hook, program, stderr in cases:
            with self.subTest(what):
                log = self.world.path("link-%s.log" % hook)
                env = {"KORVANESCRIPT_KERNELPATH": self.mini, "MINIKERNEL_LINK_LOG": log, hook: "1"}
                r, took = self.timed(program or ["-file", self.big_program()], env)
                self.assert_timed_out(r, took, what, stderr)
                with open(log) as f:
                    entries = f.read()
                self.assertIn('"silent"', entries)  # the stand-in got as far as its silence
                pid = int(entries.split('"pid":')[1].split("}")[0])
                self.assertFalse(pid_alive(pid), "the kernel was left running")

    @unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
    def test_pool_servers_that_stop_answering_or_never_read(self):
        cases = [  # (what, stand-in options, program arguments, standard error)
            ("a pool server silent after connecting", ["--hang-after", "connect"], ["-code", "6*7"], b""),
            ("a pool server silent after its greeting", ["--hang-after", "greeting"], ["-code", "6*7"], b""),
            ("a pool kernel that says nothing once bridged", ["--silent-kernel"], ["-code", "6*7"], b""),
            ("a pool kernel that never reads a 40 MiB program", ["--deaf-kernel"], None, STOPPED),
        ]
        for what, options, program, stderr in cases:
            with self.subTest(what):
                server = PoolServer(BUILD_DIR, self.world.root, *options)
                self.addCleanup(server.close)
                self.assertIsNotNone(server.port)
                r, took = self.timed(["-dravserver", server.address, *(program or ["-file", self.big_program()])])
                self.assert_timed_out(r, took, what, stderr)
                self.assertIsNotNone(server.wait_for_entry(lambda e: "silent" in e or "hang" in e, 1), what)
                server.close()


class PeersThatTrickle(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")

    def timed(self, args, env=None, timeout=TRICKLE_TIMEOUT):
        began = time.monotonic()
        r = self.world.run((["-timeout", str(timeout)] if timeout else []) + args, env=env, deadline=90)
        return r, time.monotonic() - began

    def assert_bounded(self, r, took, what, stderr):
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"$TimedOut", stderr), what)
        self.assertGreaterEqual(took, TRICKLE_TIMEOUT + 5 - 0.1, what)
        self.assertLess(took, TRICKLE_BOUND, what)
        print(f"\n  -timeout {TRICKLE_TIMEOUT}, {what} at {TRICKLE_RATE} B/s: {took:.2f} s")

    def test_a_local_kernel_that_trickles(self):
        cases = [  # (what, kernel hook, program, standard error)
            ("a kernel that trickles its first expression", "MINIKERNEL_TRICKLE_FIRST", "6*7", b""),
            ("a kernel that trickles a 1.1 MB answer", "MINIKERNEL_TRICKLE_ANSWER", BIG_ANSWER, STOPPED),
        ]
        for what, hook, program, stderr in cases:
            with self.subTest(what):
                log = self.world.path("link-%s.log" % hook)
                env = {"KORVANESCRIPT_KERNELPATH": self.mini, "MINIKERNEL_LINK_LOG": log, hook: str(TRICKLE_RATE)}
                r, took = self.timed(["-code", program], env)
                self.assert_bounded(r, took, what, stderr)
                with open(log) as f:
                    pid = int(f.read().split('"pid":')[1].split("}")[0])
                self.assertFalse(pid_alive(pid), "the kernel was left running")

    def pool_run(self, step, *server_options, timeout=TRICKLE_TIMEOUT):
        """A -startprofile run whose profile asks for the server information,
        against a pool server that trickles `step`."""
        server = PoolServer(BUILD_DIR, self.world.root, "--trickle", step, str(TRICKLE_RATE), *server_options)
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        profile = self.world.write("trickle-%s.ini" % step, "DRAVSERVER=%s\nKEEPALIVE=on\n" % server.address)
        program = BIG_ANSWER if step == "answer" else "6*7"
        r, took = self.timed(["-startprofile", profile, "-code", program], timeout=timeout)
        # The server stops sending once the client has gone.
        ended = server.wait_for_entry(lambda e: e.get("step") in ("ended", "end"), 10)
        self.assertIsNotNone(ended, "the pool server still serves the link")
        return r, took

    @unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
    def test_a_pool_that_trickles_at_each_step(self):
        cases = [  # (what, trickled step, standard error)
            ("a pool server that trickles its greeting", "greeting", b""),
            ("a pool server that trickles its server information", "information", b""),
            ("a pool server that trickles its bridge reply", "bridge", b""),
            ("a pool kernel that trickles its first expression", "first", b""),
            ("a pool kernel that trickles a 1.1 MB answer", "answer", STOPPED),
        ]
        for what, step, stderr in cases:
            with self.subTest(what):
                r, took = self.pool_run(step)
                self.assert_bounded(r, took, what, stderr)

    @unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
    def test_the_dialogue_limit_holds_while_the_greeting_trickles(self):
        r, took = self.pool_run("greeting", timeout=0)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (255, b"", b"DRAVServer did not answer within 30 seconds.\n"
                                    b"Connection closed by DRAVServer\n"
                                    b"Failed to connect to DRAVServer kernel.\n"))
        self.assertGreaterEqual(took, 30 - 0.1)
        self.assertLess(took, 30 + 3)
        print(f"\n  no -timeout, a greeting trickled at {TRICKLE_RATE} B/s: {took:.2f} s")


if __name__ == "__main__":
    unittest.main()
