"""Request kinds through the real binary and the program probe: bad input,
exit codes, and which names may ever be fetched over the network."""
import os
import socket
import threading
import unittest

import evalcheck as ec
from kstest import BUILD_DIR, KsTestCase

PROBE = os.path.join(BUILD_DIR, "tests", "ks_evalprogram_probe")


class RecordingProxy:
    """An HTTP proxy on 127.0.0.1 that records every request line and answers
    each with a fixed status and body; libcurl reaches it through
    http_proxy, so any fetch the program makes shows up here."""

    def __init__(self, status=200, body=b"42"):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.status, self.body, self.requests = status, body, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    self.requests.append(data.split(b"\r\n")[0].decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                                 % (self.status, len(self.body)) + self.body)
                except OSError:
                    pass

    def env(self):
        url = "http://127.0.0.1:%d" % self.port
        return {"http_proxy": url, "https_proxy": url, "HTTP_PROXY": url, "HTTPS_PROXY": url,
                "ALL_PROXY": url, "no_proxy": "", "NO_PROXY": ""}

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


class BadInputTest(KsTestCase):
    def assertOneLineFailure(self, r, line):
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stderr.decode(), line + "\n")
        self.assertEqual(r.stdout, b"")

    def test_unreadable_code_files(self):
        folder = self.world.path("folder")
        os.makedirs(folder)
        missing = self.world.path("missing.kl")
        for path in (folder, missing, "/proc/self/mem"):
            for request in (["-file", path], ["-code", "-file", path], ["-nb", "-file", path],
                            ["-function", "-file", path], ["-api", "-file", path],
                            ["-deployedapi", "-file", path]):
                with self.subTest(request=request):
                    self.assertOneLineFailure(self.ks(*request), "Failed to open file at path: " + path)

    def test_missing_argument_files_fail_without_any_fetch(self):
        proxy = RecordingProxy()
        self.addCleanup(proxy.close)
        for request, name in ((["-function", "f", "-args", "file=data.txt"], "data.txt"),
                              (["-function", "f", "-args", "url=example.org/data.txt"], "example.org/data.txt"),
                              (["-api", "X", "-local", "-args", "k=file=ftp://example.org/x"], "ftp://example.org/x"),
                              (["-nb", "T.nb", "-nbargs", "k=url=nowhere"], "nowhere")):
            with self.subTest(request=request):
                self.assertOneLineFailure(self.ks(*request, env=proxy.env()),
                                          "Failed to open file at path: " + name)
        self.assertEqual(proxy.requests, [])

    def test_an_error_status_is_never_used_as_contents(self):
        proxy = RecordingProxy(status=500, body=b"Print[\"server error page\"]")
        self.addCleanup(proxy.close)
        for request in (["-function", "f", "-args", "url=http://files.example/x"],
                        ["-file", "http://files.example/x"]):
            with self.subTest(request=request):
                r = self.ks(*request, env=proxy.env())
                self.assertOneLineFailure(r, "Failed to open file at path: http://files.example/x")
        self.assertEqual(proxy.requests, ["GET http://files.example/x HTTP/1.1"] * 2)

    @unittest.skipUnless(os.access(PROBE, os.X_OK), "the program probe is not built")
    def test_a_code_file_address_is_fetched_and_read_as_a_script(self):
        proxy = RecordingProxy(status=200, body=b"#!/usr/bin/korvanescript\nPrint[1]\n\n")
        self.addCleanup(proxy.close)
        r = self.world.run(["-file", "http://files.example/s.kl", "a"], env=proxy.env(), binary=PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        parsed = ec.parse_program(r.stdout.split(b"\n", 1)[1].decode())
        self.assertEqual(parsed["code"], b"Print[1]")
        self.assertEqual(parsed["scriptargs"], [b"http://files.example/s.kl", b"a"])
        self.assertEqual(parsed["inputfilename"], b"")

    @unittest.skipUnless(os.access(PROBE, os.X_OK), "the program probe is not built")
    def test_a_fetched_argument_arrives_packed(self):
        proxy = RecordingProxy(status=200, body=b'7"];Quit[];["')
        self.addCleanup(proxy.close)
        args = ["-function", "f", "-signature", "Integer", "Real", "-args", "url=http://files.example/n"]
        r = self.world.run(args, env=proxy.env(), binary=PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        program = r.stdout.split(b"\n", 1)[1].decode()
        # The second signature type has no argument: it is unused.
        self.assertEqual(ec.parse_program(program)["code"],
                         ec.function_code("f", ["Integer"], ['7"];Quit[];["']).encode())

    @unittest.skipUnless(os.access(PROBE, os.X_OK), "the program probe is not built")
    def test_an_empty_code_file_is_one_line_break(self):
        path = self.world.write("empty.kl", "")
        r = self.world.run(["-file", path], binary=PROBE)
        self.assertEqual(r.returncode, 0, r.stderr)
        parsed = ec.parse_program(r.stdout.split(b"\n", 1)[1].decode())
        self.assertEqual(parsed["code"], b"\n")

    def test_requests_end_with_the_evaluations_status(self):
        # With no kernel to be found the session says so (the location
        # help) and the request ends with 255, never 0.
        path = self.world.write("s.kl", "1+1\n")
        for request in (["-code", "1"], ["-file", path], ["-function", "f", "-args", "1"],
                        ["-deployedapi", "X"], ["-nb", "N.nb"], ["-api", "X", "-local"]):
            with self.subTest(request=request):
                r = self.ks(*request)
                self.assertEqual(r.returncode, 255)
                self.assertIn("A KorvaneKernel location could not be determined.", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
