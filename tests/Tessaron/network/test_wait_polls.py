"""Traces the waits of Waits.TracedWaitsOver64IdleLinks with strace and
checks the poll calls each one makes in the waiting thread: one poll over
all 64 descriptors per wait, with the time-out the caller asked for (rounded
up to whole milliseconds, -1 for no limit), and none at all when a token is
already buffered or no link is given. close(-3000 - step) marks the steps."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("TS_TEST_BINARY")
LINE = re.compile(r"^(\d+)\s+(.*)$")
MARK = re.compile(r"^close\(-(3\d\d\d)(?:\)| <unfinished)")
POLL = re.compile(r"^p?poll\(\[.*\], (\d+), (-?\d+|NULL|\{.*?\})")


def polls_by_step():
    """{step: [(nfds, timeout text), ...]} for the thread that made the marks."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "trace")
        run = subprocess.run(["timeout", "120", "strace", "-f", "-o", out, "-e", "trace=poll,ppoll,close",
                              BINARY, "--gtest_filter=Waits.TracedWaitsOver64IdleLinks"],
                             capture_output=True, text=True,
                             # The leak checker cannot run under ptrace.
                             env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        if run.returncode != 0:
            raise AssertionError("traced test failed:\n" + run.stdout[-3000:] + run.stderr[-3000:])
        with open(out) as f:
            lines = f.read().splitlines()
    waiter, step, steps = None, None, {}
    for raw in lines:
        m = LINE.match(raw)
        if not m:
            continue
        tid, call = m.group(1), m.group(2)
        mark = MARK.match(call)
        if mark:
            if waiter is None:
                waiter = tid
            if tid == waiter:
                step = int(mark.group(1)) - 3000
                steps[step] = []
            continue
        if tid != waiter or step is None:
            continue
        poll = POLL.match(call)
        if poll:  # a whole call or the first half of an unfinished one
            steps[step].append((int(poll.group(1)), poll.group(2)))
    return steps


@unittest.skipUnless(BINARY and shutil.which("strace"), "needs strace and the test binary")
class WaitPolls(unittest.TestCase):
    def test_one_poll_per_wait(self):
        steps = polls_by_step()
        self.assertEqual(sorted(steps), [1, 2, 3, 4, 5, 6, 7], steps)
        expected = {
            1: [(64, "300")],   # (0 s, 300000 us)
            2: [(64, "1")],     # (0 s, 500 us): rounded up, never 0
            3: [(64, "0")],     # (0, 0): a look, no wait
            4: [(64, "-1")],    # (-1, -1): no limit; woken by the put
            5: [],              # a buffered token answers without a poll
            6: [],              # no links: -3 at once
        }
        for step, polls in expected.items():
            self.assertEqual(steps[step], polls, "step %d" % step)


if __name__ == "__main__":
    unittest.main()
