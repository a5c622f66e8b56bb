"""The interactive console in a tmux pane against a scripted kernel on an
in-process link (tests/frontend/console_probe.cpp). tmux renders what the
console writes, and the kernel logs every expression it gets, so both ends
of the dialogue are checked by something other than the console itself."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from term_harness import TmuxSession, base_env

BUILD_DIR = os.environ.get("KS_BUILD_DIR", "")
PROBE = os.path.join(BUILD_DIR, "tests", "ks_console_probe")
COLS, ROWS = 60, 20


@unittest.skipUnless(os.access(PROBE, os.X_OK) and shutil.which("tmux"), "needs ks_console_probe and tmux")
class ConsoleDialogueTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ks-console-")
        self.log = os.path.join(self.dir, "kernel.log")
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, first_prompt=True):
        s = TmuxSession([PROBE, "--log", self.log] + list(args), cols=COLS, rows=ROWS)
        self.sessions.append(s)
        if first_prompt:
            s.wait_screen("In[1]:=")
        return s

    def entries(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def exprs(self):
        return [e["expr"] for e in self.entries() if "expr" in e]

    def inputs(self):
        return [e for e in self.exprs() if e.startswith("EnterTextPacket[")]

    def wait_log(self, s, predicate, what, deadline=10.0):
        s.wait_for(lambda: predicate(self.entries()), what, deadline)

    def wait_expr(self, s, expr, deadline=10.0):
        self.wait_log(s, lambda es: any(e.get("expr") == expr for e in es), expr, deadline)

    def enter(self, s, text):
        s.text(text)
        s.keys("Enter")

    def start_in_shell(self, *args, first_prompt=True):
        """The probe under a shell that then shows its exit status and the
        terminal's modes: the status comes from a parent that surely reaps
        it, and the modes show the terminal given back cooked."""
        script = ('"$0" "$@"; echo "status=$?"; '
                  "stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(icanon|echo|isig)$' | tr '\\n' ' '; echo modes-end")
        s = TmuxSession(["/bin/sh", "-c", script, PROBE, "--log", self.log] + list(args), cols=COLS, rows=ROWS)
        self.sessions.append(s)
        if first_prompt:
            s.wait_screen("In[1]:=")
        return s

    def exit_status(self, s, deadline=10.0):
        """The probe's exit status; the terminal must be cooked again."""
        s.wait_screen("modes-end", deadline)
        text = "\n".join(self.rows(s))
        self.assertIn("isig icanon echo modes-end", text)
        return int(re.search(r"status=(\d+)", text).group(1))

    def rows(self, s):
        return [r.rstrip() for r in s.screen()]

    def test_page_size_then_result_then_quit(self):
        s = self.start_in_shell()
        exprs = self.exprs()
        self.assertEqual(exprs[:2], [
            "EnterExpressionPacket[CompoundExpression[SetOptions[$Output, Rule[PageWidth, %d]], Decrement[$Line]]]" % COLS,
            "EnterExpressionPacket[CompoundExpression[SetOptions[$Output, Rule[PageHeight, %d]], Decrement[$Line]]]" % ROWS,
        ])
        self.enter(s, "1+1")
        s.wait_screen("Out[1]= 2")
        self.assertIn('EnterExpressionPacket[CompoundExpression[ToExpression["1+1", InputForm, Hold], Decrement[$Line]]]',
                      self.exprs())
        self.assertEqual(self.inputs(), ['EnterTextPacket["1+1"]'])
        s.wait_screen("In[2]:=")
        self.enter(s, "quit")
        self.assertEqual(self.exit_status(s), 0)

    def test_open_bracket_keeps_reading_and_sends_one_input(self):
        s = self.start()
        self.enter(s, "f[1,")
        self.wait_log(s, lambda es: sum('"f[1,"' in e.get("expr", "") for e in es) == 1, "the check of the first line")
        time.sleep(0.3)
        self.assertEqual(self.inputs(), [])
        self.enter(s, "2]")
        self.wait_expr(s, 'EnterTextPacket["f[1,\\u000a2]"]')
        s.wait_screen("In[2]:=")
        self.assertEqual(self.inputs(), ['EnterTextPacket["f[1,\\u000a2]"]'])

    def test_input_answers_wrapped_and_input_string_answers_bare(self):
        s = self.start()
        self.enter(s, "input")
        s.wait_for(lambda: self.rows(s)[s.cursor()[0]].startswith("?"), "the input prompt")
        self.enter(s, "a[")
        self.wait_expr(s, 'EnterTextPacket["a["]')
        s.wait_screen("In[2]:=")
        self.enter(s, "istring")
        s.wait_for(lambda: self.rows(s)[s.cursor()[0]].startswith("?"), "the input-string prompt")
        self.enter(s, "xyz")
        self.wait_expr(s, '"xyz"')
        s.wait_screen("In[3]:=")
        # The answers were not checked for completeness ("a[" is open).
        self.assertFalse(any('ToExpression["a["' in e for e in self.exprs()))

    def test_menus_code_one_at_once_other_codes_after_their_text(self):
        s = self.start()
        self.enter(s, "menu 1 Choose> ")
        s.wait_for(lambda: self.rows(s)[s.cursor()[0]] == "Choose>", "the menu prompt")
        self.enter(s, "c")
        self.wait_expr(s, 'TextPacket["c"]')
        s.wait_screen("In[2]:=")
        self.enter(s, "menu 3 Pick> ")
        s.wait_for(lambda: self.rows(s)[s.cursor()[0]] == "Pick>", "the second menu's prompt")
        rows = self.rows(s)
        at = rows.index("Menu text")
        self.assertEqual(rows[at + 1], "Pick>", "\n".join(rows))
        self.enter(s, "x")
        self.wait_expr(s, 'TextPacket["x"]')
        s.wait_screen("In[3]:=")

    def test_return_text_tab_rule_and_wide_characters(self):
        s = self.start()
        self.enter(s, "rtext a|b|>c")
        s.wait_screen("In[2]:=")
        rows = self.rows(s)
        at = rows.index("a")
        self.assertEqual(rows[at + 1:at + 3], [" " * 8 + "b", ">c"], "\n".join(rows))
        self.enter(s, "wide")
        s.wait_screen("In[3]:=")
        rows = self.rows(s)
        self.assertIn("a b", rows)
        self.assertIn("c       d", rows)

    def test_kernel_text_latin1_colour_and_escapes(self):
        s = self.start()
        title = s.display("#{pane_title}")
        self.enter(s, "raw 636166e9")
        s.wait_screen("café")
        # Clear screen, a window title and the alternate screen: shown, not done.
        self.enter(s, "raw " + b"\x1b[2J\x1b]0;owned\x07\x1b[?1049hX".hex())
        s.wait_screen("In[3]:=")
        rows = self.rows(s)
        self.assertIn("café", rows)
        self.assertIn("^[[2J^[]0;owned^G^[[?1049hX", rows)
        self.assertEqual(s.display("#{pane_title}"), title)
        self.assertEqual(s.display("#{alternate_on}"), "0")
        self.enter(s, "raw " + b"\x1b[31mRED".hex())
        s.wait_screen("In[4]:=")
        coloured = s.tmux("capture-pane", "-p", "-e", "-t", "t").split("\n")
        red = [r for r in coloured if "RED" in r]
        self.assertTrue(red and "\x1b[31mRED" in red[0], coloured)
        # The prompt row starts in the default colours.
        prompt = [re.sub(r"\x1b\[(0|39|49)?m", "", r) for r in coloured if "In[4]:=" in r]
        self.assertTrue(prompt and prompt[0].startswith("In[4]:=") and "\x1b" not in prompt[0], coloured)

    def test_ctrl_c_at_prompt_stays_local_while_waiting_sends_one_interrupt(self):
        s = self.start()
        s.text("abc")
        s.wait_screen("In[1]:= abc")
        s.keys("C-c")
        s.wait_for(lambda: self.rows(s)[s.cursor()[0]] == "In[1]:=", "the prompt again")
        self.enter(s, "sleep 8000")
        self.wait_expr(s, 'EnterTextPacket["sleep 8000"]')
        time.sleep(0.4)
        sent = time.monotonic() * 1000.0
        s.keys("C-c")
        s.wait_screen("slept", deadline=30.0)
        messages = [e for e in self.entries() if "message" in e]
        self.assertEqual([m["message"] for m in messages], [2])
        latency = messages[0]["t"] - sent
        print("interrupt latency %.1f ms" % latency)
        # One 125 ms slice, plus what starting tmux's client and a loaded
        # machine add (1.4 s was seen on two busy cores); an interrupt held
        # back until the kernel answers would take over 7.5 s.
        self.assertLess(latency, 3000)
        self.assertEqual(self.inputs(), ['EnterTextPacket["sleep 8000"]'])

    def test_emoji_goes_through_and_ctrl_d_ends_with_status_one(self):
        s = self.start_in_shell()
        self.enter(s, "x\U0001F600")
        self.wait_expr(s, 'EnterTextPacket["x\U0001F600"]')
        self.assertIn('EnterExpressionPacket[CompoundExpression[ToExpression["x\U0001F600", InputForm, Hold], '
                      'Decrement[$Line]]]', self.exprs())
        s.wait_screen("In[2]:=")
        # Ctrl-D deletes on a line with text, ends the console on an empty one.
        s.text("ab")
        s.keys("Home", "C-d")
        s.wait_screen("In[2]:= b")
        s.keys("End", "BSpace")
        s.wait_for(lambda: self.rows(s)[s.cursor()[0]] == "In[2]:=", "an empty line")
        s.keys("C-d")
        self.assertEqual(self.exit_status(s), 1)
        self.assertEqual(len(self.inputs()), 1)

    def test_kernel_silent_in_the_input_check_ends_with_status_one(self):
        s = self.start_in_shell("--limit-ms", "1500")
        self.enter(s, "mute")
        s.wait_screen("In[2]:=")
        self.enter(s, "x")
        # The check of "x" gets no answer while the editor holds the terminal raw.
        self.assertEqual(self.exit_status(s), 1)
        s.wait_screen("The kernel did not answer within 2 seconds.")

    def test_silent_kernel_ends_set_up_with_status_one(self):
        s = self.start_in_shell("--mute", "--limit-ms", "1500", first_prompt=False)
        self.assertEqual(self.exit_status(s, deadline=20.0), 1)
        s.wait_screen("The kernel did not answer within 2 seconds.")

    def test_no_terminal_exits_255(self):
        r = subprocess.run([PROBE, "--log", self.log], stdin=subprocess.DEVNULL, capture_output=True,
                           env=base_env(), timeout=20)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"The console needs a terminal on its standard input and output.\n", r.stderr)
        self.assertEqual(self.exprs(), [])


if __name__ == "__main__":
    unittest.main()
