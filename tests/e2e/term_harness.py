"""Helpers for the line editor's end-to-end tests: a pseudo-terminal runner
and a tmux session with its own server socket, both with deadlines."""
import atexit
import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import tty
import uuid

BUILD_DIR = os.environ.get("KS_BUILD_DIR", "")


def helper(name):
    return os.path.join(BUILD_DIR, "VaravezaDO", name)


# The programs' home, tmux's socket folder and the link library's shared
# folder: one per test process, gone when it ends (a run writes its cache
# below its home; tmux makes tmux-<uid> in its folder).
_HOME = tempfile.mkdtemp(prefix="term-home-")
atexit.register(shutil.rmtree, _HOME, ignore_errors=True)


def base_env(**extra):
    env = {
        "PATH": "/usr/bin:/bin",
        "LC_ALL": "C.UTF-8",
        "HOME": _HOME,
        "TMUX_TMPDIR": _HOME,
        "TESSARON_TMPDIR": _HOME,
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1"),
    }
    env.update(extra)
    return env


def run_in_pty(argv, env, rows=8, cols=20, answer=None, deadline=15.0):
    """Runs argv on a raw pseudo-terminal; returns (exit code, bytes written
    to the terminal, stderr). `answer(output)` may return bytes to type."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    tty.setraw(slave)
    err = tempfile.TemporaryFile()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=err, env=env,
                            start_new_session=True)
    os.close(slave)
    out = b""
    end = time.monotonic() + deadline
    try:
        while True:
            if time.monotonic() > end:
                raise AssertionError("%s did not end within %.0f s" % (argv[0], deadline))
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                out += chunk
                if answer is not None:
                    reply = answer(out)
                    if reply:
                        os.write(master, reply)
            elif proc.poll() is not None:
                break
        code = proc.wait(timeout=max(0.1, end - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    err.seek(0)
    text = err.read()
    err.close()
    return code, out, text


# Seconds any one tmux command may take before the test calls it hung.
TMUX_GUARD = 60


class TmuxSession:
    """One detached tmux server and session of the given size, on a socket of
    its own so tests can run side by side. The pane keeps its last screen
    after its program ends."""

    def __init__(self, argv, cols=20, rows=8, env=None):
        self.socket = "term-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        # In the process's own folder, so that it goes at the process's end
        # even when the session never started.
        self.conf = tempfile.NamedTemporaryFile("w", suffix=".conf", dir=_HOME, delete=False)
        self.conf.write("set -g remain-on-exit on\nset -g status off\nset -g history-limit 100\n")
        self.conf.close()
        self.env = base_env(TERM="xterm", **(env or {}))
        cmd = "exec " + " ".join("'%s'" % a.replace("'", "'\\''") for a in argv)
        try:
            self.tmux("-u", "new-session", "-d", "-x", str(cols), "-y", str(rows), "-s", "t", cmd)
            self.pid = int(self.display("#{pane_pid}"))
        except BaseException:
            # A server that started late still goes.
            try:
                self.tmux("kill-server", check=False)
            except subprocess.TimeoutExpired:
                pass
            os.unlink(self.conf.name)
            raise

    def tmux(self, *args, check=True):
        # A hang guard, not a measure: a tmux server starting on a loaded
        # machine has taken more than 10 s.
        r = subprocess.run(["tmux", "-L", self.socket, "-f", self.conf.name] + list(args),
                           env=self.env, capture_output=True, timeout=TMUX_GUARD)
        if check and r.returncode != 0:
            raise AssertionError("tmux %s: %s" % (args[0], r.stderr.decode(errors="replace")))
        return r.stdout.decode()

    def keys(self, *names):
        self.tmux("send-keys", "-t", "t", *names)

    def text(self, s):
        self.tmux("send-keys", "-t", "t", "-l", s)

    def raw(self, data):
        self.tmux("send-keys", "-t", "t", "-H", *["%02x" % b for b in data])

    def display(self, fmt):
        return self.tmux("display", "-p", "-t", "t", fmt).strip()

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").split("\n")

    def cursor(self):
        x, y = self.display("#{cursor_x},#{cursor_y}").split(",")
        return int(y), int(x)

    def dead(self):
        return self.display("#{pane_dead}") == "1"

    def wait_for(self, predicate, what, deadline=10.0):
        end = time.monotonic() + deadline
        while True:
            if predicate():
                return
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, "\n".join(self.screen())))
            time.sleep(0.05)

    def wait_screen(self, needle, deadline=10.0):
        self.wait_for(lambda: any(needle in line for line in self.screen()), repr(needle), deadline)

    def close(self):
        try:
            if not self.dead():
                os.kill(self.pid, signal.SIGKILL)
        except (AssertionError, ProcessLookupError, PermissionError, subprocess.TimeoutExpired):
            pass
        self.tmux("kill-server", check=False)
        os.unlink(self.conf.name)
