"""How a run ends when it is told to: Ctrl-C, SIGTERM and SIGHUP before any
kernel runs and at the password prompt (tmux gives the terminal; `stty -a`
reads it back afterwards), signals passed on to a foreground kernel, and
write errors on standard output."""
import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from kscloud import CloudService
from kstest import BINARY, LOADED_SLACK, KsTestCase, minikernel_path, pid_alive, segments_named_in
from test_kernel_launch import RunningScript
from term_harness import TmuxSession

TEMP_FOLDER = os.path.join("Korvane", "KorvaneScript", "KorvaneScriptTemporary")
# One line; the reason is known when the failing write was the last one (as
# with coreutils, an earlier failed flush leaves only the error flag).
WRITE_ERROR = r"\AError: writing standard output failed(: %s)?\.\n\Z"


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def wait_until(predicate, what, deadline=20.0, step=0.01):
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class SignalTestCase(KsTestCase):
    def temp_files(self):
        folder = os.path.join(self.world.cache, TEMP_FOLDER)
        return os.listdir(folder) if os.path.isdir(folder) else []

    def kernel_joined(self, proc):
        """The kernel's pid, once it has joined the run's link: its pid is
        among those of a segment's record file, "listener:connector"."""
        folder = os.path.join(self.world.env["TESSARON_TMPDIR"], "com.korvane.tessaron")
        found = []

        def joined():
            kernel = children(proc.pid)
            if not kernel or not os.path.isdir(folder):
                return False
            for entry in os.listdir(folder):
                if entry.startswith("tsshm-") and entry.endswith(".rec"):
                    try:
                        with open(os.path.join(folder, entry)) as f:
                            text = f.read()
                    except FileNotFoundError:
                        continue
                    if str(kernel[0]) in text.strip().split(":"):
                        found.append(kernel[0])
                        return True
            return False
        wait_until(joined, "the kernel to join the link", deadline=60)
        return found[0]


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class TerminalSignalTest(SignalTestCase):
    """A shell in a tmux pane runs the program, then writes its exit status
    and what `stty -a` says of the terminal into the world."""

    def run_in_pane(self, command):
        self.world.write("run.sh", "trap : INT\n" + command +
                         '\nrc=$?\nstty -a > "$W/stty"\necho $rc > "$W/rc.tmp"\nmv "$W/rc.tmp" "$W/rc"\nsleep 60\n')
        env = {k: v for k, v in self.world.env.items() if k != "PATH"}
        env.update(KS=BINARY, W=self.world.root)
        pane = TmuxSession(["sh", self.world.path("run.sh")], cols=120, rows=10, env=env)
        self.addCleanup(pane.close)
        return pane

    def finished(self):
        return os.path.exists(self.world.path("rc"))

    def result(self):
        with open(self.world.path("rc")) as f:
            rc = int(f.read())
        with open(self.world.path("stty")) as f:
            words = f.read().split()
        return rc, words

    def ended_within_a_second(self, send):
        start = time.monotonic()
        send()
        wait_until(self.finished, "the run to end", deadline=10)
        self.assertLess(time.monotonic() - start, 1.0 + LOADED_SLACK)

    def test_ctrl_c_while_piped_input_is_read(self):
        pane = self.run_in_pane('yes | "$KS" -code 1')
        wait_until(lambda: self.temp_files(), "the piped-input file")
        self.ended_within_a_second(lambda: pane.keys("C-c"))
        rc, stty = self.result()
        self.assertEqual(rc, 128 + signal.SIGINT)
        self.assertEqual(self.temp_files(), [])
        self.assertIn("echo", stty)

    def test_signals_at_the_password_prompt_restore_echo(self):
        for how in ("C-c", signal.SIGTERM, signal.SIGHUP):
            with self.subTest(how=how):
                for name in ("rc", "stty"):
                    if os.path.exists(self.world.path(name)):
                        os.unlink(self.world.path(name))
                pane = self.run_in_pane('"$KS" -cloud https://127.0.0.1:9/ -authenticate')
                pane.wait_screen("Cloud ID for https://127.0.0.1:9/:")
                pane.text("user")
                pane.keys("Enter")
                pane.wait_screen("Password:")
                kernel = children(pane.pid)
                self.assertEqual(len(kernel), 1)
                # Echo is off while the password is typed.
                pane.text("abc")
                time.sleep(0.2)
                self.assertNotIn("abc", "\n".join(pane.screen()))
                if how == "C-c":
                    self.ended_within_a_second(lambda: pane.keys("C-c"))
                    expected = 128 + signal.SIGINT
                else:
                    self.ended_within_a_second(lambda: os.kill(kernel[0], how))
                    expected = 128 + how
                rc, stty = self.result()
                self.assertEqual(rc, expected)
                self.assertIn("echo", stty)
                self.assertNotIn("-echo", stty)


class SignalWithoutKernelTest(SignalTestCase):
    def start_piped(self, args):
        """korvanescript with an endless pipe on standard input."""
        yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: (yes.kill(), yes.wait()))
        proc = subprocess.Popen([BINARY] + args, stdin=yes.stdout, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.world.env, cwd=self.world.root,
                                start_new_session=True)
        yes.stdout.close()
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        return proc

    def test_signals_remove_the_piped_input_file(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig):
                proc = self.start_piped(["-code", "1"])
                wait_until(lambda: self.temp_files(), "the piped-input file")
                proc.send_signal(sig)
                proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(self.temp_files(), [])

    @unittest.skipUnless(minikernel_path(), "needs the minikernel for the cloud stand-in")
    def test_interrupt_ends_a_stalled_cloud_request(self):
        service = CloudService(self, "--fault", "stall")
        proc = subprocess.Popen([BINARY, "-cloud", service.base, "-noverifypeer", "-username", "u",
                                 "-password", "p", "-code", "1"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.world.env,
                                cwd=self.world.root, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        wait_until(lambda: service.requests(), "the request to reach the service")
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=10)
        self.assertLess(time.monotonic() - start, 1.0 + LOADED_SLACK)
        self.assertEqual(proc.returncode, -signal.SIGINT)


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class SignalsReachTheKernelTest(SignalTestCase):
    def test_terminate_and_hangup_are_passed_on(self):
        self.world.write("s", f'#!{BINARY} -script\nPrint["ready"]\nPause[60]\n', 0o755)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                running = RunningScript(self.world, "./s", [], {"KORVANESCRIPT_KERNELPATH": minikernel_path()})
                self.addCleanup(running.kill)
                self.assertEqual(running.read_line(), b"ready\n")
                kernel = running.kernel_pid()
                start = time.monotonic()
                running.proc.send_signal(sig)
                status, _, err = running.finish(deadline=20)
                # The kernel ended by the signal, and so did the run.
                self.assertEqual(status, -sig, err)
                self.assertLess(time.monotonic() - start, 10)
                self.assertFalse(alive(kernel))


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class HangUpDuringALocalRunTest(SignalTestCase):
    """A local `-code` run (a SharedMemory link to the minikernel) sent SIGHUP
    while the kernel works. Started with SIGHUP ignored, as under nohup, the
    run completes with its result; otherwise it ends with 129 and takes its
    kernel with it. Either way nothing of the link is left: no segment, no
    record file, no FIFO."""

    CODE = "Pause[3]; 6*7"

    def start(self, ignore):
        def child_setup():
            signal.signal(signal.SIGHUP, signal.SIG_IGN if ignore else signal.SIG_DFL)
        # A sync folder of the run's own, so what one run leaves is not
        # blamed on the next.
        self.tstmp = tempfile.mkdtemp(prefix="tstmp-", dir=self.world.root)
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path(), TESSARON_TMPDIR=self.tstmp)
        proc = subprocess.Popen([BINARY, "-code", self.CODE], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=self.world.root, start_new_session=True,
                                preexec_fn=child_setup)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        return proc

    def folder(self):
        return os.path.join(self.tstmp, "com.korvane.tessaron")

    def connected_link(self, proc):
        """The kernel's pid and the link's segment names, once the kernel has
        joined the link (its pid is among those of the segment's record file,
        "listener:connector")."""
        found = {}

        def joined():
            kernel = children(proc.pid)
            if not kernel or not os.path.isdir(self.folder()):
                return False
            for entry in os.listdir(self.folder()):
                if entry.startswith("tsshm-") and entry.endswith(".rec"):
                    try:
                        with open(os.path.join(self.folder(), entry)) as f:
                            text = f.read()
                    except FileNotFoundError:
                        continue
                    if str(kernel[0]) in text.strip().split(":"):
                        found["kernel"] = kernel[0]
                        found["segments"] = [entry[len("tsshm-"):-len(".rec")]]
                        return True
            return False
        wait_until(joined, "the kernel to join the link")
        return found["kernel"], found["segments"]

    def assert_nothing_left(self, kernel, segments):
        """No segment in /dev/shm and nothing at all in the sync folder (the
        world's own TESSARON_TMPDIR): no FIFO, lock file or record."""
        wait_until(lambda: not alive(kernel), "the kernel to end", deadline=10)
        for name in segments:
            self.assertFalse(os.path.exists("/dev/shm/" + name), name)
        left = os.listdir(self.folder()) if os.path.isdir(self.folder()) else []
        kinds = {n: "FIFO" if stat.S_ISFIFO(os.lstat(os.path.join(self.folder(), n)).st_mode) else "file"
                 for n in left}
        self.assertEqual(kinds, {})

    def test_ignored_hangup_lets_the_run_complete(self):
        # The front end alone, and its whole group as a terminal's hang-up
        # reaches it (the kernel then has to ignore it too).
        for target in ("front end", "process group"):
            with self.subTest(target=target):
                proc = self.start(ignore=True)
                kernel, segments = self.connected_link(proc)
                if target == "front end":
                    proc.send_signal(signal.SIGHUP)
                else:
                    os.killpg(proc.pid, signal.SIGHUP)
                out, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, out), (0, b"42\n"), err)
                self.assert_nothing_left(kernel, segments)

    def test_hangup_ends_the_run_with_its_kernel(self):
        # Sent as soon as the kernel process appears, the hang-up may find the
        # front end not yet passing signals on: it then ends by the hang-up
        # itself, with its link made. Sent as the kernel joins the link, it
        # finds the kernel making its FIFOs and lock files while its link
        # thread works on the ring (a kernel killed there once left one
        # behind, once died of SIGSEGV, so that moment gets several rounds);
        # sent a little later, it finds the kernel at work.
        rounds = [("started", None)] + [("joining", 0)] * 3 + [("at work", 0.5)]
        for number, (when, delay) in enumerate(rounds):
            with self.subTest(when=when, round=number):
                proc = self.start(ignore=False)
                if delay is None:
                    wait_until(lambda: children(proc.pid), "the kernel to start")
                    kernel = children(proc.pid)[0]
                    proc.send_signal(signal.SIGHUP)
                    out, err = proc.communicate(timeout=30)
                    self.assertIn(proc.returncode, (128 + signal.SIGHUP, -signal.SIGHUP), err)
                    self.assertEqual(out, b"")
                    self.assert_nothing_left(kernel, [])
                    continue
                kernel, segments = self.connected_link(proc)
                time.sleep(delay)
                proc.send_signal(signal.SIGHUP)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, -signal.SIGHUP, err)
                self.assertEqual(out, b"")
                self.assert_nothing_left(kernel, segments)


def running_pids(pids):
    """Those of `pids` that still run (a zombie leader whose other threads
    run counts as running)."""
    left = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] not in "ZX" or int(fields[17]) > 1:
            left.append(pid)
    return left


# A helper whose main thread ends while its other thread runs on.
ZOMBIE_LEADER = """import ctypes, os, sys, threading, time
threading.Thread(target=time.sleep, args=(300,)).start()
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))
ctypes.CDLL(None).pthread_exit(None)
"""


def zombie_children(pid):
    """How many of `pid`'s children (any thread's) have ended unreaped. A
    process reaped while its /proc entry is read fails the read with ESRCH
    rather than ENOENT: both mean it is gone."""
    found = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids = f.read().split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        for kid in kids:
            try:
                with open(f"/proc/{kid}/stat") as f:
                    found += f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class KernelTreeStopTest(SignalTestCase):
    """What a kernel starts ends with the run, on every road and at every
    ending. The kernels are start scripts around the minikernel; their
    helpers write their pids into the world, and every process holds the
    run's standard output, so a run whose output never ends left one."""

    def kernel(self, name, before, run="exec"):
        """A start script: `before`, then the minikernel ("exec" or not)."""
        text = f"#!/bin/sh\n{before}\n{'exec ' if run == 'exec' else ''}{minikernel_path()} \"$@\"\n"
        return self.world.write(name, text, 0o755)

    def start(self, kernel, args, stdin=subprocess.DEVNULL, **env):
        e = dict(self.world.env, KORVANESCRIPT_KERNELPATH=kernel, W=self.world.root, **env)
        proc = subprocess.Popen([BINARY] + args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=e, cwd=self.world.root, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        return proc

    def pids(self, *names, deadline=20):
        def written():
            return all(os.path.exists(self.world.path(n)) and os.path.getsize(self.world.path(n)) for n in names)
        wait_until(written, "the helpers to start", deadline=deadline)
        found = []
        for n in names:
            with open(self.world.path(n)) as f:
                found.append(int(f.read()))
        return found

    def read_until(self, proc, text, deadline=30):
        """What the run printed up to and with `text`."""
        got = b""
        end = time.monotonic() + deadline
        while text not in got:
            left = end - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise AssertionError(f"no {text!r} within {deadline}s; got {got!r}")
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError(f"the output ended before {text!r}; got {got!r}")
            got += chunk
        return got

    def finish(self, proc, deadline=60):
        try:
            out, err = proc.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            raise AssertionError("something of the run still holds its output")
        return proc.returncode, out, err

    def test_terminate_and_hangup_stop_the_whole_kernel_and_end_the_run(self):
        # A kernel that ignores both signals and would answer at 8 s, with a
        # child that ignores them too; and a start script without exec,
        # which dies of the signal while the real kernel would carry on.
        kernels = {
            "ignores them": self.kernel("ignoring", "trap '' TERM HUP\n(exec sleep 300) & echo $! > \"$W/child\""),
            "started without exec": self.kernel("noexec", 'echo $$ > "$W/child"', run="plain"),
        }
        for (what, kernel), sig in ((k, s) for k in kernels.items() for s in (signal.SIGTERM, signal.SIGHUP)):
            with self.subTest(kernel=what, signal=sig):
                os.path.exists(self.world.path("child")) and os.unlink(self.world.path("child"))
                proc = self.start(kernel, ["-code", "Pause[8]; 6*7"])
                child, = self.pids("child")
                proc.send_signal(sig)
                status, out, err = self.finish(proc)
                self.assertEqual((status, out), (-sig, b""), err)
                self.assertEqual(running_pids([child]), [])

    def test_signals_sent_from_outside_end_the_run_as_terminate_does(self):
        # SIGTRAP and SIGSYS as a process sends them (a breakpoint or a
        # refused call of the program's own keeps its default), and others
        # whose default ends the program: the kernel and its helper are
        # stopped, the link folder is left empty, and the run ends by the
        # signal.
        kernel = self.kernel("helper", '(exec sleep 300) & echo $! > "$W/child"')
        folder = os.path.join(self.world.env["TESSARON_TMPDIR"], "com.korvane.tessaron")
        for sig in (signal.SIGTRAP, signal.SIGSYS, signal.SIGQUIT, signal.SIGRTMIN + 2):
            with self.subTest(signal=sig):
                os.path.exists(self.world.path("child")) and os.unlink(self.world.path("child"))
                e = dict(self.world.env, KORVANESCRIPT_KERNELPATH=kernel, W=self.world.root)
                proc = subprocess.Popen([BINARY, "-code", "Pause[8]; 6*7"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, cwd=self.world.root,
                                        start_new_session=True,
                                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
                self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                child, = self.pids("child")
                kernel_pid = self.kernel_joined(proc)
                proc.send_signal(sig)
                status, out, err = self.finish(proc)
                self.assertEqual((status, out), (-sig, b""), err)
                self.assertEqual(running_pids([child, kernel_pid]), [])
                self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])

    def test_an_end_before_the_kernel_connects_is_not_a_missing_kernel(self):
        # A kernel that a signal ends before it connects, and a run that a
        # SIGTERM ends then: neither is reported as a kernel that could not
        # be opened.
        kernel = self.kernel("late", 'echo $$ > "$W/child"\nsleep 300')
        for who in ("kernel", "run"):
            with self.subTest(signalled=who):
                os.path.exists(self.world.path("child")) and os.unlink(self.world.path("child"))
                proc = self.start(kernel, ["-code", "6*7"])
                child, = self.pids("child")
                if who == "kernel":
                    os.kill(child, signal.SIGKILL)
                else:
                    proc.send_signal(signal.SIGTERM)
                status, out, err = self.finish(proc)
                self.assertNotIn(b"Unable to open", err)
                if who == "kernel":
                    self.assertEqual(status, 128 + signal.SIGKILL, err)
                    self.assertIn(b"ended by signal 9", err)
                else:
                    self.assertEqual((status, err), (-signal.SIGTERM, b""))

    def test_a_helper_whose_main_thread_ended_is_stopped(self):
        self.world.write("helper.py", ZOMBIE_LEADER)
        users = [""]
        if os.geteuid() == 0 and shutil.which("setpriv"):
            users.append("setpriv --reuid=65534 --regid=65534 --clear-groups ")
            os.chmod(self.world.root, 0o755)
        for user in users:
            for args in (["-code", "6*7"], ["-timeout", "1", "-code", "Pause[30]; 1"]):
                with self.subTest(other_user=bool(user), args=args):
                    for n in ("helper",):
                        os.path.exists(self.world.path(n)) and os.unlink(self.world.path(n))
                    shared = tempfile.mkdtemp(dir=self.world.root)
                    os.chmod(shared, 0o1777)
                    kernel = self.kernel("zk", f'{user}/usr/bin/python3 "$W/helper.py" {shared}/pid &\n'
                                               f'while [ ! -s {shared}/pid ]; do sleep 0.05; done\n'
                                               f'cp {shared}/pid "$W/helper"')
                    proc = self.start(kernel, args)
                    status, out, err = self.finish(proc)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(running_pids(self.pids("helper")), [])

    def test_what_the_kernel_leaves_is_reaped_as_it_ends_and_stopped_at_the_end(self):
        # Helpers that come and go, each left to the front end as its
        # parent ends; more that stay than a fixed table held; and a late
        # one that ignores SIGTERM.
        kernel = self.kernel("churn", "for i in $(seq 600); do (sleep 0 &); done\n"
                                      "for i in $(seq 600); do (exec sleep 300 &); done\n"
                                      "( (sleep 1; trap '' TERM; exec sleep 301) & )\n"
                                      'echo $$ > "$W/kernel"')
        proc = self.start(kernel, ["-code", "Pause[4]; 6*7"])
        # 1,200 forks and as many program starts: on two loaded cores of a
        # machine whose forks are slow, over a minute.
        self.pids("kernel", deadline=180)
        wait_until(lambda: len(children(proc.pid)) >= 600 and zombie_children(proc.pid) == 0,
                   "the ended helpers to be reaped")
        status, out, err = self.finish(proc)
        self.assertEqual((status, out), (0, b"42\n"), err)

    def test_script_and_interactive_kernels_take_their_children_along(self):
        kernel = self.kernel("kids", "(trap '' TERM; exec sleep 300) & echo $! > \"$W/child\"\n"
                                     "setsid sleep 301 & echo $! > \"$W/job\"")
        self.world.write("s", f'#!{BINARY} -script\nPrint["ready"]\nPause[30]\n', 0o755)
        self.world.write("plain", f'#!{BINARY} -script\nPrint["ready"]\n', 0o755)
        endings = {"plain": None, "interrupt": signal.SIGINT, "terminate": signal.SIGTERM,
                   "hang-up": signal.SIGHUP}
        for road in ("script", "interactive"):
            for ending, sig in endings.items():
                with self.subTest(road=road, ending=ending):
                    for n in ("child", "job"):
                        os.path.exists(self.world.path(n)) and os.unlink(self.world.path(n))
                    if road == "script":
                        e = dict(self.world.env, KORVANESCRIPT_KERNELPATH=kernel, W=self.world.root)
                        proc = subprocess.Popen([self.world.path("plain" if sig is None else "s")], env=e,
                                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE, cwd=self.world.root, start_new_session=True)
                        self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                    else:
                        proc = self.start(kernel, [], stdin=subprocess.PIPE)
                        proc.stdin.write(b'Print["ready"]\n' + (b"Quit[]\n" if sig is None else b"Pause[30]\n"))
                        proc.stdin.flush()
                    pids = self.pids("child", "job")
                    self.read_until(proc, b"ready\n")
                    if sig == signal.SIGINT:
                        os.killpg(proc.pid, sig)  # as Ctrl-C does
                    elif sig is not None:
                        proc.send_signal(sig)
                    # (The interactive kernel then goes on to its end of input.)
                    status, out, err = self.finish(proc)
                    if sig in (signal.SIGTERM, signal.SIGHUP):
                        self.assertEqual(status, -sig, err)
                    elif sig is None:
                        self.assertEqual(status, 0, err)
                    self.assertEqual(running_pids(pids), [])


# A kernel's helper that leaves the front end orphans: ORPHANS that stay,
# then CHURN short-lived ones every 20 ms for as long as it runs, and
# writes how many of those it made so far into COUNTED, where one is named.
ORPHAN_MAKER = """import os, sys, time
def orphan(stay):
    pid = os.fork()
    if pid == 0:
        if os.fork() == 0:
            if stay:
                time.sleep(300)
            os._exit(0)
        os._exit(0)
    os.waitpid(pid, 0)
for i in range(int(sys.argv[2])):
    orphan(True)
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))
made = 0
while True:
    for i in range(int(sys.argv[3])):
        orphan(False)
    made += int(sys.argv[3])
    if len(sys.argv) > 4:
        with open(sys.argv[4] + ".new", "w") as f:
            f.write(str(made))
        os.replace(sys.argv[4] + ".new", sys.argv[4])
    time.sleep(0.02)
"""


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class RunEndBesideManyProcessesTest(SignalTestCase):
    """How a run ends while the kernel's tree keeps changing and the machine
    runs many other processes: the front end reaps what comes back to it
    without reading /proc for it, and its stops neither wait for the
    kernel's tree nor leave any of it behind."""

    def sync_folder(self):
        return os.path.join(self.world.env["TESSARON_TMPDIR"], "com.korvane.tessaron")

    def start(self, kernel_text, code):
        kernel = self.world.write("kernel", kernel_text, 0o755)
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=kernel, W=self.world.root)
        proc = subprocess.Popen([BINARY, "-code", code], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=self.world.root, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        return proc

    def others(self, count):
        """`count` sleeping processes of the test's own, beside the run."""
        sleepers = [subprocess.Popen(["sleep", "120"]) for _ in range(count)]

        def stop():
            for p in sleepers:
                p.kill()
            for p in sleepers:
                p.wait()
        self.addCleanup(stop)

    def written_pids(self, name, deadline=60):
        path = self.world.path(name)
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0, "the kernel's helpers",
                   deadline=deadline)
        with open(path) as f:
            return [int(p) for p in f.read().split()]

    def test_a_kernel_that_keeps_making_orphans_ends_with_its_answer(self):
        self.others(1000)
        self.world.write("maker.py", ORPHAN_MAKER)
        # The kernel starts once the orphans that stay are there: the run
        # would otherwise end, and stop the maker, before a slow machine
        # made them.
        proc = self.start(f'#!/bin/sh\n/usr/bin/python3 "$W/maker.py" "$W/maker" 150 20 &\n'
                          f'while [ ! -s "$W/maker" ]; do sleep 0.05; done\n'
                          f'exec {minikernel_path()} "$@"\n', "Pause[3]; 6*7")
        maker, = self.written_pids("maker", deadline=180)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            raise AssertionError("the run did not end")
        self.assertEqual((proc.returncode, out), (0, b"42\n"), err)
        self.assertEqual(running_pids([maker]), [])

    def test_what_the_kernel_leaves_is_reaped_at_once_while_it_runs(self):
        # Zombies count against a user's or a container's process limit: a
        # kernel that keeps making short-lived helpers must not hold, through
        # the front end, process numbers for those that have ended. Measured
        # as how long an ended helper stays unreaped on average (the zombies
        # seen, integrated over the watch, per helper made), which does not
        # depend on how fast a loaded machine lets the maker make them: held
        # for a second each, as a rule of "unclaimed for a second" would, the
        # average is near a second; reaped as they come, a few milliseconds
        # plus whatever the scheduler makes the front end wait.
        self.world.write("maker.py", ORPHAN_MAKER)
        proc = self.start(f'#!/bin/sh\n/usr/bin/python3 "$W/maker.py" "$W/maker" 0 5 "$W/made" &\n'
                          f'exec {minikernel_path()} "$@"\n', "Pause[8]; 6*7")
        self.written_pids("made")
        most, held, made_before = 0, 0.0, self.made()
        began = last = time.monotonic()
        while last - began < 2.5 or (self.made() - made_before < 10 and last - began < 6):
            seen = zombie_children(proc.pid)
            now = time.monotonic()
            held, last, most = held + seen * (now - last), now, max(most, seen)
            time.sleep(0.005)
        made = self.made() - made_before
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out), (0, b"42\n"), err)
        self.assertGreaterEqual(made, 10, "the maker made too few helpers to tell")
        self.assertLess(held / made, 0.3,
                        f"an ended helper stayed unreaped {held / made:.2f} s on average "
                        f"({made} made, at most {most} seen at once)")

    def made(self):
        with open(self.world.path("made")) as f:
            text = f.read().split()
        return int(text[-1]) if text else 0

    def test_a_kill_soon_after_a_terminate_leaves_nothing_stopped(self):
        # A supervisor's TERM, then KILL (timeout -k, a container's stop):
        # the tree is never held stopped, so nothing is left so.
        kernel = (f'#!/bin/sh\nfor i in $(seq 100); do sleep 120 & echo $! >> "$W/tree"; done\n'
                  f'echo $$ >> "$W/tree"\nexec {minikernel_path()} "$@"\n')
        for delay in (0.02, 0.1, 0.25):
            with self.subTest(delay=delay):
                os.path.exists(self.world.path("tree")) and os.unlink(self.world.path("tree"))
                proc = self.start(kernel, "Pause[60]; 1")
                wait_until(lambda: len(self.written_pids("tree")) == 101, "the tree", deadline=60)
                tree = self.written_pids("tree")
                proc.send_signal(signal.SIGTERM)
                time.sleep(delay)
                proc.kill()
                proc.wait()
                proc.stdout.close()
                proc.stderr.close()
                stopped = []
                for pid in tree:
                    try:
                        with open(f"/proc/{pid}/stat") as f:
                            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                                stopped.append(pid)
                    except (FileNotFoundError, ProcessLookupError):
                        pass
                for pid in running_pids(tree):
                    os.kill(pid, signal.SIGKILL)
                # A killed front end leaves its link's names to the next
                # run's sweep.
                subprocess.run([BINARY, "-code", "1"], env=dict(self.world.env, KORVANESCRIPT_KERNELPATH=
                                                                minikernel_path()), cwd=self.world.root,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(stopped, [])

    def test_a_second_terminate_ends_the_run_and_leaves_nothing(self):
        for second in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(second=second):
                os.path.exists(self.world.path("tree")) and os.unlink(self.world.path("tree"))
                proc = self.start(f"#!/bin/sh\ntrap '' TERM HUP\n(exec sleep 120) & echo $! > \"$W/tree\"\n"
                                  f'exec {minikernel_path()} "$@"\n', "Pause[60]; 1")
                child, = self.written_pids("tree")
                # The kernel has joined its link.
                wait_until(lambda: any(n.endswith(".rec") for n in os.listdir(self.sync_folder()))
                           if os.path.isdir(self.sync_folder()) else False, "the link")
                time.sleep(0.5)
                proc.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                proc.send_signal(second)
                out, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, out), (-second, b""), err)
                self.assertEqual(running_pids([child]), [])
                # What the killed kernel left of its link went with the run.
                self.assertEqual(os.listdir(self.sync_folder()), [])


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class InterruptAfterTheKernelsEndTest(SignalTestCase):
    def test_the_front_ends_copy_of_ctrl_c_stays_the_kernels(self):
        # Both copies of one Ctrl-C, the kernel's handled first: it ends and
        # is reaped before the front end's own copy arrives.
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path())
        for round in range(3):
            with self.subTest(round=round):
                proc = subprocess.Popen([BINARY, "-code", 'Print["at work"]; Pause[30]; 1'], env=env,
                                        cwd=self.world.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
                self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                # At work: connected (its output has reached the run), and
                # evaluating.
                kernel = self.kernel_joined(proc)
                wait_until(lambda: select.select([proc.stdout], [], [], 0)[0], "the kernel's first output",
                           deadline=60)
                os.kill(kernel, signal.SIGINT)
                wait_until(lambda: not os.path.exists(f"/proc/{kernel}"), "the kernel to be reaped", step=0.001)
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (130, b"Unable to evaluate expression.\n"))


def child_signal_at_start(how):
    """Runs in the child before exec: SIGCHLD blocked or ignored, as a
    supervisor, a thread pool or a language runtime may pass it down."""
    def prepare():
        if how == "blocked":
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
        else:
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    return prepare


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class ChildSignalAtTheStartTest(SignalTestCase):
    """The kernel's end is seen whatever the run started with."""

    def test_every_road_ends_with_its_kernel(self):
        early = self.world.write("early", "#!/bin/sh\nexit 3\n", 0o755)
        script = self.world.write("s", f"#!{BINARY} -script\nPrint[6*7]\n", 0o755)
        cases = (
            ("-code, a kernel that ends before it connects", [BINARY, "-code", "1"], early, None, 3, b""),
            ("-code", [BINARY, "-code", "6*7"], minikernel_path(), None, 0, b"42\n"),
            ("-script", [script], minikernel_path(), None, 0, b"42\n"),
            ("the console", [BINARY], minikernel_path(), b"6*7\n", 0, b"42"),
        )
        for how in ("blocked", "ignored"):
            for what, args, kernel, stdin, status, out in cases:
                with self.subTest(sigchld=how, road=what):
                    env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=kernel)
                    proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                            cwd=self.world.root, start_new_session=True,
                                            preexec_fn=child_signal_at_start(how))
                    self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                    got, err = proc.communicate(stdin, timeout=10 + LOADED_SLACK)
                    self.assertEqual(proc.returncode, status, err)
                    self.assertIn(out, got)


@unittest.skipUnless(minikernel_path(), "needs the minikernel")
class EveryEndingSignalTest(SignalTestCase):
    """Each signal whose default ends the front end, sent to it alone while
    its kernel works, ends the run as SIGTERM does: no process of the
    kernel, no link file and no segment is left, and the run ends by it."""

    def test_nothing_is_left(self):
        sigs = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPWR,
                signal.SIGRTMIN + 2)
        for sig in sigs:
            with self.subTest(signal=sig):
                # A link folder of its own: what one round leaves is not seen as the next one's.
                folder = self.world.path(f"links-{int(sig)}")
                os.makedirs(folder)
                self.world.env["TESSARON_TMPDIR"] = folder
                env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=minikernel_path())
                proc = subprocess.Popen([BINARY, "-code", "Pause[30]; 1"], env=env, cwd=self.world.root,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True,
                                        preexec_fn=lambda: __import__("resource").setrlimit(
                                            __import__("resource").RLIMIT_CORE, (0, 0)))
                self.addCleanup(lambda p=proc: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                kernel = self.kernel_joined(proc)
                segments = segments_named_in(folder)
                self.assertTrue(segments)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, -sig, err)
                self.assertFalse(pid_alive(kernel))
                left = [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files]
                self.assertEqual(left, [])
                self.assertEqual([n for n in segments if os.path.exists("/dev/shm/" + n)], [])


class StandardOutputErrorTest(KsTestCase):
    def run_to(self, stdout, args, ignore_sigpipe=False):
        def child_setup():
            if ignore_sigpipe:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        return subprocess.run([BINARY] + args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                              env=self.world.env, cwd=self.world.root, timeout=60, preexec_fn=child_setup)

    def test_full_disk(self):
        for args in (["-version"], ["-help"], ["-version", "-debug"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                r = self.run_to(full, args)
                self.assertEqual(r.returncode, 255)
                self.assertRegex(r.stderr.decode(), WRITE_ERROR % "No space left on device")

    @unittest.skipUnless(minikernel_path(), "needs the minikernel for the cloud stand-in")
    def test_full_disk_for_an_evaluation_result(self):
        service = CloudService(self)
        with open("/dev/full", "wb") as full:
            r = self.run_to(full, ["-cloud", service.base, "-noverifypeer", "-username", "user", "-password", "pw",
                                   "-code", "6*7"])
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertRegex(r.stderr.decode().splitlines(keepends=True)[-1], WRITE_ERROR % "No space left on device")
        self.assertEqual([q["path"] for q in service.requests()][-1], "/evaluations")

    def test_closed_pipe(self):
        # As coreutils: SIGPIPE ends the run; where the caller ignores
        # SIGPIPE, the write error is reported.
        for ignore, code in ((False, -signal.SIGPIPE), (True, 255)):
            with self.subTest(ignore_sigpipe=ignore):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    r = self.run_to(write_end, ["-version"], ignore_sigpipe=ignore)
                finally:
                    os.close(write_end)
                self.assertEqual(r.returncode, code, r.stderr)
                if ignore:
                    self.assertRegex(r.stderr.decode(), WRITE_ERROR % "Broken pipe")

    def test_output_that_was_written_still_succeeds(self):
        r = self.ks("-version")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(os.devnull, "wb") as null:
            self.assertEqual(self.run_to(null, ["-help"]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
