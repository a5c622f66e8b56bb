"""A link log keeps the last packet: 120 programs, 16 running at a time, each
put a packet on a logged loopback link, read it back and at once stop the log
(or close the link), then destroy the environment. Afterwards every log file
must hold the packet's entry, read here with nothing but the standard
library. (A loopback link reads its own output without a device, so only the
put is logged.)"""
import concurrent.futures
import os
import re
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("TS_LAST_PACKET")
RUNS = 120
AT_ONCE = 16
BODY = 'EvaluatePacket[f[1, "x"]]'
HEADER = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}<(\d+),(write| read)>: ")


def entries(text):
    """(pid, direction, body) of each entry; the 80-column wrapping undone."""
    found = []
    marks = list(HEADER.finditer(text))
    for i, mark in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(text)
        body = text[mark.end():end].replace("\n", "")
        found.append((int(mark.group(1)), mark.group(2), body))
    return found


@unittest.skipUnless(PROGRAM, "TS_LAST_PACKET not set")
class LastPacketTest(unittest.TestCase):
    def run_many(self, mode):
        with tempfile.TemporaryDirectory(prefix="ts-lastpacket-") as folder:
            env = dict(os.environ, TMPDIR=folder, TESSARON_TMPDIR=folder)

            def one(n):
                path = os.path.join(folder, "%s-%03d.log" % (mode, n))
                # Each program has its deadline: a hang is a failure.
                process = subprocess.Popen([PROGRAM, mode, path], env=env, stderr=subprocess.PIPE, text=True)
                try:
                    _, err = process.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.communicate()
                    return "run %d: no end within 60 s" % n
                if process.returncode != 0:
                    return "run %d: status %d: %s" % (n, process.returncode, err.strip())
                with open(path, encoding="utf-8") as log:
                    got = entries(log.read())
                want = [(process.pid, "write", BODY)]
                if got != want:
                    return "run %d: log holds %r" % (n, got)
                return None

            with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
                problems = [p for p in pool.map(one, range(RUNS)) if p is not None]
        self.assertEqual(problems, [], "%d of %d runs: %s" % (len(problems), RUNS, problems[:3]))

    def test_stop_at_once(self):
        self.run_many("stop")

    def test_close_at_once(self):
        self.run_many("close")


if __name__ == "__main__":
    unittest.main()
