"""The legacy "TCP" world on the main road, through the public interface
(testing/linkpeer/tslinkpeer): setting up an environment registers it without
asking the resolver, and a "TCP" link opened from link options talks to a
python3 peer written from the wire description
(testing/tcppeer/legacy_tcp_peer.py), messages included. The peer answers
the link's greeting at its lowest level, so no tokens are needed."""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

from kstest import BUILD_DIR, SOURCE_DIR, World

PEER = os.path.join(SOURCE_DIR, "testing", "tcppeer", "legacy_tcp_peer.py")
LINKPEER = os.path.join(BUILD_DIR, "testing", "linkpeer", "tslinkpeer")
UNRESOLVABLE = "ks-legacy-unresolvable-q7"


class Process:
    """A child with pipes and a deadline; killed (with its group) at the end."""

    def __init__(self, argv, env, deadline=60):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, start_new_session=True)
        self.deadline = time.time() + deadline
        self.buffer = b""

    def line(self, timeout=20):
        until = min(self.deadline, time.time() + timeout)
        while b"\n" not in self.buffer:
            left = until - time.time()
            if left <= 0:
                return ""
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                return ""
            part = os.read(self.proc.stdout.fileno(), 4096)
            if not part:
                return ""
            self.buffer += part
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode(errors="replace")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode


@unittest.skipUnless(os.access(LINKPEER, os.X_OK), "tslinkpeer is not built")
class LegacyTCPLink(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.cleanup)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("strace") and shutil.which("unshare"),
                         "needs root (a UTS namespace), strace and unshare")
    def test_environment_set_up_asks_no_resolver(self):
        trace = self.world.path("trace")
        script = ('hostname "$1" && shift && exec strace -f -qq -o "$0" '
                  '-e trace=open,openat,connect,sendto,sendmsg,sendmmsg "$@"')
        r = self.world.run(["-u", "sh", "-c", script, trace, UNRESOLVABLE, LINKPEER, "hold", "-linkmode loopback"],
                           binary=shutil.which("unshare"), stdin=b"quit\n", deadline=120)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        self.assertIn("STATUS environment", out)
        self.assertIn("CONNECTED 1 0", out)
        with open(trace) as f:
            calls = f.read()
        self.assertRegex(calls, r"openat\(")  # the trace saw the run
        self.assertNotIn("/etc/hosts", calls)
        self.assertIsNone(re.search(r"sin_port=htons\(53\)", calls), "a resolver query went out")

    def test_tcp_link_with_messages_both_ways(self):
        for asks in (True, False):
            with self.subTest(message_connection=asks):
                env = dict(self.world.env)
                link = Process([LINKPEER, "hold", "-linkcreate -linkprotocol TCP -linkname 0"], env)
                try:
                    link.line()  # STATUS before
                    link.line()  # STATUS environment
                    name = link.line()
                    self.assertRegex(name, r"^NAME \d+@")
                    port = name.split()[1].split("@")[0]
                    argv = [sys.executable, PEER, "connect", port] + ([] if asks else ["--no-msg"])
                    peer = Process(argv, env)
                    try:
                        hello = json.loads(peer.line())
                        self.assertEqual(hello["keyword"], "in ")
                        self.assertEqual(hello["message_connection"], asks)
                        # The link's own greeting travels in chunks like any data.
                        peer.send("banner\n")
                        self.assertTrue(json.loads(peer.line())["banner"].startswith("Tess Aron "))
                        self.assertEqual(link.line(), "CONNECTED 1 0")
                        link.line()  # STATUS connected
                        if asks:
                            link.send("send 3 7\n")
                            self.assertEqual(link.line(), "SENT 1")
                            peer.send("read_msg\n")
                            self.assertEqual(json.loads(peer.line())["message"], [3, 7])
                            peer.send("msg 5 9\n")
                            peer.line()
                            self.assertEqual(link.line(), "MESSAGE 5 9")
                        else:
                            link.send("send 4 0\n")
                            self.assertEqual(link.line(), "SENT 1")
                            peer.send("read_urgent\n")
                            self.assertEqual(json.loads(peer.line())["urgent"], 4)
                            peer.send("urgent 6\n")
                            peer.line()
                            self.assertEqual(link.line(), "MESSAGE 6 0")
                        link.send("quit\n")
                        self.assertIn("STATUS end", link.line())
                        # Closing the link ends the connection the protocol's way.
                        peer.send("wait_eof 5\n")
                        gone = json.loads(peer.line())
                        self.assertTrue(gone["eof"])
                        self.assertTrue(gone["ended"])
                    finally:
                        peer.close()
                finally:
                    self.assertEqual(link.close(), 0)


if __name__ == "__main__":
    unittest.main()
