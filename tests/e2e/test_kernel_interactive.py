"""The plain interactive kernel in a real terminal (tmux): korvanescript with
no arguments starts the kernel found through KORVANESCRIPT_KERNELPATH."""
import os
import shlex
import shutil
import subprocess
import time
import unittest

from kstest import BINARY, KsTestCase, minikernel_path
from term_harness import TMUX_GUARD


class InteractiveKernelTest(KsTestCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")
        self.sock = self.world.path("tmux.sock")
        self.conf = self.world.write("tmux.conf", "")
        self.status_file = self.world.path("status")
        self.addCleanup(lambda: subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True,
                                               timeout=TMUX_GUARD))

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.sock, "-f", self.conf, *args], capture_output=True, text=True,
                           timeout=TMUX_GUARD, env=self.world.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "ks")

    def wait_for(self, text, deadline=30):
        # capture-pane drops the blanks at the end of a line ("In[1]:= ").
        text = text.rstrip()
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            shown = self.screen()
            if text in shown:
                return shown
            time.sleep(0.05)
        self.fail(f"{text!r} did not appear within {deadline}s; screen:\n{self.screen()}")

    def kernel_pid(self):
        """The minikernel under the pane's shell."""
        pane = int(self.tmux("display-message", "-p", "-t", "ks", "#{pane_pid}"))
        children = {}
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
        below, kernels = [pane], []
        while below:
            pid = below.pop()
            below += children.get(pid, [])
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(self.mini):
                    kernels.append(pid)
            except OSError:
                pass
        self.assertEqual(len(kernels), 1, kernels)
        return kernels[0]

    @staticmethod
    def pausing(pid):
        # Pause sleeps in slices, which the kernel does nowhere else; until
        # then the line may still be unread.
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                if "nanosleep" in f.read():
                    return True
        return False

    def wait_until_pausing(self, pid, deadline=30):
        end = time.monotonic() + deadline
        while not self.pausing(pid):
            if time.monotonic() > end:
                self.fail("the kernel never came to its pause; screen:\n" + self.screen())
            time.sleep(0.01)

    def exit_status(self, deadline=30):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if os.path.exists(self.status_file):
                with open(self.status_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return int(text)
            time.sleep(0.05)
        self.fail("the program did not end; screen:\n" + self.screen())

    def test_prompt_answer_interrupt_and_quit(self):
        env = dict(self.world.env, KORVANESCRIPT_KERNELPATH=self.mini)
        # The shell only records the exit status; it ignores the interrupt so
        # that it stays to do so.
        command = ("trap '' INT; env -i " + " ".join(shlex.quote(f"{k}={v}") for k, v in env.items()) + " " +
                   shlex.quote(BINARY) + "; echo $? > " + shlex.quote(self.status_file))
        self.tmux("new-session", "-d", "-s", "ks", "-x", "120", "-y", "40", command)
        self.wait_for("In[1]:=")
        self.tmux("send-keys", "-t", "ks", "1+1", "Enter")
        shown = self.wait_for("In[2]:=")
        self.assertIn("Out[1]= 2", shown)
        # An interrupt from the terminal reaches the kernel, which aborts the
        # evaluation; the front end ignores it and goes on waiting. It comes
        # once the kernel is in its pause: one that came sooner would throw
        # away the line the kernel has not read yet.
        kernel = self.kernel_pid()
        self.assertFalse(self.pausing(kernel))
        self.tmux("send-keys", "-t", "ks", "Pause[60]", "Enter")
        self.wait_until_pausing(kernel)
        self.tmux("send-keys", "-t", "ks", "C-c")
        shown = self.wait_for("In[3]:=")
        self.assertIn("Out[2]= $Aborted", shown)
        self.tmux("send-keys", "-t", "ks", "Quit[]", "Enter")
        self.assertEqual(self.exit_status(), 0)


if __name__ == "__main__":
    unittest.main()
