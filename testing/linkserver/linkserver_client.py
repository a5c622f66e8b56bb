"""A link-server client written from the wire description alone.

A peer of a link server opens two TCP connections to the server's port, a
data and a message connection, and starts each with a 55-byte connection
message:

    "id=" + 36-character identifier + " " + "connection=data"   (or "=mesg")

Once the server has both, it opens a listening link over them. The link's
device then sends a 16-byte header on the data connection (version 3.0.0 and
a payload size of 0, four 32-bit integers in the host's byte order) and
reads the peer's; out-of-band messages travel on the message connection as
8 bytes, code and argument, both unsigned 32-bit big-endian.

Use it as a module (Pair, preamble, ...) or as a program driven by lines on
standard input, one reply line each (see COMMANDS below), so that a test
written in another language can play the peer:

    python3 linkserver_client.py PORT
"""
import socket
import struct
import sys
import time
import uuid

HOST = "127.0.0.1"
HEADER = struct.pack("=IIIi", 3, 0, 0, 0)


def preamble(identifier, role):
    """The 55-byte connection message of one role ("data" or "mesg")."""
    text = ("id=%s connection=%s" % (identifier, role)).encode("ascii")
    assert len(text) == 55, len(text)
    return text


def connect(port, host=HOST, timeout=10.0):
    s = socket.create_connection((host, port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def closed_by_peer(sock, within=10.0):
    """Seconds until the server closed the connection (EOF or reset), or
    None when it is still open after `within` seconds."""
    start = time.monotonic()
    sock.settimeout(within)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return time.monotonic() - start
    except socket.timeout:
        return None
    except (ConnectionResetError, BrokenPipeError):
        return time.monotonic() - start


class Pair:
    """The two connections of one link."""

    def __init__(self, port, identifier=None, order=("data", "mesg"), host=HOST, split=False):
        """With `split` each message goes in two pieces 0.3 s apart."""
        self.identifier = identifier or str(uuid.uuid4())
        self.sockets = {}
        for role in order:
            s = connect(port, host)
            text = preamble(self.identifier, role)
            if split:
                s.sendall(text[:20])
                time.sleep(0.3)
                text = text[20:]
            s.sendall(text)
            self.sockets[role] = s

    @property
    def data(self):
        return self.sockets["data"]

    @property
    def mesg(self):
        return self.sockets["mesg"]

    def send_header(self):
        self.data.sendall(HEADER)

    def read_header(self):
        """The server's header: (major, minor, revision, payload bytes)."""
        major, minor, revision, size = struct.unpack("=IIIi", read_exactly(self.data, 16))
        payload = read_exactly(self.data, size) if size > 0 else b""
        return major, minor, revision, payload

    def send_message(self, code, argument):
        self.mesg.sendall(struct.pack(">II", code, argument))

    def local_ports(self):
        return self.data.getsockname()[1], self.mesg.getsockname()[1]

    def close(self):
        for s in self.sockets.values():
            s.close()


COMMANDS = """
pair NAME [mesg-first] [split]
                         open a pair; "OK <data port> <mesg port>"
header NAME              send our header, read the server's; "HEADER <a.b.c> <payload bytes>"
sendheader NAME          send our header only; "OK"
readheader NAME          read the server's header only; "HEADER ..."
message NAME CODE ARG    send one message; "OK"
raw NAME [HEX]           one connection that sends these bytes (none: silent); "OK"
role NAME ID ROLE        one connection with the message of ID and ROLE; "OK"
shut NAME                end our sending on NAME; "OK"
eof NAME SECONDS         wait for the server to close NAME; "EOF <seconds>" or "OPEN"
close NAME               close NAME; "OK"
quit
"""


def main():
    port = int(sys.argv[1])
    pairs, singles = {}, {}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        try:
            if command == "quit":
                break
            if command == "pair":
                order = ("mesg", "data") if "mesg-first" in args[1:] else ("data", "mesg")
                pairs[args[0]] = Pair(port, order=order, split="split" in args[1:])
                print("OK %d %d" % pairs[args[0]].local_ports())
            elif command in ("header", "sendheader", "readheader"):
                if command != "readheader":
                    pairs[args[0]].send_header()
                if command == "sendheader":
                    print("OK")
                else:
                    major, minor, revision, payload = pairs[args[0]].read_header()
                    print("HEADER %d.%d.%d %d" % (major, minor, revision, len(payload)))
            elif command == "shut":
                (singles.get(args[0]) or pairs[args[0]].data).shutdown(socket.SHUT_WR)
                print("OK")
            elif command == "message":
                pairs[args[0]].send_message(int(args[1]), int(args[2]))
                print("OK")
            elif command == "raw":
                s = connect(port)
                s.sendall(bytes.fromhex(args[1]) if len(args) > 1 else b"")
                singles[args[0]] = s
                print("OK")
            elif command == "role":
                s = connect(port)
                s.sendall(preamble(args[1], args[2]))
                singles[args[0]] = s
                print("OK")
            elif command == "eof":
                target = singles.get(args[0]) or pairs[args[0]].data
                seconds = closed_by_peer(target, float(args[1]))
                print("OPEN" if seconds is None else "EOF %.3f" % seconds)
            elif command == "close":
                (singles.pop(args[0], None) or pairs.pop(args[0])).close()
                print("OK")
            else:
                print("ERROR unknown command " + command)
        except Exception as failure:  # one line per failed command
            print("ERROR %s: %s" % (type(failure).__name__, failure))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
