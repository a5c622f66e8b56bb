"""Kernel discovery through -showkernels and the configuration file, on
installation trees made in the test's own folder. Expected paths come from
coreutils realpath, configuration files are read back with configparser."""
import configparser
import os
import shlex
import shutil
import subprocess
import unittest

from kstest import BINARY, KsTestCase

KERNEL = "#!/bin/sh\nexit 0\n"
FIXED = ("/usr/local/bin/KorvaneKernel", "/usr/bin/korvane")
ANY_HEAD = "Among all detected Korvane product installations, the best KorvaneKernel location is the following:"
ENGINE_HEAD = "Among all detected Korvane Engine installations, the best KorvaneKernel location is the following:"
ENGINE_ID = 'ProductIDName "KorvaneEngine"\n'
DESKTOP_ID = 'ProductIDName "KorvaneDesktop"\n'


def realpath(path):
    return subprocess.run(["realpath", "--", path], capture_output=True, text=True, check=True,
                          timeout=10).stdout.rstrip("\n")


class DiscoveryTest(KsTestCase):
    def setUp(self):
        super().setUp()
        self.conf = os.path.join(self.world.config, "Korvane", "KorvaneScript", "KorvaneScript.conf")

    def kernel(self, rel, text=KERNEL, mode=0o755):
        return self.world.write(rel, text, mode)

    def product(self, folder, text):
        self.world.write(os.path.join(folder, "Configuration", "Licensing", "ProductInfo.txt"), text)

    def write_conf(self, text):
        os.makedirs(os.path.dirname(self.conf), exist_ok=True)
        with open(self.conf, "w") as f:
            f.write(text)

    def read_conf(self):
        p = configparser.ConfigParser(interpolation=None)
        p.optionxform = str
        with open(self.conf) as f:
            p.read_string("[top]\n" + f.read())
        return dict(p["top"])

    def show(self, env=None, binary=None):
        """Runs -showkernels; gives the any-edition and Engine-only answers."""
        r = self.world.run(["-showkernels"], env=env, binary=binary)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        lines = r.stdout.decode().split("\n")
        self.assertEqual(lines[:2], ["", ANY_HEAD])
        self.assertEqual(lines[3:5], ["", ENGINE_HEAD])
        self.assertEqual(lines[6:], ["", ""])
        self.assertTrue(lines[2].startswith("\t") and lines[5].startswith("\t"), lines)
        return lines[2][1:], lines[5][1:]

    def installed_copy(self, folder):
        """This program placed inside an installation tree (a hard link, so
        that /proc/self/exe names the tree)."""
        target = self.world.path(folder, "korvanescript")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            os.link(BINARY, target)
        except OSError:
            shutil.copy2(BINARY, target)
        return target

    def test_order_of_the_sources(self):
        a = self.kernel("a/KorvaneKernel")
        b = self.kernel("b/KorvaneKernel")
        c = self.kernel("c/KorvaneKernel")
        p = self.kernel("inst/Korvane Engine/bin/KorvaneKernel")
        d = self.kernel("bin/KorvaneKernel")  # the world's bin folder is on PATH
        installed = self.installed_copy("inst/Korvane Engine/bin")
        cases = [
            ("environment", {"KORVANESCRIPT_KERNELPATH": a, "KorvaneKernel": b}, True, installed, a),
            ("KorvaneKernel", {"KorvaneKernel": b}, True, installed, b),
            ("configuration", {}, True, installed, c),
            ("program folder", {}, False, installed, p),
            ("PATH", {}, False, None, d),
        ]
        for name, env, with_conf, binary, expected in cases:
            with self.subTest(name):
                if with_conf:
                    self.write_conf(f"KORVANESCRIPT_KERNELPATH={c}\n")
                elif os.path.exists(self.conf):
                    os.remove(self.conf)
                self.assertEqual(self.show(env=env, binary=binary), (realpath(expected), ""))
        if any(os.path.exists(f) for f in FIXED):
            self.skipTest("a kernel is installed at a fixed location on this machine")
        os.remove(d)
        self.assertEqual(self.show(), ("", ""))

    def test_fixed_location_comes_after_path(self):
        # /usr/local/bin is replaced by an empty tmpfs in a mount namespace of
        # the test's own, so the machine's folder is never touched.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private mount namespace")
        kernel = self.kernel("fixed/KorvaneKernel")
        fixed = "/usr/local/bin/KorvaneKernel"
        setup = f"mount -t tmpfs none /usr/local/bin && cp {shlex.quote(kernel)} {fixed} && "
        for on_path in (False, True):
            with self.subTest(on_path=on_path):
                expected = realpath(self.kernel("bin/KorvaneKernel")) if on_path else fixed
                r = self.world.run(["-m", "--propagation", "private", "sh", "-c",
                                    setup + f"exec {shlex.quote(BINARY)} -showkernels"], binary="unshare")
                if r.returncode != 0 and b"mount" in r.stderr:
                    self.skipTest("mount namespaces are not available here")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode().split("\n")[2], "\t" + expected)
                self.assertEqual(self.read_conf()["//KORVANESCRIPT_KERNELPATH"], expected)
                os.remove(self.conf)

    def test_program_folder_of_an_installed_system(self):
        # <root>/SystemFiles/Kernel/Binaries/<system>/ holds the program; the
        # kernel is <root>/Executables/KorvaneKernel.
        kernel = self.kernel("Root/Executables/KorvaneKernel")
        installed = self.installed_copy("Root/SystemFiles/Kernel/Binaries/Linux-ARM64")
        self.assertEqual(self.show(binary=installed)[0], kernel)
        self.assertEqual(self.read_conf()["//KORVANESCRIPT_KERNELPATH"], kernel)

    def test_engine_filter(self):
        self.product("desk", DESKTOP_ID)
        desktop = self.kernel("desk/Executables/KorvaneKernel")
        # The lower ProductInfo.txt lacks the Engine id; the walk goes on up.
        self.product("eng", ENGINE_ID)
        self.product("eng/sub", DESKTOP_ID)
        engine = self.kernel("eng/sub/Executables/KorvaneKernel")
        env = {"KORVANESCRIPT_KERNELPATH": desktop,
               "PATH": os.path.dirname(engine) + ":" + self.world.env["PATH"]}
        # A working kernel of another edition in the variable is no error for
        # the Engine-only search, which goes on to PATH.
        self.assertEqual(self.show(env=env), (desktop, engine))
        self.assertEqual(self.show(env={"KORVANESCRIPT_KERNELPATH": engine}), (engine, engine))

    def test_paths_are_canonical(self):
        target = self.kernel("real/KorvaneKernel")
        os.makedirs(self.world.path("x"))
        os.symlink("../real/KorvaneKernel", self.world.path("x", "alias"))
        os.symlink(self.world.path("real"), self.world.path("reallink"))
        cases = [
            ("variable through a link and ..", {"KORVANESCRIPT_KERNELPATH": self.world.path("x", "..", "x", "alias")}),
            ("relative KorvaneKernel", {"KorvaneKernel": "x/../reallink/KorvaneKernel"}),
            ("PATH through a linked folder", {"PATH": self.world.path("reallink") + "/"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                self.assertEqual(self.show(env=env)[0], realpath(target))

    def test_suggestion_only_when_no_path_is_set(self):
        found = realpath(self.kernel("bin/KorvaneKernel"))
        self.show()
        conf = self.read_conf()
        self.assertEqual(conf["//KORVANESCRIPT_KERNELPATH"], found)
        self.assertNotIn("KORVANESCRIPT_KERNELPATH", conf)

        # An empty configured path is ignored by the search but still counts
        # as set: the suggestion is not written.
        self.write_conf("KORVANESCRIPT_KERNELPATH=\n")
        self.assertEqual(self.show()[0], found)
        self.assertEqual(self.read_conf(), {"KORVANESCRIPT_KERNELPATH": ""})

        # A path from the settings is not recorded.
        os.remove(self.conf)
        other = self.kernel("o/KorvaneKernel")
        self.show(env={"KORVANESCRIPT_KERNELPATH": other})
        self.assertEqual(self.read_conf()["//KORVANESCRIPT_KERNELPATH"], "")

    def test_unusable_configured_paths_end_with_255(self):
        self.kernel("n/KorvaneKernel", "x", 0o644)
        odd = self.world.path("n", "..", "n", "KorvaneKernel")
        env_msg = "Unable to use path provided by environment variable KORVANESCRIPT_KERNELPATH: "
        conf_msg = "Unable to use path provided by configuration file setting KORVANESCRIPT_KERNELPATH: "
        cases = [
            ("empty variable", {"KORVANESCRIPT_KERNELPATH": ""}, None, env_msg + "\n"),
            ("not executable", {"KORVANESCRIPT_KERNELPATH": odd}, None, env_msg + odd + "\n"),
            ("configuration", {}, f"KORVANESCRIPT_KERNELPATH={odd}\n", conf_msg + odd + "\n"),
        ]
        for name, env, conf, message in cases:
            with self.subTest(name):
                if conf:
                    self.write_conf(conf)
                for args in (["-showkernels"], ["-script", "f.k"]):
                    r = self.world.run(args, env=env)
                    self.assertEqual((r.returncode, r.stderr.decode()), (255, message))
        # The KorvaneKernel variable naming something unusable is passed over.
        os.remove(self.conf)
        found = realpath(self.kernel("bin/KorvaneKernel"))
        self.assertEqual(self.show(env={"KorvaneKernel": odd})[0], found)


if __name__ == "__main__":
    unittest.main()
