"""Cloud evaluation, deployed-API calls and cloud file downloads through the
binary, against the stand-in service (which checks every signature with
oauthlib and evaluates with the minikernel's batch mode when it is built)."""
import os
import threading
import time
import unittest

from kstest import KsTestCase
from kscloud import CloudService, credential_files

OBJECT_ID = "0f3c1a2b-1111-2222-3333-444455556666"
# API calls that are not about the time limit get a generous one: the
# default (5 s, handshake and the stand-in's signature check included) can
# pass on a loaded machine.
API_LIMIT = "55"


class CloudRequestTest(KsTestCase):
    def service(self, *extra):
        svc = CloudService(self, *extra)
        self.world.env["KORVANESCRIPT_CLOUDBASE"] = svc.base
        return svc

    def login(self, svc):
        r = self.ks("-authenticate", "user", "pw", "-cloud", svc.base, "-noverifypeer")
        self.assertEqual(r.returncode, 0, r.stderr)

    def assert_all_signed(self, svc, expected_paths):
        log = svc.requests()
        self.assertEqual([entry["path"].split("?")[0] for entry in log], expected_paths)
        for entry in log:
            if entry["auth"]:
                self.assertTrue(entry.get("signature_ok"), entry)

    def test_code_is_evaluated_in_the_cloud(self):
        svc = self.service()
        self.login(svc)
        r = self.ks("-cloud", svc.base, "-noverifypeer", "-code", "Print[1]; 1+1")
        self.assertEqual((r.returncode, r.stdout), (0, b"1\n2\n"), r.stderr)
        r = self.ks("-cloud", svc.base, "-noverifypeer", "-code", "Exit[3]")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assert_all_signed(svc, ["/oauth/access_token", "/evaluations", "/evaluations"])
        self.assertTrue(svc.requests()[1]["body"].startswith("evaluations=KorvaneScript`Private`code="))

    def test_first_evaluation_logs_in_and_stores_credentials(self):
        svc = self.service()
        r = self.ks("-cloud", svc.base, "-noverifypeer", "-username", "user", "-password", "pw",
                    "-code", "2+3")
        self.assertEqual((r.returncode, r.stdout), (0, b"5\n"), r.stderr)
        self.assertEqual(len(credential_files(self.world)), 1)
        self.assert_all_signed(svc, ["/oauth/access_token", "/evaluations"])

    def test_time_limit_gives_timed_out(self):
        svc = self.service("--delay", "12")
        self.login(svc)
        start = time.monotonic()
        r = self.ks("-cloud", svc.base, "-noverifypeer", "-timeout", "1", "-code", "1")
        end = time.monotonic()
        self.assertEqual((r.returncode, r.stdout), (0, b"$TimedOut\n"), r.stderr)
        # Never before the limit of 1 + 5 s; and after it, without waiting for
        # the answer. The upper bound counts from the request's arrival: the
        # program's own start can take seconds on a loaded machine.
        self.assertGreater(end - start, 5.5)
        self.assertEqual(len(svc.arrivals()), 2)
        self.assertLess(end - svc.arrivals()[-1], 10)

    def test_api_call_signs_in_then_retries_signed(self):
        svc = self.service()
        # The name and password are typed at the prompt, later than the
        # moment piped input would have been taken as arguments: that is
        # before the first, unsigned call reaches the service. (A fixed pause
        # was not enough on a loaded machine, where the program can take
        # longer than that to start.)
        read_end, write_end = os.pipe()

        def type_later():
            deadline = time.monotonic() + 30
            while not svc.requests() and time.monotonic() < deadline:
                time.sleep(0.05)
            os.write(write_end, b"user\npw\n")
            os.close(write_end)
        typist = threading.Thread(target=type_later)
        typist.start()
        with os.fdopen(read_end, "rb") as stdin:
            r = self.ks("-api", svc.base + "api/echo", "-noverifypeer", "-timeout", API_LIMIT, "-permissionskey", "K",
                        "-args", "x=1", "y=2", stdin=stdin)
        typist.join()
        self.assertEqual((r.returncode, r.stdout), (0, b"POST x=1 y=2 query:_key=K\n"), r.stderr)
        self.assert_all_signed(svc, ["/api/echo", "/oauth/authorize/cloud", "/oauth/access_token", "/api/echo"])
        self.assertEqual(svc.requests()[0]["auth"], "")
        # Stored now: the next call is signed at once, and a GET without arguments.
        r = self.ks("-api", svc.base + "api/echo", "-noverifypeer", "-timeout", API_LIMIT)
        self.assertEqual((r.returncode, r.stdout), (0, b"GET\n"), r.stderr)
        self.assertEqual(svc.requests()[-1]["method"], "GET")
        self.assertTrue(svc.requests()[-1]["signature_ok"])

    def test_api_errors_are_failures(self):
        svc = self.service()
        self.login(svc)
        for api, line in [("api/missing", b"Not found\n"),
                          ("api/badparam", "No result \u2014 at least one parameter could not be interpreted\n".encode())]:
            with self.subTest(api):
                r = self.ks("-api", svc.base + api, "-noverifypeer", "-timeout", API_LIMIT, "-args", "x=1")
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, line)

    def test_cloud_file_argument_is_downloaded_with_progress(self):
        svc = self.service()
        os.makedirs(os.path.join(svc.dir, "files"))
        with open(os.path.join(svc.dir, "files", OBJECT_ID), "w") as f:
            f.write("contents of the cloud object")
        self.login(svc)
        r = self.ks("-api", svc.base + "api/echo", "-noverifypeer", "-timeout", API_LIMIT, "-verbose", "-args",
                    "src=file=" + OBJECT_ID)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"POST src=contents of the cloud object\n")
        self.assertIn(f"Downloading file {svc.base}files/{OBJECT_ID}\n".encode(), r.stderr)
        self.assertIn(b"100% [" + b"=" * 30 + b"] 28/28\r", r.stderr)
        download = [e for e in svc.requests() if e["path"].startswith("/files/")]
        self.assertEqual(len(download), 1)
        self.assertTrue(download[0]["signature_ok"])
        self.assertEqual(download[0]["accept"], "application/vnd.korvane.v1")


class CloudBadServiceTest(KsTestCase):
    """A broken service during an evaluation: one line, a non-zero exit,
    nothing printed as a result, stored credentials untouched."""

    def test_faults(self):
        for fault in ["malformed", "truncated", "status500", "redirectloop"]:
            with self.subTest(fault):
                svc = CloudService(self, "--fault", fault)
                # Credentials stored earlier, to see that nothing touches them.
                self.assertEqual(self.ks("-disconnect", "-cloud", svc.base).returncode, 0)
                [path] = credential_files(self.world)
                stored = "t" * 24 + "\n" + "s" * 32 + "\n"
                with open(path, "w") as f:
                    f.write(stored)
                r = self.ks("-cloud", svc.base, "-noverifypeer", "-code", "1+1")
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), stored)
                os.unlink(path)
                svc.stop()


if __name__ == "__main__":
    unittest.main()
