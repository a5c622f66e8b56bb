#!/usr/bin/python3
"""A peer of the legacy TCP link protocol, written from its wire description.

    legacy_tcp_peer.py listen [--role WORD] [--answer-only-y]
    legacy_tcp_peer.py connect PORT [--host H] [--role WORD] [--no-msg]

Data connection: the connecting side sends words ended by "Y" or ","
("need_msg_port" asks for a message connection); the listening side answers
"msg_port=<port>Y" (then accepts the message connection) or "Y" alone. Then
each side sends its role keyword ("in", "ang" or "Neuter") and a space.
Afterwards data bytes travel as they are except the backslash, which is
doubled; a backslash and the sender's letter ('C' for "in", 'P' for "ang",
'N' for "Neuter") ends a chunk, which the receiver acknowledges with a
backslash and the letter in lower case; a backslash and byte 4 ends the
connection. Messages: two 32-bit big-endian integers on the message
connection, or one byte of urgent data on the data connection.

Prints one JSON object per line on standard output; reads commands, one per
line, on standard input (see `run`).
"""
import hashlib
import json
import select
import socket
import struct
import sys
import time

LETTERS = {"in": "C", "ang": "P", "Neuter": "N", "": "N"}
WINDOW = 972


def say(**fields):
    try:
        print(json.dumps(fields), flush=True)
    except BrokenPipeError:
        pass  # the test has stopped listening


def read_until(sock, enders, limit=256, timeout=10.0):
    """Bytes up to and including one of the enders, one byte at a time."""
    sock.settimeout(timeout)
    got = b""
    while len(got) < limit:
        c = sock.recv(1)
        if not c:
            break
        got += c
        if c in enders:
            break
    sock.settimeout(None)
    return got


class Peer:
    def __init__(self, data, message, own_letter, peer_letter):
        self.data = data
        self.message = message
        self.own = own_letter.encode()
        self.peer = peer_letter.encode()
        self.pending = b""          # raw bytes not yet parsed
        self.escape = False
        self.received = bytearray()
        self.acks_received = 0
        self.acks_owed = 0
        self.acks_sent = 0
        self.ended = False
        self.eof = False
        self.withhold = False
        self.unacked = 0

    def parse(self, raw):
        for b in raw:
            if self.escape:
                self.escape = False
                if b == 0x5C:
                    self.received.append(0x5C)
                elif b == self.own.lower()[0]:
                    self.acks_received += 1
                    self.unacked = max(0, self.unacked - 1)
                elif b == self.peer[0]:
                    self.acks_owed += 1
                elif b == 4:
                    self.ended = True
                continue
            if b == 0x5C:
                self.escape = True
            else:
                self.received.append(b)
        if not self.withhold:
            self.send_acks()

    def send_acks(self, limit=None):
        n = self.acks_owed if limit is None else min(limit, self.acks_owed)
        if n:
            self.data.sendall((b"\\" + self.peer.lower()) * n)
            self.acks_owed -= n
            self.acks_sent += n

    def pump(self, timeout):
        r, _, _ = select.select([self.data], [], [], timeout)
        if not r:
            return False
        try:
            raw = self.data.recv(65536)
            if raw:
                self.parse(raw)
        except ConnectionError:
            raw = b""
        if not raw:
            self.eof = True
            return False
        return True

    def receive(self, count, timeout=60.0):
        deadline = time.time() + timeout
        while len(self.received) < count and not self.eof and time.time() < deadline:
            self.pump(0.2)
        taken = bytes(self.received[:count])
        del self.received[:count]
        return taken

    def send_chunks(self, payload, respect_window=True):
        for at in range(0, len(payload), WINDOW):
            piece = payload[at:at + WINDOW]
            while respect_window and self.unacked >= 2 and not self.eof:
                self.pump(0.2)
            self.data.sendall(piece.replace(b"\\", b"\\\\") + b"\\" + self.own)
            self.unacked += 1


def handshake_listen(args):
    role = args.get("role", "in")
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    say(port=server.getsockname()[1])
    server.settimeout(30)
    data, _ = server.accept()
    server.close()
    request = b""
    while not request.endswith(b"Y"):
        word = read_until(data, b"Y,")
        if not word:
            break
        request += word
    words = request.replace(b",", b"Y").split(b"Y")
    message = None
    if b"need_msg_port" in words and not args.get("answer_only_y"):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        answer = b"msg_port=%dY" % listener.getsockname()[1]
        data.sendall(answer)
        listener.settimeout(10)
        message, _ = listener.accept()
        listener.close()
    else:
        answer = b"Y"
        data.sendall(answer)
    data.sendall(role.encode() + b" ")
    keyword = read_until(data, b" ,")
    peer_word = keyword[:-1].decode("latin-1") if keyword[-1:] in (b" ", b",") else keyword.decode("latin-1")
    say(request=request.decode("latin-1"), answer=answer.decode(), keyword=keyword.decode("latin-1"),
        message_connection=message is not None)
    return Peer(data, message, LETTERS.get(role, "N"), LETTERS.get(peer_word, "N"))


def handshake_connect(args):
    role = args.get("role", "ang")
    data = socket.create_connection((args.get("host", "127.0.0.1"), int(args["port"])), timeout=10)
    data.settimeout(None)
    request = b"Y" if args.get("no_msg") else b"need_msg_portY"
    data.sendall(request)
    answer = b""
    while not answer.endswith(b"Y"):
        word = read_until(data, b"Y,")
        if not word:
            break
        answer += word
    message = None
    for word in answer.replace(b",", b"Y").split(b"Y"):
        if word.startswith(b"msg_port="):
            message = socket.create_connection(("127.0.0.1", int(word[9:])), timeout=10)
            message.settimeout(None)
    data.sendall(role.encode() + b" ")
    keyword = read_until(data, b" ,")
    peer_word = keyword[:-1].decode("latin-1")
    say(answer=answer.decode("latin-1"), keyword=keyword.decode("latin-1"),
        message_connection=message is not None)
    return Peer(data, message, LETTERS.get(role, "N"), LETTERS.get(peer_word, "N"))


def run(peer):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, rest = words[0], words[1:]
        if command == "raw":            # raw HEX: bytes as they are
            peer.data.sendall(bytes.fromhex(rest[0]))
            say(done=command)
        elif command == "chunks":       # chunks HEX: framed data
            peer.send_chunks(bytes.fromhex(rest[0]))
            say(done=command)
        elif command == "pattern":      # pattern KIND N: framed generated data
            payload = make_pattern(rest[0], int(rest[1]))
            peer.send_chunks(payload)
            say(done=command, sha256=hashlib.sha256(payload).hexdigest())
        elif command == "recv":         # recv N: N data bytes
            got = peer.receive(int(rest[0]))
            say(count=len(got), sha256=hashlib.sha256(got).hexdigest(), hex=got[:64].hex(),
                acks_sent=peer.acks_sent, acks_received=peer.acks_received, ended=peer.ended, eof=peer.eof)
        elif command == "echo":         # echo N: receive N bytes, send them back
            got = peer.receive(int(rest[0]), timeout=120)
            peer.send_chunks(got)
            say(done=command, count=len(got), sha256=hashlib.sha256(got).hexdigest())
        elif command == "read_raw":     # read_raw N SECONDS: raw bytes as they come
            want, until = int(rest[0]), time.time() + float(rest[1])
            got = peer.pending
            while len(got) < want and time.time() < until:
                r, _, _ = select.select([peer.data], [], [], 0.05)
                if r:
                    part = peer.data.recv(want - len(got))
                    if not part:
                        break
                    got += part
            peer.pending = b""
            say(raw=got.hex(), count=len(got))
        elif command == "banner":       # the link library's own greeting, at its lowest level
            peer.send_chunks(b"Tess Aron 1")
            got = peer.receive(11, timeout=10)
            say(banner=got.decode("latin-1"))
        elif command == "withhold":     # acknowledgements are kept back
            peer.withhold = True
            say(done=command)
        elif command == "pump":         # pump SECONDS: parse what comes
            until = time.time() + float(rest[0])
            while time.time() < until:
                peer.pump(0.05)
            say(acks_owed=peer.acks_owed, acks_received=peer.acks_received, count=len(peer.received),
                ended=peer.ended, eof=peer.eof)
        elif command == "ack":          # ack N: send N owed acknowledgements
            peer.send_acks(int(rest[0]))
            say(done=command, acks_owed=peer.acks_owed)
        elif command == "release":      # acknowledgements flow again
            peer.withhold = False
            peer.send_acks()
            say(done=command)
        elif command == "msg":          # msg CODE ARGUMENT on the message connection
            peer.message.sendall(struct.pack(">ii", int(rest[0]), int(rest[1])))
            say(done=command)
        elif command == "urgent":       # urgent CODE: one byte of urgent data
            peer.data.send(bytes([int(rest[0])]), socket.MSG_OOB)
            say(done=command)
        elif command == "read_msg":     # eight bytes from the message connection
            peer.message.settimeout(10)
            got = b""
            while len(got) < 8:
                part = peer.message.recv(8 - len(got))
                if not part:
                    break
                got += part
            say(message=list(struct.unpack(">ii", got)) if len(got) == 8 else None)
        elif command == "read_urgent":  # one byte of urgent data
            until, code = time.time() + 10, None
            while time.time() < until and code is None:
                _, _, x = select.select([], [], [peer.data], 0.1)
                if x:
                    try:
                        code = peer.data.recv(1, socket.MSG_OOB)[0]
                    except OSError:
                        pass
            say(urgent=code)
        elif command == "end":          # the end of the connection
            peer.data.sendall(b"\\\x04")
            say(done=command)
        elif command == "wait_eof":     # wait_eof SECONDS: parse until the peer closes
            until = time.time() + float(rest[0])
            while not peer.eof and time.time() < until:
                peer.pump(0.05)
            say(eof=peer.eof, ended=peer.ended)
        elif command == "shut":         # our sending side ends; we still read
            peer.data.shutdown(socket.SHUT_WR)
            say(done=command)
        elif command == "reset":        # both connections end with a reset, not a close
            linger = struct.pack("ii", 1, 0)
            for s in (peer.data, peer.message):
                if s is not None:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                    s.close()
            peer.data = peer.message = None
            say(done=command)
        elif command == "quit":
            break
        else:
            say(error="unknown command " + command)
    for s in (peer.data, peer.message):
        if s is not None:
            s.close()


def make_pattern(kind, count):
    if kind == "backslash":
        unit = b"\\\\a\\b\\\\\\c\\"
        return (unit * (count // len(unit) + 1))[:count]
    if kind == "random":
        # A fixed generator, so both sides can rebuild the same bytes.
        out = bytearray()
        seed = b"legacy-tcp"
        block = 0
        while len(out) < count:
            out += hashlib.sha256(seed + block.to_bytes(8, "big")).digest()
            block += 1
        return bytes(out[:count])
    raise ValueError(kind)


def main(argv):
    mode, args, rest = argv[0], {}, argv[1:]
    i = 0
    while i < len(rest):
        word = rest[i]
        if word == "--role":
            args["role"] = rest[i + 1]
            i += 1
        elif word == "--host":
            args["host"] = rest[i + 1]
            i += 1
        elif word == "--no-msg":
            args["no_msg"] = True
        elif word == "--answer-only-y":
            args["answer_only_y"] = True
        else:
            args["port"] = word
        i += 1
    try:
        peer = handshake_listen(args) if mode == "listen" else handshake_connect(args)
        run(peer)
    except (ConnectionError, socket.timeout) as failure:
        say(error=str(failure))


if __name__ == "__main__":
    main(sys.argv[1:])
