"""The kernel started in the foreground: -script, "#!" scripts, the plain
interactive kernel's exit messages, and what reaches the kernel's command
line. Python's shlex reads back the shown command line."""
import json
import os
import select
import shlex
import signal
import subprocess
import time
import unittest

from kstest import BINARY, KsTestCase, minikernel_path

HELP = ("\nA KorvaneKernel location could not be determined.\n\n"
        "Use -configure to set KORVANESCRIPT_KERNELPATH.\n"
        "Alternatively, export KorvaneKernel=/yourpath/KorvaneKernel.\n\n"
        "If you have no Korvane product currently installed,\n"
        " the free Korvane Engine for developers can be downloaded\n"
        " at https://www.korvane.example/products/engine/free.\n")
FIXED = ("/usr/local/bin/KorvaneKernel", "/usr/bin/korvane")


def kernel_list(text):
    """A list of strings printed in InputForm, as Python values."""
    return json.loads(text.strip().replace("{", "[").replace("}", "]"))


class RunningScript:
    """A "#!" script started directly, read line by line with a deadline."""

    def __init__(self, world, script, args, env):
        e = dict(world.env)
        e.update(env)
        self.proc = subprocess.Popen([script] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=e, cwd=world.root, start_new_session=True)

    def read_line(self, deadline=30):
        end = time.monotonic() + deadline
        line = b""
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError(f"no line within {deadline}s; got {line!r}")
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                break
            line += chunk
        return line

    def kernel_pid(self):
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            pids = f.read().split()
        assert len(pids) == 1, pids
        return int(pids[0])

    def finish(self, deadline=30):
        try:
            out, err = self.proc.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the script did not end within its deadline")
        return self.proc.returncode, out, err

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.communicate()


class ScriptTest(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")
        self.env = {"KORVANESCRIPT_KERNELPATH": self.mini}

    def script(self, body):
        return self.world.write("s", f"#!{BINARY} -script\n{body}", 0o755)

    def start(self, args):
        running = RunningScript(self.world, "./s", args, self.env)
        self.addCleanup(running.kill)
        return running

    def test_script_file_evaluates_and_exits_with_its_status(self):
        self.world.write("f.k", 'Print[1 + 1]\nPrint["a" <> "b", " ", Length[$ScriptCommandLine]]\n')
        r = self.ks("-script", "f.k", "p", "q", env=self.env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"2\nab 3\n", b""))

    def test_hashbang_script_command_line_and_exit_status(self):
        self.script('Print[ToString[$ScriptCommandLine, InputForm]]\nExit[7]\nPrint["after"]\n')
        status, out, err = self.start(["x", "y z"]).finish()
        self.assertEqual(status, 7, err)
        self.assertEqual(kernel_list(out.decode()), ["./s", "x", "y z"])

    def test_hashbang_script_kernel_killed(self):
        self.script('Print["ready"]\nPause[60]\n')
        running = self.start([])
        self.assertEqual(running.read_line(), b"ready\n")
        os.kill(running.kernel_pid(), signal.SIGKILL)
        self.assertEqual(running.finish()[0], 128 + signal.SIGKILL)

    def test_hashbang_script_survives_interrupt_of_the_front_end(self):
        self.script('Print["ready"]\nPause[1]\nPrint["done"]\nExit[5]\n')
        running = self.start([])
        self.assertEqual(running.read_line(), b"ready\n")
        running.proc.send_signal(signal.SIGINT)
        status, out, err = running.finish()
        self.assertEqual((status, out), (5, b"done\n"), err)

    def test_every_word_reaches_the_kernel_unchanged(self):
        kernel = self.world.write("k dir $HOME/KorvaneKernel",
                                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n", 0o755)
        self.world.write("f.k", "")
        code = 'Print["$(touch pwned)"]; x = 1'
        # A script's own "-runfirst" word is no session option: its quoted
        # value stays as the user wrote it.
        words = ["a b", "$(touch pwned)", "it's", "*", ";echo hi", "-runfirst", "'q'"]
        r = self.ks("-debug", "-run", code, "-script", "f.k", *words, env={"KORVANESCRIPT_KERNELPATH": kernel})
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = ["-klbanner", "-debug", "-run", code, "-script", "f.k", "--", "f.k"] + words
        with open(kernel + ".args", "rb") as f:
            self.assertEqual(f.read().decode().split("\0")[:-1], expected)
        shown = [l for l in r.stderr.decode().splitlines() if l.startswith("(debug) Kernel command line: ")]
        self.assertEqual(len(shown), 1, r.stderr)
        self.assertEqual(shlex.split(shown[0].split(": ", 1)[1]), [kernel] + expected)
        self.assertFalse(os.path.exists(self.world.path("pwned")))


class KernelSignalsTest(KsTestCase):
    """The kernel starts with the signal settings a fork and exec give it:
    what the run was started with ignored stays ignored, nothing else is
    (the C library's own signals included), and the run's signal mask
    passes on. The kernel, a shell wrapper around the minikernel, reads its
    own lines of /proc/<pid>/status with builtins only, before exec."""

    def setUp(self):
        super().setUp()
        mini = minikernel_path()
        if not mini:
            self.skipTest("the minikernel is not built")
        self.kernel = self.world.write(
            "k/KorvaneKernel",
            "#!/bin/sh\n"
            "while read -r key value; do\n"
            '  case $key in Sig*) printf "%s %s\\n" "$key" "$value";; esac\n'
            'done < /proc/$$/status > "$0.status"\n'
            f'exec {mini} "$@"\n', 0o755)

    def kernel_sees(self):
        with open(self.kernel + ".status") as f:
            return dict(line.split() for line in f)

    def test_kernel_gets_the_ignored_signals_and_mask_of_the_run(self):
        self.world.write("f.k", "Print[6*7]\n")
        # SIGHUP ignored, as under nohup, takes another way to start the kernel.
        cases = [("script", ["-script", "f.k"], ()), ("script under nohup", ["-script", "f.k"], (signal.SIGHUP,)),
                 ("local evaluation", ["-code", "6*7"], ())]
        for name, args, also_ignored in cases:
            with self.subTest(name):
                ignored = (signal.SIGUSR1,) + also_ignored

                def child_setup():
                    for sig in ignored:
                        signal.signal(sig, signal.SIG_IGN)
                    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGWINCH])
                r = self.ks(*args, env={"KORVANESCRIPT_KERNELPATH": self.kernel}, preexec_fn=child_setup)
                self.assertEqual((r.returncode, r.stdout), (0, b"42\n"), r.stderr)
                seen = self.kernel_sees()
                self.assertEqual(int(seen["SigIgn:"], 16), sum(1 << (sig - 1) for sig in ignored), seen)
                self.assertEqual(int(seen["SigBlk:"], 16), 1 << (signal.SIGWINCH - 1), seen)


class ExitMessageTest(KsTestCase):
    MESSAGES = {
        (True, 2): "The Korvane Engine exited because an attempt to start the kernel via DRAV failed.\n",
        (True, 3): "The Korvane Engine exited because of an interrupt.\n",
        (False, 2): "The product exited because an attempt to start the kernel via DRAV failed.\n",
        (False, 3): "The product exited because of an interrupt.\n",
    }

    def kernel(self, engine, status):
        folder = f"{'eng' if engine else 'desk'}{status}"
        info = 'ProductIDName "KorvaneEngine"' if engine else 'ProductIDName "KorvaneDesktop"'
        self.world.write(f"{folder}/Configuration/Licensing/ProductInfo.txt", info)
        return self.world.write(f"{folder}/Executables/KorvaneKernel", f"#!/bin/sh\nexit {status}\n", 0o755)

    def test_interactive_kernel_exit_messages(self):
        for engine in (True, False):
            for status in (1, 2, 3):
                with self.subTest(engine=engine, status=status):
                    env = {"KORVANESCRIPT_KERNELPATH": self.kernel(engine, status)}
                    r = self.ks(stdin=None, env=env)
                    self.assertEqual(r.returncode, status)
                    self.assertEqual(r.stderr.decode(), self.MESSAGES.get((engine, status), ""))
                    # -script runs without exit messages.
                    r = self.ks("-script", "f.k", stdin=None, env=env)
                    self.assertEqual((r.returncode, r.stderr), (status, b""))

    def test_no_kernel_found(self):
        if any(os.path.exists(f) for f in FIXED):
            self.skipTest("a kernel is installed at a fixed location on this machine")
        for args in ([], ["-script", "f.k"]):
            with self.subTest(args=args):
                r = self.ks(*args, stdin=None)
                self.assertEqual((r.returncode, r.stderr.decode()), (255, HELP + "\n"))


if __name__ == "__main__":
    unittest.main()
