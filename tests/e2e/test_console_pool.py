"""korvanescript -dravserver in a tmux pane against the pool-server stand-in
on 127.0.0.1: the console as a user reaches it, ended with Ctrl-D. A shell
around the program shows its exit status and the terminal's modes after it
ends (tmux itself can mark a pane dead before it has collected the status)."""
import os
import re
import shutil
import sys
import unittest

from kstest import BINARY, BUILD_DIR, SOURCE_DIR, World
from term_harness import TmuxSession

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "poolserver"))
from poolserver_harness import PoolServer  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "poolserver", "ks_poolserver")
COLS, ROWS = 70, 16


@unittest.skipUnless(BINARY and os.access(SERVER, os.X_OK) and shutil.which("tmux"),
                     "needs korvanescript, ks_poolserver and tmux")
class ConsoleOverPoolServerTest(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.cleanup)
        self.server = PoolServer(BUILD_DIR, self.world.root)
        self.addCleanup(self.server.close)
        self.assertIsNotNone(self.server.port, "the pool server did not start")

    def test_one_plus_one_then_ctrl_d(self):
        script = ('"$0" "$@"; echo "status=$?"; '
                  "stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(icanon|echo)$' | tr '\\n' ' '; echo modes-end")
        env = {k: v for k, v in self.world.env.items() if k != "LANG"}
        s = TmuxSession(["/bin/sh", "-c", script, BINARY, "-dravserver", self.server.address],
                        cols=COLS, rows=ROWS, env=env)
        self.addCleanup(s.close)
        s.wait_screen("In[1]:=", deadline=30)
        entries = self.server.entries()
        self.assertIn({"page": "PageWidth", "size": COLS}, entries)
        self.assertIn({"page": "PageHeight", "size": ROWS}, entries)
        s.text("1+1")
        s.keys("Enter")
        s.wait_screen("Out[1]= 2")
        s.wait_screen("In[2]:=")
        s.keys("C-d")
        s.wait_screen("modes-end")
        text = "\n".join(r.rstrip() for r in s.screen())
        self.assertEqual(re.search(r"status=(\d+)", text).group(1), "1", text)
        self.assertIn("icanon echo modes-end", text)
        texts = [e["text"] for e in self.server.entries() if e.get("packet") == "EnterTextPacket"]
        self.assertEqual(texts, ["1+1"])


if __name__ == "__main__":
    unittest.main()
