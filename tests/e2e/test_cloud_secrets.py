"""Where the user's cloud secrets may go, and how much a cloud answer may
hold, checked through the binary against recording servers: a second
stand-in (https) or one serving plain http logs every request that reaches
it, so a token, a password, code or piped input that leaks shows up there."""
import json
import os
import time
import unittest

from kstest import KsTestCase
from kscloud import CloudService, credential_files

OBJECT_ID = "0f3c1a2b-1111-2222-3333-444455556666"
ANSWER_CAP = 512 << 20


class CloudSecretsTest(KsTestCase):
    def service(self, *extra, **kw):
        return CloudService(self, *extra, **kw)

    def login(self, svc):
        r = self.ks("-authenticate", "user", "pw", "-cloud", svc.base, "-noverifypeer")
        self.assertEqual(r.returncode, 0, r.stderr)
        [path] = credential_files(self.world)
        with open(path) as f:
            return f.read().split("\n")[0]

    def store_credentials(self, svc):
        """Credentials for svc's cloud without a login (the service under
        test may not answer one)."""
        for path in credential_files(self.world):
            os.unlink(path)
        self.assertEqual(self.ks("-disconnect", "-cloud", svc.base).returncode, 0)
        [path] = credential_files(self.world)
        with open(path, "w") as f:
            f.write("t" * 24 + "\n" + "s" * 32 + "\n")

    def assert_one_line(self, r):
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
        # A failed API call still ends its (empty) answer with a line break.
        self.assertEqual(r.stdout.strip(), b"")

    def test_token_and_signature_go_only_to_their_cloud(self):
        cloud = self.service()
        other = self.service(minikernel=False)
        token = self.login(cloud)
        # The cloud's host after "?" or "@": what a text cut would take for the host.
        confusing = f"https://127.0.0.1:{other.port}?www.127.0.0.1:{cloud.port}"
        userinfo = f"https://127.0.0.1:{cloud.port}@127.0.0.1:{other.port}"
        runs = [
            ["-api", confusing + "/api/echo"],
            ["-api", userinfo + "/api/echo", "-args", "x=1"],
            ["-api", f"https://127.0.0.1:{other.port}/api/echo"],
            ["-api", cloud.base + "api/echo", "-args", f"src=file={confusing}/obj/{OBJECT_ID}"],
            ["-api", cloud.base + "api/echo", "-args", f"src=url={userinfo}/obj/{OBJECT_ID}"],
            ["-file", f"{confusing}/obj/{OBJECT_ID}"],
        ]
        for args in runs:
            # The stored credentials are those of this cloud.
            args = args + ["-cloud", cloud.base, "-noverifypeer"]
            with self.subTest(args=args):
                before = len(other.requests())
                r = self.ks(*args, stdin=None)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                arrived = other.requests()[before:]
                self.assertTrue(arrived, "the request did not reach the other host")
                for entry in arrived:
                    # Credentials the address itself spells out are the
                    # user's to send; the cloud's never are.
                    if "@" not in " ".join(args):
                        self.assertEqual(entry["auth"], "", entry)
                    self.assertNotIn("OAuth", entry["auth"])
                    self.assertNotIn(token, json.dumps(entry))
        # The cloud saw only its own login: no second login for the other
        # host's request for a sign-in.
        self.assertEqual([e["path"] for e in cloud.requests()], ["/oauth/access_token"])

    def test_redirects_carry_no_secrets_away(self):
        for plain in (True, False):
            with self.subTest(recorder="http" if plain else "https on another port"):
                recorder = self.service(*(["--plain"] if plain else []), minikernel=False)
                cloud = self.service("--fault", "redirect", "--redirect-to", recorder.base)
                # A request with nothing to protect may follow to https elsewhere.
                r = self.ks("-api", cloud.base + "plain/none", "-noverifypeer", stdin=None)
                self.assertNotEqual(r.returncode, 0)
                followed = recorder.requests()
                self.assertEqual(len(followed), 0 if plain else 1, followed)

                r = self.ks("-authenticate", "user", "password-secret", "-cloud", cloud.base, "-noverifypeer",
                            stdin=None)
                self.assert_one_line(r)
                self.store_credentials(cloud)
                r = self.ks("-cloud", cloud.base, "-noverifypeer", "-code", 'Print["code-secret"]',
                            stdin=b"input-secret\n")
                self.assert_one_line(r)
                r = self.ks("-api", cloud.base + "api/echo", "-cloud", cloud.base, "-noverifypeer",
                            "-args", "x=argument-secret", stdin=None)
                self.assert_one_line(r)
                self.assertIn(b"redirected to " + recorder.base.rstrip("/").encode(), r.stderr)
                self.assertEqual(recorder.requests(), followed)
                # The redirects were offered: the cloud logged every request.
                self.assertEqual(len(cloud.requests()), 4)

    def test_endless_answer_stops_at_the_cap(self):
        for fault in ("endless", "huge"):
            with self.subTest(fault):
                cloud = self.service("--fault", fault, "--lifetime", "120", minikernel=False)
                self.store_credentials(cloud)
                deadline = time.monotonic() + 120
                r, usage = self.world.run_with_usage(["-cloud", cloud.base, "-noverifypeer", "-code", "1"],
                                                     deadline=120)
                out, err = r.stdout, r.stderr
                self.assertEqual(r.returncode, 255, err)
                self.assertEqual(out, b"")
                self.assertEqual(err, b"The cloud's answer is larger than 512 MiB; the transfer was stopped.\n")
                # ru_maxrss is in KiB: the answer is held once, not without bound.
                self.assertLess(usage.ru_maxrss * 1024, 3 * ANSWER_CAP)
                sent = None
                while sent is None and time.monotonic() < deadline:
                    time.sleep(0.1)
                    sent = next((e["endless_sent"] for e in cloud.requests() if "endless_sent" in e), None)
                if fault == "endless":
                    self.assertGreater(sent, ANSWER_CAP)
                else:
                    self.assertLess(sent, ANSWER_CAP)

    def test_base_without_scheme_is_used_over_https(self):
        cloud = self.service()
        r = self.ks("-cloud", f"127.0.0.1:{cloud.port}", "-noverifypeer", "-username", "user", "-password", "pw",
                    "-code", "2+3")
        self.assertEqual((r.returncode, r.stdout), (0, b"5\n"), r.stderr)
        log = cloud.requests()
        self.assertEqual([e["path"] for e in log], ["/oauth/access_token", "/evaluations"])
        self.assertTrue(log[1]["signature_ok"], log[1])

    def test_failed_evaluation_exits_255(self):
        cloud = self.service("--fault", "failed")
        self.login(cloud)
        r = self.ks("-cloud", cloud.base, "-noverifypeer", "-code", "1")
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"Unable to evaluate expression.\n"
                                   b"MessagesText:\"Syntax::sntx: the program could not be read\"\n")

    def test_login_that_cannot_be_saved_still_serves_the_request(self):
        cloud = self.service()
        blocker = self.world.write("not-a-folder", "")
        env = {"KORVANESCRIPT_AUTHENTICATIONPATH": os.path.join(blocker, "auth")}
        r = self.ks("-cloud", cloud.base, "-noverifypeer", "-username", "user", "-password", "pw",
                    "-code", "2+3", env=env)
        self.assertEqual((r.returncode, r.stdout), (0, b"5\n"), r.stderr)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertEqual(lines[0], "Success. Saving connection data.")
        self.assertTrue(lines[1].startswith(f"Failed to open authentication file at path: {blocker}/auth/"), lines)
        # One login for the run, then the evaluation.
        self.assertEqual([e["path"] for e in cloud.requests()], ["/oauth/access_token", "/evaluations"])
        # Alone, a login that cannot be saved did not do its job.
        r = self.ks("-authenticate", "user", "pw", "-cloud", cloud.base, "-noverifypeer", env=env)
        self.assertEqual(r.returncode, 255, r.stderr)

    def test_token_too_long_to_store_is_refused_at_login(self):
        cloud = self.service("--token-length", str(64 * 1024))
        r = self.ks("-authenticate", "user", "pw", "-cloud", cloud.base, "-noverifypeer")
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
        self.assertIn(b"cannot be stored", r.stderr)
        self.assertEqual(credential_files(self.world), [])


if __name__ == "__main__":
    unittest.main()
