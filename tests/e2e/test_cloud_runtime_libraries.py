"""libcurl, liboauth and OpenSSL are opened only when a cloud request needs
them: the program starts without them, and a cloud request whose library
cannot be used fails with one line naming it and a failure exit status."""
import os
import shutil
import subprocess
import tempfile
import unittest

from kstest import KsTestCase, BINARY

CLOUD_LIBRARIES = ("libcurl.so.4", "liboauth.so.0", "libssl.so.3", "libcrypto.so.3")
OBJECT_ID = "0f3c1a2b-1111-2222-3333-444455556666"
# Port 9 (discard) on the loopback: nothing may be sent anywhere when the
# libraries are missing, and nothing listens there should it be.
BASE = "https://127.0.0.1:9/"

REQUESTS = [
    ("login", ["-authenticate", "user", "pw", "-cloud", BASE, "-noverifypeer"]),
    ("evaluation", ["-cloud", BASE, "-noverifypeer", "-username", "u", "-password", "p", "-code", "1"]),
    ("api call", ["-api", BASE + "api/echo", "-noverifypeer"]),
    ("download", ["-cloud", BASE, "-noverifypeer", "-file", BASE + "files/" + OBJECT_ID]),
]


class CloudRuntimeLibrariesTest(KsTestCase):
    def library_folder(self, name, contents):
        """A folder, put first on the library path, whose `name` is the
        given bytes, or an empty shared object when contents is None."""
        folder = tempfile.mkdtemp(prefix="lib-", dir=self.world.root)
        target = os.path.join(folder, name)
        if contents is None:
            compiler = shutil.which("cc") or shutil.which("gcc")
            if compiler is None:
                self.skipTest("needs a C compiler for an empty shared object")
            subprocess.run([compiler, "-shared", "-x", "c", "/dev/null", "-o", target],
                           check=True, timeout=60)
        else:
            with open(target, "wb") as f:
                f.write(contents)
        return {"LD_LIBRARY_PATH": folder}

    @unittest.skipUnless(shutil.which("readelf"), "needs readelf")
    def test_program_does_not_link_the_cloud_libraries(self):
        dynamic = subprocess.run(["readelf", "-d", BINARY], capture_output=True, check=True,
                                 timeout=60).stdout.decode()
        needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
        self.assertTrue(needed, dynamic)
        for library in CLOUD_LIBRARIES:
            self.assertFalse([line for line in needed if library in line], needed)

    def test_unusable_library_fails_each_request_with_one_line(self):
        cases = [
            # A file that is no shared object at all: the library cannot be opened.
            ("libcurl.so.4", b"not a library\n", "libcurl.so.4: "),
            # A shared object without the functions: one is named.
            ("libcurl.so.4", None, "undefined symbol: curl_easy_init"),
            ("liboauth.so.0", None, "undefined symbol: oauth_sign_hmac_sha1_raw"),
        ]
        for name, contents, detail in cases:
            env = self.library_folder(name, contents)
            # Start-up and requests without the cloud do not open the library.
            r = self.ks("-version", env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(b"KorvaneScript "), r.stdout)
            self.assertEqual(r.stderr, b"")
            for what, args in REQUESTS:
                with self.subTest(library=name, contents=contents, request=what):
                    r = self.ks(*args, env=env, deadline=60)
                    self.assertEqual(r.returncode, 255, r.stderr)
                    lines = [line for line in r.stderr.decode().splitlines()
                             if line.startswith("Cloud requests are not available: ")]
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn(detail, lines[0])
                    self.assertIn(name, lines[0])


if __name__ == "__main__":
    unittest.main()
