"""The link library's sync folder (lock files, FIFOs, record files) when
another user made the shared folder first: a local run goes on in the user's
own folder beside it, out of that user's reach, and an own folder that is not
the user's 0700 folder is refused with one line. Another user who takes a
link's names in the shared folder first makes the run fail at once, with one
line naming the file and its owner. The other user is `nobody`, through
setpriv."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from kstest import BINARY, KsTestCase, minikernel_path

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]

# Renames every entry of the folder it can, for as long as the file "stop"
# beside the folder is missing; then prints how many it renamed and whether
# the user's own folder let it in.
RENAMER = r"""
import os, sys
folder, own, stop = sys.argv[1:4]
renamed = 0
looked_in = False
while not os.path.exists(stop):
    for name in os.listdir(folder):
        if not name.endswith(".stolen"):
            try:
                os.rename(os.path.join(folder, name), os.path.join(folder, name + ".stolen"))
                renamed += 1
            except OSError:
                pass
    try:
        os.listdir(own)
        looked_in = True
    except OSError:
        pass
print(renamed, looked_in)
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class AnotherUsersSyncFolder(KsTestCase):
    def setUp(self):
        super().setUp()
        # nobody may make folders in the library's parent folder, as in /tmp.
        os.chmod(self.world.root, 0o711)
        os.chmod(self.world.tstmp, 0o1777)
        self.shared = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        self.own = self.shared + "-%d" % os.geteuid()
        self.as_nobody(["mkdir", "-m", "1777", self.shared])

    def as_nobody(self, command):
        subprocess.run(NOBODY + command, check=True, timeout=10)

    def run_code(self, code):
        return self.ks("-code", code, stdin=None, env={"KORVANESCRIPT_KERNELPATH": minikernel_path()}, deadline=60)

    def test_the_run_goes_on_in_the_users_own_folder(self):
        stop = os.path.join(self.world.tstmp, "stop")
        renamer = subprocess.Popen(NOBODY + [sys.executable, "-c", RENAMER, self.shared, self.own, stop],
                                   stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: renamer.poll() is None and renamer.kill())
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path())
        run = subprocess.Popen([BINARY, "-code", "Pause[1]; Print[1]; 2"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=self.world.root,
                               start_new_session=True)
        self.addCleanup(lambda: run.poll() is None and os.killpg(run.pid, signal.SIGKILL))
        # What the run keeps in our folder while it lasts.
        seen = set()
        end = time.monotonic() + 60
        while run.poll() is None and time.monotonic() < end:
            if os.path.isdir(self.own):
                seen.update(os.listdir(self.own))
            time.sleep(0.01)
        try:
            out, err = run.communicate(timeout=10)
        finally:
            with open(stop, "w"):
                pass
            renamed, _ = renamer.communicate(timeout=10)
        self.assertEqual((run.returncode, out, err), (0, b"1\n2\n", b""))
        self.assertTrue(any(n.startswith("tsshm-") for n in seen), seen)
        self.assertTrue(any(n.endswith("ffrdcon") for n in seen), seen)
        # The other user renamed nothing and could not look into our folder;
        # their folder holds nothing of ours.
        self.assertEqual(renamed.split(), ["0", "False"])
        self.assertEqual(os.listdir(self.shared), [])
        st = os.lstat(self.own)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (os.geteuid(), 0o700))
        # Our folder was used, and the run left nothing in it.
        self.assertEqual(os.listdir(self.own), [])

    def test_an_own_folder_that_is_not_the_users_is_refused(self):
        self.as_nobody(["mkdir", "-m", "700", self.own])
        r = self.run_code("6*7")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], "Tessaron: cannot use the folder %s: it belongs to user 65534, not to user %d."
                         % (self.own, os.geteuid()))
        self.assertEqual(os.listdir(self.shared), [])


# A kernel that first lets nobody take the names of the FIFOs it is about to
# make for the link it was asked to join (as a watcher of the shared folder
# can, once the link's first file appears), then is the minikernel.
SQUATTING_KERNEL = """#!/bin/sh
name=""
previous=""
for word in "$@"; do
    [ "$previous" = "-linkname" ] && name="$word"
    previous="$word"
done
printf '%%s' "$name" > "$0.name"
nobody="/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --"
for suffix in ffwrcon ffwmcon fffswrcon; do
    $nobody /usr/bin/mkfifo -m 666 "%(folder)s/$name$suffix" || exit 99
done
exec "%(kernel)s" "$@"
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class AnotherUserAtTheLinksNames(KsTestCase):
    def test_fifos_of_another_user_end_the_run_at_once(self):
        # nobody may make names in the shared folder, which the run makes 01777.
        os.chmod(self.world.root, 0o711)
        os.chmod(self.world.tstmp, 0o711)
        shared = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        kernel = self.world.write("bin/squatting-kernel", SQUATTING_KERNEL % {"folder": shared,
                                                                            "kernel": minikernel_path()}, 0o755)
        began = time.monotonic()
        r = self.ks("-code", "6*7", stdin=None, env={"KORVANESCRIPT_KERNELPATH": kernel}, deadline=60)
        took = time.monotonic() - began
        with open(kernel + ".name") as f:
            name = f.read()
        self.assertRegex(name, r"^[a-z0-9]{5}_shm$")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], "Tessaron: cannot use the file %s/%sffwrcon: it belongs to user 65534, not to "
                         "user %d." % (shared, name, os.geteuid()), lines)
        self.assertLess(took, 20)
        # Their FIFOs are where they put them; nothing else of the link's is
        # left (the processes' own name record files are not the link's).
        left = sorted(entry for entry in os.listdir(shared) if name in entry)
        self.assertEqual(left, sorted(name + s for s in ("ffwrcon", "ffwmcon", "fffswrcon")))
        for entry in left:
            self.assertEqual(os.lstat(os.path.join(shared, entry)).st_uid, 65534)


if __name__ == "__main__":
    unittest.main()
