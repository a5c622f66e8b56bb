"""The interactive console (korvanescript -dravserver without code) in tmux
against the kernel-pool server stand-in, whose log shows what arrived: page
sizes, results, multi-line input, input requests and menus, an interrupt
during a long evaluation, and the ends of a session."""
import os
import re
import shutil
import sys
import time
import unittest

from kstest import BUILD_DIR, LOADED_SLACK, SOURCE_DIR, KsTestCase
from term_harness import TmuxSession

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "poolserver"))
from poolserver_harness import PoolServer  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "poolserver", "ks_poolserver")
COLS, ROWS = 72, 24


@unittest.skipUnless(os.access(SERVER, os.X_OK) and shutil.which("tmux"), "needs ks_poolserver and tmux")
class PoolConsoleTest(KsTestCase):
    def setUp(self):
        super().setUp()
        self.server = PoolServer(BUILD_DIR, self.world.root)
        self.addCleanup(self.server.close)

    def start(self):
        # A shell around the program shows its exit status and the terminal's
        # modes once it ends: tmux can mark a pane dead before it has
        # collected the status.
        script = ('"$0" "$@"; echo "status=$?"; '
                  "stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(icanon|echo)$' | tr '\\n' ' '; echo modes-end")
        env = {k: v for k, v in self.world.env.items() if k != "LANG"}
        session = TmuxSession(["/bin/sh", "-c", script, os.environ.get("KS_BINARY"), "-dravserver",
                               self.server.address], cols=COLS, rows=ROWS, env=env)
        self.addCleanup(session.close)
        session.wait_screen("In[1]:=")
        return session

    def enter(self, session, text):
        session.text(text)
        session.keys("Enter")

    def wait_entry(self, session, predicate, what):
        session.wait_for(lambda: any(predicate(e) for e in self.server.entries()), what)

    def exit_status(self, session, deadline=10.0):
        """The console's exit status; the terminal must be cooked again."""
        session.wait_screen("modes-end", deadline)
        text = "\n".join(r.rstrip() for r in session.screen())
        self.assertIn("icanon echo modes-end", text)
        return int(re.search(r"status=(\d+)", text).group(1))

    def texts(self):
        return [e["text"] for e in self.server.entries() if e.get("packet") == "EnterTextPacket"]

    def test_dialogue(self):
        s = self.start()
        entries = self.server.entries()
        self.assertIn({"page": "PageWidth", "size": COLS}, entries)
        self.assertIn({"page": "PageHeight", "size": ROWS}, entries)
        self.enter(s, "1+1")
        s.wait_screen("Out[1]= 2")
        # An open bracket keeps the editor reading; the two lines go as one input.
        self.enter(s, "f[1,")
        self.wait_entry(s, lambda e: e.get("check") == "f[1," and e["complete"] is False, "the check")
        self.enter(s, "2]")
        s.wait_screen("Out[2]= f[1, 2]")
        self.assertEqual(self.texts(), ["1+1", "f[1,\n2]"])
        # Answers to input requests and menus, in the shape the log shows.
        for command, prompt, answer, logged in (
                ("input Name? ", "Name? ", "Ann", 'EnterTextPacket["Ann"]'),
                ("inputstring Word: ", "Word: ", "w1", '"w1"'),
                ("menu 1 Interrupt> ", "Interrupt> ", "c", 'TextPacket["c"]'),
                ("menu 3 Choose: ", "Choose: ", "a", 'TextPacket["a"]')):
            with self.subTest(command=command):
                self.enter(s, command)
                s.wait_screen(prompt.rstrip())
                self.enter(s, answer)
                self.wait_entry(s, lambda e: e.get("answer") == logged, logged)
        self.enter(s, "quit")
        self.assertEqual(self.exit_status(s), 0)

    def test_ctrl_d_on_an_empty_line_ends_with_status_1(self):
        s = self.start()
        self.enter(s, "1+1")
        s.wait_screen("Out[1]= 2")
        s.wait_screen("In[2]:=")
        s.keys("C-d")
        self.assertEqual(self.exit_status(s), 1)
        self.assertEqual(self.texts(), ["1+1"])

    def test_one_interrupt_during_a_long_evaluation(self):
        s = self.start()
        s.keys("C-c")  # at the prompt: stays in the editor
        self.enter(s, "sleep 20000")
        # Pressed once the kernel sleeps: an interrupt that comes while it
        # still reads the input is cleared as its evaluation starts.
        self.wait_entry(s, lambda e: e.get("sleeping") == 20000, "the sleep")
        pressed = time.monotonic()
        s.keys("C-c")
        s.wait_screen("$Aborted")
        messages = [e for e in self.server.entries() if "message" in e]
        self.assertEqual([(e["message"], e["argument"]) for e in messages], [(2, 0)])
        latency = messages[0]["monotonic"] - pressed
        # What starting tmux's client and a loaded machine add comes on top of
        # the console's slice; an interrupt held back until the kernel answers
        # would take over 19 s.
        self.assertLess(latency, 1.0 + LOADED_SLACK)
        print("\n  Ctrl-C to the interrupt's arrival at the kernel: %.0f ms" % (latency * 1000))
        self.assertIn({"sleep": 20000, "interrupted": True}, self.server.entries())

    def test_the_console_ends_with_its_kernel(self):
        s = self.start()
        self.enter(s, "sleep 20000")
        self.wait_entry(s, lambda e: e.get("text") == "sleep 20000", "the input")
        began = time.monotonic()
        os.killpg(self.server.proc.pid, 9)
        self.assertEqual(self.exit_status(s), 0)
        self.assertLess(time.monotonic() - began, 2.0 + LOADED_SLACK)


if __name__ == "__main__":
    unittest.main()
