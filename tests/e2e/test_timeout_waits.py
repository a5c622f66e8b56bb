"""-timeout N bounds every wait of a run, on the local road and the pool
road: a kernel that connects and then says nothing, a pool server that stops
answering in the middle of its dialogue, and a kernel that never reads the
program sent to it (the close then has bytes it cannot send). Each run ends
at N + 5 seconds and a little more, with the time-out text and exit code 0,
and leaves no kernel behind. The time-out bounds the evaluation, not the
reading of the program before it: the upper bound is counted from the
kernel's start or the pool server's connection, as they log it.

A deadline is a time, not a silence: a kernel or pool server that sends a
byte within every wait of our reads (200 bytes a second, a byte every 5 ms)
is given up at the time-out like a silent one, at every step of the run,
within N + 5 + 3 seconds; without a time-out the pool dialogue's own 30 s
limit per step holds while its bytes trickle."""
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
import unittest

from kstest import BINARY, BUILD_DIR, SOURCE_DIR, KsTestCase, minikernel_path, pid_alive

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
        ended = time.monotonic()
        return r, ended - began, ended

    def assert_timed_out(self, r, took, evaluating, what, stderr=b""):
        """took: the whole run; evaluating: from the evaluation's start
        (logged by the kernel or the pool server) to the run's end."""
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"$TimedOut", stderr), what)
        self.assertGreaterEqual(took, TIMEOUT + 5 - 0.1, what)
        self.assertLess(evaluating, TIMEOUT + 5 + SLACK, what)
        print(f"\n  -timeout {TIMEOUT}, {what}: {took:.2f} s, {evaluating:.2f} s of it evaluating")

    def test_local_kernels_that_say_nothing_or_never_read(self):
        cases = [  # (what, kernel hook, program arguments, standard error)
            ("a kernel that connects and says nothing", "MINIKERNEL_SILENT", ["-code", "6*7"], b""),
            ("a kernel that never reads a 40 MiB program", "MINIKERNEL_DEAF", None, STOPPED),
        ]
        for what, hook, program, stderr in cases:
            with self.subTest(what):
                log = self.world.path("link-%s.log" % hook)
                env = {"KORVANESCRIPT_KERNELPATH": self.mini, "MINIKERNEL_LINK_LOG": log, hook: "1"}
                r, took, ended = self.timed(program or ["-file", self.big_program()], env)
                with open(log) as f:
                    entries = [json.loads(line) for line in f]
                started = next(e for e in entries if "argv" in e)
                self.assert_timed_out(r, took, ended - started["monotonic"], what, stderr)
                self.assertTrue(any("silent" in e for e in entries))  # the stand-in got as far as its silence
                self.assertFalse(pid_alive(started["pid"]), "the kernel was left running")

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
                r, took, ended = self.timed(["-dravserver", server.address, *(program or ["-file", self.big_program()])])
                connected = server.wait_for_entry(lambda e: e.get("step") == "connect", 1)
                self.assertIsNotNone(connected, what)
                self.assert_timed_out(r, took, ended - connected["monotonic"], what, stderr)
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
    def test_a_pool_kernel_that_floods_packets(self):
        # Every read finds bytes at once, so only the run's own stop ends
        # the evaluation.
        server = PoolServer(BUILD_DIR, self.world.root, env=dict(os.environ, MINIKERNEL_FLOOD_PACKETS="1"))
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        profile = self.world.write("flood-packets.ini", "DRAVSERVER=%s\nKEEPALIVE=on\n" % server.address)
        r, took = self.timed(["-startprofile", profile, "-code", "6*7"])
        self.assertIsNotNone(server.wait_for_entry(lambda e: e.get("flood") == "packets", 1))
        self.assertIsNotNone(server.wait_for_entry(lambda e: e.get("step") in ("ended", "end"), 10),
                             "the pool server still serves the link")
        self.assert_bounded(r, took, "a pool kernel that floods text packets", STOPPED)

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



class ALongStringAtFullSpeed(KsTestCase):
    """A kernel that sends strings of 2 x 10^9 bytes, each as fast as the
    link takes it: every read of such a token finds bytes ready, and the run
    still ends by N + 5 + 3 seconds with the time-out text, no kernel left.
    A fast machine reads one such string in about a second, so the kernel
    keeps sending them (in packets the front end passes over) for SECONDS,
    well past the deadline, before its answer: the deadline falls within a
    string on any machine."""

    BYTES = 2 * 10**9
    SECONDS = 60
    FLOOD = {"MINIKERNEL_FLOOD_STRING": str(BYTES), "MINIKERNEL_FLOOD_STRING_SECONDS": str(SECONDS)}

    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")
        # The bound is N + 5 + 3 s. Under the sanitizers the run's own work
        # (its start, the copy of what came, freeing it) takes 1 to 2 s
        # more than in the plain build (8.3 to 9.2 s on two cores each shared
        # with a busy loop, against 7.3 s): there the slack is 6 s. Without
        # the asks at full speed the run took 19 s and more in either build.
        with open(BINARY, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        self.bound = TRICKLE_TIMEOUT + 5 + (6 if sanitized else 3)

    def assert_stopped(self, r):
        # Only heads and sizes: a failed run may have printed gigabytes,
        # which a whole comparison would take minutes to show.
        self.assertEqual((r.returncode, r.stdout[:64], len(r.stdout), r.stderr[:256]),
                         (0, b"$TimedOut", len(b"$TimedOut"), STOPPED))

    def test_a_local_kernel_that_sends_a_long_string_at_full_speed(self):
        log = self.world.path("link-flood-string.log")
        env = {"KORVANESCRIPT_KERNELPATH": self.mini, "MINIKERNEL_LINK_LOG": log, **self.FLOOD}
        began = time.monotonic()
        r = self.world.run(["-timeout", str(TRICKLE_TIMEOUT), "-code", "6*7"], env=env, deadline=90)
        took = time.monotonic() - began
        self.assert_stopped(r)
        self.assertLess(took, self.bound)
        with open(log) as f:
            entries = f.read()
        self.assertIn('"flood":"string"', entries)  # the stand-in got as far as its string
        pid = int(entries.split('"pid":')[1].split("}")[0])
        self.assertFalse(pid_alive(pid), "the kernel was left running")
        print(f"\n  -timeout {TRICKLE_TIMEOUT}, a {self.BYTES}-byte string at full speed: {took:.2f} s")

    @unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
    def test_a_pool_kernel_that_sends_a_long_string_at_full_speed(self):
        server = PoolServer(BUILD_DIR, self.world.root,
                            env=dict(os.environ, **self.FLOOD))
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        began = time.monotonic()
        r = self.world.run(["-timeout", str(TRICKLE_TIMEOUT), "-dravserver", server.address, "-code", "6*7"],
                           deadline=90)
        took = time.monotonic() - began
        self.assert_stopped(r)
        self.assertLess(took, self.bound)
        self.assertIsNotNone(server.wait_for_entry(lambda e: e.get("flood") == "string", 1))
        self.assertIsNotNone(server.wait_for_entry(lambda e: e.get("step") in ("ended", "end"), 10),
                             "the pool server still serves the link")
        print(f"\n  -timeout {TRICKLE_TIMEOUT}, a pool kernel's {self.BYTES}-byte string at full speed: {took:.2f} s")



def marked_processes(mark):
    """The running processes whose environment holds KS_REAPER_MARK=mark."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as fh:
                marked = ("KS_REAPER_MARK=%s" % mark).encode() in fh.read().split(b"\0")
        except OSError:
            continue
        if marked and pid_alive(int(entry)):
            found.append(int(entry))
    return found


class WhatTheKernelStartedEndsWithIt(KsTestCase):
    """Whenever the front end stops its kernel, every process the kernel
    started goes too: a start script that runs the kernel as its child, a
    writer the kernel forked, a writer that left it by a double fork into a
    session of its own. Every process of the kernel carries a mark in its
    environment; none is left once the run has ended."""

    WRITER = "while :; do echo writer; sleep 0.05; done"
    KERNELS = {  # start scripts, run with the kernel's words
        "a start script that does not exec the kernel": '"$KS_MINIKERNEL" "$@"\n',
        "a kernel that forks a writer": '(%s) &\nexec "$KS_MINIKERNEL" "$@"\n' % WRITER,
        "a kernel whose writer double-forks into its own session":
            "(setsid sh -c '%s' &)\nexec \"$KS_MINIKERNEL\" \"$@\"\n" % WRITER,
    }

    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")

    def run_marked(self, what, args, hook):
        mark = "%d-%d" % (os.getpid(), time.monotonic_ns())
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in marked_processes(mark)])
        script = self.world.write("kernel-%d.sh" % len(os.listdir(self.world.root)),
                                  "#!/bin/sh\n" + self.KERNELS[what], mode=0o755)
        log = self.world.path("link-%d.log" % time.monotonic_ns())
        env = {"KORVANESCRIPT_KERNELPATH": script, "KS_MINIKERNEL": self.mini, "KS_REAPER_MARK": mark,
               "MINIKERNEL_LINK_LOG": log, hook: "1"}
        began = time.monotonic()
        r = self.world.run(args, env=env, deadline=60)
        took = time.monotonic() - began
        with open(log) as fh:
            self.assertIn('"silent"', fh.read(), what)  # the kernel got as far as its silence
        self.assertEqual(marked_processes(mark), [], "%s: left running after the run" % what)
        return r, took

    def test_a_time_out_stops_them_all(self):
        for what in self.KERNELS:
            with self.subTest(what):
                r, took = self.run_marked(what, ["-timeout", str(TIMEOUT), "-code", "6*7"], "MINIKERNEL_SILENT")
                self.assertEqual((r.returncode, r.stderr), (0, b""), what)
                self.assertTrue(r.stdout.endswith(b"$TimedOut"), r.stdout[-40:])
                self.assertLess(took, TIMEOUT + 5 + SLACK, what)
                print("\n  -timeout %d, %s: %.2f s, nothing left" % (TIMEOUT, what, took))

    def test_a_kernel_that_ignores_its_closed_link_is_stopped(self):
        # It answers with a text packet that holds a list, not a string:
        # the run fails as before, and the kernel, which stays on after the
        # link is closed, is stopped with what it started.
        for what in ("a start script that does not exec the kernel", "a kernel that forks a writer"):
            with self.subTest(what):
                r, took = self.run_marked(what, ["-code", "6*7"], "MINIKERNEL_TEXT_LIST")
                # Only what a forked writer printed reaches standard output.
                self.assertEqual((r.returncode, r.stdout.replace(b"writer\n", b""), r.stderr), (255, b"", STOPPED),
                                 what)
                print("\n  %s, ignoring its closed link: exit 255 at %.2f s, nothing left" % (what, took))


class TimeoutStopsAKernelThatFloodsASlowReader(KsTestCase):
    """A kernel that prints faster than standard output is read (the
    minikernel's MINIKERNEL_FLOOD lines: their time and their own offset)
    is stopped by N + 5 + 3 seconds whatever the reader does; what reaches
    the reader is the start of the kernel's output up to where it stood at
    the stop (for a pool kernel, at the time-out), then the time-out text.
    A reader that does not keep up holds only the exit back: it reads at its
    pace until the kernel is gone (or the bound has passed), then drains."""

    TIMEOUT = 2
    RATE = 1  # MiB/s, thousands of times any reader pace below
    LINE = 32

    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")

    def end_if_left(self, pid):
        """Stops a kernel that a failing run left behind (only the flooding
        kernel: its number may have been reused by then)."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as fh:
                if b"minikernel" in fh.read() and pid_alive(pid):
                    os.kill(pid, 9)
        except OSError:
            pass

    def run_flooded(self, args, env, pace, log_entries):
        """Runs korvanescript -timeout N with standard output a pipe read at
        `pace` B/s (0: not at all) until the kernel is gone or the bound has
        passed. Returns a dict of the figures (times from the start)."""
        bound = self.TIMEOUT + 5 + 3
        out_r, out_w = os.pipe()
        err = open(self.world.path("stderr-%d" % time.monotonic_ns()), "w+b")
        self.addCleanup(err.close)
        release = threading.Event()
        got = []

        def reader():
            # `pace` bytes a second, a tenth of them at a time.
            each = max(1, pace // 10)
            while pace and not release.is_set():
                if select.select([out_r], [], [], 0)[0]:
                    data = os.read(out_r, each)
                    if not data:
                        return
                    got.append(data)
                release.wait(each / pace)
            release.wait()
            while True:
                data = os.read(out_r, 1 << 20)
                if not data:
                    return
                got.append(data)

        e = dict(self.world.env, **env)
        began = time.monotonic()
        proc = subprocess.Popen([BINARY, "-timeout", str(self.TIMEOUT), *args], stdin=subprocess.DEVNULL,
                                stdout=out_w, stderr=err, env=e, cwd=self.world.root, start_new_session=True)
        os.close(out_w)
        pump = threading.Thread(target=reader)
        pump.start()
        figures = {"gone": None, "size_at_stop": None, "path": None, "pid": None}
        try:
            while proc.poll() is None:
                now = time.monotonic() - began
                entries = log_entries()
                if not figures["pid"]:
                    figures["pid"] = next((x["pid"] for x in entries if "pid" in x), None)
                    if figures["pid"]:
                        self.addCleanup(self.end_if_left, figures["pid"])
                figures["path"] = figures["path"] or next((x["flood"] for x in entries if "flood" in x), None)
                if figures["gone"] is None and figures["pid"] and not pid_alive(figures["pid"]):
                    figures["gone"] = now
                    figures["size_at_stop"] = os.stat(figures["path"]).st_size if figures["path"] else None
                    figures["running_at_stop"] = proc.poll() is None
                    release.set()
                if now > bound + 1 and not release.is_set():
                    figures["size_at_release"] = os.stat(figures["path"]).st_size if figures["path"] else None
                    figures["released"] = now
                    release.set()
                if now > 90:
                    os.killpg(proc.pid, 9)
                    proc.wait()
                    self.fail("the run was still going at 90 s")
                time.sleep(0.01)
        finally:
            release.set()
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
            proc.wait()
            pump.join(30)
            os.close(out_r)
        figures["took"] = time.monotonic() - began
        figures["began"] = began
        figures["code"] = proc.returncode
        figures["out"] = b"".join(got)
        err.seek(0)
        figures["err"] = err.read()
        return figures

    def assert_flood_prefix(self, body, what):
        """`body` is the flood from its start: whole lines whose offsets
        count up from 0 (the last one may be cut where the writer was
        stopped). Returns the time the last line was written."""
        lines = body.split(b"\n")
        whole, last = lines[:-1], lines[-1]
        for i, line in enumerate(whole):
            if len(line) != self.LINE - 1 or int(line[16:]) != i * self.LINE:
                self.fail("%s: line %d is not the flood's: %r" % (what, i, line[:40]))
        self.assertLess(len(last), self.LINE, what)
        return float(whole[-1][:15]) if whole else None

    def report(self, what, f):
        print("\n  -timeout %d, %s: exit %d at %.2f s, kernel gone at %s, %d bytes of output ending in %r"
              % (self.TIMEOUT, what, f["code"], f["took"],
                 "%.2f s" % f["gone"] if f["gone"] is not None else "-", len(f["out"]), f["out"][-9:]))

    def test_local_kernel_is_stopped_whatever_the_reader_does(self):
        cases = [  # (what, reader pace in B/s; 0 reads nothing until the kernel is gone)
            ("a pipe read at 200 B/s", 200),
            ("a pipe nobody reads", 0),
        ]
        for what, pace in cases:
            with self.subTest(what):
                log = self.world.path("link-%d.log" % pace)
                env = {"KORVANESCRIPT_KERNELPATH": self.mini, "MINIKERNEL_LINK_LOG": log,
                       "MINIKERNEL_FLOOD": str(self.RATE)}

                def entries():
                    try:
                        with open(log) as fh:
                            return [json.loads(x) for x in fh if x.strip()]
                    except (OSError, ValueError):
                        return []

                f = self.run_flooded(["-code", "6*7"], env, pace, entries)
                self.report(what, f)
                self.assertIsNotNone(f["path"], "the kernel never flooded")
                self.assertIsNotNone(f["gone"], "the kernel was never stopped")
                # Stopped at the time-out, not later, and while the reader
                # had not read what was copied: the stop did not wait for it.
                self.assertGreaterEqual(f["gone"], self.TIMEOUT + 5 - 0.1, what)
                self.assertLessEqual(f["gone"], self.TIMEOUT + 5 + 3, what)
                self.assertTrue(f["running_at_stop"], what)
                self.assertEqual(f["code"], 0, what)
                self.assertEqual(f["err"], STOPPED, what)
                self.assertTrue(f["out"].endswith(b"$TimedOut"), f["out"][-40:])
                body = f["out"][:-len(b"$TimedOut")]
                # All the kernel wrote until it was stopped, and nothing else.
                self.assertEqual(len(body), f["size_at_stop"], what)
                last = self.assert_flood_prefix(body, what)
                self.assertLessEqual(last, f["began"] + f["gone"], what)
                self.assertFalse(pid_alive(f["pid"]), "the kernel was left running")

    def test_a_reader_that_goes_away_takes_the_kernel_with_it(self):
        # SIGPIPE ends the run at once, as with coreutils; the flooding
        # kernel must not live on without a reader.
        ended, gone, _ = self.run_to_a_reader_that_goes_away()
        print("\n  a reader that closes after 100 bytes: the run ended by SIGPIPE at %.2f s, the kernel gone at %.2f s"
              % (ended, gone))
        self.assertLess(gone, self.TIMEOUT + 5 + 3)

    def test_a_reader_that_goes_away_leaves_nothing_of_the_link(self):
        # The run ended by SIGPIPE removed its link's segment, sync objects
        # and record, and so did the kernel it stopped: nothing is left for
        # a later run to sweep, which might use another folder.
        _, _, name = self.run_to_a_reader_that_goes_away()
        folder = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])
        self.assertFalse(os.path.exists("/dev/shm/" + name), name)

    def run_to_a_reader_that_goes_away(self):
        """A flooding kernel's run whose reader closes after 100 bytes: the
        times the run ended and the kernel was gone, and the link's name."""
        log = self.world.path("link-gone.log")
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=self.mini, MINIKERNEL_LINK_LOG=log,
                   MINIKERNEL_FLOOD=str(self.RATE))
        began = time.monotonic()
        with open(self.world.path("gone-stderr"), "wb") as stderr:
            proc = subprocess.Popen([BINARY, "-timeout", str(self.TIMEOUT), "-code", "6*7"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=stderr, env=env, cwd=self.world.root,
                                    start_new_session=True)
        try:
            first = proc.stdout.read(100)
            proc.stdout.close()
            proc.wait(30)
            if len(first) != 100:  # what the run said, so that a failure explains itself
                with open(self.world.path("gone-stderr"), "rb") as f, open(log, "rb") as g:
                    self.fail("the run's output ended after %r (exit %s, %.2f s); standard error %r; kernel log %r"
                              % (first, proc.returncode, time.monotonic() - began, f.read()[-2000:],
                                 g.read()[-2000:]))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
                proc.wait()
        ended = time.monotonic() - began
        self.assertEqual(proc.returncode, -signal.SIGPIPE)
        with open(log) as fh:
            first = next(json.loads(x) for x in fh if '"pid"' in x)
        pid = first["pid"]
        self.addCleanup(self.end_if_left, pid)
        while pid_alive(pid) and time.monotonic() - began < ended + 10:
            time.sleep(0.01)
        gone = time.monotonic() - began
        self.assertFalse(pid_alive(pid), "the kernel was left running")
        return ended, gone, first["argv"][6]

    @unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
    def test_pool_kernel_output_ends_where_it_stood_at_the_time_out(self):
        server = PoolServer(BUILD_DIR, self.world.root, env=dict(os.environ, MINIKERNEL_FLOOD=str(self.RATE)))
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        what = "a pool kernel to a pipe read at 200 B/s"
        f = self.run_flooded(["-dravserver", server.address, "-code", "6*7"], {}, 200, server.entries)
        self.report(what, f)
        self.assertIsNotNone(f["path"], "the pool kernel never flooded")
        self.assertEqual(f["code"], 0, what)
        self.assertEqual(f["err"], STOPPED, what)
        self.assertTrue(f["out"].endswith(b"$TimedOut"), f["out"][-40:])
        body = f["out"][:-len(b"$TimedOut")]
        last = self.assert_flood_prefix(body, what)
        # Up to where the output stood when the time-out fired (N + 5 s
        # after the run began, which is a little after `began`: its start-up
        # under the sanitizers), not only what the reader had read by then,
        # and not further, although the kernel went on: the file had grown
        # further by the release.
        fired = f["began"] + self.TIMEOUT + 5
        self.assertGreater(last, fired - 1.0, what)
        self.assertLess(last, fired + 2.0, what)
        self.assertLess(len(body), f["size_at_release"], what)
        # Once the reader reads, the run ends.
        self.assertLess(f["took"], f["released"] + 10, what)
        server.close()


if __name__ == "__main__":
    unittest.main()
