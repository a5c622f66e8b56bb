"""A TCP/IP link in a program of its own (testing/linkpeer), against a peer
written here from the wire description: what the process's signal
dispositions and threads look like around the link, how fast a message
reaches the program's handler, and what the peer sees when the link closes.
"""
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from kstest import BUILD_DIR, LOADED_SLACK

PEER = os.path.join(BUILD_DIR, "testing", "linkpeer", "tslinkpeer")
HEADER = struct.pack("<IIIi", 3, 0, 0, 0)
OPTIONS = "-linkcreate -linkprotocol TCPIP -linkname 0 -linkhost 127.0.0.1 -linkoptions 1048576"
# Bits of /proc/PID/status masks, by signal number.
SIGHUP, SIGBUS, SIGSEGV, SIGPIPE, SIGURG, SIGIO = 1, 7, 11, 13, 23, 29


def has(mask, signal):
    return (int(mask, 16) >> (signal - 1)) & 1 == 1


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class LinkPeer:
    def __init__(self, *extra, ignore_hangup=False):
        self.tmp = tempfile.mkdtemp(prefix="ks-tcpip-")
        environment = dict(os.environ, TMPDIR=self.tmp, TESSARON_TMPDIR=self.tmp)

        def prepare():
            if ignore_hangup:
                signal.signal(signal.SIGHUP, signal.SIG_IGN)

        # No wrapper process: the signals of the tests go to the program
        # itself. close() kills it when it outlives its deadline.
        self.proc = subprocess.Popen([PEER, "hold", OPTIONS] + list(extra), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=environment, start_new_session=True,
                                     preexec_fn=prepare)
        self.lines = []
        self.pending = b""

    def line(self, prefix, seconds=10):
        """The next output line that starts with prefix (others are kept).
        Reads the descriptor itself: a buffered reader would hide lines from select."""
        until = time.monotonic() + seconds
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.pending:
                raw, self.pending = self.pending.split(b"\n", 1)
                text = raw.decode()
                self.lines.append(text)
                if text.startswith(prefix):
                    return text
            left = until - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(0, left))
            chunk = os.read(fd, 4096) if ready else b""
            if not chunk:
                raise AssertionError("no %r line; got %r" % (prefix, self.lines))
            self.pending += chunk

    def send(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def connect_new_model(port):
    """Both connections, the header swap, then the link's own handshake at
    its lowest level: the banner, a blank and the level digit 1. The
    program's link reports itself connected only once that is done."""
    data = socket.create_connection(("127.0.0.1", port), timeout=20)
    mesg = socket.create_connection(("127.0.0.1", port), timeout=20)
    data.sendall(HEADER)
    header = read_exactly(data, 16)
    data.sendall(b"Tess Aron 1")
    banner = read_exactly(data, 11)
    if banner[:10] != b"Tess Aron ":
        raise AssertionError("no handshake banner: %r" % banner)
    return data, mesg, header


@unittest.skipUnless(os.access(PEER, os.X_OK), "tslinkpeer not built")
class TCPIPLinkProgramTest(unittest.TestCase):
    def run_link(self, *extra):
        peer = LinkPeer(*extra)
        self.addCleanup(peer.close)
        before = peer.line("STATUS before").split()
        environment = peer.line("STATUS environment").split()
        name = peer.line("NAME").split()[1]
        port = int(name.split("@")[0])
        data, mesg, header = connect_new_model(port)
        self.addCleanup(data.close)
        self.addCleanup(mesg.close)
        self.assertEqual(header, HEADER)
        self.assertEqual(peer.line("CONNECTED").split()[1], "1")
        connected = peer.line("STATUS connected").split()
        return peer, before, environment, connected, data, mesg

    def test_dispositions_threads_messages_and_close(self):
        peer, before, environment, connected, data, mesg = self.run_link()
        # SIGPIPE: not ignored by the environment, and no longer at its
        # default once a link connected (ignored, or taken by the library's
        # dispatcher where another world handles it: either way a write to a
        # gone peer is an error, not the end of the program). The links'
        # ignore outlives the environment (checked at the end).
        self.assertFalse(has(before[2], SIGPIPE))
        self.assertFalse(has(before[3], SIGPIPE))
        self.assertFalse(has(environment[2], SIGPIPE))
        self.assertTrue(has(connected[2], SIGPIPE) or has(connected[3], SIGPIPE))
        for signal in (SIGHUP, SIGBUS, SIGSEGV, SIGURG, SIGIO):
            self.assertTrue(has(environment[3], signal), signal)

        # A message from the peer reaches the program's handler through SIGIO.
        start = time.monotonic()
        mesg.sendall(struct.pack(">II", 5, 77))
        self.assertEqual(peer.line("MESSAGE"), "MESSAGE 5 77")
        latency = time.monotonic() - start
        self.assertLess(latency, 0.5 + LOADED_SLACK)
        print("python -> handler latency: %.2f ms" % (latency * 1000))

        # And one the other way, in one piece.
        peer.send("send 6 88")
        self.assertEqual(peer.line("SENT"), "SENT 1")
        self.assertEqual(struct.unpack(">II", read_exactly(mesg, 8)), (6, 88))

        # A program launched now gets the disposition SIGPIPE had before.
        peer.send("launch grep SigIgn /proc/self/status")
        child = peer.line("SigIgn:").split()[1]
        self.assertFalse(has(child, SIGPIPE))
        peer.line("LAUNCHED")
        peer.send("status after-launch")
        after = peer.line("STATUS after-launch").split()
        self.assertEqual(after[2:4], connected[2:4], "a launch leaves the program's dispositions as they were")

        # Closing: the close notice, then the end of both connections.
        peer.send("quit")
        self.assertEqual(read_exactly(mesg, 4), b"\x00\x00\x00\x09")
        self.assertEqual(mesg.recv(16), b"")
        self.assertEqual(data.recv(16), b"")
        end = peer.line("STATUS end").split()
        self.assertEqual(int(end[4]), 1, "only the main thread is left")
        self.assertTrue(has(end[2], SIGPIPE), "the links' ignore stays once the environment is gone")
        self.assertFalse(has(end[3], SIGPIPE))

    def test_own_sigpipe_handler_survives(self):
        peer, before, environment, connected, data, mesg = self.run_link("own-sigpipe")
        self.assertTrue(has(before[3], SIGPIPE))
        self.assertTrue(has(connected[3], SIGPIPE))
        self.assertFalse(has(connected[2], SIGPIPE))
        peer.send("quit")
        peer.line("STATUS end")

    def test_ignored_hangup_leaves_links_up(self):
        # SIGHUP ignored by whoever started the program: the library's
        # handler must not take the links down when it comes.
        peer = LinkPeer(ignore_hangup=True)
        self.addCleanup(peer.close)
        name = peer.line("NAME").split()[1]
        data, mesg, header = connect_new_model(int(name.split("@")[0]))
        self.addCleanup(data.close)
        self.addCleanup(mesg.close)
        peer.line("CONNECTED")
        os.kill(peer.proc.pid, signal.SIGHUP)
        time.sleep(0.3)
        mesg.sendall(struct.pack(">II", 5, 1))
        self.assertEqual(peer.line("MESSAGE"), "MESSAGE 5 1")
        peer.send("quit")
        self.assertEqual(read_exactly(mesg, 4), b"\x00\x00\x00\x09")


if __name__ == "__main__":
    unittest.main()
