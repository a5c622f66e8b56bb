"""The other end of a link, written from the wire description alone.

WirePeer speaks the connection handshake and the expression tokens over a
socket, byte by byte, so that tests can check what the link library sends
and feed it what a peer would. Import it (WirePeer, encode_* helpers), or run
it as `wirepeer.py FD SCRIPT [READYFD]`: SCRIPT is python code run with
`peer` bound to a WirePeer on descriptor FD; whatever it prints is the report
the test reads. A byte on READYFD tells the test the script is about to run,
so that its deadlines need not cover the interpreter's start-up.
Every receive has a deadline (DEADLINE seconds).
"""

import os
import shlex
import socket
import sys

DEADLINE = 10.0
BANNER = b"Tess Aron"


def encode_count(n):
    """A count or length: one byte 0x40|n below 64, else digits and a blank."""
    return bytes([0x40 | n]) if n < 64 else str(n).encode() + b" "


def encode_text(kind, text):
    """A text token of `kind` carrying `text` as UTF-8 (letter D)."""
    chars = text.encode("utf-8")
    payload = b"D~" + encode_count(len(text)) + chars
    return bytes([kind]) + encode_count(len(payload)) + payload + b"\n"


def encode_string(text):
    return encode_text(0x22, text)


def encode_symbol(name):
    return encode_text(ord("#"), name)


def encode_integer(n):
    return encode_text(ord("+"), str(n))


def encode_function(head, argc):
    """The function token and its head; the arguments follow."""
    return b"F" + encode_count(argc) + encode_symbol(head)


END = b"]"


class WireError(Exception):
    pass


class WirePeer:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(DEADLINE)
        self.pending = b""

    # --- raw bytes --------------------------------------------------------
    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise WireError("closed after %d of %d bytes" % (len(self.pending), n))
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def recv_byte(self):
        return self.recv_exact(1)[0]

    def recv_line(self):
        """Bytes up to a newline or carriage return, without it."""
        line = b""
        while True:
            c = self.recv_exact(1)
            if c in (b"\n", b"\r"):
                return line
            line += c

    def recv_all(self):
        """Everything until the other end closes (or the deadline)."""
        data = self.pending
        self.pending = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return data
                data += chunk
        except socket.timeout:
            return data

    def close(self):
        self.sock.close()

    # --- handshake ----------------------------------------------------------
    def handshake(self, level=6, options=None, envid="wire peer", dicts="-symboldicts 1 -stringdicts 1",
                  feature="Support6digitAsciiUnicode"):
        """Plays the current form at `level`; gives the lines received after
        the banner and level (the first is the empty rest of the level line)."""
        if options is None:
            options = "-numericsid UniqueID -tokens '' -textid UniqueID -formats 1,2,3,4,5,6,7"
        self.send(BANNER + b" %d" % level)
        got = self.recv_exact(9)
        if got != BANNER:
            raise WireError("banner %r" % got)
        their_level = self.recv_exact(2)
        agreed = min(level, int(their_level[1:2]))
        lines = []
        if agreed <= 1:
            return their_level, lines
        ours = b"\n-libraryid '!&*' -decoders 0\n"
        if agreed >= 3:
            ours += options.encode() + b"\n"
        if agreed >= 4:
            ours += shlex.join(["-envid", envid]).encode() + b"\n"
        if agreed >= 5:
            ours += dicts.encode() + b"\n"
        if agreed >= 6:
            ours += feature.encode() + b"\n"
        self.send(ours)
        expected = {2: 2, 3: 3, 4: 4, 5: 5, 6: 6}[agreed]
        for _ in range(expected):
            lines.append(self.recv_line())
        return their_level, lines

    # --- tokens ---------------------------------------------------------------
    def read_count(self):
        b = self.recv_byte()
        if b & 0x40:
            return b & 0x3F
        digits = b""
        while b != 0x20:
            if not (0x30 <= b <= 0x39):
                raise WireError("bad count byte %r" % b)
            digits += bytes([b])
            b = self.recv_byte()
        return int(digits)

    def decode_payload(self, payload):
        letter = payload[0:1]
        if letter not in b"ABCDEF" or payload[1:2] != b"~":
            return payload.decode("latin-1")
        rest = payload[2:]
        if rest[0] == 0x20:
            rest = rest[1:]
        elif rest[0] & 0x40:
            rest = rest[1:]
        else:
            rest = rest[rest.index(b" ") + 1:]
        if letter in b"AB":
            return rest.decode("latin-1")
        if letter == b"C":
            return rest.decode("utf-16-le")
        if letter == b"D":
            return rest.decode("utf-8")
        if letter == b"E":
            return rest.decode("utf-16")
        return rest.decode("utf-32")

    def read_token(self):
        """One token as (kind character, value): value is the argument count
        of 'F', the text of a text token, the bytes of a binary number."""
        kind = self.recv_byte()
        while kind in (0x0A, 0x5D):
            kind = self.recv_byte()
        k = chr(kind)
        if k in "FAOQ":
            return k, self.read_count()
        if kind & 0x80:
            width = 1 << ((kind >> 1) & 3) if not (kind & 0x08) else (16 if kind & 0x10 else 0)
            data = self.recv_exact(width)
            self.recv_exact(1)
            return k, data
        length = self.read_count()
        payload = self.recv_exact(length)
        sep = self.recv_exact(1)
        if sep not in (b"\n", b"\r", b","):
            raise WireError("separator %r" % sep)
        return k, self.decode_payload(payload)

    def read_expression(self):
        """A whole expression as nested lists: [head, arg, ...] for functions."""
        k, value = self.read_token()
        if k == "F":
            return [self.read_expression() for _ in range(value + 1)]
        return value


def main():
    fd = int(sys.argv[1])
    peer = WirePeer(socket.socket(fileno=fd))
    if len(sys.argv) > 3:
        ready = int(sys.argv[3])
        os.write(ready, b"r")
        os.close(ready)
    try:
        exec(sys.argv[2], {"peer": peer, "shlex": shlex, "WireError": WireError, "END": END,
                           "encode_string": encode_string, "encode_symbol": encode_symbol,
                           "encode_integer": encode_integer, "encode_function": encode_function,
                           "encode_count": encode_count, "BANNER": BANNER})
    except (WireError, OSError) as error:
        print("peer failed: %s" % error)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
