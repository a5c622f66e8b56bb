"""korvanescript -api NAME -local - against the stand-in kernel: the kernel
loads the API function saved as a local object, applies it to the
association of the arguments, and the front end prints the result. The API
function is saved by the kernel itself (Put to a LocalObject) in the run's
fresh HOME."""
import os
import unittest

from kstest import KsTestCase, minikernel_path

# The parameters' values are read as their types; the answer shows each.
API = ('Put[APIFunction[{"a" -> "Integer", "b"}, StringJoin[#b, ":", ToString[#a + 1]] &], '
       'LocalObject["myapi"]]\n'
       'Put[<|"a" -> 1|>, LocalObject["notapi"]]\n')
LEVEL_1 = b"Local Evaluation\n"


class LocalApiTest(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")
        script = self.world.write("save.m", API)
        r = self.world.run(["-script", script], binary=self.mini)
        self.assertEqual((r.returncode, r.stderr), (0, b""), r.stdout)
        self.env = {"KORVANESCRIPT_KERNELPATH": self.mini}

    def api(self, name, *args, stdin=b""):
        return self.ks("-api", name, "-local", "-", "-args", *args, stdin=stdin, env=self.env, deadline=60)

    def test_parameters_arrive_and_the_result_is_printed(self):
        cases = [  # (arguments, piped standard input, printed result)
            (["a=41", "b=answer"], b"", b"answer:42"),
            (["b=x", "a=-1"], b"", b"x:0"),
            # Bytes the kernel's string syntax would need escaped arrive as they are.
            (["a=1", 'b=\u00e9 "q" \\n'], b"", '\u00e9 "q" \\n:2'.encode()),
            # Words of piped standard input are arguments too.
            (["b=piped"], b"a=6,\n", b"piped:7"),
            # Arguments the API does not name are ignored.
            (["a=0", "b=y", "c=3"], b"", b"y:1"),
        ]
        for args, stdin, printed in cases:
            with self.subTest(args=args, stdin=stdin):
                r = self.api("myapi", *args, stdin=stdin)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, printed, LEVEL_1))

    def test_parameter_failures_are_the_kernels_messages(self):
        cases = [
            (["b=x"], b"APIFunction::miss: The parameter \"a\" has no value.\n"),
            (["a=many", "b=x"], b"APIFunction::nvld: \"many\" is not a valid value of the parameter \"a\" "
                                b"(\"Integer\").\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.api("myapi", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"$Failed", LEVEL_1 + message))

    def test_an_object_that_is_no_api_function(self):
        r = self.api("notapi", "a=1")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"File is not an APIFunction.", LEVEL_1))

    def test_a_missing_api(self):
        # No local object of that name (a name that would leave the object
        # store is none either): the kernel's cloud fetch is tried and fails
        # with its message; the local lookup's own failure is quiet. The
        # result is the kernel's $Failed, and as for any evaluation without an
        # exit code of its own, the exit status is 0.
        for name in ("nosuch", "../../../save.m"):
            with self.subTest(name=name):
                r = self.api(name, "a=1")
                self.assertEqual((r.returncode, r.stdout), (0, b"$Failed"))
                self.assertEqual(r.stderr, LEVEL_1 + b'CloudGet::nocloud: This kernel has no cloud connection: "'
                                 + name.encode() + b'" cannot be read.\n')

if __name__ == "__main__":
    unittest.main()
