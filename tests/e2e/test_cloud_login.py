"""Login to and logout from the cloud through the binary, against the
stand-in service (which checks every signature with oauthlib)."""
import os
import pty
import re
import shutil
import stat
import subprocess
import time
import unittest

from kstest import KsTestCase
from kscloud import CloudService, credential_files
from term_harness import TMUX_GUARD


class LoginTest(KsTestCase):
    def test_authenticate_stores_token_owner_only_and_disconnect_empties_it(self):
        svc = CloudService(self)
        r = self.ks("-authenticate", "user", "pw", "-cloud", svc.base, "-noverifypeer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Success. Saving connection data.", r.stderr)
        [login] = svc.requests()
        self.assertTrue(login["signature_ok"], login)
        [path] = credential_files(self.world)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with open(path) as f:
            self.assertEqual(f.read(), f"{login['token']}\n{login['secret']}\n")
        # The secrets never show on the terminal.
        self.assertNotIn(login["secret"].encode(), r.stdout + r.stderr)

        r = self.ks("-disconnect", "-cloud", svc.base, "-verbose")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Removing connection data.", r.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), "\n\n")

    def test_prompted_password_is_read_whole(self):
        svc = CloudService(self, "--password", "p w  x&y")
        r = self.ks("-authenticate", "-cloud", svc.base, "-noverifypeer", stdin=b"user\np w  x&y\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.startswith(f"Cloud ID for {svc.base}: Password: \n".encode()), r.stderr)
        [login] = svc.requests()
        self.assertEqual((login["username"], login["password"]), ("user", "p w  x&y"))
        self.assertTrue(login["signature_ok"], login)

    @unittest.skipUnless(shutil.which("tmux"), "needs tmux")
    def test_password_prompt_does_not_echo(self):
        svc = CloudService(self)
        session = f"kscloud{os.getpid()}"
        done = self.world.path("done")
        env = " ".join(f"{k}='{v}'" for k, v in self.world.env.items())
        command = (f"env -i {env} {os.environ['KS_BINARY']} -authenticate -cloud {svc.base} "
                   f"-noverifypeer; echo $? > {done}.tmp; mv {done}.tmp {done}; sleep 30")
        # Before the start: a start that fails late still leaves a session.
        self.addCleanup(subprocess.run, ["tmux", "kill-session", "-t", session], capture_output=True,
                        timeout=TMUX_GUARD)
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "200", "-y", "20", command],
                       check=True, timeout=TMUX_GUARD)

        def screen():
            return subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                  timeout=TMUX_GUARD).stdout.decode()

        def wait_for(predicate):
            deadline = time.monotonic() + 20
            while not predicate():
                self.assertLess(time.monotonic(), deadline, screen())
                time.sleep(0.1)
        wait_for(lambda: "Cloud ID for" in screen())
        subprocess.run(["tmux", "send-keys", "-t", session, "user", "Enter"], check=True, timeout=TMUX_GUARD)
        wait_for(lambda: "Password:" in screen())
        subprocess.run(["tmux", "send-keys", "-t", session, "-l", "pw"], check=True, timeout=TMUX_GUARD)
        subprocess.run(["tmux", "send-keys", "-t", session, "Enter"], check=True, timeout=TMUX_GUARD)
        # The status file appears whole (renamed into place), never empty.
        wait_for(lambda: os.path.exists(done))
        with open(done) as f:
            self.assertEqual(f.read().strip(), "0", screen())
        self.assertIn("user", screen())
        self.assertNotIn("pw", screen().replace("Password:", ""))

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_echo_is_off_before_the_password_prompt_shows(self):
        # Standard input is a terminal; strace records, in order, the
        # terminal settings made and the prompt written. No service answers:
        # the login fails after the password, which is all this needs.
        trace = self.world.path("trace")
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        with os.fdopen(terminal, "rb", buffering=0) as stdin:
            os.write(controller, b"user\npw\n")
            r = self.world.run(["-f", "-qq", "-e", "trace=ioctl,write", "-o", trace, os.environ["KS_BINARY"],
                                "-authenticate", "-cloud", "https://127.0.0.1:1", "-noverifypeer"],
                               stdin=stdin, binary=shutil.which("strace"))
        self.assertIn(b"Password: ", r.stderr)
        with open(trace) as f:
            calls = f.read().splitlines()
        prompt = next(i for i, call in enumerate(calls) if 'write(2, "Password: "' in call)
        def sets_echo_off(call):
            found = re.search(r"ioctl\(0, [^,]*\bTCSETS[WF]?, \{.*\bc_lflag=([A-Z0-9|]+)", call)
            return found is not None and "ECHO" not in found.group(1).split("|")
        echo_off = [i for i, call in enumerate(calls) if sets_echo_off(call)]
        shown = [calls[i] for i in sorted({prompt, *echo_off})]
        self.assertTrue(echo_off and echo_off[0] < prompt, "\n".join(shown))

    def test_self_signed_certificate_is_refused_while_verifying(self):
        svc = CloudService(self)
        r = self.ks("-authenticate", "user", "pw", "-cloud", svc.base)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, b"(60) Unable to connect using found SSL certificates.\n")
        self.assertEqual(credential_files(self.world), [])
        self.assertEqual(svc.requests(), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare")
                         and os.path.isdir("/usr/local/share/ca-certificates"),
                         "needs root for a mount namespace over /usr/local/share/ca-certificates")
    def test_test_ca_in_a_system_ca_folder_is_trusted(self):
        svc = CloudService(self)
        folder = self.world.path("cafolder")
        os.makedirs(folder)
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", svc.ca],
                                      capture_output=True, check=True, timeout=10).stdout.decode().strip()
        shutil.copy(svc.ca, os.path.join(folder, subject_hash + ".0"))
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, timeout=10)
        if probe.returncode != 0:
            self.skipTest("mount namespaces are not available here")
        # The folder is laid over one the client reads, in a private mount
        # namespace: the machine's own folders stay untouched.
        r = self.world.run(["-m", "--propagation", "private", "sh", "-c",
                            'mount --bind "$0" /usr/local/share/ca-certificates && exec "$@"',
                            folder, os.environ["KS_BINARY"], "-authenticate", "user", "pw", "-cloud", svc.base],
                           binary=shutil.which("unshare"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(credential_files(self.world)), 1)

    def test_wrong_password_leaves_stored_credentials(self):
        svc = CloudService(self)
        self.assertEqual(self.ks("-authenticate", "user", "pw", "-cloud", svc.base, "-noverifypeer").returncode, 0)
        [path] = credential_files(self.world)
        with open(path) as f:
            before = f.read()
        r = self.ks("-authenticate", "user", "nope", "-cloud", svc.base, "-noverifypeer")
        self.assertEqual((r.returncode, r.stderr), (255, b"Incorrect username or password\n"))
        with open(path) as f:
            self.assertEqual(f.read(), before)


class BadServiceTest(KsTestCase):
    """What a broken service sends: one line, exit 255, credentials kept."""

    def check_login_fails(self, base, expected_line=None, deadline=60):
        folder = os.path.join(self.world.cache, "Korvane", "KorvaneScript")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        stored = "t" * 24 + "\n" + "s" * 32 + "\n"
        r = self.ks("-authenticate", "user", "pw", "-cloud", base, "-noverifypeer", deadline=deadline)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
        if expected_line:
            self.assertEqual(r.stderr, expected_line)
        self.assertEqual(r.stdout, b"")
        return r

    def test_faults(self):
        for fault, line in [("malformed", None), ("truncated", b"(18) Unable to connect.\n"),
                            ("status500", None), ("redirectloop", b"(47) Unable to connect.\n")]:
            with self.subTest(fault):
                svc = CloudService(self, "--fault", fault)
                self.check_login_fails(svc.base, line)
                self.assertEqual(credential_files(self.world), [])
                svc.stop()

    def test_connection_refused(self):
        self.check_login_fails("https://127.0.0.1:1/", b"(7) Unable to connect.\n")

    def test_stalled_service_is_given_up(self):
        # The login gives up after 30 s in which (on libcurl's average over
        # about the last five seconds) not even a byte a second came: about
        # 36 s after the request went out. Timed from the request's arrival,
        # not from the program's start, which can take seconds under load;
        # the service stalls for longer than the whole run.
        svc = CloudService(self, "--fault", "stall", lifetime=120)
        self.check_login_fails(svc.base, b"(28) Unable to connect.\n", deadline=90)
        end = time.monotonic()
        [arrival] = svc.arrivals()
        self.assertGreater(end - arrival, 30)
        self.assertLess(end - arrival, 45)


if __name__ == "__main__":
    unittest.main()
