"""Shared harness for the end-to-end tests.

Every run of korvanescript gets a fresh folder as its world. The environment
is built from nothing: HOME, the XDG folders, TMPDIR, TESSARON_TMPDIR and PATH
point inside it, and no KORVANESCRIPT_* or KorvaneKernel variable is ever
inherited (a test sets the ones it needs, pointing inside the world). So a
test never reads or writes the user's own configuration, and each process has
a deadline after which its whole process group is killed and the test fails.
"""
import atexit
import os
import shutil
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("KS_BINARY", "")
BUILD_DIR = os.environ.get("KS_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KS_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
DEFAULT_DEADLINE = 30.0

# Programs a test starts outside a world (servers, peers, sandboxed runs,
# tmux) keep the link library's shared folder and tmux its sockets in a
# folder of the test process's own, gone when it ends, instead of making
# /tmp/Tessaron and /tmp/tmux-<uid>.
_SHARED = tempfile.mkdtemp(prefix="ks-e2e-shared-")
atexit.register(shutil.rmtree, _SHARED, ignore_errors=True)
for _name in ("TESSARON_TMPDIR", "TMUX_TMPDIR"):
    if not os.environ.get(_name):
        os.environ[_name] = _SHARED
# What the slowest build (the sanitizers' -Og) on a loaded machine (two
# cores, each shared with a busy loop) may add to a reaction that takes a
# quiet machine a fraction of a second: a process's exit with its leak
# check, and a thread that needs the CPU kept off it (2.3 s was seen). A
# bound on a reaction is what it takes plus this, and stays well below what
# the fault it looks for would take.
LOADED_SLACK = 5.0


def minikernel_path():
    """The stand-in kernel built with the project, or None before it exists."""
    path = os.path.join(BUILD_DIR, "testing", "minikernel", "minikernel")
    return path if os.access(path, os.X_OK) else None


def pid_alive(pid):
    """Whether the process runs (a zombie that nobody reaped does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def segments_named_in(folder):
    """The shared-memory segments that the link library's segment records
    ("tsshm-<name>.rec") anywhere under `folder` name."""
    names = set()
    for _, _, files in os.walk(folder):
        for f in files:
            if f.startswith("tsshm-") and f.endswith(".rec"):
                names.add(f[len("tsshm-"):-len(".rec")])
    return sorted(names)


def segments_left_in_shm(folder):
    """Those of them still in /dev/shm."""
    return [n for n in segments_named_in(folder) if os.path.exists(os.path.join("/dev/shm", n))]


class World:
    """A fresh folder and the environment that confines a run to it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ks-e2e-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        self.cache = os.path.join(self.root, "cache")
        self.tmp = os.path.join(self.root, "tmp")
        self.tstmp = os.path.join(self.root, "tstmp")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.home, self.config, self.cache, self.tmp, self.tstmp, self.bin):
            os.makedirs(d, mode=0o700)
        self.env = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": self.cache,
            "TMPDIR": self.tmp,
            "TESSARON_TMPDIR": self.tstmp,
            "PATH": self.bin + ":/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1"),
        }

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, rel, text, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(p, mode)
        return p

    def run(self, args, stdin=b"", env=None, deadline=DEFAULT_DEADLINE, binary=None, **kw):
        """Runs korvanescript (or `binary`) with args; returns CompletedProcess
        with bytes stdout/stderr. stdin: bytes, None (inherit /dev/null) or a
        file object. A run past its deadline is killed and raises."""
        e = dict(self.env)
        if env:
            e.update(env)
        e = {k: v for k, v in e.items() if v is not None}
        cmd = [binary or BINARY] + list(args)
        if stdin is None:
            stdin_arg, data = subprocess.DEVNULL, None
        elif isinstance(stdin, (bytes, str)):
            stdin_arg, data = subprocess.PIPE, stdin.encode() if isinstance(stdin, str) else stdin
        else:
            stdin_arg, data = stdin, None
        proc = subprocess.Popen(cmd, stdin=stdin_arg, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=e, cwd=kw.pop("cwd", self.root), start_new_session=True, **kw)
        try:
            out, err = proc.communicate(data, timeout=deadline)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.communicate()
            raise AssertionError(f"deadline of {deadline}s passed: {cmd}")
        return subprocess.CompletedProcess(cmd, proc.returncode, out, err)

    def run_with_usage(self, args, deadline=DEFAULT_DEADLINE):
        """Runs korvanescript with args and empty standard input, like run;
        returns the CompletedProcess and the process's own resource usage
        (os.wait4: its peak resident size, ru_maxrss, in KiB). What it
        shared with this process before it ran korvanescript counts too."""
        cmd = [BINARY] + list(args)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=self.env,
                                    cwd=self.root, start_new_session=True)
            until = time.monotonic() + deadline
            while True:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() > until:
                    os.killpg(proc.pid, 9)
                    proc.wait()
                    raise AssertionError(f"deadline of {deadline}s passed: {cmd}")
                time.sleep(0.05)
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(cmd, proc.returncode, out.read(), err.read()), usage

    def sweep_sync_folder(self):
        """For a test that ended a front end or a peer by a signal that
        leaves no time to clean up (SIGKILL): removes the segments its link
        records name, whose processes are gone, as the next run's sweep
        would. Call it once every process of the test has ended."""
        for name in segments_left_in_shm(self.root):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class KsTestCase(unittest.TestCase):
    """A test case with a fresh World per test."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("KS_BINARY is not set to the built korvanescript")
        self.world = World()
        self.addCleanup(self.world.cleanup)
        # Runs before the folder goes (and after the test's own clean-ups):
        # a segment whose record is deleted with the folder would stay on
        # the machine for good, with nothing left to name it.
        self.addCleanup(self.check_no_segment_left)

    def check_no_segment_left(self):
        left = segments_left_in_shm(self.world.root)
        self.world.sweep_sync_folder()
        self.assertEqual(left, [], "segments left in /dev/shm that the test's link records name")

    def ks(self, *args, **kw):
        return self.world.run(list(args), **kw)
