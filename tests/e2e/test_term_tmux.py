"""The line editor driven as a user would, in a 20x8 tmux pane: tmux itself
renders the output, so the screen and the cursor are checked against a
terminal we did not write."""
import os
import shutil
import signal
import stat
import tempfile
import time
import unittest

from term_harness import TmuxSession, helper

COLS = 20
PROMPT_ROW = 1  # row 0 holds the driver's "size" line


def wrapped(text, prompt="> "):
    """Rows of an ASCII input soft-wrapped at the pane width."""
    full = prompt + text
    return [full[i:i + COLS] for i in range(0, len(full), COLS)] or [""]


class TermTmuxTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="term-tmux-")
        self.log = os.path.join(self.dir, "lines.log")
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args):
        s = TmuxSession([helper("term_driver"), "-l", self.log] + list(args), cols=COLS, rows=8)
        self.sessions.append(s)
        s.wait_screen("size 20x8")
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW, 2), "the first prompt")
        return s

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            return f.read().decode().split("\n")[:-1]

    def wait_lines(self, s, n):
        s.wait_for(lambda: len(self.lines()) >= n, "%d lines read" % n)
        return self.lines()

    def assert_rows(self, s, rows, first=PROMPT_ROW):
        screen = s.screen()
        self.assertEqual([r.rstrip() for r in screen[first:first + len(rows)]],
                         [r.rstrip() for r in rows], "\n".join(screen))

    def test_wrapped_line_edits_across_the_wrap(self):
        s = self.start()
        text = "abcdefghijklmnopqrstuvwxyz0123"
        s.text(text)
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW + 1, 12), "cursor after 30 characters")
        self.assert_rows(s, wrapped(text))

        # Back to the first cell of the second row, then insert there: the
        # inserted text pushes the rest on across the wrap.
        s.keys(*["Left"] * 12)
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW + 1, 0), "cursor at the wrap")
        s.keys("IC")  # Insert toggles a mode; the text must not change
        s.text("XY")
        text = text[:18] + "XY" + text[18:]
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW + 1, 2), "cursor after insert")
        self.assert_rows(s, wrapped(text))

        # Backspace back across the wrap pulls the second row back.
        s.keys("BSpace", "BSpace", "BSpace")
        text = text[:17] + text[20:]
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW, 19), "cursor after backspace")
        self.assert_rows(s, wrapped(text) + [""])
        s.keys("Enter")
        self.assertEqual(self.wait_lines(s, 1), [text])

    def test_wide_characters_keep_the_cursor_in_its_cell(self):
        s = self.start()
        s.text("ab漢c😀d")
        # "> " a b 漢漢 c 😀😀 d: ten columns
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW, 10), "cursor after wide text")
        for col in (9, 7, 6, 4, 3):
            s.keys("Left")
            s.wait_for(lambda: s.cursor() == (PROMPT_ROW, col), "cursor at column %d" % col)
        s.text("X")  # before the b
        s.wait_screen("> aXb漢c😀d")
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW, 4), "cursor after X")
        s.keys("End")
        # A wide character that does not fit in the last column moves whole
        # to the next row.
        s.text("12345678漢z")
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW + 1, 3), "cursor after wrapped wide character")
        screen = s.screen()
        self.assertEqual(screen[PROMPT_ROW].rstrip(), "> aXb漢c😀d12345678")
        self.assertEqual(screen[PROMPT_ROW + 1].rstrip(), "漢z")
        s.keys("Enter")
        self.assertEqual(self.wait_lines(s, 1), ["aXb\\:6F22c\\|01F600d12345678\\:6F22z"])

    def test_incomplete_input_continues_with_a_line_feed(self):
        s = self.start("-c")
        s.text("f[a")
        s.keys("Enter")
        s.wait_for(lambda: s.cursor() == (PROMPT_ROW + 1, 0), "continuation row")
        self.assertEqual(self.lines(), [])
        s.text("b]")
        s.keys("Enter")
        s.wait_for(lambda: len(self.lines()) >= 2, "the joined input")
        self.assertEqual(self.lines(), ["f[a", "b]"])  # one input holding a line feed
        with open(self.log, "rb") as f:
            self.assertEqual(f.read(), b"f[a\nb]\n")
        self.assert_rows(s, ["> f[a", "b]", ">"])

    def test_history_is_recalled_saved_and_loaded(self):
        hist = os.path.join(self.dir, "hist")
        os.mkdir(hist)
        s = self.start("-d", hist)
        for line in ("héllo 漢 😀", "second"):
            s.text(line)
            s.keys("Enter")
        self.wait_lines(s, 2)
        s.keys("Up", "Up")
        s.wait_screen("> héllo 漢 😀")
        s.keys("Enter")
        s.text("quit")
        s.keys("Enter")
        s.wait_for(s.dead, "the driver to end")
        self.assertEqual(self.lines(), ["h\\:00E9llo \\:6F22 \\|01F600", "second",
                                        "h\\:00E9llo \\:6F22 \\|01F600", "quit"])
        path = os.path.join(hist, "term.history")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            self.assertEqual(f.read().decode("utf-8"), "héllo 漢 😀\nsecond\nhéllo 漢 😀\nquit\n")

        # A new run loads the file: Up shows its lines, newest first.
        s2 = self.start("-d", hist)
        s2.keys("Up")
        s2.wait_screen("> quit")
        s2.keys("Up")
        s2.wait_screen("> héllo 漢 😀")
        s2.keys("Enter")
        self.assertEqual(self.wait_lines(s2, 5)[4], "h\\:00E9llo \\:6F22 \\|01F600")

    def test_external_interrupt_ends_only_the_current_read(self):
        s = self.start()
        s.text("abc")
        s.wait_screen("> abc")
        os.kill(s.pid, signal.SIGINT)
        self.assertEqual(self.wait_lines(s, 1), ["abc"])
        # The next read waits for input instead of returning at once.
        time.sleep(0.5)
        self.assertEqual(self.lines(), ["abc"])
        self.assertFalse(s.dead())
        s.text("next")
        s.keys("Enter")
        self.assertEqual(self.wait_lines(s, 2), ["abc", "next"])

    def test_ctrl_d_on_an_empty_line_ends_the_input(self):
        s = self.start()
        s.keys("C-d")
        s.wait_for(s.dead, "the driver to end")
        s.wait_screen("bye (end of input)")
        self.assertEqual(self.lines(), [""])

    def test_exit_from_a_callback_puts_the_terminal_mode_back(self):
        # stty runs on the same terminal once the driver has ended.
        modes = os.path.join(self.dir, "modes")
        s = TmuxSession(["/bin/sh", "-c", '"$0" -x 10; stty -a > "$1"', helper("term_driver"), modes],
                        cols=COLS, rows=8)
        self.sessions.append(s)
        s.wait_for(s.dead, "the driver to end from its idle callback")
        with open(modes) as f:
            flags = f.read().split()
        for flag in ("icanon", "echo", "isig", "icrnl", "opost"):
            self.assertIn(flag, flags)

if __name__ == "__main__":
    unittest.main()
