"""A -permissionskey value is a secret: it reaches neither the kernel's
command line, nor the script arguments of an evaluation program, nor debug
output."""
import os

import evalcheck as ec
from kstest import BUILD_DIR, KsTestCase

PROBE = os.path.join(BUILD_DIR, "tests", "ks_evalprogram_probe")
SECRET = "pk-6f1e0c"


class PermissionsKeyTest(KsTestCase):
    def test_not_on_the_kernel_command_line_nor_in_debug_output(self):
        kernel = self.world.write("KorvaneKernel",
                                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n", 0o755)
        self.world.write("f.k", "")
        for form in (["-permissionskey", SECRET], [f"--permissionskey={SECRET}"]):
            with self.subTest(form=form):
                r = self.ks("-debug", *form, "-script", "f.k", "a", env={"KORVANESCRIPT_KERNELPATH": kernel})
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(kernel + ".args", "rb") as f:
                    words = f.read().decode().split("\0")[:-1]
                self.assertEqual(words[-3:], ["--", "f.k", "a"])
                self.assertNotIn(SECRET, " ".join(words))
                self.assertIn(b"(debug) Kernel command line: ", r.stderr)
                self.assertNotIn(SECRET.encode(), r.stderr)

    def test_not_in_the_script_arguments_of_a_program(self):
        if not os.access(PROBE, os.X_OK):
            self.skipTest("the program probe is not built")
        for local in (True, False):
            with self.subTest(local=local):
                where = [] if local else ["-cloud", "https://127.0.0.1:9/"]
                r = self.world.run(["-code", "1", "-permissionskey", SECRET, "-debug", *where], binary=PROBE)
                self.assertEqual(r.returncode, 0, r.stderr)
                program = r.stdout.partition(b"\n")[2].decode("latin-1")
                args = ec.parse_program(program)["scriptargs"]
                self.assertEqual(args, [ec.as_bytes(a) for a in (PROBE, "-code", "1", "-permissionskey", "-debug",
                                                                  *where)])
                self.assertNotIn(SECRET.encode(), r.stderr)
