"""A thousand local evaluations one after the other leave nothing behind:
no shared-memory segment of their links, no file in the link library's
folder, the temporary folders or the run's own temporary folder, and no
process of the world."""
import json
import os
import time
import unittest

from kstest import KsTestCase, minikernel_path

RUNS = int(os.environ.get("KS_KERNEL_REPEAT_RUNS", "1000"))
# On a machine shared with other work a run can take seconds: the loop also
# ends after this many seconds, and what ran is checked all the same.
BUDGET = float(os.environ.get("KS_KERNEL_REPEAT_SECONDS", "600"))


def tree(root):
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def world_processes(root):
    """Processes whose environment points into the world."""
    mine, found = str(os.getpid()), []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if pid == mine:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if root.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


class RepeatedEvaluationTest(KsTestCase):
    def test_a_thousand_runs_leave_nothing_behind(self):
        mini = minikernel_path()
        if not mini:
            self.skipTest("the minikernel is not built")
        log = self.world.path("link.log")
        env = {"KORVANESCRIPT_KERNELPATH": mini, "MINIKERNEL_LINK_LOG": log}
        folders = [self.world.tstmp, self.world.tmp, self.world.cache]
        # The first run makes the folders a run needs; from then on every
        # run must leave them as it found them.
        first = self.ks("-code", "1+1", env=env, deadline=60)
        self.assertEqual((first.returncode, first.stdout), (0, b"2\n"), first.stderr)
        before = [tree(f) for f in folders]
        failures, ran, end = [], 0, time.monotonic() + BUDGET
        for i in range(RUNS):
            if time.monotonic() > end:
                break
            ran += 1
            r = self.ks("-code", "1+1", env=env, deadline=60)
            if (r.returncode, r.stdout, r.stderr) != (0, b"2\n", b""):
                failures.append((i, r.returncode, r.stdout, r.stderr[-200:]))
                if len(failures) > 3:
                    break
        self.assertEqual(failures, [])
        self.assertEqual([tree(f) for f in folders], before)
        with open(log, encoding="utf-8") as f:
            names = [e["argv"][6] for e in map(json.loads, f) if "argv" in e]
        self.assertEqual(len(names), ran + 1)
        print(f"\n  {ran} sequential runs of -code 1+1")
        self.assertEqual([n for n in names if os.path.exists("/dev/shm/" + n)], [])
        self.assertEqual(world_processes(self.world.root), [])


if __name__ == "__main__":
    unittest.main()
