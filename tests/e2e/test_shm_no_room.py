"""A /dev/shm without room for a link's segment (any user can fill it): the
front end, a kernel's end on the same library and an end that connects to a
segment its peer made without taking the pages each fail the link with one
line naming the segment and "No space left on device.", instead of dying by
SIGBUS at the first write, and leave nothing behind. Each case runs in a
private mount namespace (unshare -m) with a 64 KiB tmpfs on /dev/shm, less
than one segment."""

import os
import re
import shlex
import subprocess
import sys
import unittest

import kstest

PEER = os.path.join(kstest.BUILD_DIR, "testing", "shmpeer", "shmpeer")
PYPEER = os.path.join(kstest.SOURCE_DIR, "testing", "shmpeer", "shmpeer.py")
NO_ROOM = ": No space left on device."
# No other name would fare better: a listener that draws its name says at
# once that the segment could not be made, and why.
DRAWN_LINE = re.compile(r"Tessaron: Unable to make a shared memory segment for a link\. The segment "
                        r"/dev/shm/[^ /]+_shm: No space left on device\.\n")


class NoRoomInDevShm(kstest.KsTestCase):
    def setUp(self):
        super().setUp()
        probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /dev/shm"],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace with a tmpfs here: " + probe.stderr.decode().strip())

    def in_small_shm(self, script, full=True, env=None, deadline=120):
        """Runs the shell `script` where /dev/shm is a 64 KiB tmpfs (filled
        to the last byte when `full`); its standard output, then a last
        line "left: ..." naming what stands in /dev/shm besides the filler.
        Returns (stdout lines, stderr)."""
        fill = "head -c 65536 /dev/zero > /dev/shm/filler 2>/dev/null\n" if full else ""
        body = ("mount -t tmpfs -o size=64k tmpfs /dev/shm || exit 99\n" + fill + script +
                '\necho "left: $(ls -A /dev/shm | grep -vx filler | tr "\\n" " ")"\n')
        r = self.world.run(["-m", "sh", "-c", body], env=env, deadline=deadline, binary="unshare")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().splitlines(), r.stderr.decode()

    def sync_files_left(self):
        """Every file in the sync-object folder: records, lock files, FIFOs."""
        return sorted(f for _, _, files in os.walk(self.world.tstmp) for f in files)

    def test_the_front_end_fails_in_one_line_and_starts_no_kernel(self):
        mini = kstest.minikernel_path()
        if not mini:
            self.skipTest("the minikernel is not built")
        log = self.world.path("link.log")
        # A /dev/shm full to the last byte, and one with room for a few
        # pages (once enough for a short run, never for an answer that goes
        # round the ring).
        for code, full in (("1+1", True), ("ToString[Range[100000]]", False)):
            with self.subTest(code=code, full=full):
                out, err = self.in_small_shm(
                    f"timeout 60 {shlex.quote(kstest.BINARY)} -code {shlex.quote(code)}; echo \"exit=$?\"",
                    full=full, env={"KORVANESCRIPT_KERNELPATH": mini, "MINIKERNEL_LINK_LOG": log})
                self.assertEqual(out, ["exit=255", "left: "], err)
                self.assertRegex(err, "^" + DRAWN_LINE.pattern + "$")
                self.assertFalse(os.path.exists(log), "a kernel was started")
                self.assertEqual(self.sync_files_left(), [])

    def test_a_kernels_end_fails_in_one_line_whichever_way_it_makes_the_segment(self):
        # A listener that draws its name, one given its name, a connector
        # that comes first and makes the segment itself.
        cases = [
            ("listen", "-", DRAWN_LINE.pattern),
            ("listen", "full1_shm",
             r"Tessaron: full1_shm not accessible\. The segment /dev/shm/full1_shm: No space left on device\.\n"),
            ("connect", "full2_shm",
             r"Tessaron: Not able to access the segment named full2_shm\. The segment /dev/shm/full2_shm: No space "
             r"left on device\.\n"),
        ]
        for side, name, line in cases:
            with self.subTest(side=side, name=name):
                out, err = self.in_small_shm(f"timeout 60 {shlex.quote(PEER)} {side} {name} idle </dev/null; "
                                             "echo \"exit=$?\"")
                self.assertEqual(out[-2:], ["exit=3", "left: "], err)
                self.assertRegex(out[0], r"^ERROR 61 ")
                self.assertRegex(err, "^" + line + "$")
                self.assertEqual(self.sync_files_left(), [])

    def test_a_connector_takes_the_pages_a_peer_left_untaken(self):
        # The Python end makes its segment as a plain file of the full size
        # and writes only its header and queue heads: the pages of the rings
        # are still to be found when this library's end connects to it.
        script = (f"{shlex.quote(sys.executable)} {shlex.quote(PYPEER)} listen holey_shm sink /dev/null "
                  "> py.out 2>&1 & python=$!\n"
                  "tries=0; until grep -q NAME py.out 2>/dev/null || [ $tries -ge 600 ]; do "
                  "sleep 0.05; tries=$((tries + 1)); done\n"
                  f"timeout 60 {shlex.quote(PEER)} connect holey_shm source 300000 1 sent </dev/null; "
                  "echo \"exit=$?\"\n"
                  "kill $python; wait\n")
        out, err = self.in_small_shm(script, full=False)
        self.assertEqual(out[-2:], ["exit=3", "left: holey_shm "], err)
        self.assertRegex(out[0], r"^ERROR 61 ")
        self.assertRegex(err, r"^Tessaron: Unable to access segment named holey_shm\. The segment "
                              r"/dev/shm/holey_shm: No space left on device\.\n$")


if __name__ == "__main__":
    unittest.main()
