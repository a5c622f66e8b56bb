"""The tslinkserver program (testing/linkserver) driven by the python client
written from the connection message and header formats: pairing in either
order, rejection of bad messages, the end on SIGTERM, and a port in use; and
its echo service to clients written from the wire formats that read slowly
or never.
"""
import os
import random
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from kstest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "linkserver"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "Tessaron"))
import linkserver_client as client  # noqa: E402
from wirepeer import END, WirePeer, encode_function, encode_string  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "linkserver", "tslinkserver")


class Server:
    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([SERVER] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True, env=env)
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


MIB = 1 << 20
# What a link holds for a peer that has not taken it, at most.
MARK = 64 * MIB


def text_of(number):
    """The 1 MiB string of packet `number`: letters no two packets share."""
    letters = random.Random(number).choices("abcdefghijklmnopqrstuvwxyz", k=64)
    return "".join(letters) * (MIB // 64)


class EchoClient:
    """A client of the echo service: it sends `count` packets
    EvaluatePacket["<1 MiB>"] from a thread of its own and checks every byte
    of the answers ReturnPacket["<the same>"] it reads, at the rate it is
    asked to. Its data socket keeps the system's receive buffer."""

    def __init__(self, port, count):
        self.pair = client.Pair(port)
        self.pair.send_header()
        self.pair.read_header()
        peer = WirePeer(self.pair.data)
        peer.handshake()
        # The answer's head as the server writes it, from one small packet.
        peer.send(encode_function("EvaluatePacket", 1) + encode_string("x") + END)
        tail = encode_string("x") + END
        raw = peer.recv_exact(len(b"F") + 1)
        while not raw.endswith(tail):
            raw += peer.recv_exact(1)
        self.head = raw[:-len(tail)]
        self.sock = self.pair.data
        self.sock.settimeout(None)
        self.count = count
        self.sent = 0
        self.blocked_since = None  # when the sender last began waiting on a packet
        self.read = 0
        self.answers = 0
        self.whole = True
        self.ended = False  # the server ended the connection
        self.expected = b""
        threading.Thread(target=self._send, daemon=True).start()

    def _send(self):
        try:
            for number in range(self.count):
                packet = encode_function("EvaluatePacket", 1) + encode_string(text_of(number)) + END
                self.blocked_since = time.monotonic()
                self.sock.sendall(packet)
                self.sent += 1
            self.blocked_since = None
        except OSError:
            pass

    def held_for(self):
        """Seconds the sender has waited on its current packet."""
        since = self.blocked_since
        return 0.0 if since is None or self.sent == self.count else time.monotonic() - since

    def take(self, most, seconds):
        """Reads at most `most` bytes, waiting up to `seconds` for them; False
        once the server has ended the connection."""
        if not select.select([self.sock], [], [], seconds)[0]:
            return True
        try:
            data = self.sock.recv(most)
        except OSError:
            data = b""
        if not data:
            self.ended = True
            return False
        while data:
            if not self.expected:
                if self.answers == self.count:
                    self.whole = False  # more than was asked for
                    return True
                self.expected = self.head + encode_string(text_of(self.answers)) + END
            step = min(len(data), len(self.expected))
            if data[:step] != self.expected[:step]:
                self.whole = False
            self.read += step
            data, self.expected = data[step:], self.expected[step:]
            if not self.expected:
                self.answers += 1
        return True

    def read_slowly(self, rate, until):
        """Reads `rate` bytes a second while `until()` is false."""
        start, taken = time.monotonic(), 0
        while not until() and not self.ended:
            due = start + taken / rate - time.monotonic()
            if due > 0:
                time.sleep(min(due, 0.1))
                continue
            before = self.read
            self.take(min(1024, rate), 0.1)
            taken += self.read - before

    def read_all(self, seconds):
        """Reads fast until every answer is in, the end, or `seconds`."""
        until = time.monotonic() + seconds
        while self.answers < self.count and not self.ended and time.monotonic() < until:
            self.take(MIB, 0.5)

    def close(self):
        self.pair.close()


@unittest.skipUnless(os.access(SERVER, os.X_OK), "tslinkserver not built")
class LinkServerEchoTest(unittest.TestCase):
    def start(self):
        # A sanitized build keeps freed memory aside for a while: the
        # server's memory then counts only what it holds.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=0") + ":quarantine_size_mb=0"
        server = Server("-serve", "echo", env=env)
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        return server

    def test_slow_readers_keep_their_links_and_get_every_answer(self):
        # Clients that read 1 KiB/s and 16 KiB/s through the system's receive
        # buffer: the server's answers pile up to the mark, where its writer
        # waits, and stay there while the clients read slowly (for 8 s after
        # the server stopped taking their packets: more than the mark and
        # every buffer on the way can hold); then the clients read fast and
        # get all 120 answers.
        server = self.start()
        count = 120
        results = {}

        def run(rate):
            echo = EchoClient(server.port, count)
            self.addCleanup(echo.close)
            start = time.monotonic()
            echo.read_slowly(rate, lambda: echo.held_for() >= 8 or time.monotonic() - start > 60)
            slow = echo.read
            echo.read_all(120)
            results[rate] = (slow, echo.answers, echo.whole, echo.ended)

        threads = [threading.Thread(target=run, args=(rate,)) for rate in (1024, 16 * 1024)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300)
        for rate in (1024, 16 * 1024):
            slow, answers, whole, ended = results.get(rate, (0, 0, False, True))
            print("%d B/s: %d bytes read slowly, then %d of %d answers, whole %s" % (rate, slow, answers, count, whole))
            self.assertFalse(ended, "%d B/s: the server ended the link" % rate)
            self.assertEqual(answers, count, "%d B/s" % rate)
            self.assertTrue(whole, "%d B/s" % rate)
            self.assertGreater(slow, 0, "%d B/s" % rate)

    def test_never_readers_cost_at_most_the_mark_and_others_are_served(self):
        # Two clients send and never read: the server holds at most the mark
        # for each (its memory grows by about that and no more) and keeps
        # their links; another client's round trips go on meanwhile. The
        # never-readers' links end when they go.
        server = self.start()
        status = "/proc/%d/status" % server.proc.pid

        def resident():
            with open(status) as lines:
                for line in lines:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
            return 0

        before = resident()
        floods = [EchoClient(server.port, 200) for _ in range(2)]
        for flood in floods:
            self.addCleanup(flood.close)
        for number in (1, 2):
            self.assertEqual(server.line(), "LINK %d" % number)
        until = time.monotonic() + 60
        while time.monotonic() < until and not all(flood.held_for() >= 2 for flood in floods):
            time.sleep(0.1)
        self.assertTrue(all(flood.held_for() >= 2 for flood in floods), "the server never stopped taking packets")
        held = resident() - before
        other = client.Pair(server.port)
        self.addCleanup(other.close)
        self.assertEqual(server.line(), "LINK 3")
        other.send_header()
        other.read_header()
        peer = WirePeer(other.data)
        peer.handshake()
        # Round trips for 6 s: longer than a writer at the mark ever waited
        # for a peer that took nothing, before such peers kept their links.
        slowest, until = 0.0, time.monotonic() + 6
        for number in range(1000):
            if time.monotonic() > until:
                break
            start = time.monotonic()
            peer.send(encode_function("EvaluatePacket", 1) + encode_string("round %d" % number) + END)
            self.assertEqual(peer.read_expression(), ["ReturnPacket", "round %d" % number])
            slowest = max(slowest, time.monotonic() - start)
            time.sleep(0.2)
        print("two never-readers: the server grew %.1f MiB; the slowest of %d round trips meanwhile took %.1f ms"
              % (held / MIB, number, slowest * 1000))
        # A sanitized build shadows every 8 bytes it holds with one more.
        with open(SERVER, "rb") as binary:
            sanitized = b"__asan_init" in binary.read()
        self.assertLess(held, 2 * (MARK * (9 if sanitized else 8) // 8 + 24 * MIB))
        self.assertEqual(server.line(0.5), "", "a link ended while its peer was there")
        for flood in floods:
            flood.close()
        self.assertEqual(sorted(server.line(30).split()[:2] for _ in range(2)), [["DONE", "1"], ["DONE", "2"]])

    def test_a_client_that_shuts_its_sending_side_gets_every_answer(self):
        # A client sends 40 packets of 1 MiB, reads nothing, shuts its
        # sending side and reads only some seconds later (busy elsewhere):
        # the server reads the end of its stream, ends the service and
        # closes the link with most answers unsent, and those still go, to
        # the last one, before the server's side ends.
        server = self.start()
        count = 40
        echo = EchoClient(server.port, count)
        self.addCleanup(echo.close)
        self.assertEqual(server.line(), "LINK 1")
        until = time.monotonic() + 60
        while echo.sent < count and time.monotonic() < until:
            time.sleep(0.05)
        self.assertEqual(echo.sent, count, "the server stopped taking packets")
        echo.sock.shutdown(socket.SHUT_WR)
        time.sleep(3)
        echo.read_all(120)
        print("a client that shut its sending side: %d of %d answers, whole %s" % (echo.answers, count, echo.whole))
        self.assertEqual(echo.answers, count)
        self.assertTrue(echo.whole)
        # Then the server's side ends, and the link with it.
        echo.take(MIB, 10)
        self.assertTrue(echo.ended, "the server kept the link after its last answer")
        self.assertEqual(server.line(30), "DONE 1 %d" % (count + 1))  # and the first, small packet


if __name__ == "__main__":
    unittest.main()
