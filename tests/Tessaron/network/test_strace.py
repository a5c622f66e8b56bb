"""Runs socket scenarios of the unit tests under strace and checks the system
calls they make: every descriptor a socket call gives is closed exactly once,
and each end-point option number makes the call it stands for."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("TS_TEST_BINARY")
CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")


def traced(test_filter):
    """The (name, arguments, result) of each traced call of the gtest case."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "trace")
        subprocess.run(["timeout", "120", "strace", "-f", "-o", out,
                        "-e", "trace=socket,accept,accept4,dup,dup2,dup3,close,setsockopt,fcntl",
                        BINARY, "--gtest_filter=" + test_filter],
                       check=True, capture_output=True,
                       # The leak checker cannot run under ptrace.
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        calls = []
        with open(out) as f:
            for line in f:
                m = CALL.match(line.strip())
                if m:
                    calls.append((m.group(1), m.group(2), int(m.group(3))))
        return calls


@unittest.skipUnless(BINARY and shutil.which("strace"), "needs strace and the test binary")
class SystemCalls(unittest.TestCase):
    def test_each_descriptor_closes_once(self):
        calls = traced("TSEndPointTrace.EachDescriptorClosesOnce")
        end = [i for i, c in enumerate(calls) if c[0] == "close" and c[1] == "-2000"][0]
        opened = {}   # descriptor -> closes seen since it was opened
        sockets = []
        for name, args, result in calls[:end]:
            if name in ("socket", "accept", "accept4", "dup") and result >= 0:
                if name == "socket" and "AF_INET" not in args:
                    continue
                opened[result] = 0
                sockets.append(result)
            elif name in ("dup2", "dup3") and result >= 0:
                opened[result] = 0  # the old one behind the number was closed by the call
            elif name == "close":
                fd = int(args.split(",")[0])
                if fd in opened:
                    opened[fd] += 1
                    self.assertEqual(opened[fd], 1, "descriptor %d closed twice" % fd)
                    del opened[fd]
        self.assertGreaterEqual(len(sockets), 5)
        self.assertEqual(opened, {}, "descriptors left open: %s" % opened)

    def test_options_make_their_calls(self):
        calls = traced("TSEndPointTrace.OptionsBySystemCalls")
        marks = {}
        for i, (name, args, result) in enumerate(calls):
            if name == "close" and re.fullmatch(r"-\d+", args):
                marks[int(args)] = i
        want = {0: "SO_REUSEADDR", 1: "SO_KEEPALIVE", 2: "SO_BROADCAST", 3: "SO_DEBUG", 4: "SO_DONTROUTE",
                5: "SO_OOBINLINE", 6: "SO_REUSEPORT"}
        first = marks[-1000]
        fd = [r for n, a, r in calls[:first] if n == "socket" and a.startswith("AF_INET, SOCK_STREAM")][-1]
        for option in range(14):
            begin = marks[-1000 - option]
            end = marks.get(-1000 - option - 1, marks[-2000])
            # The calls on the end point's descriptor (the process makes others).
            between = ["%s(%s)" % (n, a) for n, a, _ in calls[begin + 1:end]
                       if n in ("setsockopt", "fcntl") and a.split(",")[0] == str(fd)]
            text = " ".join(between)
            if option in want:
                self.assertEqual(len(between), 1, text)
                self.assertIn("setsockopt(", text)
                self.assertIn("SOL_SOCKET, %s, [1], 4" % want[option], text)
            elif option == 8:
                self.assertIn("F_SETFD, FD_CLOEXEC", text)
            elif option == 10:
                self.assertIn("F_SETOWN", text)
                self.assertRegex(text, r"F_SETFL, [^)]*(O_ASYNC|FASYNC)")
            elif option == 11:
                self.assertRegex(text, r"F_SETFL, ")
                self.assertNotRegex(text, r"F_SETFL, [^)]*(O_ASYNC|FASYNC)")
            elif option == 12:
                self.assertRegex(text, r"F_SETFL, [^)]*O_NONBLOCK")
            else:
                self.assertEqual(between, [], "option %d should do nothing" % option)


if __name__ == "__main__":
    unittest.main()
