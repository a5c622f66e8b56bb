"""The kernel that korvanescript starts holds none of korvanescript's
descriptors: not the link's connection point (a listening socket on
127.0.0.1), not a connection, not a file. The kernel here is a small
wrapper that lists what it was handed (readlink of /proc/self/fd, before it
opens anything) and then runs the stand-in kernel, so the run still
answers."""
import os
import unittest

from kstest import KsTestCase, minikernel_path

# Lists descriptors 3 and up with what they name, then becomes the kernel.
WRAPPER = """#!/usr/bin/python3
import os, sys
kernel = @KERNEL@
held = []
for fd in range(3, 1024):
    try:
        held.append("%d -> %s" % (fd, os.readlink("/proc/self/fd/%d" % fd)))
    except OSError:
        pass
with open(os.environ["KERNEL_DESCRIPTORS"], "a") as out:
    out.write("\\n".join(held) + "\\n--\\n")
os.execv(kernel, [kernel] + sys.argv[1:])
"""


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class KernelDescriptors(KsTestCase):
    def setUp(self):
        super().setUp()
        self.listing = self.world.path("descriptors.txt")
        self.kernel = self.world.write("bin/listingkernel", WRAPPER.replace("@KERNEL@", repr(minikernel_path())),
                                       0o755)

    def handed(self):
        with open(self.listing) as f:
            runs = f.read().split("--\n")
        return [[line for line in run.splitlines() if line] for run in runs[:-1]]

    def test_a_local_run_hands_the_kernel_nothing_of_its_own(self):
        for code, answer in (("6*7", b"42"), ('Print["x"]; 1+1', b"2")):
            with self.subTest(code=code):
                result = self.ks("-code", code, stdin=None, deadline=60,
                                 env={"KORVANESCRIPT_KERNELPATH": self.kernel, "KERNEL_DESCRIPTORS": self.listing})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(answer, result.stdout)
        runs = self.handed()
        self.assertEqual(len(runs), 2)
        for held in runs:
            self.assertEqual(held, [], "the kernel was handed: %s" % held)


if __name__ == "__main__":
    unittest.main()
