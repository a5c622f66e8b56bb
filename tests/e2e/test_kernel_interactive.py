"""The plain interactive kernel in a real terminal (tmux): korvanescript with
no arguments starts the kernel found through KORVANESCRIPT_KERNELPATH."""
import os
import shlex
import shutil
import subprocess
import time
import unittest

from kstest import BINARY, KsTestCase, minikernel_path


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
                                               timeout=10))

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.sock, "-f", self.conf, *args], capture_output=True, text=True,
                           timeout=10, env=self.world.env)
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
        # evaluation; the front end ignores it and goes on waiting.
        self.tmux("send-keys", "-t", "ks", "Pause[60]", "Enter")
        time.sleep(1)
        self.tmux("send-keys", "-t", "ks", "C-c")
        shown = self.wait_for("In[3]:=")
        self.assertIn("Out[2]= $Aborted", shown)
        self.tmux("send-keys", "-t", "ks", "Quit[]", "Enter")
        self.assertEqual(self.exit_status(), 0)


if __name__ == "__main__":
    unittest.main()
