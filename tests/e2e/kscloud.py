"""The cloud stand-in of testing/cloud as a helper process for e2e tests.

Each CloudService runs in its own folder inside the test's world, serves a
bounded number of requests, and is killed at the end of the test whatever
happened (it also stops by itself when its lifetime ends).
"""
import json
import os
import signal
import subprocess
import tempfile
import time

import kstest

STANDIN = os.path.join(kstest.SOURCE_DIR, "testing", "cloud", "cloudstandin.py")


class CloudService:
    def __init__(self, test, *extra, lifetime=60, max_requests=40, minikernel=True):
        self.dir = tempfile.mkdtemp(prefix="cloudservice-", dir=test.world.root)
        args = ["/usr/bin/python3", STANDIN, "--dir", self.dir, "--lifetime", str(lifetime),
                "--max-requests", str(max_requests), *extra]
        kernel = kstest.minikernel_path() if minikernel else None
        if kernel:
            args += ["--minikernel", kernel]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        test.addCleanup(self.stop)
        port_file = os.path.join(self.dir, "port")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("the cloud stand-in did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        self.base = f"{'http' if '--plain' in extra else 'https'}://127.0.0.1:{self.port}/"
        self.ca = os.path.join(self.dir, "ca.pem")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)

    def requests(self):
        path = os.path.join(self.dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def arrivals(self):
        """When each request was read, on the clock of time.monotonic()."""
        path = os.path.join(self.dir, "arrivals")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [float(line) for line in f]


def credential_files(world):
    """The credentials files in the default authentication folder."""
    folder = os.path.join(world.cache, "Korvane", "KorvaneScript")
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.startswith("connection_"))
