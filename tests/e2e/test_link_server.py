"""The tslinkserver program (testing/linkserver) driven by the python client
written from the connection message and header formats: pairing in either
order, rejection of bad messages, the end on SIGTERM, and a port in use.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

from kstest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "linkserver"))
import linkserver_client as client  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "linkserver", "tslinkserver")


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVER] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.pending = b""
        first = self.line(10)
        self.port = int(first.split()[1]) if first.startswith("PORT ") else None

    def line(self, seconds=10):
        """The next output line, or "" after `seconds`."""
        until = time.monotonic() + seconds
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = until - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return ""
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.pending += chunk
        text, _, self.pending = self.pending.partition(b"\n")
        return text.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


@unittest.skipUnless(os.access(SERVER, os.X_OK), "tslinkserver not built")
class LinkServerProgramTest(unittest.TestCase):
    def start(self, *args):
        server = Server("-serve", "hold", *args)
        self.addCleanup(server.close)
        return server

    def test_pairs_in_either_order_and_ends_links_with_their_peers(self):
        server = self.start()
        self.assertIsNotNone(server.port)
        for number, order in ((1, ("data", "mesg")), (2, ("mesg", "data"))):
            pair = client.Pair(server.port, order=order)
            self.assertEqual(server.line(), "LINK %d" % number)
            pair.send_header()
            self.assertEqual(pair.read_header(), (3, 0, 0, b""))
            pair.send_message(5, 77)
            pair.close()
            self.assertEqual(server.line(), "DONE %d 0" % number)

    def test_bad_messages_are_closed_and_the_server_goes_on(self):
        server = self.start()
        identifier = "0b6f5c1e-8a2d-4e67-9c0f-3d21a7b45e90"
        for bad in (client.preamble(identifier, "data").upper(),
                    client.preamble(identifier, "mesg")[:54] + b"\0",
                    b"GET / HTTP/1.0\r\n\r\n" + b"x" * 37):
            conn = client.connect(server.port)
            conn.sendall(bad)
            self.assertIsNotNone(client.closed_by_peer(conn, 3), bad)
            conn.close()
        pair = client.Pair(server.port)
        self.assertEqual(server.line(), "LINK 1")
        pair.close()

    def test_sigterm_backs_out_of_held_links_and_reports(self):
        server = self.start()
        pair = client.Pair(server.port)
        self.assertEqual(server.line(), "LINK 1")
        pair.send_header()
        pair.read_header()
        start = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        lines = [server.line(5) for _ in range(2)]
        self.assertEqual(server.proc.wait(5), 0)
        self.assertLess(time.monotonic() - start, 3.0)
        self.assertEqual(lines, ["DONE 1 0", "SERVED 1 0"])
        self.assertIsNotNone(client.closed_by_peer(pair.data, 2))
        pair.close()

    def test_a_port_in_use_is_one_line_and_exit_1(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        server = self.start("-port", str(holder.getsockname()[1]))
        self.assertIsNone(server.port)
        self.assertEqual(server.proc.wait(10), 1)
        message = server.proc.stderr.read().decode()
        self.assertEqual(message.count("\n"), 1, message)
        self.assertIn("already in use", message)


if __name__ == "__main__":
    unittest.main()
