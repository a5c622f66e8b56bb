"""The stand-in kernel's language core, run in its script mode. Expected
values come from Python: big integers, fractions, math, base64."""
import base64
import math
import os
import subprocess
import unittest
from fractions import Fraction

from kstest import KsTestCase, minikernel_path

INT64 = range(-2**63, 2**63)


def exact(v):
    """The kernel's text for an exact Python number, or None on overflow."""
    v = Fraction(v)
    if v.numerator not in INT64 or v.denominator not in INT64:
        return None
    return str(v.numerator) if v.denominator == 1 else f"{v.numerator}/{v.denominator}"


class MinikernelTest(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")

    def script(self, text, args=(), deadline=60):
        path = self.world.write("t.k", text)
        return self.world.run(["-script", path, "--", path, *args], binary=self.mini, deadline=deadline)

    def results(self, exprs):
        """Evaluates each expression on its own line; gives the InputForm texts
        and standard error."""
        r = self.script("".join(f"Print[ToString[{e}, InputForm]]\n" for e in exprs))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().split("\n")[:-1], r.stderr.decode()

    def test_integer_arithmetic_is_exact_or_overflows(self):
        cases = [
            ("2^62 + (2^62 - 1)", 2**62 + (2**62 - 1)),
            ("(-2)^63", (-2)**63),
            ("-9223372036854775807 - 1", -9223372036854775807 - 1),
            ("-9223372036854775807 - 2", -9223372036854775807 - 2),
            ("9223372036854775807 + 1", 9223372036854775807 + 1),
            ("3037000499^2", 3037000499**2),
            ("3037000500^2", 3037000500**2),
            ("99999999999999999999", 99999999999999999999),
            ("123456789 * 987654321", 123456789 * 987654321),
            ("1/3 + 1/6", Fraction(1, 3) + Fraction(1, 6)),
            ("7/2 - 1/2", Fraction(7, 2) - Fraction(1, 2)),
            ("(4/6)^3", Fraction(4, 6)**3),
            ("2^-3", Fraction(1, 8)),
            ("1/(2^40) * 1/(2^40)", Fraction(1, 2**80)),
            ("fact[20]", math.factorial(20)),
            ("fact[21]", math.factorial(21)),
        ]
        defs = "fact[0] = 1\nfact[n_] := n * fact[n - 1]\n"
        r = self.script(defs + "".join(f"Print[ToString[{e}, InputForm]]\n" for e, _ in cases))
        self.assertEqual(r.returncode, 0, r.stderr)
        got = r.stdout.decode().split("\n")[:-1]
        overflows = 0
        for (expr, value), line in zip(cases, got, strict=True):
            with self.subTest(expr):
                want = exact(value)
                overflows += want is None
                self.assertEqual(line, want or "Overflow[]")
        self.assertEqual(r.stderr.decode().count("General::ovfl: Overflow occurred in computation.\n"), overflows)

    def test_reals_strings_lists_and_definitions(self):
        text = "äöü ok"
        packed = base64.b64encode(text.encode()).decode()
        cases = [
            ("1.5 * 2", "3."),
            ("1/4 + 0.5", "0.75"),
            ("ToString[2.0^0.5]", '"' + f"{math.sqrt(2):.6g}" + '"'),
            ("2 < 3 && !(1 == 2) || False", "True"),
            ("{1, 2} == {1, 2}", "True"),
            ('"a" <> "b" <> StringJoin[{"c", "d"}]', '"abcd"'),
            (f'StringLength["{text}"]', str(len(text))),
            (f'Developer`DecodeBase64["{packed}"] === "{text}"', "True"),
            ('StringJoin[Map[Developer`DecodeBase64, {"YQ==", "YmM="}]]', '"abc"'),
            ("Range[2, 10, 3]", "{2, 5, 8}"),
            ("Length[Range[100]]", "100"),
            ("Map[#^2 &, {1, 2, 3}][[-1]]", "9"),
            ("sq /@ {2, 3}", "{4, 9}"),
            ("Plus @@ {1, 2, 3}", "6"),
            ("3 // sq", "9"),
            ("sq[1 + 1] -> 4", "4 -> 4"),
            ('ToExpression["1 + " <> ToString[41]]', "42"),
            ('If[1 > 2, "yes", "no"]', '"no"'),
            ("If[unknownCondition, 1, 2]", "If[unknownCondition, 1, 2]"),
            ("undefinedFunction[1, 2 + 3]", "undefinedFunction[1, 5]"),
            ("My`Context`value", "My`Context`value"),
            ("x = 5; x^2", "25"),
            ('ToString["q\\"b\\\\", InputForm]', '"\\"q\\\\\\"b\\\\\\\\\\""'),
        ]
        exprs = ["sq[y_] := y^2"] + [e for e, _ in cases]
        got, err = self.results(exprs)
        self.assertEqual(err, "")
        self.assertEqual(got[0], "Null")
        for (expr, want), line in zip(cases, got[1:], strict=True):
            with self.subTest(expr):
                self.assertEqual(line, want)

    def test_messages_protection_and_runaway_recursion(self):
        r = self.script(
            'KorvaneScript::Version = "Requires version `1` or above"\n'
            "Message[KorvaneScript::Version, 11.5]\n"
            "$VersionNumber = 1\n"
            "Print[$VersionNumber >= 11.0]\n"
            "Unprotect[$ScriptInputString]; $ScriptInputString = \"in\"; Protect[$ScriptInputString]\n"
            "Print[$ScriptInputString]\n"
            "g[n_] := g[n + 1]\n"
            "g[1]\n"
            'Print["after"]\n'
            'Developer`DecodeBase64["not base64!"]\n')
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"True\nin\nafter\n")
        self.assertEqual(r.stderr.decode().splitlines(), [
            "KorvaneScript::Version: Requires version 11.5 or above",
            "Set::wrsym: Symbol $VersionNumber is Protected.",
            "$RecursionLimit::reclim: Recursion depth of 1024 exceeded.",
            'Developer`DecodeBase64::invalid: "not base64!" is not valid base64 text.',
        ])

    def test_script_mode_status_and_command_line(self):
        cases = [
            ("Quit[3]\nPrint[1]\n", 3, b""),
            ("Print[1]\nExit[]\n", 0, b"1\n"),
            ("Print[1]\n", 0, b"1\n"),
            ("Print[1]\nPrint[(1 + ]\nPrint[2]\n", 1, b"1\n"),
            ("Exit[300]\n", 300 % 256, b""),
            ("#!/not/read\nPrint[ToString[$ScriptCommandLine, InputForm]]\n", 0, None),
        ]
        for text, status, out in cases:
            with self.subTest(text):
                r = self.script(text, args=("a b", "$x"))
                self.assertEqual(r.returncode, status, r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
        path = self.world.path("t.k")
        self.assertEqual(r.stdout.decode(), '{"%s", "a b", "$x"}\n' % path)

    def test_deep_nesting_is_refused_cleanly(self):
        r = self.script("Print[" + "(" * 100000 + "1" + ")" * 100000 + "]\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Syntax::sntx: Expression nested too deeply.", r.stderr.decode())
        r = self.script("Print[" + "(" * 300 + "1" + ")" * 300 + "]\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"1\n"))

    def test_interactive_mode_without_a_terminal(self):
        r = self.world.run([], stdin="1+1\nf[\n2]\nPrint[7];\nExit[4]\n", binary=self.mini)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "In[1]:= \nOut[1]= 2\n\nIn[2]:= \nOut[2]= f[2]\n\nIn[3]:= 7\n\nIn[4]:= ")


if __name__ == "__main__":
    unittest.main()
