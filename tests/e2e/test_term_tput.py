"""The line editor's terminal primitives write, byte for byte, what tput
writes for the same terminfo capabilities, on real and on cut-down terminal
descriptions."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from term_harness import base_env, helper, run_in_pty

# A description without cr, hpa, vpa and the parameterised moves, so the
# primitives must fall back to single steps or to cup.
SPARSE = """sparse|terminal with single-step moves only,
\tcols#20, lines#8,
\tcub1=^H, cuf1=\\E[C, cup=\\E[%i%p1%d;%p2%dH, cuu1=\\E[A, el=\\E[K,
"""


class TputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.terminfo = tempfile.mkdtemp(prefix="term-tput-")
        for text in (SPARSE,):
            src = os.path.join(cls.terminfo, "src.ti")
            with open(src, "w") as f:
                f.write(text)
            subprocess.run(["tic", "-x", "-o", cls.terminfo, src], check=True, timeout=30,
                           capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.terminfo, ignore_errors=True)

    def env(self, term):
        return base_env(TERM=term, TERMINFO=self.terminfo)

    def tput(self, term, *args):
        """tput's bytes on the same kind of terminal, or None when the
        description lacks the capability."""
        code, out, err = run_in_pty(["tput", "-T", term] + [str(a) for a in args], self.env(term))
        return out if code == 0 else None

    def primitives(self, term, *args, rows=8, cols=20):
        code, out, err = run_in_pty([helper("term_primitives")] + [str(a) for a in args],
                                    self.env(term), rows=rows, cols=cols)
        self.assertEqual(code, 0, err)
        return out

    # Expected bytes, composed from tput's answers the way each primitive is
    # defined in terms of capabilities.
    def vertical(self, term, n):
        if n >= 0:
            return b"\n" * n
        got = self.tput(term, "cuu", -n)
        return got if got is not None else (self.tput(term, "cuu1") or b"") * -n

    def horizontal(self, term, n):
        if n == 0:
            return b""
        multi, single = ("cub", "cub1") if n < 0 else ("cuf", "cuf1")
        got = self.tput(term, multi, abs(n))
        return got if got is not None else (self.tput(term, single) or b"") * abs(n)

    def column(self, term, c):
        got = self.tput(term, "hpa", c)
        return got if got is not None else (self.tput(term, "cr") or b"") + self.horizontal(term, c)

    def move_to(self, term, r, c):
        vpa, hpa = self.tput(term, "vpa", r), self.tput(term, "hpa", c)
        if vpa is not None and hpa is not None:
            return vpa + hpa
        return self.tput(term, "cup", r, c) or b""

    def clear(self, term):
        cr, el = self.tput(term, "cr"), self.tput(term, "el")
        return cr + el if cr is not None and el is not None else b""

    def test_primitives_match_tput(self):
        for term in ("xterm", "vt100", "screen", "linux", "sparse"):
            cases = [
                (("vertical", 3), self.vertical(term, 3)),
                (("vertical", -3), self.vertical(term, -3)),
                (("horizontal", -4), self.horizontal(term, -4)),
                (("horizontal", 6), self.horizontal(term, 6)),
                (("column", 5), self.column(term, 5)),
                (("to", 2, 7), self.move_to(term, 2, 7)),
                (("cr",), self.tput(term, "cr") or b""),
                (("nl",), (self.tput(term, "cr") or b"") + b"\n"),
                (("el",), self.clear(term)),
                (("els", 3), self.clear(term) + (b"\n" + self.clear(term)) * 2 + self.vertical(term, -2)),
            ]
            for args, want in cases:
                with self.subTest(term=term, op=args):
                    self.assertEqual(self.primitives(term, *args), want)

    def test_sparse_fallbacks_are_the_single_steps(self):
        # Spelled out once, so a tput-side surprise cannot hide a fault.
        self.assertEqual(self.primitives("sparse", "vertical", -3), b"\x1b[A" * 3)
        self.assertEqual(self.primitives("sparse", "column", 5), b"\x1b[C" * 5)
        self.assertEqual(self.primitives("sparse", "el"), b"")
        self.assertEqual(self.primitives("sparse", "to", 2, 7), b"\x1b[3;8H")

    def test_size_comes_from_the_terminal(self):
        self.assertEqual(self.primitives("xterm", "size", rows=7, cols=33), b"7 33")

    def test_unknown_terminal_gives_no_terminal(self):
        code, out, err = run_in_pty([helper("term_primitives"), "size"], self.env("no-such-terminal"))
        self.assertEqual((code, out), (2, b""))
        code, out, err = run_in_pty([helper("term_driver")], self.env("no-such-terminal"))
        self.assertEqual((code, out), (2, b""))
        self.assertIn(b"no terminal", err)

    def test_nothing_is_drawn_when_output_is_not_a_terminal(self):
        r = subprocess.run([helper("term_driver")], input=b"abc\r", capture_output=True,
                           env=self.env("xterm"), timeout=15)
        self.assertEqual((r.returncode, r.stdout), (2, b""))

    def test_cursor_query_is_answered_or_times_out(self):
        def answer(out):
            return b"\x1b[5;9R" if out.endswith(b"\x1b[6n") else None
        code, out, err = run_in_pty([helper("term_driver"), "-q"], self.env("xterm"), answer=answer)
        self.assertEqual(code, 0, err)
        self.assertIn(b"cursor 4 8", out)
        start = time.monotonic()
        code, out, err = run_in_pty([helper("term_driver"), "-q"], self.env("xterm"))
        self.assertEqual(code, 0, err)
        self.assertIn(b"cursor -1 -1", out)
        self.assertLess(time.monotonic() - start, 5)


if __name__ == "__main__":
    unittest.main()
