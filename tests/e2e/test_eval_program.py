"""The evaluation program of each request kind, read back independently.

The probe runs korvanescript's own option parsing and request dispatch and
prints the finished program instead of evaluating it. For every request the
program must equal the text that evalcheck builds from the table of
assignments, and evalcheck's parser, decoding with Python's base64, must get
back exactly the inputs: code, script arguments, piped input, file names.
"""
import os
import stat
import unittest

import json
import subprocess

import evalcheck as ec
from kstest import BUILD_DIR, KsTestCase, minikernel_path

PROBE = os.path.join(BUILD_DIR, "tests", "ks_evalprogram_probe")
TEMP_FOLDER = os.path.join("Korvane", "KorvaneScript", "KorvaneScriptTemporary")


class ProgramTest(KsTestCase):
    def setUp(self):
        if not os.access(PROBE, os.X_OK):
            self.skipTest("the program probe is not built")
        super().setUp()

    def probe(self, *args, stdin=b"", env=None):
        r = self.world.run(list(args), stdin=stdin, env=env, binary=PROBE, deadline=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        head, _, program = r.stdout.partition(b"\n")
        mode, timeout = (int(x.split(b"=")[1]) for x in head.split())
        return mode, timeout, program.decode("latin-1"), r

    def settings(self, **over):
        s = {"timedout": "$TimedOut", "print": "False", "linewise": "False", "charset": "UTF-8"}
        s.update(over)
        return s

    def check(self, args, code, scriptargs, s, stdin=b"", inputfile="", env=None, mode=None):
        """Runs the probe and checks the program both ways; returns the parse."""
        got_mode, timeout, program, r = self.probe(*args, stdin=stdin, env=env)
        parsed = ec.parse_program(program)
        cloud = bool(s.get("cloud"))
        self.assertEqual(parsed["cloud"], cloud)
        # Read back: every packed value gives the input it was made from.
        self.assertEqual(parsed["code"], ec.as_bytes(code))
        self.assertEqual(parsed["scriptargs"], [ec.as_bytes(a) for a in scriptargs])
        self.assertEqual(parsed["inputfilename"], ec.as_bytes(inputfile))
        if cloud:
            stdin_value, buffer = stdin, ""
            self.assertEqual(parsed["$ScriptInputString"], stdin)
            self.assertNotIn("stdoutbuffer", parsed["raw"])
        else:
            stdin_value = parsed["$ScriptInputString"].decode()
            buffer = parsed["stdoutbuffer"].decode()
            folder = os.path.join(self.world.cache, TEMP_FOLDER)
            for path in (stdin_value, buffer):
                self.assertEqual(os.path.dirname(path), folder)
                self.assertRegex(os.path.basename(path), r"^tmp_[0-9A-Za-z]{10}$")
            self.assertNotEqual(stdin_value, buffer)
            with open(stdin_value, "rb") as f:
                self.assertEqual(f.read(), stdin)
            self.assertEqual(stat.S_IMODE(os.stat(stdin_value).st_mode) & 0o077, 0)
        self.assertEqual(timeout, s.get("timeout_value", 0))
        if mode is not None:
            self.assertEqual(got_mode, mode)
        # Built from the table: the whole text, byte for byte.
        expected = ec.build_program(code, scriptargs, stdin_value, s, inputfile, buffer)
        self.assertEqual(program, expected)
        return parsed, r

    def test_code_request(self):
        args = ["-code", "1+1"]
        self.check(args, "1+1", [PROBE] + args, self.settings(source="code"),
                   stdin=b"piped\x00bytes\xff\n", mode=0)

    def test_code_taken_from_a_file(self):
        path = self.world.write("c.kl", "x = 2\nx^2\n\n")
        args = ["-code", "-file", path]
        self.check(args, "x = 2\nx^2", [PROBE] + args, self.settings(source="code"),
                   inputfile=os.path.realpath(path))

    def test_file_request_with_arguments(self):
        os.makedirs(self.world.path("d"))
        os.symlink(self.world.path("real.kl"), self.world.path("d", "s.kl"))
        self.world.write("real.kl", "#!/usr/bin/korvanescript\nPrint[$ScriptCommandLine]\n")
        path = self.world.path("d", "s.kl")
        parsed, _ = self.check(["-file", path, "a", "b"], "Print[$ScriptCommandLine]", [path, "a", "b"],
                               self.settings(source="file"), inputfile=self.world.path("real.kl"))
        self.assertEqual(parsed["raw"]["evaltype"], "2")

    def test_script_whose_first_line_cannot_be_split(self):
        # A trailing backslash: the "#!" line cannot be split, so the file is no
        # script; it is still code for -file, and any other request goes on.
        path = self.world.write("s", "#!/x -script \\\nPrint[1]\n", 0o755)
        self.check(["-file", path], "Print[1]", [path], self.settings(source="file"),
                   inputfile=os.path.realpath(path))
        args = ["-code", "1+1", path]
        self.check(args, "1+1", [PROBE] + args, self.settings(source="code"))
        r = self.ks(path)
        self.assertEqual(r.returncode, 255)
        self.assertNotIn(b"terminate", r.stderr)
        self.assertIn(b"KorvaneKernel location could not be determined", r.stderr)

    def test_function_request(self):
        args = ["-function", "f", "-signature", "Integer", "-args", "1", "2"]
        code = ec.function_code("f", ["Integer"], ["1", "2"])
        parsed, _ = self.check(args, code, [PROBE] + args, self.settings(source="function"))
        self.assertEqual(parsed["raw"]["evaltype"], "3")

    def test_function_argument_from_a_file(self):
        data = self.world.write("data.txt", "4\n")
        args = ["-function", "g", "-args", "file=" + data, "x"]
        code = ec.function_code("g", [], ["4\n", "x"])
        self.check(args, code, [PROBE] + args, self.settings(source="function"))

    def test_notebook_generation_with_named_values(self):
        data = self.world.write("v.txt", 'quote " and ]; Quit[]')
        args = ["-nb", "T.nb", "-nbargs", "a=1", "b", "c=file=" + data, 'k"]=v']
        code = ec.NB_PREFIX + ec.notebook_generation_code(
            "T.nb", [("a", "1"), ("c", 'quote " and ]; Quit[]'), ('k"]', "v")])
        self.check(args, code, [PROBE] + args, self.settings(source="template"))

    def test_notebook_without_values(self):
        args = ["-nb", "N.nb"]
        code = ec.wrap_code("N.nb", {"notebook": "N.nb", "source": "notebook"})
        self.check(args, code, [PROBE] + args, self.settings(source="notebook"))

    def test_user_interface_wrappings(self):
        dialog = ',WindowFrame->"ModelessDialog",StyleDefinitions->"Dialog.nb"'
        cases = [
            (["-function", "f", "-ui"], "function",
             ec.NB_PREFIX + ec.PRIVATE + "makeFunctionUI[f,WindowSize->Fit" + dialog + "]"),
            (["-nb", "N.nb", "-ui"], "notebook", ec.NB_PREFIX + ec.PRIVATE + "openNotebook[" + ec.pack("N.nb") + "]"),
            (["-code", "c", "-windowsize", "800", "600"], "code",
             ec.NB_PREFIX + ec.PRIVATE + "buildNotebook[c,WindowSize->{800,600}]"),
            (["-nb", "N.nb", "-menutheme", "Minimal"], "notebook",
             ec.NB_PREFIX + ec.PRIVATE + 'openNotebook[' + ec.pack("N.nb")
             + ',WindowElements->{"VerticalScrollBar", "HorizontalScrollBar"},ClosingAutoSave->False]'),
        ]
        for args, source, code in cases:
            with self.subTest(args=args):
                self.check(args, code, [PROBE] + args, self.settings(source=source))

    def test_deployed_api_requests(self):
        code = ec.wrap_code("X", {"ui": "-", "source": "deployedapi"})
        self.check(["-deployedapi", "X", "-ui"], code, [], self.settings(source="deployedapi"))
        self.check(["-deployedapi", "X", "-args", "p", "q"], "X[KorvaneScript`Private`makeAssoc[]]",
                   ["p", "q"], self.settings(source="deployedapi"))

    def test_local_api_call(self):
        mode, timeout, program, _ = self.probe("-api", "X", "-local", "-args", "k=v", "bare",
                                               stdin=b"m=3, n=4\n", env={"KORVANESCRIPT_CLOUDBASE": "https://127.0.0.1:9/"})
        self.assertEqual((mode, timeout), (1, 0))
        self.assertEqual(program, ec.local_api_program("X", [("k", "v"), ("m", "3"), ("n", "4")]))
        self.assertEqual(ec.parse_local_api_program(program), ("X".encode(), [(b"k", b"v"), (b"m", b"3"), (b"n", b"4")]))
        mode, _, program, r = self.probe("-api", "Y", "-local", "-verbose", "-timeout", "9")
        self.assertEqual(mode, 2)
        self.assertEqual(program, ec.local_api_program("Y", []))
        self.assertIn(b"API Location:Y\n", r.stderr)

    def test_api_object_id_becomes_a_cloud_address(self):
        uuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"
        _, _, program, _ = self.probe("-api", uuid, "-local", env={"KORVANESCRIPT_CLOUDBASE": "https://127.0.0.1:9"})
        self.assertEqual(program, ec.local_api_program("https://127.0.0.1:9/objects/" + uuid, []))

    def test_verbose_request(self):
        args = ["-code", "1", "-verbose"]
        _, r = self.check(args, "1", [PROBE] + args, self.settings(source="code", verbose="-"), mode=2)
        self.assertIn(b"Performing '-code' parsing. KorvaneLanguage->1\n", r.stderr)

    def test_cloud_body(self):
        args = ["-code", "1+1", "-cloud", "https://127.0.0.1:9/"]
        self.check(args, "1+1", [PROBE] + args,
                   self.settings(source="code", cloud="https://127.0.0.1:9/"), stdin=b"in\x00put\xfe")

    def test_timeouts_print_and_format(self):
        cases = [
            (["-timeout", "10"], {"timeout_value": 10}),
            (["-timeout", "abc"], {}),
            (["-timeout", "10", "Failed"], {"timeout_value": 10, "timedout": "Failed"}),
            (["-print", "all"], {"print": "All"}),
            (["-print"], {"print": "True"}),
            (["-charset", "ISO8859-1"], {"charset": "ISO8859-1"}),
            (["-format", "CSV:CharacterEncoding->UTF8"], {"format": "CSV", "formatoptions": "{CharacterEncoding->UTF8}"}),
            (["-linewise"], {"linewise": "True"}),
        ]
        for extra, over in cases:
            with self.subTest(extra=extra):
                args = ["-code", "2"] + extra
                parsed, _ = self.check(args, "2", [PROBE] + args, self.settings(source="code", **over))
                self.assertEqual(parsed["raw"]["printnumeric"], {"All": "2", "True": "1"}.get(over.get("print"), "0"))

    def test_large_code_arrives_in_two_pieces(self):
        body = bytearray(os.urandom(15_000_001))
        body[0:1] = b"x"        # no "#!" first line
        body[-1:] = b"z"        # nothing for the script rules to trim
        path = self.world.write("big.kl", bytes(body))
        _, _, program, _ = self.probe("-file", path)
        parsed = ec.parse_program(program)
        self.assertEqual(parsed["code_pieces"], [20_000_000, 4])
        self.assertEqual(parsed["code"], bytes(body))

    @unittest.skipUnless(minikernel_path(), "the minikernel is not built")
    def test_local_programs_evaluate_in_the_minikernel(self):
        """The probe's local programs, as a kernel would get them over a
        link, evaluated by the minikernel's batch mode: piped input is read
        from its file and printed output lands in the buffer file."""
        script = self.world.write("s.kl", "Print[$ScriptCommandLine]\n")
        cases = [
            (["-code", "1+1"], b"", "2\n", ""),
            (["-code", "StringJoin[$ScriptInputString, \"!\"]"], b"hello", "hello!\n", ""),
            (["-file", script, "a", "b"], b"", "", "{%s, a, b}\n" % script),
            (["-function", "f", "-signature", "Integer", "-args", "1", "2"], b"", "f[1, 2]\n", ""),
        ]
        for args, stdin, result, printed in cases:
            with self.subTest(args=args):
                _, _, program, _ = self.probe(*args, stdin=stdin)
                r = subprocess.run([minikernel_path(), "-batch"], input=program.encode("latin-1"),
                                   capture_output=True, timeout=60)
                answer = json.loads(r.stdout)
                self.assertTrue(answer["Success"], answer)
                self.assertEqual(answer["Result"], result)
                buffer = ec.parse_program(program)["stdoutbuffer"].decode()
                with open(buffer) as f:
                    self.assertEqual(f.read(), printed)


if __name__ == "__main__":
    unittest.main()
