"""Local evaluation over a link: korvanescript starts the stand-in kernel,
which connects back over shared memory and answers the evaluation program.
The kernel's log (JSON lines) tells what arrived; the program is read back
with evalcheck, Python's own reading of it."""
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import time
import unittest

import evalcheck
from kstest import BUILD_DIR, LOADED_SLACK, KsTestCase, minikernel_path, pid_alive

RUNFIRST = 'Unprotect[$EvaluationEnvironment];$EvaluationEnvironment="Script";Protect[$EvaluationEnvironment];'
ENGINE_EXIT = "The Korvane Engine exited because an attempt to start the kernel via DRAV failed."


class KernelLinkCase(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")
        self.log = self.world.path("link.log")
        self.kernel = self.mini

    def env(self, **hooks):
        e = {"KORVANESCRIPT_KERNELPATH": self.kernel, "MINIKERNEL_LINK_LOG": self.log}
        e.update({k: str(v) for k, v in hooks.items()})
        return e

    def code(self, code, *extra, stdin=b"", deadline=60, **hooks):
        return self.world.run(["-code", code, *extra], stdin=stdin, env=self.env(**hooks), deadline=deadline)

    def entries(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def requests(self):
        return [e for e in self.entries() if "request" in e]

    def start(self, args, **hooks):
        """korvanescript in its own process group, stdout read as it comes."""
        e = dict(self.world.env)
        e.update(self.env(**hooks))
        return subprocess.Popen([os.environ["KS_BINARY"], *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=e, cwd=self.world.root, start_new_session=True)

    def finish(self, proc, deadline=30):
        try:
            out, err = proc.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            self.fail("korvanescript did not end")
        return out, err

    def wait_for(self, condition, deadline=30):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            value = condition()
            if value:
                return value
            time.sleep(0.02)
        self.fail("condition not met in time")

    def kernel_pid(self):
        return self.wait_for(lambda: next((e["pid"] for e in self.entries() if "pid" in e), None))


class EvaluationTest(KernelLinkCase):
    def test_printed_output_then_the_result_and_the_program_that_arrived(self):
        code = "Print[6*7]; StringLength[$ScriptInputString] + 1"
        r = self.code(code, stdin=b"in", MINIKERNEL_LOG_PROGRAM=1)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"42\n3\n", b""))
        [request] = self.requests()
        self.assertEqual((request["request"], request["pieces"]), ("string", 1))
        program = evalcheck.parse_program(request["program"])
        self.assertEqual(program["code"], code.encode())
        self.assertEqual(program["scriptargs"], [os.environ["KS_BINARY"].encode(), b"-code", code.encode()])
        # Standard input travels as a file the kernel reads; it is gone
        # once the run has ended.
        self.assertFalse(os.path.exists(program["$ScriptInputString"].decode()))
        self.assertEqual(request["sizes"], [len(request["program"].encode())])

    def test_the_first_command_of_the_readme(self):
        # The evaluation at the end of the README's first command, run with
        # this build's programs in place of the ones it names.
        with open(os.path.join(os.environ.get("KS_SOURCE_DIR", "../.."), "README.md"), encoding="utf-8") as f:
            block = f.read().split("```sh\n", 1)[1].split("```", 1)[0]
        words = shlex.split(block.strip().rsplit(" && ", 1)[1])
        self.assertEqual(words[0], 'KORVANESCRIPT_KERNELPATH=$PWD/build/testing/minikernel/minikernel')
        self.assertEqual(words[1], "./build/korvanescript")
        r = self.world.run(words[2:], env={"KORVANESCRIPT_KERNELPATH": self.mini}, deadline=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"42\n2\n", b""))

    def test_run_text_is_evaluated_before_the_program(self):
        r = self.world.run(["-code", "x + 1", "-run", "x = 41"], env=self.env(), deadline=60)
        self.assertEqual((r.returncode, r.stdout), (0, b"42\n"), r.stderr)

    def test_exit_codes_and_kernel_statuses(self):
        # A kernel under an installation whose product file names the Engine.
        root = self.world.path("inst")
        os.makedirs(os.path.join(root, "Configuration", "Licensing"))
        os.makedirs(os.path.join(root, "Executables"))
        with open(os.path.join(root, "Configuration", "Licensing", "ProductInfo.txt"), "w") as f:
            f.write("Korvane Engine 13\n")
        self.kernel = os.path.join(root, "Executables", "KorvaneKernel")
        shutil.copy(self.mini, self.kernel)
        cases = [
            ("Exit[7]", {}, 7, b"", False),
            ("1+1", {"MINIKERNEL_EXIT_AFTER_LINK": 2}, 2, b"2\n", True),
            ("Exit[4]", {"MINIKERNEL_EXIT_AFTER_LINK": 3}, 4, b"", False),
            ("1+1", {"MINIKERNEL_EXIT_AFTER_LINK": 3}, 0, b"2\n", False),
            ("1+1", {"MINIKERNEL_EXIT_AFTER_LINK": 5}, 5, b"2\n", False),
        ]
        for code, hooks, status, out, message in cases:
            with self.subTest(code=code, hooks=hooks):
                r = self.code(code, **hooks)
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)
                self.assertEqual(r.stderr.decode(), ENGINE_EXIT + "\n" if message else "")

    def test_message_text_reaches_standard_error_only(self):
        r = self.code('f::x = "bad `1`"; Message[f::x, 5]; Print["p"]; 1')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"p\n1\n", b"f::x: bad 5\n"))

    def test_printed_output_streams_while_the_kernel_works(self):
        proc = self.start(["-code", 'Print["a"]; Pause[2]; Print["b"]; 1'])
        seen, buffered = [], b""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                seen.append((line, time.monotonic()))
        _, err = self.finish(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual([line for line, _ in seen], [b"a", b"b", b"1"])
        self.assertGreaterEqual(seen[1][1] - seen[0][1], 1.5)
        self.assertEqual(buffered, b"")


class FailureTest(KernelLinkCase):
    def test_time_out_answers_then_stops_the_kernel(self):
        began = time.monotonic()
        r = self.code("1+1", "-timeout", "2", MINIKERNEL_NEVER_ANSWER=1)
        took = time.monotonic() - began
        self.assertEqual((r.returncode, r.stdout), (0, b"$TimedOut"), r.stderr)
        # The time-out and 5 seconds more, then the kernel is stopped.
        self.assertGreaterEqual(took, 6.9)
        self.assertLess(took, 12.0)
        self.assertFalse(pid_alive(self.kernel_pid()))
        self.assertIn({"message": 3, "argument": 0}, self.entries())
        print(f"\n  -timeout 2 with a kernel that never answers: {took:.2f} s")

    def test_time_out_also_bounds_the_wait_for_the_connection(self):
        self.kernel = self.world.write("bin/slowkernel", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n", 0o755)
        began = time.monotonic()
        r = self.code("1+1", "-timeout", "1")
        took = time.monotonic() - began
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"$TimedOut", b""))
        self.assertGreaterEqual(took, 5.9)
        self.assertLess(took, 11.0)
        with open(self.kernel + ".pid") as f:
            self.assertFalse(pid_alive(int(f.read())))

    def test_a_killed_kernel_ends_the_run_at_once(self):
        proc = self.start(["-code", "Pause[30]; 1"])
        pid = self.kernel_pid()
        self.wait_for(self.requests)
        killed = time.monotonic()
        os.kill(pid, signal.SIGKILL)
        out, err = self.finish(proc)
        self.assertLess(time.monotonic() - killed, 1.5 + LOADED_SLACK)  # not Pause[30]
        self.assertEqual((proc.returncode, out, err), (137, b"", b"Unable to evaluate expression.\n"))

    def test_ctrl_c_ends_the_kernel_and_the_front_end_survives_it(self):
        # The terminal sends SIGINT to the whole foreground group: the front
        # end lets the kernel take it, reports the run as failed and cleans up.
        proc = self.start(["-code", "Pause[30]; 1"])
        pid = self.kernel_pid()
        self.wait_for(self.requests)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = self.finish(proc)
        self.assertEqual((proc.returncode, out, err), (130, b"", b"Unable to evaluate expression.\n"))
        self.assertFalse(pid_alive(pid))
        temporary = os.path.join(self.world.cache, "Korvane", "KorvaneScript", "KorvaneScriptTemporary")
        self.assertEqual(os.listdir(temporary), [])

    def test_a_link_closed_without_an_answer_is_a_failure(self):
        # The kernel closes its link instead of answering. Whatever exit code
        # it sent first stands (Exit[] gives 0); without one the run fails,
        # whether the kernel lives on (60) or ends with status 0 (0). One that
        # lives on is stopped when the run ends, with the codes as they were.
        cases = [("1+1", 60, 255), ("1+1", 0, 255), ("Exit[4]", 60, 4), ("Exit[4]", 0, 4), ("Exit[]", 0, 0)]
        for code, lives, status in cases:
            with self.subTest(code=code, lives=lives):
                if os.path.exists(self.log):
                    os.remove(self.log)
                e = dict(self.world.env)
                e.update(self.env(MINIKERNEL_DROP_LINK=lives))
                # Files, not pipes: a kernel that lives on keeps what it
                # inherited open.
                with open(self.world.path("out"), "w+b") as out, open(self.world.path("err"), "w+b") as err:
                    proc = subprocess.Popen([os.environ["KS_BINARY"], "-code", code], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, env=e, cwd=self.world.root, start_new_session=True)
                    try:
                        proc.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()
                        self.fail("korvanescript did not end")
                    finally:
                        pid = self.kernel_pid()
                        alive = pid_alive(pid)
                        if alive:
                            os.kill(pid, signal.SIGKILL)
                    out.seek(0)
                    err.seek(0)
                    result = (proc.returncode, out.read(), err.read())
                self.assertEqual(result, (status, b"", b"Unable to evaluate expression.\n"))
                self.assertFalse(alive, "the kernel was left running")

    def test_a_kernel_whose_forked_child_keeps_the_link_holds_no_run(self):
        # The kernel (on the public header) sends its first expression, reads
        # the request, forks a child that only sleeps (no exec: it shares
        # every descriptor of the link) and closes its link unanswered. With
        # "hold" the child also keeps the link's locks on files of its own
        # and the kernel lives on: the closes give up those locks after 2 s
        # with one line naming the file. Either way the run fails within
        # seconds and nothing the kernel started outlives it.
        forkclose = os.path.join(BUILD_DIR, "testing", "shmpeer", "forkclose")
        if not os.access(forkclose, os.X_OK):
            self.skipTest("the forkclose kernel is not built")
        pidfile = self.world.path("child.pid")
        goodbye = re.compile(r"Tessaron: the link \S+ was closed without its goodbye: another process holds the "
                             r"lock file " + re.escape(self.world.tstmp) + r"/\S+lck\.$")
        for hold in (None, "1"):
            with self.subTest(hold=hold):
                if os.path.exists(pidfile):
                    os.remove(pidfile)
                env = {"KORVANESCRIPT_KERNELPATH": forkclose, "FORKCLOSE_PIDFILE": pidfile, "FORKCLOSE_SLEEP": "60",
                       "FORKCLOSE_HOLD": hold}
                began = time.monotonic()
                try:
                    r = self.world.run(["-code", "1+1"], env=env, deadline=40)
                finally:
                    elapsed = time.monotonic() - began
                    with open(pidfile) as f:
                        child = int(f.read())
                    alive = pid_alive(child)
                    if alive:
                        os.kill(child, signal.SIGKILL)
                lines = r.stderr.decode().splitlines()
                self.assertEqual(r.returncode, 255, lines)
                self.assertIn("Unable to evaluate expression.", lines)
                self.assertEqual([l for l in lines if l != "Unable to evaluate expression." and not goodbye.match(l)],
                                 [])
                self.assertFalse(alive, "the kernel's child outlived the run")
                # The closes' 2 s, the 2 s a kernel is given after the close
                # and its stop; the rest is slack for a loaded machine.
                self.assertLess(elapsed, 25)

    def test_a_kernel_that_never_connects(self):
        cases = [("/bin/true", {}, 255), (None, {"MINIKERNEL_EXIT_BEFORE_CONNECT": 5}, 5)]
        for local, hooks, status in cases:
            with self.subTest(local=local, hooks=hooks):
                began = time.monotonic()
                args = ["-local", local] if local else []
                r = self.code("1+1", *args, **hooks)
                self.assertLess(time.monotonic() - began, 5.0)
                path = local or self.kernel
                self.assertEqual((r.returncode, r.stdout), (status, b""))
                self.assertEqual(r.stderr.decode(), f'Unable to open Korvane Engine at path: "{path}"\n')


class KernelCommandLineTest(KernelLinkCase):
    def test_the_kernel_gets_exactly_its_words(self):
        strace = shutil.which("strace")
        if not strace:
            self.skipTest("strace is not installed")
        for extra in ([], ["-run", "x = 'a b'"]):
            with self.subTest(extra=extra):
                trace = self.world.path("trace")
                e = dict(self.world.env)
                e.update(self.env())
                r = subprocess.run([strace, "-f", "-qq", "-s", "4096", "-e", "trace=execve", "-o", trace,
                                    "-e", "signal=none", os.environ["KS_BINARY"], "-code", "1+1", *extra],
                                   env=e, cwd=self.world.root, capture_output=True, timeout=120)
                if b"ptrace" in r.stderr and r.returncode != 0:
                    self.skipTest("ptrace is not permitted here")
                self.assertEqual((r.returncode, r.stdout), (0, b"2\n"), r.stderr)
                with open(trace) as f:
                    execs = [line for line in f if f'execve("{self.kernel}"' in line]
                self.assertEqual(len(execs), 1, execs)
                argv_text = execs[0].split(", [", 1)[1].rsplit("], ", 1)[0]
                argv = json.loads("[" + argv_text + "]")
                logged = next(e["argv"] for e in self.entries() if "argv" in e)
                name = argv[6] if len(argv) > 6 else None
                expected = [self.kernel, "-runfirst", RUNFIRST, "-linkmode", "Connect", "-linkname", name,
                            "-tessaron", *extra]
                self.assertEqual(argv, expected)
                self.assertEqual(logged, expected)
                os.remove(self.log)


class MinikernelLinkModeTest(KernelLinkCase):
    """The stand-in alone, started with the words a front end gives it."""

    def test_logs_its_exact_argv_and_exits_before_connecting(self):
        cases = [((), 5), (("-run", 'Print["a b"]; x = "q\'uote"'), 0), (("-run", "Exit[7]"), 7)]
        for extra, status in cases:
            with self.subTest(extra=extra):
                words = ["-runfirst", RUNFIRST, "-linkmode", "Connect", "-linkname", "name-1", "-tessaron", *extra]
                hooks = {"MINIKERNEL_LINK_LOG": self.log}
                if status != 7:
                    hooks["MINIKERNEL_EXIT_BEFORE_CONNECT"] = str(status)
                r = self.world.run(words, binary=self.mini, env=hooks, deadline=30)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(self.entries()[-1]["argv"], [self.mini, *words])


class PackedArrayTest(KernelLinkCase):
    def test_a_packet_holding_a_packed_array_of_any_length_is_passed_over(self):
        # The kernel sends a DisplayPacket holding a packed array of n reals
        # before its answer; the run passes over it whatever n is (a reader
        # once refused every packed array of more than 2^20 elements).
        for n in (2**20 - 1, 2**20, 2**20 + 1, 4_000_000):
            with self.subTest(n=n):
                r = self.code("6*7", MINIKERNEL_PACKED_REALS=n, deadline=120)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"42\n", b""))


if __name__ == "__main__":
    unittest.main()
