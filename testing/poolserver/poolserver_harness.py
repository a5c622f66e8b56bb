"""Starting the kernel-pool server stand-in (ks_poolserver) and driving it
with ks_pooldriver, for the end-to-end tests. Every read has a deadline."""
import json
import os
import select
import subprocess
import time


class Lines:
    """Line reader over a pipe with deadlines."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.pending = b""

    def line(self, seconds=10):
        until = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return None
            self.pending += chunk
        text, _, self.pending = self.pending.partition(b"\n")
        return text.decode("utf-8", "replace")


class PoolServer:
    def __init__(self, build_dir, folder, *args, env=None):
        self.program = os.path.join(build_dir, "testing", "poolserver", "ks_poolserver")
        self.log_path = os.path.join(folder, "poolserver-%d.log" % time.monotonic_ns())
        self.proc = subprocess.Popen([self.program, "--log", self.log_path] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                     env=env)
        self.out = Lines(self.proc.stdout)
        first = self.out.line(20) or ""
        self.port = int(first.split()[1]) if first.startswith("PORT ") else None
        self.address = "%s@127.0.0.1" % self.port

    def entries(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_for_entry(self, predicate, seconds=10):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            found = [e for e in self.entries() if predicate(e)]
            if found:
                return found[0]
            time.sleep(0.02)
        return None

    def stop(self, seconds=10):
        """Closes standard input; the exit status, or None when still running."""
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.stop(5)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


class Driver:
    """ks_pooldriver: one command a line, its output up to "END"."""

    def __init__(self, build_dir, env=None):
        program = os.path.join(build_dir, "testing", "poolserver", "ks_pooldriver")
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True, env=env)
        self.out = Lines(self.proc.stdout)

    def send(self, command):
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()

    def result(self, seconds=10):
        """The lines up to END; None at the deadline."""
        lines = []
        while True:
            line = self.out.line(seconds)
            if line is None:
                return None
            if line == "END":
                return lines
            lines.append(line)

    def run(self, command, seconds=10):
        self.send(command)
        return self.result(seconds)

    @staticmethod
    def packets(lines):
        """[(number, [args])] of the PACKET lines; string args as bytes."""
        found = []
        for line in lines or []:
            if line.startswith("PACKET "):
                _, number, rest = line.split(" ", 2)
                args = [a.encode("latin-1") if isinstance(a, str) else a for a in json.loads(rest)]
                found.append((int(number), args))
        return found

    @staticmethod
    def reply(lines):
        for line in lines or []:
            if line.startswith("REPLY "):
                return json.loads(line[6:]).encode("latin-1")
        return None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(5)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass
