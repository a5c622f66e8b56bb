"""Requests evaluated in the cloud stand-in (testing/cloud), which checks
every OAuth signature with oauthlib and evaluates the posted program with
the minikernel's batch mode. Each request must print the evaluated result
and end with the evaluation's exit code; what the stand-in received is read
back with evalcheck."""
import os
import subprocess
import time
import unittest

import evalcheck as ec
from kscloud import CloudService, credential_files
from kstest import KsTestCase, minikernel_path

def have_oauthlib():
    r = subprocess.run(["/usr/bin/python3", "-c", "import oauthlib"], capture_output=True, timeout=30)
    return r.returncode == 0


@unittest.skipUnless(minikernel_path() and os.path.exists("/usr/bin/python3") and have_oauthlib(),
                     "needs the minikernel and python3-oauthlib")
class CloudRequestTest(KsTestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start()

    def start(self, *extra):
        return CloudService(self, *extra, lifetime=120, max_requests=200)

    def cloud(self, *args, service=None, **kw):
        service = service or self.service
        # The cloud options go first: words after a "#!" script are its own.
        return self.ks("-cloud", service.base, "-noverifypeer", *args, **kw)

    def login(self, service=None):
        r = self.cloud("-authenticate", "-username", "user", "-password", "pw", service=service)
        self.assertEqual(r.returncode, 0, r.stderr)

    def evaluation_bodies(self, service=None):
        return [q["body"] for q in (service or self.service).requests() if q["path"] == "/evaluations"]

    def test_requests_print_the_result_and_exit_code(self):
        self.login()
        script = self.world.write("s.kl", "#!/usr/bin/korvanescript\nPrint[$ScriptCommandLine]\nExit[4]\n")
        values = self.world.write("v.kl", "1\n2\n")
        cases = [
            (["-code", "1+1"], b"", b"2\n", 0),
            (["-code", "Print[5];Exit[3]"], b"", b"5\n", 3),
            (["-code", "$ScriptInputString"], b"piped text", b"piped text\n", 0),
            (["-file", script, "a", "b"], b"", ("{%s, a, b}\n" % script).encode(), 4),
            (["-file", values, "-print", "all"], b"", b"1\n2\n", 0),
            (["-file", values], b"", b"", 0),
            (["-function", "f", "-signature", "Integer", "-args", "1", "2"], b"", b"f[1, 2]\n", 0),
            (["-code", "6*7", "-timeout", "abc"], b"", b"42\n", 0),
            (["-code", "6*7", "-timeout", "30"], b"", b"42\n", 0),
        ]
        for args, stdin, out, code in cases:
            with self.subTest(args=args):
                before = len(self.evaluation_bodies())
                r = self.cloud(*args, stdin=stdin)
                self.assertEqual((r.stdout, r.returncode), (out, code), r.stderr)
                bodies = self.evaluation_bodies()
                self.assertEqual(len(bodies), before + 1)
                parsed = ec.parse_program(bodies[-1])
                self.assertTrue(parsed["cloud"])
                self.assertEqual(parsed["$ScriptInputString"], stdin)
        # Only the one login: later runs used the stored credentials.
        logins = [q for q in self.service.requests() if q["path"] == "/oauth/access_token"]
        self.assertEqual(len(logins), 1)
        self.assertTrue(all(q.get("signature_ok") for q in self.service.requests()))

    def test_passwords_never_reach_the_posted_program(self):
        # Each form logs in with the password (the stand-in accepts only
        # "pw") and then posts the request, whose script arguments are the
        # command line: the password must not be among them.
        forms = [["-username", "user", "-password", "pw"],
                 ["-username", "user", "-password=pw"],
                 ["-authenticate", "user", "pw"],
                 ["-authenticate=user", "pw"],
                 ["-connect=user", "pw"]]
        for form in forms:
            with self.subTest(form=form):
                for f in credential_files(self.world):
                    os.remove(f)
                r = self.cloud(*form, "-code", "1+1", stdin=None)
                self.assertEqual((r.stdout, r.returncode), (b"2\n", 0), r.stderr)
                parsed = ec.parse_program(self.evaluation_bodies()[-1])
                self.assertNotIn(b"pw", parsed["scriptargs"])
                self.assertFalse(any(b"=pw" in a for a in parsed["scriptargs"]), parsed["scriptargs"])

    def test_code_file_named_by_object_id_is_downloaded_then_evaluated(self):
        self.login()
        uuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"
        os.makedirs(os.path.join(self.service.dir, "files"))
        with open(os.path.join(self.service.dir, "files", uuid), "w") as f:
            f.write("#!/usr/bin/korvanescript\nPrint[$ScriptCommandLine]\n6*7\n")
        r = self.cloud("-file", uuid, "x", "-print")
        self.assertEqual((r.stdout, r.returncode), (("{%s, x}\n42\n" % uuid).encode(), 0), r.stderr)
        # A missing object is an error page, never code.
        r = self.cloud("-file", "1a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d")
        self.assertEqual((r.stdout, r.returncode), (b"", 255), r.stderr)
        self.assertEqual(len(self.evaluation_bodies()), 1)

    def test_verbose_run_shows_base_timeout_and_raw_answer(self):
        self.login()
        r = self.cloud("-code", "1+1", "-verbose", "-timeout", "20")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("Cloud Base->%s\nTimeout->20\n" % self.service.base).encode(), r.stderr)
        raw, _, rest = r.stdout.partition(b"\n")
        self.assertTrue(raw.startswith(b'<|"Success" -> True'), r.stdout)
        self.assertEqual(ec.parse_program(self.evaluation_bodies()[-1])["raw"]["setuptype"], "4")

    def test_failed_login_ends_with_failure_and_posts_nothing(self):
        # No stored credentials, no name or password and nothing to type.
        r = self.cloud("-code", "1+1", stdin=None)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(self.evaluation_bodies(), [])

    def test_failed_transfer_ends_with_failure(self):
        self.login()
        self.service.stop()
        r = self.cloud("-code", "1+1")
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)

    def test_transfer_time_limit_prints_the_marker_and_exits_zero(self):
        slow = self.start("--delay", "20")
        self.login(slow)
        started = time.monotonic()
        r = self.cloud("-code", "1", "-timeout", "1", service=slow, deadline=60)
        self.assertEqual((r.stdout, r.returncode), (b"$TimedOut\n", 0), r.stderr)
        self.assertLess(time.monotonic() - started, 15)

    def test_signed_api_calls(self):
        self.login()
        os.makedirs(os.path.join(self.service.dir, "plain"))
        with open(os.path.join(self.service.dir, "plain", "hello.txt"), "w") as f:
            f.write("hello")
        r = self.cloud("-api", self.service.base + "plain/hello.txt")
        self.assertEqual((r.stdout, r.returncode), (b"hello\n", 0), r.stderr)
        # A failed signed call is a failure too.
        r = self.cloud("-api", self.service.base + "api/missing", "-args", "a=1")
        self.assertEqual((r.stdout, r.returncode), (b"Not found\n", 255), r.stderr)
        # Words piped to an API request become its arguments, in order; the
        # answer's JSON Result field is printed.
        r = self.cloud("-api", self.service.base + "api/echo", "-args", "x=0", stdin=b"a=1, b=2\n")
        self.assertEqual((r.stdout, r.returncode), (b"POST x=0 a=1 b=2\n", 0), r.stderr)

    def test_unsigned_api_call_that_needs_a_login(self):
        r = self.cloud("-api", self.service.base + "api/echo", "-args", "a=1", stdin=None)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stdout, b"")
        paths = [q["path"].split("?")[0] for q in self.service.requests()]
        self.assertEqual(paths[:2], ["/api/echo", "/oauth/authorize/cloud"])
        self.assertNotIn("/api/echo", paths[2:])


if __name__ == "__main__":
    unittest.main()
