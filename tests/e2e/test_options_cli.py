"""Options, help, version and the dispatch's own exits, driven through the
real binary."""
import re
import unittest

from kstest import BINARY, KsTestCase

# Visible options in table order, as the help text shows them.
HELP_OPTIONS = [
    "-h, -help", "-c, -code KL", "-f, -file PATH", "-a, -api URL|UUID", "-fun, -function KL",
    "-o, -cloud [CLOUDBASE]", "-l, -local [KERNELPATH]", "--, -args ARGS...", "-s, -signature TYPE...",
    "-v, -verbose", "-authenticate [ID PASS]", "-disconnect", "-configure [KEY=VAL...]", "-version",
    "-username USERNAME", "-password PASSWORD", "-permissionskey KEY", "-k, -noverifypeer",
    "-timeout SECONDS [VALUE]", "-charset ENCODING", "-format TYPE", "-print [all]", "-linewise",
    "-script ARGS...",
]
BANNER = b"KorvaneScript 1.10.0 for Linux ARM (64-bit)\n"


class HelpTest(KsTestCase):
    def check_help(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        self.assertTrue(text.startswith("OPTIONS:\n"), text[:40])
        starts = []
        columns = set()
        for line in text.splitlines()[1:]:
            if not line.strip():
                continue
            m = re.match(r"^  (\S.*?)  +(\S.*)$", line)
            if m and m.group(1).startswith("-"):
                starts.append(m.group(1))
                columns.add(m.start(2))
            else:
                # A wrapped description line starts at the description column.
                columns.add(len(line) - len(line.lstrip(" ")))
        self.assertEqual(starts, HELP_OPTIONS)
        self.assertEqual(len(columns), 1, f"descriptions not aligned: {columns}")
        self.assertNotIn(" ]", text)

    def test_help_alone_and_beside_a_request(self):
        alone = self.ks("-help")
        self.check_help(alone)
        for extra in (["-code", "1+1"], ["-code"], ["-h", "-version"]):
            r = self.ks("-help", *extra)
            self.check_help(r)
            self.assertEqual(r.stdout, alone.stdout)
            self.assertEqual(r.stderr, b"")


class VersionTest(KsTestCase):
    def test_banner_and_creation_id(self):
        r = self.ks("-version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, BANNER, b""))
        r = self.ks("-version", "-debug")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^KorvaneScript 1\.10\.0 for Linux ARM \(64-bit\)\nCreation ID: \d+\n$")

    def test_a_script_named_like_the_option_makes_the_word_a_script(self):
        # A file of that name holding a "#!" line turns the only word into
        # "-file -version" (whose value then reads as an option); a file
        # without one changes nothing.
        for text, code, out, err in ((f"#!{BINARY}\nPrint[6*7]\n", 255, b"", b"Error: -file called with no argument.\n"),
                                     ("Print[6*7]\n", 0, BANNER, b"")):
            self.world.write("-version", text)
            r = self.ks("-version")
            self.assertEqual((r.returncode, r.stdout, r.stderr[:len(err)]), (code, out, err), r.stderr)

    def test_version_goes_on_to_the_request(self):
        plain = self.ks("-code", "1+1")
        both = self.ks("-version", "-code", "1+1")
        self.assertEqual(both.stdout, BANNER + plain.stdout)
        self.assertEqual(both.returncode, plain.returncode)


class DispatchExitsTest(KsTestCase):
    def test_cloud_or_local_alone_is_not_a_valid_combination(self):
        for args in (["-cloud"], ["-local"], ["-o", "https://c.example/"]):
            r = self.ks(*args)
            self.assertEqual((r.returncode, r.stderr), (0, b"Combination of options is not valid.\n"), args)

    def test_bad_input_gives_one_line_and_a_defined_exit(self):
        cases = [
            (["-code"], 255, b"Error: -code called with no argument.\nExample format is 'korvanescript -code code'\n"),
            (["-file"], 255,
             b"Error: -file called with no argument.\nExample format is 'korvanescript -file FilePath/FileName'\n"),
            (["-version=1"], 255, b"Error: Parsing of options failed.\n"),
            (["--version=yes", "-code", "1"], 255, b"Error: Parsing of options failed.\n"),
            (["-nosuchoption", "-version"], 0, b""),
            (["--nosuch", "x", "-version"], 0, b""),
        ]
        for args, code, err in cases:
            r = self.ks(*args)
            self.assertEqual((r.returncode, r.stderr), (code, err), args)

    def test_attached_value_of_a_valued_option(self):
        # The parser takes "-code=1" as the value 1, exactly like "-code 1".
        attached = self.ks("-code=1")
        separate = self.ks("-code", "1")
        self.assertEqual((attached.returncode, attached.stdout, attached.stderr),
                         (separate.returncode, separate.stdout, separate.stderr))

    def test_unreadable_code_file(self):
        # Whatever reads the file, the run ends with 255 after one line.
        r = self.ks("-code", "-file", self.world.path("missing.kl"))
        self.assertEqual(r.returncode, 255)
        self.assertEqual(len(r.stderr.decode().strip().splitlines()), 1, r.stderr)


class DisconnectTest(KsTestCase):
    def test_disconnect_writes_empty_credentials(self):
        r = self.ks("-disconnect", "-v", env={"KORVANESCRIPT_CLOUDBASE": "https://cloud.example.org/"})
        self.assertEqual((r.returncode, r.stderr), (0, b"Removing connection data.\n"))
        path = self.world.path("cache", "Korvane", "KorvaneScript", "connection_2392018890097907197")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\n\n")
        import os
        import stat
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_failed_save_is_not_success(self):
        blocker = self.world.write("plainfile", "x")
        r = self.ks("-disconnect", env={"KORVANESCRIPT_AUTHENTICATIONPATH": blocker + "/sub"})
        self.assertEqual(r.returncode, 255)
        self.assertTrue(r.stderr.startswith(b"Failed to open authentication file at path: " + blocker.encode()),
                        r.stderr)


if __name__ == "__main__":
    unittest.main()
