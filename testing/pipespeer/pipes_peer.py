#!/usr/bin/python3
"""The launched end of a Pipes link, written from the wire format alone.

Wire, one direction: b"Y" once; the role word and one blank once; then
payload windows (every 0x5C doubled, closed by 0x5C and the writer's
upper-case letter), acknowledgements (0x5C and the peer's lower-case letter,
one per window end read), and at most once, last, the close marker 5C 04.
Roles: "in" C/c, "ang" P/p, "Neuter" N/n. At most two unacknowledged
windows in flight.

Usage: pipes_peer.py --log FILE --role HEX [ACTION ...] (unknown words, such
as the link words the launcher appends, are ignored). Actions, in order:
  hold          do not acknowledge windows until "release" (or SIGUSR1)
  release       send every acknowledgement held back
  send:HEX      send one payload window (waits while two are in flight)
  waitwins:N    wait until N windows have been read
  close         send the close marker
  waitclose     wait for the peer's close marker
  echo          send back every window read until the peer closes
  exit          end the process at once (both pipe ends close)
Every byte read is appended to the log file as it arrives.
"""
import binascii
import os
import signal
import sys
import threading

LETTERS = {b"in": (b"C", b"c"), b"ang": (b"P", b"p"), b"Neuter": (b"N", b"n"), b"": (b"N", b"n")}


class Peer:
    def __init__(self, log_path, role):
        self.log = open(log_path, "ab", buffering=0)
        self.role = role
        word = role.split(b",")[0].rstrip(b" ")
        self.own_upper, self.own_lower = LETTERS.get(word, (b"N", b"n"))
        self.cond = threading.Condition()
        self.windows = []
        self.current = bytearray()
        self.in_flight = 0
        self.holding = False
        self.held = 0
        self.closed = False
        self.eof = False

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(1, view)
            view = view[n:]

    def read_byte(self):
        b = os.read(0, 1)
        if b:
            self.log.write(b)
        return b

    def start(self):
        self.write(b"Y")
        while True:
            b = self.read_byte()
            if not b:
                return False
            if b == b"Y":
                break
        self.write(self.role)
        word = b""
        while True:
            b = self.read_byte()
            if not b:
                return False
            if b in (b" ", b","):
                break
            word += b
        self.peer_upper, self.peer_lower = LETTERS.get(word, (None, None))
        threading.Thread(target=self.reader, daemon=True).start()
        return self.peer_upper is not None

    def reader(self):
        escape = False
        while True:
            data = os.read(0, 4096)
            if not data:
                with self.cond:
                    self.eof = True
                    self.cond.notify_all()
                return
            self.log.write(data)
            acks = 0
            with self.cond:
                for byte in data:
                    b = bytes([byte])
                    if escape:
                        escape = False
                        if b == self.peer_upper:
                            self.windows.append(bytes(self.current))
                            self.current = bytearray()
                            if self.holding:
                                self.held += 1
                            else:
                                acks += 1
                        elif b == self.own_lower:
                            self.in_flight -= 1
                        elif byte == 0x04:
                            self.closed = True
                        elif byte == 0x5C:
                            self.current.append(0x5C)
                    elif byte == 0x5C:
                        escape = True
                    else:
                        self.current.append(byte)
                self.cond.notify_all()
            if acks:
                self.write((b"\\" + self.peer_lower) * acks)

    def release(self):
        with self.cond:
            self.holding = False
            count, self.held = self.held, 0
        if count:
            self.write((b"\\" + self.peer_lower) * count)

    def send(self, payload):
        with self.cond:
            while self.in_flight >= 2 and not self.eof:
                self.cond.wait()
            self.in_flight += 1
        self.write(payload.replace(b"\\", b"\\\\") + b"\\" + self.own_upper)

    def wait(self, test):
        with self.cond:
            while not test() and not self.eof:
                self.cond.wait(0.1)


def main():
    args = sys.argv[1:]
    log = args[args.index("--log") + 1]
    role = binascii.unhexlify(args[args.index("--role") + 1])
    peer = Peer(log, role)
    signal.signal(signal.SIGUSR1, lambda *_: threading.Thread(target=peer.release).start())
    if not peer.start():
        while os.read(0, 4096):
            pass
        return
    for action in args:
        if action == "hold":
            with peer.cond:
                peer.holding = True
        elif action == "release":
            peer.release()
        elif action.startswith("send:"):
            peer.send(binascii.unhexlify(action[5:]))
        elif action.startswith("waitwins:"):
            n = int(action[9:])
            peer.wait(lambda: len(peer.windows) >= n)
        elif action == "close":
            peer.write(b"\\\x04")
        elif action == "exit":
            os._exit(0)
        elif action == "waitclose":
            peer.wait(lambda: peer.closed)
        elif action == "echo":
            sent = 0
            while True:
                with peer.cond:
                    while sent >= len(peer.windows) and not peer.closed and not peer.eof:
                        peer.cond.wait(0.1)
                    if sent >= len(peer.windows):
                        break
                    window = peer.windows[sent]
                sent += 1
                peer.send(window)
    peer.wait(lambda: False)  # until the pipe ends


if __name__ == "__main__":
    main()
