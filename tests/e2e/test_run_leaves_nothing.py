"""Plain runs through the real front end, with the minikernel over a
shared-memory link: once both processes of a run have ended, nothing of
either is left in the link library's folder (no name record, lock file,
FIFO or segment record) and no segment of theirs in /dev/shm, before any
later run has swept. Each run is counted on its own, since the next run's
sweep would hide what the one before left.

The front end, as the listener, writes the close message under a lock file
that the kernel takes to read it. Now and then the front end lets go of that
file while the kernel is still inside the lock, and so leaves the file to
the kernel. A preload (testing/shmpeer/linkhold.c) makes that meeting happen
on every run: the kernel keeps the lock a while longer, and the front end's
try comes a little late, when the kernel is already inside.

A kernel that hangs at its exit (MINIKERNEL_STAY_AFTER_CLOSE) is stopped by
the front end after the close and removes nothing itself: what it left goes
at the front end's end, whether the run ends as usual or by a SIGTERM."""
import ctypes
import json
import os
import signal
import stat
import subprocess
import time
import unittest

from kstest import BINARY, BUILD_DIR, KsTestCase, minikernel_path

LINKHOLD = os.path.join(BUILD_DIR, "testing", "shmpeer", "liblinkhold.so")
HELD_RUNS = int(os.environ.get("KS_HELD_RUNS", "8"))
PLAIN_RUNS = int(os.environ.get("KS_PLAIN_RUNS", "40"))
STAYING_RUNS = int(os.environ.get("KS_STAYING_RUNS", "3"))
DEADLINE = 30.0
PR_SET_CHILD_SUBREAPER = 36


def kind_of(path):
    name = os.path.basename(path)
    mode = os.lstat(path).st_mode
    if stat.S_ISFIFO(mode):
        return "FIFO"
    if name.startswith("tsshm-") and name.endswith(".rec"):
        return "segment record"
    if name.startswith("ts") and name.endswith(".rec"):
        return "name record"
    return "lock file" if stat.S_ISREG(mode) else "other"


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class PlainRunsLeaveNothing(KsTestCase):
    def setUp(self):
        super().setUp()
        # The kernel outlives the front end by a moment and is then nobody's
        # child: as a subreaper this process gets it, and can wait for its end.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            self.skipTest("cannot become a subreaper")
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        self.folder = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        self.log = self.world.path("link.log")

    def kernel_saw_the_close(self):
        """Whether the kernel has logged the end of its link's serving."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if os.path.exists(self.log):
                with open(self.log, encoding="utf-8") as f:
                    if '"ended"' in f.read():
                        return True
            time.sleep(0.01)
        return False

    def run_to_the_end(self, env, term_after_close=False):
        """One `-code 6*7` run; waits until the front end and every process
        it started have ended (killing them all at the deadline). Gives the
        run's output and its link's name. `term_after_close`: the front end
        gets SIGTERM once the kernel has seen the link closed."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        e = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path(), MINIKERNEL_LINK_LOG=self.log, **env)
        run = subprocess.Popen([BINARY, "-code", "6*7"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=e, cwd=self.world.root, start_new_session=True)
        if term_after_close:
            self.assertTrue(self.kernel_saw_the_close(), "the kernel never saw its link closed")
            run.send_signal(signal.SIGTERM)
        try:
            out, err = run.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, 9)
            run.communicate()
            self.fail("the run passed its deadline")
        kernel = None
        name = None
        with open(self.log, encoding="utf-8") as f:
            for entry in map(json.loads, f):
                if "argv" in entry:
                    kernel, name = entry["pid"], entry["argv"][6]
                    break
        end = time.monotonic() + DEADLINE
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                if time.monotonic() > end:
                    if kernel:
                        os.kill(kernel, 9)
                    self.fail("the kernel outlived the front end by more than %ss" % DEADLINE)
                time.sleep(0.01)
        return (run.returncode, out, err), name

    def left_by(self, name):
        """What the ended run left: kind for each entry of the folder, and
        its segment if still in /dev/shm."""
        left = {}
        if os.path.isdir(self.folder):
            for entry in os.listdir(self.folder):
                left[entry] = kind_of(os.path.join(self.folder, entry))
        if name and os.path.exists("/dev/shm/" + name):
            left["/dev/shm/" + name] = "segment"
        return left

    def loop(self, runs, env, term_after_close=False):
        leftovers = []
        for i in range(runs):
            result, name = self.run_to_the_end(env, term_after_close)
            if term_after_close:
                self.assertEqual(result[0], -signal.SIGTERM, result[2])
            else:
                self.assertEqual(result[:2], (0, b"42\n"), result[2])
            self.assertTrue(name, "the kernel logged no link name")
            left = self.left_by(name)
            if left:
                leftovers.append((i, left))
                # The next run's sweep must not hide it: start afresh.
                subprocess.run(["rm", "-rf", self.folder], check=True)
        kinds = {}
        for _, left in leftovers:
            for kind in left.values():
                kinds[kind] = kinds.get(kind, 0) + 1
        print("\n  %d runs; %d left something once both processes had ended %s" % (runs, len(leftovers), kinds))
        return leftovers

    @unittest.skipUnless(os.path.exists(LINKHOLD), "linkhold not built")
    def test_a_lock_file_left_to_the_kernel_at_close_leaves_nothing(self):
        env = {"LD_PRELOAD": LINKHOLD, "LINKHOLD_LOCK_PATTERN": "*_shmwrmsglck",
               "LINKHOLD_LOCK_PROGRAM": "minikernel", "LINKHOLD_LOCK_MS": "300", "LINKHOLD_TRY_MS": "100",
               "ASAN_OPTIONS": self.world.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}
        self.assertEqual(self.loop(HELD_RUNS, env), [])

    def test_a_kernel_stopped_after_the_close_leaves_nothing(self):
        # The kernel answers, then hangs at its exit with its end of the link
        # open: the front end's close leaves it in the segment's record, and
        # only a SIGKILL ends it, so it removes nothing. What it left goes
        # at the front end's end.
        self.assertEqual(self.loop(STAYING_RUNS, {"MINIKERNEL_STAY_AFTER_CLOSE": "1"}), [])

    def test_a_sigterm_while_such_a_kernel_is_stopped_leaves_nothing(self):
        # The run ends by the signal, after the kernel's stop: what the
        # kernel left of its link goes on that road too.
        self.assertEqual(self.loop(STAYING_RUNS, {"MINIKERNEL_STAY_AFTER_CLOSE": "1"}, term_after_close=True), [])

    def test_plain_runs_leave_nothing(self):
        self.assertEqual(self.loop(PLAIN_RUNS, {}), [])


if __name__ == "__main__":
    unittest.main()
