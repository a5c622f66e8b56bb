#!/usr/bin/python3
"""One-way SharedMemory throughput between two processes, for every pairing
of our test peer with a peer that keeps to the queue protocol of another
build (another build's shmpeer, or testing/shmpeer/shmpeer.py), beside our
own pair and a raw pipe, all measured in the same run (rounds interleaved).

    shm_interop_throughput.py --ours BUILD/testing/shmpeer/shmpeer
        [--other OTHER/testing/shmpeer/shmpeer] [--python] [--mib 20]
        [--rounds 5]

A transfer is timed from the moment its first byte goes (our source's
"SENDING") or came (our sink's "FIRST"), as the peer's own clock reading in
that line has it, to the arrival of the sink's "END" here: the peers'
start, connection and pattern making are not counted. Both ends write to
/dev/null. Prints the median MiB/s of each pairing, its range, and its
ratio to our own pair.
"""

import argparse
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYPEER = os.path.join(HERE, "..", "testing", "shmpeer", "shmpeer.py")


class Peer:
    def __init__(self, command, env):
        self.p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.lines = queue.Queue()

        def pump():
            for text in self.p.stdout:
                self.lines.put((time.monotonic(), text.strip()))
            self.lines.put((time.monotonic(), None))
        threading.Thread(target=pump, daemon=True).start()

    def expect(self, prefix, deadline=120.0):
        """When the line came; a line that carries its own time (in ns of
        the monotonic clock, which time.monotonic reads too) gives that."""
        end = time.monotonic() + deadline
        while True:
            at, text = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            if text is None or text.startswith("ERROR"):
                raise SystemExit("peer %s: %s" % (self.p.args, text))
            if text.startswith(prefix):
                words = text.split()
                if prefix in ("SENDING", "FIRST") and len(words) > 1:
                    return int(words[1]) / 1e9
                return at

    def finish(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise SystemExit("peer %s hung" % (self.p.args,))


def transfer(env, size, sink, source, data_file):
    """Seconds one transfer took; sink and source are (kind, command)."""
    name = "i%s_shm" % os.urandom(3).hex()
    sink_kind, sink_command = sink
    source_kind, source_command = source
    sink_args = sink_command + ["listen", name, "sink", "/dev/null"]
    if source_kind == "python":
        source_args = source_command + ["connect", name, "source", data_file]
    else:
        source_args = source_command + ["connect", name, "source", str(size), "5", "/dev/null"]
    listener = Peer(sink_args, env)
    listener.expect("NAME")
    sender = Peer(source_args, env)
    if source_kind == "ours":
        start = sender.expect("SENDING")
    else:
        start = listener.expect("FIRST")
    end = listener.expect("END")
    sender.finish()
    listener.finish()
    return end - start


def pipe_transfer(size):
    """A raw pipe between two processes carrying the same bytes."""
    start = time.monotonic()
    subprocess.run("head -c %d /dev/zero | cat > /dev/null" % size, shell=True, check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ours", required=True)
    parser.add_argument("--other", help="a peer built from another tree, whose sink and source are timed with ours")
    parser.add_argument("--python", action="store_true", help="also time testing/shmpeer/shmpeer.py")
    parser.add_argument("--mib", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    size = options.mib << 20

    scratch = tempfile.mkdtemp(prefix="shm-interop-")
    env = dict(os.environ, TESSARON_TMPDIR=scratch)
    data_file = os.path.join(scratch, "data")
    with open(data_file, "wb") as f:
        f.write(os.urandom(size))

    ours = ("ours", [options.ours])
    pairings = [("our writer -> our reader", ours, ours)]
    if options.other:
        other = ("other", [options.other])
        pairings += [("our writer -> other build's reader", other, ours),
                     ("other build's writer -> our reader", ours, other)]
    if options.python:
        python = ("python", [sys.executable, PYPEER])
        pairings += [("our writer -> shmpeer.py reader", python, ours),
                     ("shmpeer.py writer -> our reader", ours, python)]

    seconds = {what: [] for what, _, _ in pairings}
    seconds["raw pipe (head | cat)"] = []
    for _ in range(options.rounds):
        for what, sink, source in pairings:
            seconds[what].append(transfer(env, size, sink, source, data_file))
        seconds["raw pipe (head | cat)"].append(pipe_transfer(size))

    baseline = options.mib / statistics.median(seconds[pairings[0][0]])
    print("%d MiB one way, %d rounds, median MiB/s [slowest, fastest], ratio to our own pair" %
          (options.mib, options.rounds))
    for what, taken in seconds.items():
        rates = [options.mib / t for t in taken]
        median = statistics.median(rates)
        print("  %-40s %9.1f  [%8.1f, %8.1f]  %6.3fx" % (what, median, min(rates), max(rates), median / baseline))


if __name__ == "__main__":
    main()
