"""A limit the run meets (processes, descriptors, address space) ends it with
one line naming the reason and exit code 255, and leaves nothing: no process,
no file in the link folder, no segment. The runs are made as a user of their
own (setpriv), since a process limit counts every process of its user."""
import os
import shutil
import subprocess
import unittest

from kstest import BINARY, KsTestCase, minikernel_path, segments_left_in_shm


def processes_of(uid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}").st_uid == uid:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def sanitized():
    out = subprocess.run(["ldd", BINARY], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("prlimit"),
                     "needs root, setpriv and prlimit to run as a user of its own under a limit")
@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class LimitsTest(KsTestCase):
    def test_each_limit_gives_one_line_and_leaves_nothing(self):
        uid = 40000 + os.getpid() % 20000
        for d in (self.world.root, self.world.home, self.world.config, self.world.cache, self.world.tmp,
                  self.world.tstmp, self.world.bin):
            os.chown(d, uid, uid)
        folder = os.path.join(self.world.env["TESSARON_TMPDIR"], "com.korvane.tessaron")
        # No thread beyond the first few (the signal thread's, the link
        # library's), no descriptor beyond the first few (at 5 and 8 an
        # unwinding once aborted the program; from 12 on the link library
        # runs out while it sets up its folder, its link or its objects, and
        # says so itself), too little address space.
        cases = [(f"--nproc={n}", "Resource temporarily unavailable") for n in (1, 3, 6, 8)]
        cases += [(f"--nofile={n}", "Too many open files") for n in (5, 8, 12, 14, 16, 18, 22)]
        if not sanitized():  # the sanitizers reserve more address space than any such limit
            cases.append(("--as=33554432", "Cannot allocate memory"))
        # UBSan's runtime looks at an object's type through a pipe of its
        # own: with no descriptor left it cannot, takes the object for one of
        # a wrong type and ends the program. A sanitized build meets the
        # descriptor limits only in the plain build's runs of this test.
        if sanitized():
            cases = [c for c in cases if not c[0].startswith("--nofile")]
        for limit, reason in cases:
            with self.subTest(limit=limit):
                cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "prlimit", limit, "--",
                       BINARY, "-code", "6*7"]
                e = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path())
                proc = subprocess.run(cmd, env=e, cwd=self.world.root, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
                lines = proc.stderr.decode().splitlines()
                self.assertEqual(proc.returncode, 255, proc.stderr)
                # Without descriptors the configuration file cannot be read
                # either, which has a line of its own at each read.
                lines = [line for line in lines if not line.startswith("Failed to open configuaration file")]
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertIn(reason, lines[0])
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(processes_of(uid), [])
                self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])
                self.assertEqual(segments_left_in_shm(folder), [])


if __name__ == "__main__":
    unittest.main()
