"""Output that cannot be written fails the run, on every road: standard
output on /dev/full, a reader that went away while SIGPIPE is ignored, a
standard output closed at start, and a full file system. The first failed
write prints one line naming standard output and the system's reason, a
local kernel is stopped (nobody can read what it prints), and the exit code
is not 0. Descriptors 0, 1 and 2 that are closed at start are held on
/dev/null, so that nothing of the run takes their numbers."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from kstest import BINARY, BUILD_DIR, SOURCE_DIR, KsTestCase, minikernel_path, pid_alive
from kscloud import CloudService

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "poolserver"))
from poolserver_harness import PoolServer  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "poolserver", "ks_poolserver")
DEADLINE = 60


def lost(reason):
    return b"Error: writing standard output failed: %s.\n" % reason


# How standard output fails, and the reason the system gives.
SINKS = [
    ("/dev/full", b"No space left on device"),
    ("a reader that went away, SIGPIPE ignored", b"Broken pipe"),
    ("closed", b"Bad file descriptor"),
]


def have_oauthlib():
    r = subprocess.run(["/usr/bin/python3", "-c", "import oauthlib"], capture_output=True, timeout=30)
    return r.returncode == 0


class StandardOutputLost(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")

    def start(self, args, sink, env=None, stdout=None):
        """Starts korvanescript with standard output failing as `sink` says
        (or on `stdout`), SIGPIPE ignored and standard error a pipe."""
        e = dict(self.world.env, KORVANESCRIPT_KERNELPATH=self.mini, **(env or {}))
        close = []
        if stdout is None and sink == "/dev/full":
            stdout = open("/dev/full", "wb")
            close.append(stdout)
        elif stdout is None and sink.startswith("a reader"):
            r, stdout = os.pipe()
            os.close(r)
            close.append(stdout)

        def prepare():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            if sink == "closed":
                os.close(1)

        proc = subprocess.Popen([BINARY, *args], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                env=e, cwd=self.world.root, start_new_session=True, preexec_fn=prepare)
        for f in close:
            f.close() if hasattr(f, "close") else os.close(f)
        return proc

    def finish(self, proc, began):
        try:
            err = proc.communicate(timeout=DEADLINE)[1]
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            self.fail("the run was still going at %d s" % DEADLINE)
        return proc.returncode, err, time.monotonic() - began

    def run_to(self, args, sink, env=None):
        began = time.monotonic()
        return self.finish(self.start(args, sink, env), began)

    def log_entries(self, log):
        try:
            with open(log) as fh:
                return [json.loads(x) for x in fh if x.strip()]
        except (OSError, ValueError):
            return []

    def kernel_pid(self, log):
        return next(e["pid"] for e in self.log_entries(log) if "pid" in e)

    def assert_kernel_gone(self, log, what):
        pid = self.kernel_pid(log)
        if pid_alive(pid):
            os.kill(pid, signal.SIGKILL)
            self.fail("%s: the kernel was left running" % what)

    def pool(self, **env):
        if not os.access(SERVER, os.X_OK):
            self.skipTest("ks_poolserver not built")
        server = PoolServer(BUILD_DIR, self.world.root, env=dict(os.environ, **env))
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        return server

    def test_every_road_reports_output_it_could_not_write(self):
        roads = [  # (what, arguments, environment, local kernel)
            ("local", ["-code", "Print[6*7]; 1+1"], {}, True),
            ("local, its time-out text", ["-timeout", "1", "-code", "1"], {"MINIKERNEL_SILENT": "1"}, True),
            ("-version", ["-version"], {}, False),
            ("-version -debug", ["-version", "-debug"], {}, False),
        ]
        if os.access(SERVER, os.X_OK):
            server = self.pool()
            roads.append(("pool", ["-dravserver", server.address, "-code", "Print[6*7]; 1+1"], {}, False))
        if have_oauthlib():
            cloud = CloudService(self, lifetime=120, max_requests=100)
            login = self.ks("-authenticate", "user", "pw", "-cloud", cloud.base, "-noverifypeer")
            self.assertEqual(login.returncode, 0, login.stderr)
            roads += [
                ("cloud", ["-cloud", cloud.base, "-noverifypeer", "-code", "Print[6*7]; 1+1"], {}, False),
                ("-api", ["-api", cloud.base + "api/echo", "-noverifypeer", "-args", "x=1"],
                 {"KORVANESCRIPT_CLOUDBASE": cloud.base}, False),
            ]
        for what, args, env, local in roads:
            for sink, reason in SINKS:
                with self.subTest(road=what, sink=sink):
                    log = self.world.path("link-%d.log" % time.monotonic_ns())
                    code, err, took = self.run_to(args, sink, dict(env, MINIKERNEL_LINK_LOG=log))
                    print("\n  %s, %s: exit %d at %.2f s, %r" % (what, sink, code, took, err))
                    self.assertEqual((code, err), (255, lost(reason)))
                    if local:
                        self.assert_kernel_gone(log, what)

    def test_a_printing_kernel_is_stopped_when_its_reader_goes_away(self):
        # The kernel prints without end; the reader takes 10 bytes and
        # closes, as `head -c 10` does. Without -timeout only the lost
        # output can end the run.
        flood = {"MINIKERNEL_FLOOD": "64"}
        roads = [("local", [], flood)]
        if os.access(SERVER, os.X_OK):
            roads.append(("pool", ["-dravserver", self.pool(**flood).address], {}))
        for what, args, env in roads:
            with self.subTest(what):
                log = self.world.path("link-%s.log" % what)
                began = time.monotonic()
                proc = self.start([*args, "-code", "6*7"], "a pipe", dict(env, MINIKERNEL_LINK_LOG=log),
                                  stdout=subprocess.PIPE)
                try:
                    self.assertEqual(len(proc.stdout.read(10)), 10)
                finally:
                    proc.stdout.close()
                code, err, took = self.finish(proc, began)
                print("\n  %s, a kernel printing to a reader of 10 bytes: exit %d at %.2f s, %r"
                      % (what, code, took, err))
                self.assertEqual((code, err), (255, lost(b"Broken pipe")))
                if not args:
                    self.assert_kernel_gone(log, what)

    @unittest.skipUnless(os.geteuid() == 0 and os.access("/usr/bin/unshare", os.X_OK),
                         "needs root and unshare for a mount of its own")
    def test_a_full_file_system(self):
        # A 1 MiB file system of the run's own (a private mount namespace),
        # and a kernel that prints without end.
        mount = self.world.path("small")
        os.mkdir(mount)
        log = self.world.path("link-full.log")
        script = 'mount -t tmpfs -o size=1m ks "$1" && exec "$2" -code 6*7 > "$1/out"'
        began = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", mount, BINARY],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=dict(self.world.env, KORVANESCRIPT_KERNELPATH=self.mini,
                                         MINIKERNEL_LINK_LOG=log, MINIKERNEL_FLOOD="64"),
                                cwd=self.world.root, start_new_session=True)
        code, err, took = self.finish(proc, began)
        print("\n  a full file system: exit %d at %.2f s, %r" % (code, took, err))
        if code != 255 and b"mount" in err:
            self.skipTest("no tmpfs mount here: %r" % err)
        self.assertEqual((code, err), (255, lost(b"No space left on device")))
        self.assert_kernel_gone(log, "a full file system")

    def test_descriptors_closed_at_start(self):
        # Nothing to write: a closed standard output is no failure.
        quiet = self.world.write("quiet.ks", "1+1\n")
        code, err, _ = self.run_to(["-file", quiet], "closed")
        self.assertEqual((code, err), (0, b""))
        # All three closed: the run and its kernel find /dev/null at each
        # number, and the run's output still fails at its first write
        # (its line is lost with standard error: the exit code tells).
        log = self.world.path("link-held.log")
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=self.mini, MINIKERNEL_LINK_LOG=log,
                   MINIKERNEL_SILENT="1")

        def close_all():
            for fd in (0, 1, 2):
                os.close(fd)

        began = time.monotonic()
        proc = subprocess.Popen([BINARY, "-timeout", "1", "-code", "1"], env=env, cwd=self.world.root,
                                start_new_session=True, preexec_fn=close_all)
        try:
            while not any("silent" in e for e in self.log_entries(log)):
                self.assertIsNone(proc.poll(), "the run ended before its kernel was silent")
                self.assertLess(time.monotonic() - began, DEADLINE)
                time.sleep(0.02)
            kernel = self.kernel_pid(log)
            for pid in (proc.pid, kernel):
                self.assertEqual([os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in (0, 1, 2)],
                                 ["/dev/null"] * 3, "process %d" % pid)
            proc.wait(DEADLINE)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.assertEqual(proc.returncode, 255)
        self.assertFalse(pid_alive(kernel), "the kernel was left running")


if __name__ == "__main__":
    unittest.main()
