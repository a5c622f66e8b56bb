"""-configure and the configuration file, read back with Python's own INI
parser."""
import configparser
import os
import unittest

from kstest import KsTestCase


def read_ini(path):
    parser = configparser.ConfigParser(delimiters=("=",), interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    with open(path) as f:
        parser.read_string("[top]\n" + f.read())
    return list(parser["top"].items())


class ConfigureTest(KsTestCase):
    def conf(self):
        return self.world.path("config", "Korvane", "KorvaneScript", "KorvaneScript.conf")

    def test_set_then_print(self):
        r = self.ks("-configure", "KORVANESCRIPT_CLOUDBASE=https://c.example/")
        self.assertEqual((r.returncode, r.stderr), (0, b"Configured:KORVANESCRIPT_CLOUDBASE=https://c.example/\n"))
        items = read_ini(self.conf())
        self.assertEqual(items[-1], ("KORVANESCRIPT_CLOUDBASE", "https://c.example/"))
        self.assertNotIn("//KORVANESCRIPT_CLOUDBASE", dict(items))
        self.assertIn("//KORVANESCRIPT_KERNELPATH", dict(items))

        r = self.ks("-configure")
        self.assertEqual(r.returncode, 0)
        with open(self.conf()) as f:
            content = f.read()
        expected = ("Configuration format: korvanescript -configure KEY=VALUE\n"
                    "Available keys: KORVANESCRIPT_KERNELPATH, KORVANESCRIPT_AUTHENTICATIONPATH, "
                    "KORVANESCRIPT_CLOUDBASE\n"
                    f"Configuration file location: {self.conf()}\n\nConfiguration file:\n{content}\n")
        self.assertEqual(r.stderr.decode(), expected)

    def test_invalid_elements_fail_after_the_valid_ones(self):
        r = self.ks("-configure", "NOPE=1", "KORVANESCRIPT_KERNELPATH=/k", "broken")
        self.assertEqual(r.returncode, 255)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[:3], ["Failure to configure: Invalid key: NOPE",
                                     "Configured:KORVANESCRIPT_KERNELPATH=/k",
                                     "Failure to configure: Incomplete argument: broken"])
        self.assertEqual(lines[3], "Configuration format: korvanescript -configure KEY=VALUE")
        self.assertEqual(lines[-1], "Configuration file location: " + self.conf())
        self.assertEqual(dict(read_ini(self.conf()))["KORVANESCRIPT_KERNELPATH"], "/k")

    def test_malformed_file_is_reported_not_overwritten(self):
        os.makedirs(os.path.dirname(self.conf()))
        with open(self.conf(), "w") as f:
            f.write("A=1\nA=2\n")
        r = self.ks("-configure", "KORVANESCRIPT_CLOUDBASE=x")
        self.assertEqual(r.returncode, 255)
        self.assertTrue(r.stderr.startswith(
            f"Failed to open configuaration file at path: {self.conf()}\n".encode()), r.stderr)
        self.assertNotIn(b"Configured:", r.stderr)
        with open(self.conf()) as f:
            self.assertEqual(f.read(), "A=1\nA=2\n")
        self.assertEqual(self.ks("-version").returncode, 0)

    def test_explicit_path_folders_are_created(self):
        path = self.world.path("elsewhere", "deep", "ks.conf")
        r = self.ks("-configure", "KORVANESCRIPT_CLOUDBASE=https://e.example/",
                    env={"KORVANESCRIPT_CONFIGURATIONPATH": path})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_ini(path)[-1], ("KORVANESCRIPT_CLOUDBASE", "https://e.example/"))

    def test_a_configuration_path_that_is_no_regular_file_is_never_read(self):
        # A FIFO would block every read; a device would be read without end.
        fifo = self.world.path("conf.fifo")
        os.mkfifo(fifo)
        for path in (fifo, "/dev/zero"):
            env = {"KORVANESCRIPT_CONFIGURATIONPATH": path}
            with self.subTest(path=path):
                r = self.ks("-configure", "KORVANESCRIPT_CLOUDBASE=x", env=env, deadline=10)
                self.assertEqual(r.returncode, 255)
                self.assertTrue(r.stderr.startswith(
                    f"Failed to open configuaration file at path: {path}\n".encode()), r.stderr)
                r = self.ks("-configure", env=env, deadline=10)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stderr.endswith(b"Configuration file:\n"), r.stderr[-200:])
                r = self.ks("-showkernels", env=env, deadline=10)
                self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(fifo).st_mode & 0o170000, 0o010000)


if __name__ == "__main__":
    unittest.main()
