"""-timeout N bounds every wait of a run, on the local road and the pool
road: a kernel that connects and then says nothing, a pool server that stops
answering in the middle of its dialogue, and a kernel that never reads the
program sent to it (the close then has bytes it cannot send). Each run ends
at N + 5 seconds and a little more, with the time-out text and exit code 0,
and leaves no kernel behind."""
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


if __name__ == "__main__":
    unittest.main()
