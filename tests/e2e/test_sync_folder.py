"""The link library's sync folder (lock files, FIFOs, record files) when
another user made the shared folder first: a local run goes on in the user's
own folder beside it, out of that user's reach, and an own folder that is not
the user's 0700 folder is refused with one line. Another user who takes a
link's names in the shared folder first (its lock files and FIFOs, its
segment's record, the process's name record, or the System V key file in
/tmp) makes the run fail at once, with one line naming the file and its
owner, and finds what they put there as they left it; at a link name the
run drew, it costs the run only that name, until its draws run out, which
it says in one line. A sync folder found at its name is used as it stands
or refused in one line, never given a mode, and so is a TESSARON_TMPDIR,
or a folder above it, that another user owns or could write in. The other
user is `nobody`, through setpriv."""
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from kstest import BINARY, BUILD_DIR, KsTestCase, minikernel_path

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


# Preloaded, it holds a program just before it makes a given file of a link
# (see testing/shmpeer/linkhold.c), so another user can be there first.
LINKHOLD = os.path.join(BUILD_DIR, "testing", "shmpeer", "liblinkhold.so")
SHMPEER = os.path.join(BUILD_DIR, "testing", "shmpeer", "shmpeer")

# Puts one kind of object at a path as the other user and keeps it so until
# its input ends: a 0666 file saying "theirs", the same write-locked (the
# record files' lock), a symbolic link to a file of ours elsewhere, a FIFO,
# a folder.
PLANTER = r"""
import fcntl, os, sys
kind, path, target = sys.argv[1:4]
if kind in ("file", "locked"):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    os.write(fd, b"theirs\n")
    os.fchmod(fd, 0o666)
    if kind == "locked":
        fcntl.lockf(fd, fcntl.LOCK_EX)
elif kind == "link":
    os.symlink(target, path)
elif kind == "fifo":
    os.mkfifo(path, 0o666)
    os.chmod(path, 0o666)
else:
    os.mkdir(path)
    os.chmod(path, 0o777)
print("ready", flush=True)
sys.stdin.read()
"""
KINDS = ("file", "link", "locked", "fifo", "directory")

# Makes /dev/shm/NAME (0666) laid out as a connector of the library leaves
# it while it waits for its listener, written from the segment layout alone:
# the bait a listener or connector of another user must not take. Prints
# "ready"; at the end of its input, whether its bytes are as it left them.
BAIT = r"""
import hashlib, mmap, os, struct, sys
path = "/dev/shm/" + sys.argv[1]
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
os.fchmod(fd, 0o666)
os.ftruncate(fd, 200120)
m = mmap.mmap(fd, 200120)
struct.pack_into("=6I", m, 0, 4, 28, 36, 200120, 100000, 28)
for queue in (64, 64 + 28 + 100000):
    struct.pack_into("=6I", m, queue, 0, 0, 0, 0, 100000, 0)
struct.pack_into("=I", m, 28 + 16, 0x4E435354)
struct.pack_into("=I", m, 28 + 28, 2)
struct.pack_into("=I", m, 64 + 28 + 100000 + 20, os.getpid())
before = hashlib.sha256(m).hexdigest()
print("ready", flush=True)
sys.stdin.read()
print("same" if hashlib.sha256(m).hexdigest() == before else "changed", flush=True)
"""


def state_of(path):
    """Kind, mode and owner of what stands at the path, a file's content, and
    the same of what a link points to."""
    st = os.lstat(path)
    text = "%o %d" % (st.st_mode, st.st_uid)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            text += " %r" % f.read()
    if stat.S_ISLNK(st.st_mode):
        text += " -> " + state_of(os.readlink(path))
    return text


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
@unittest.skipUnless(minikernel_path(), "needs the minikernel")
@unittest.skipUnless(os.path.exists(LINKHOLD), "linkhold not built")
class AnotherUserFirstAtALinksFiles(KsTestCase):
    def setUp(self):
        super().setUp()
        # nobody may make names in the shared folder, which the run makes 01777.
        os.chmod(self.world.root, 0o711)
        os.chmod(self.world.tstmp, 0o711)
        self.shared = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        # A file of ours elsewhere, for their links to point at.
        self.target = self.world.write("target", "ours\n", 0o644)

    def plant(self, kind, path):
        planter = subprocess.Popen(NOBODY + [sys.executable, "-c", PLANTER, kind, path, self.target],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (planter.stdin.close(), planter.wait(10), planter.stdout.close()))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", path], check=False))
        self.assertEqual(planter.stdout.readline(), "ready\n")

    def expect_refused(self, run, path, took):
        out, err = run
        self.assertEqual(out, b"")
        self.assertEqual(err.decode().splitlines()[:1],
                         ["Tessaron: cannot use the file %s: it belongs to user 65534, not to user %d."
                          % (path, os.geteuid())])
        self.assertLess(took, 5)

    def held_run(self, pattern, system_v):
        """Starts the run held at the first file it makes that matches the
        pattern; gives the run and that file's path."""
        say, go = self.world.path("say"), self.world.path("go")
        for fifo in (say, go):
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo, 0o600)
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path(), LD_PRELOAD=LINKHOLD,
                   LINKHOLD_PATTERN=pattern, LINKHOLD_PARENT=str(os.getpid()), LINKHOLD_SAY=say, LINKHOLD_GO=go)
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        if system_v:
            env["LINKHOLD_ENOSYS"] = "1"
        run = subprocess.Popen([BINARY, "-code", "6*7"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, cwd=self.world.root, start_new_session=True)
        self.addCleanup(lambda: run.poll() is None and os.killpg(run.pid, signal.SIGKILL))
        said = os.open(say, os.O_RDONLY | os.O_NONBLOCK)
        text = b""
        end = time.monotonic() + 30
        while not text.endswith(b"\n") and time.monotonic() < end:
            select.select([said], [], [], 0.1)
            try:
                text += os.read(said, 4096)
            except BlockingIOError:
                pass
        os.close(said)
        self.assertTrue(text.endswith(b"\n"), "the run never came to the file")
        return run, go, text.decode().strip()

    def test_the_run_refuses_another_users_object_at_each_file_it_makes(self):
        # The files of a drawn link name cost the run only that name: it
        # draws another and answers. The process's own name record ends it.
        names = (("the segment's record", self.shared + "/tsshm-*_shm.rec", False, True),
                 ("the process's name record", self.shared + "/ts[0-9]*-*.rec", False, False),
                 ("the System V key file", "/tmp/*_shm", True, True))
        for what, pattern, system_v, draws_again in names:
            for kind in KINDS:
                with self.subTest(what, kind=kind):
                    run, go, path = self.held_run(pattern, system_v)
                    self.plant(kind, path)
                    before, target = state_of(path), state_of(self.target)
                    began = time.monotonic()
                    with open(go, "w") as g:
                        g.write("go")
                    try:
                        result = run.communicate(timeout=20)
                    except subprocess.TimeoutExpired:
                        os.killpg(run.pid, signal.SIGKILL)
                        run.communicate()
                        self.fail("the run hung")
                    took = time.monotonic() - began
                    if draws_again:
                        self.assertEqual((result[0], run.returncode), (b"42\n", 0), result[1])
                    else:
                        self.assertNotEqual(run.returncode, 0)
                        self.expect_refused(result, path, took)
                    self.assertEqual(state_of(path), before)
                    self.assertEqual(state_of(self.target), target)

    def bait(self, name):
        """Their segment at /dev/shm/NAME; gives a call that ends it and
        tells whether its bytes stayed as they were."""
        baiter = subprocess.Popen(NOBODY + [sys.executable, "-c", BAIT, name], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: baiter.poll() is None and baiter.kill())
        self.addCleanup(lambda: os.path.exists("/dev/shm/" + name) and os.unlink("/dev/shm/" + name))
        self.assertEqual(baiter.stdout.readline(), "ready\n")

        def result():
            baiter.stdin.close()
            said = baiter.stdout.readline().strip()
            baiter.wait(10)
            baiter.stdout.close()
            return said
        return result

    def test_their_segment_at_a_drawn_name_costs_the_run_only_that_name(self):
        # As a watcher of the folder does: their segment appears at the
        # name as the run's record for it does.
        run, go, record = self.held_run(self.shared + "/tsshm-*_shm.rec", False)
        name = os.path.basename(record)[len("tsshm-"):-len(".rec")]
        ended = self.bait(name)
        with open(go, "w") as g:
            g.write("go")
        try:
            out, err = run.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            run.communicate()
            self.fail("the run hung")
        self.assertEqual((out, run.returncode), (b"42\n", 0), err)
        self.assertEqual(os.stat("/dev/shm/" + name).st_uid, 65534)
        self.assertEqual(ended(), "same")
        self.assertFalse(os.path.exists(record))

    @unittest.skipUnless(os.access(SHMPEER, os.X_OK), "shmpeer not built")
    def test_either_end_refuses_their_segment_at_a_given_name(self):
        # As a name whose permissions deny access: 59 and 61, which a link
        # gets as "link name in use" and "link name missing or malformed".
        ends = (("listen", "ERROR 59 %s in use by another process and permissions do not allow access."),
                ("connect", "ERROR 61 %s not available because of access permissions."))
        for side, failure in ends:
            with self.subTest(side):
                name = "b%s_shm" % os.urandom(3).hex()
                ended = self.bait(name)
                began = time.monotonic()
                try:
                    r = subprocess.run([SHMPEER, side, name, "idle"], stdin=subprocess.DEVNULL,
                                       capture_output=True, env=self.world.env, timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("the %s end hung" % side)
                took = time.monotonic() - began
                self.assertEqual(r.stdout.decode().splitlines()[-1:], [failure % name])
                self.assertEqual(r.stderr.decode().splitlines(),
                                 ["Tessaron: cannot use the segment /dev/shm/%s: it belongs to user 65534, not to "
                                  "user %d." % (name, os.geteuid())])
                self.assertLess(took, 5)
                self.assertEqual(ended(), "same")

    @unittest.skipUnless(os.access(SHMPEER, os.X_OK), "shmpeer not built")
    def test_a_connector_that_comes_first_refuses_them_too(self):
        # A connector that finds no segment makes it, and the record and key
        # file with it.
        for system_v in (False, True):
            for kind in KINDS:
                with self.subTest(system_v=system_v, kind=kind):
                    name = "c%s_shm" % os.urandom(3).hex()
                    path = "/tmp/" + name if system_v else os.path.join(self.shared, "tsshm-%s.rec" % name)
                    os.makedirs(self.shared, exist_ok=True)
                    os.chmod(self.shared, 0o1777)
                    self.plant(kind, path)
                    before, target = state_of(path), state_of(self.target)
                    env = dict(self.world.env)
                    if system_v:
                        env.update(LD_PRELOAD=LINKHOLD, LINKHOLD_ENOSYS="1")
                        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
                    began = time.monotonic()
                    try:
                        r = subprocess.run([SHMPEER, "connect", name, "idle"], stdin=subprocess.DEVNULL,
                                           capture_output=True, env=env, timeout=20)
                    except subprocess.TimeoutExpired:
                        self.fail("the connector hung")
                    took = time.monotonic() - began
                    self.assertEqual(r.stdout.decode().splitlines()[-1:],
                                     ["ERROR 68 Unable to create SharedMemory synchronization objects."])
                    self.expect_refused((b"", r.stderr), path, took)
                    self.assertEqual(state_of(path), before)
                    self.assertEqual(state_of(self.target), target)
                    self.assertFalse(os.path.exists("/dev/shm/" + name))


# Watches the shared folder with inotify and, as each segment record
# "tsshm-NAME.rec" appears there, takes the drawn name NAME, up to the given
# number of names: it makes the listener's FIFOs or lock files in the folder,
# or a directory or symbolic link where its POSIX segment goes in /dev/shm.
# Prints "planted NAME PATH..." with what it made for each name it took,
# "left NAME" for each name past its number, until its input ends.
RACER = r"""
import ctypes, os, select, struct, sys
folder, kind, names = sys.argv[1], sys.argv[2], int(sys.argv[3])
SUFFIXES = {"fifo": ("ffrdcon", "ffrmcon", "fffsrdcon"), "lock": ("wrlck", "rdlck", "wrmsglck", "rdmsglck")}
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
assert fd >= 0 and libc.inotify_add_watch(fd, folder.encode(), 0x100) >= 0  # IN_CREATE
print("ready", flush=True)
buffer = b""
while True:
    ready = select.select([fd, sys.stdin], [], [])[0]
    if sys.stdin in ready:
        break
    try:
        buffer += os.read(fd, 65536)
    except BlockingIOError:
        continue
    while len(buffer) >= 16:
        _, _, _, length = struct.unpack_from("iIII", buffer)
        entry = buffer[16:16 + length].split(b"\0")[0].decode()
        buffer = buffer[16 + length:]
        if not (entry.startswith("tsshm-") and entry.endswith("_shm.rec")):
            continue
        name = entry[len("tsshm-"):-len(".rec")]
        if names == 0:
            print("left", name, flush=True)
            continue
        names -= 1
        made = []
        for suffix in SUFFIXES.get(kind, ()):
            path = os.path.join(folder, name + suffix)
            try:
                if kind == "fifo":
                    os.mkfifo(path, 0o666)
                else:
                    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666))
                made.append(path)
            except OSError:
                pass
        try:
            if kind == "directory":
                os.mkdir("/dev/shm/" + name, 0o777)
                made.append("/dev/shm/" + name)
            elif kind == "link":
                os.symlink("/etc/hostname", "/dev/shm/" + name)
                made.append("/dev/shm/" + name)
        except OSError:
            pass
        print("planted", name, *made, flush=True)
"""

DRAWS_LINE = "Tessaron: Unable to draw a free shared memory link name. The last drawn was taken by the "


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
@unittest.skipUnless(minikernel_path(), "needs the minikernel")
@unittest.skipUnless(os.path.exists(LINKHOLD), "linkhold not built")
class AnotherUserRacingTheDrawnNames(KsTestCase):
    def race(self, kind, names):
        """One evaluation beside a racer of `kind` that takes the first
        `names` names the run draws. The run is held just before it makes
        each drawn name's segment, after it entered the name's record, until
        the racer has taken the name or let it be: the racer wins exactly
        the races it is meant to, however fast the run is. Gives the run's
        exit status, output and error lines, and per drawn name what the
        racer made there (None for a name it left)."""
        os.chmod(self.world.root, 0o711)
        os.chmod(self.world.tstmp, 0o711)
        shared = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        if not os.path.isdir(shared):
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
        racer = subprocess.Popen(NOBODY + ["/usr/bin/timeout", "600", "/usr/bin/python3", "-c", RACER, shared, kind,
                                           str(names)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True, bufsize=0)
        drawn = []
        try:
            return self.race_beside(racer, shared, kind, names, drawn)
        finally:
            # Ended here, so that it takes no name of the next race.
            if racer.poll() is None:
                os.killpg(racer.pid, signal.SIGKILL)
            racer.wait(10)
            racer.stdin.close()
            racer.stdout.close()
            for name, _ in drawn:
                self.addCleanup(subprocess.run, ["rm", "-rf", "/dev/shm/" + name] +
                                [os.path.join(shared, e) for e in os.listdir(shared) if e.startswith(name)],
                                check=False)

    def race_beside(self, racer, shared, kind, names, drawn):
        # Unbuffered: a line read ahead would hide from the look below.
        self.assertEqual(racer.stdout.readline(), b"ready\n")

        def racer_line(deadline):
            if not select.select([racer.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
                return []
            return racer.stdout.readline().decode().split()

        say, go = self.world.path("say"), self.world.path("go")
        for fifo in (say, go):
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo, 0o600)
        # A writer of our own keeps the say FIFO from reading as ended
        # between the run's lines; the go FIFO, held open both ways, lets
        # each hold go on at exactly one byte of ours.
        said = os.open(say, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, said)
        self.addCleanup(os.close, os.open(say, os.O_WRONLY))
        going = os.open(go, os.O_RDWR)
        self.addCleanup(os.close, going)
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path(), LD_PRELOAD=LINKHOLD,
                   LINKHOLD_PATTERN="/dev/shm/*_shm", LINKHOLD_EVERY="1", LINKHOLD_PARENT=str(os.getpid()),
                   LINKHOLD_SAY=say, LINKHOLD_GO=go)
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        run = subprocess.Popen([BINARY, "-code", "6*7"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, cwd=self.world.root, start_new_session=True)
        try:
            return self.hold_each_draw(run, racer_line, said, going, names, drawn)
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.communicate()

    def hold_each_draw(self, run, racer_line, said, going, names, drawn):
        text = b""
        end = time.monotonic() + 120
        while run.poll() is None:
            self.assertLess(time.monotonic(), end, "the run hung")
            if not select.select([said], [], [], 0.1)[0]:
                continue
            text += os.read(said, 4096)
            while b"\n" in text:
                line, text = text.split(b"\n", 1)
                name = os.path.basename(line.decode())
                # The record came before the hold: the racer has seen it.
                seen = racer_line(time.monotonic() + 30)
                self.assertEqual(seen[:2], ["planted" if len(drawn) < names else "left", name], drawn)
                drawn.append((name, seen[2:] if seen[0] == "planted" else None))
                os.write(going, b"g")
        out, err = run.communicate(timeout=60)
        return run.returncode, out, err.decode().splitlines(), drawn

    def test_a_taken_drawn_name_costs_a_draw_and_running_out_says_so(self):
        # What the racer leaves is another user's: the line names it so.
        theirs = ": it belongs to user 65534, not to user %d." % os.geteuid()
        described = {"directory": "directory", "link": "symbolic link", "fifo": "file", "lock": "file"}
        for kind in ("fifo", "lock", "directory", "link"):
            for names in (3, 99):
                with self.subTest(kind, names=names):
                    code, out, lines, drawn = self.race(kind, names)
                    taken = [made for _, made in drawn if made is not None]
                    # Each name taken was taken whole, before the run made
                    # anything of its own there.
                    self.assertTrue(all(taken), drawn)
                    if names == 3:
                        # Three names cost three draws; the fourth is free.
                        self.assertEqual((code, out), (0, b"42\n"), lines)
                        self.assertEqual([made is None for _, made in drawn], [False] * 3 + [True])
                    else:
                        # Every draw taken: the run ends, its one line naming
                        # what took the last drawn name.
                        self.assertNotEqual(code, 0)
                        self.assertEqual(out, b"")
                        self.assertEqual(len(taken), 32)
                        self.assertEqual(len(lines), 1, lines)
                        self.assertTrue(lines[0].startswith(DRAWS_LINE) and lines[0].endswith(theirs), lines)
                        self.assertIn(lines[0][len(DRAWS_LINE):-len(theirs)],
                                      ["%s %s" % (described[kind], path) for path in taken[-1]])
                    # What they made stands as they made it, and nothing of
                    # ours is left at the names given up.
                    for name, made in drawn:
                        for path in made or ():
                            self.assertEqual(os.lstat(path).st_uid, 65534, path)
                        shared = os.path.join(self.world.tstmp, "com.korvane.tessaron")
                        ours = [e for e in os.listdir(shared)
                                if e.startswith(name) and os.lstat(os.path.join(shared, e)).st_uid != 65534]
                        self.assertEqual(ours, [])
                        if made is None:
                            self.assertFalse(os.path.lexists("/dev/shm/" + name))


# Exchanges the folder at the first path with the link at the second, over
# and over (renameat2 with RENAME_EXCHANGE), until the file "stop" appears
# beside the script's third argument; prints how many exchanges took.
EXCHANGER = r"""
import ctypes, os, sys
folder, link, stop = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
exchanged = 0
print("ready", flush=True)
while not os.path.exists(stop):
    if libc.renameat2(-100, folder.encode(), -100, link.encode(), 2) == 0:
        exchanged += 1
print(exchanged, flush=True)
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class TheSyncFolderAndTheFoldersAboveIt(KsTestCase):
    """What a run finds at the sync folder's name, and in TESSARON_TMPDIR
    and the folders above it: used as it stands, or refused in one line
    that names the folder and why. Nothing found there is given a mode."""

    def setUp(self):
        super().setUp()
        # nobody may reach what they are given below the root, as in /tmp.
        os.chmod(self.world.root, 0o711)
        # A refusal on the way names the folder as found from "/"; one of
        # the sync folder itself names it as the run was given it.
        self.root = os.path.realpath(self.world.root)
        self.tstmp = os.path.join(self.root, "tstmp")
        self.shared = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        # A root folder for links to aim at.
        self.target = os.path.join(self.root, "target")
        os.mkdir(self.target)
        os.chmod(self.target, 0o755)

    def run_code(self, tmpdir=None):
        env = {"KORVANESCRIPT_KERNELPATH": minikernel_path()}
        if tmpdir:
            env["TESSARON_TMPDIR"] = tmpdir
        return self.ks("-code", "6*7", stdin=None, env=env, deadline=60)

    def as_nobody(self, command):
        subprocess.run(NOBODY + command, check=True, timeout=10)

    def looks(self, *paths):
        """Kind, mode and owner of each path (None for a missing one), and
        what the root folder aimed at holds."""
        def look(path):
            try:
                st = os.lstat(path)
            except FileNotFoundError:
                return None
            return "%o %d" % (st.st_mode, st.st_uid)
        return [look(p) for p in paths] + [sorted(os.listdir(self.target))]

    def test_each_case_is_used_as_it_stands_or_refused_in_one_line(self):
        shared, tstmp, root = self.shared, self.tstmp, self.root
        links = os.path.join(root, "links")

        def folder(mode):
            return lambda: (os.mkdir(shared), os.chmod(shared, mode))

        def chmod(path, mode):
            return lambda: os.chmod(path, mode)

        def chown(path):
            return lambda: os.chown(path, 65534, 65534)

        def their_link():
            os.mkdir(links)
            os.chmod(links, 0o1777)
            self.as_nobody(["ln", "-s", tstmp, os.path.join(links, "tm")])

        def our_link():
            os.symlink(tstmp, os.path.join(root, "ours"))

        def writes(path, mode, who="others"):
            return "%s can write in it and it is not sticky (its mode is %04o)" % (who, mode)

        theirs = "it belongs to user 65534, not to user 0"
        # What to do first, TESSARON_TMPDIR (None: the world's), and None
        # when the run goes on, else the folder and the reason it gives.
        cases = [
            ("our 0700 folder", folder(0o700), None, None),
            ("our folder open to all, sticky", folder(0o1777), None, None),
            ("our 0777 folder, not sticky", folder(0o777), None, (shared, writes(shared, 0o777))),
            ("our 0775 folder, not sticky", folder(0o775), None, (shared, writes(shared, 0o775, "its group"))),
            ("our link to a folder", lambda: os.symlink(self.target, shared), None, (shared, "it is a symbolic link")),
            ("our file", lambda: open(shared, "w").close(), None, (shared, "it is not a folder")),
            ("TESSARON_TMPDIR of another user", chown(tstmp), None, (tstmp, theirs)),
            ("TESSARON_TMPDIR group-writable", chmod(tstmp, 0o770), None, (tstmp, writes(tstmp, 0o770, "its group"))),
            ("TESSARON_TMPDIR world-writable", chmod(tstmp, 0o777), None, (tstmp, writes(tstmp, 0o777))),
            ("TESSARON_TMPDIR world-writable, sticky", chmod(tstmp, 0o1777), None, None),
            ("a folder above it world-writable", chmod(root, 0o777), None, (root, writes(root, 0o777))),
            ("a folder above it of another user", chown(root), None, (root, theirs)),
            ("TESSARON_TMPDIR through their link", their_link, os.path.join(links, "tm"),
             (os.path.join(links, "tm"), "it is a symbolic link and " + theirs)),
            ("TESSARON_TMPDIR through our link", our_link, os.path.join(root, "ours"), None),
        ]
        def restore():
            os.chown(root, 0, 0)
            os.chmod(root, 0o711)
            os.chown(tstmp, 0, 0)
            os.chmod(tstmp, 0o700)
            for path in (shared, os.path.join(root, "ours")):
                if os.path.islink(path) or os.path.isfile(path):
                    os.unlink(path)
                elif os.path.isdir(path):
                    shutil.rmtree(path)
            shutil.rmtree(links, ignore_errors=True)

        for what, prepare, tmpdir, refused in cases:
            with self.subTest(what):
                watched = (shared, tstmp, root)
                try:
                    prepare()
                    before = self.looks(*watched)
                    r = self.run_code(tmpdir)
                    after = self.looks(*watched)
                finally:
                    restore()
                if refused is None:
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"42\n", b""))
                    made = before[0] is None
                    # A folder found there keeps its mode; one the run made is 01777.
                    self.assertEqual(after[0], "41777 0" if made else before[0])
                    self.assertEqual(after[1:], before[1:])
                else:
                    self.assertEqual((r.returncode, r.stdout), (255, b""))
                    self.assertEqual(r.stderr.decode(), "Tessaron: cannot use the folder %s: %s.\n" % refused)
                    self.assertEqual(after, before)

    def test_the_minikernel_prints_the_librarys_line_before_its_own(self):
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o777)
        r = subprocess.run([minikernel_path(), "-linkmode", "Connect", "-linkname", "absent", "-tessaron"],
                           stdin=subprocess.DEVNULL, capture_output=True, env=self.world.env, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode().splitlines(),
                         ["Tessaron: cannot use the folder %s: others can write in it and it is not sticky "
                          "(its mode is 0777)." % self.shared, "minikernel: cannot create a link environment."])

    def runs_beside_an_exchanger(self, tmpdir, runs):
        """`runs` runs while nobody keeps exchanging the sync folder in
        tmpdir with their link to the root folder; gives the runs' results
        and how many exchanges took."""
        shared = os.path.join(tmpdir, "com.korvane.tessaron")
        swap = os.path.join(tmpdir, "swap")
        self.as_nobody(["ln", "-s", self.target, swap])
        stop = os.path.join(self.root, "stop")
        exchanger = subprocess.Popen(NOBODY + [sys.executable, "-c", EXCHANGER, shared, swap, stop],
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: exchanger.poll() is None and os.killpg(exchanger.pid, signal.SIGKILL))
        self.assertEqual(exchanger.stdout.readline(), "ready\n")
        results = []
        try:
            for _ in range(runs):
                r = self.run_code(tmpdir)
                results.append((r.returncode, r.stdout, r.stderr.decode()))
        finally:
            open(stop, "w").close()
            exchanged = exchanger.communicate(timeout=10)[0].strip()
            os.unlink(stop)
        return results, int(exchanged)

    def test_nothing_is_made_outside_the_folder_another_user_exchanges(self):
        # TESSARON_TMPDIR that nobody owns, or that all may write in: every
        # run is refused at once and makes nothing, in the folder or in the
        # root folder their link aims at.
        for what, owner, mode in (("theirs", 65534, 0o777), ("ours, open to all", 0, 0o777)):
            with self.subTest(what):
                tmpdir = os.path.join(self.root, "kstmp-%d" % owner)
                os.mkdir(tmpdir)
                os.chown(tmpdir, owner, owner)
                os.chmod(tmpdir, mode)
                results, exchanged = self.runs_beside_an_exchanger(tmpdir, 40)
                line = "Tessaron: cannot use the folder %s: %s.\n" % (
                    tmpdir, "it belongs to user 65534, not to user 0" if owner else
                    "others can write in it and it is not sticky (its mode is 0777)")
                self.assertEqual(results, [(255, b"", line)] * 40)
                self.assertEqual(os.listdir(self.target), [])
                self.assertEqual(sorted(os.listdir(tmpdir)), ["swap"])
        # Ours and sticky: the runs go on, and nobody cannot move our folder.
        tmpdir = os.path.join(self.root, "kstmp-sticky")
        os.mkdir(tmpdir)
        os.chmod(tmpdir, 0o1777)
        results, exchanged = self.runs_beside_an_exchanger(tmpdir, 40)
        self.assertEqual(results, [(0, b"42\n", "")] * 40)
        self.assertEqual((exchanged, os.listdir(self.target)), (0, []))


if __name__ == "__main__":
    unittest.main()
