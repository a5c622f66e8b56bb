"""A TCP/IP link peer written from the wire description alone.

Usage: tcpip_peer.py MODE [options]; MODE is one of old-listen, old-connect,
new-listen, new-connect, uuid-listen (this peer accepts what a UUID-model
connector sends), stream, messages, bulk SIZE, slow-reader RATE RCVBUF. Listening modes print "PORT <n>"; connecting modes read
"PORT <n>" from standard input. At the end one line "RESULT <json>".

What it checks on the way: the 16-byte device header, the 55-byte id
preambles, the old-model request and reply; then one message and one line
of data each way, and what arrives when the other side closes.
"""
import json
import os
import re
import socket
import struct
import sys
import time

HOST = "127.0.0.1"
HEADER = struct.pack("<IIIi", 3, 0, 0, 0)
PREAMBLE = re.compile(rb"^id=([0-9a-f-]{36}) connection=(data|mesg)$")


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_to_eof(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, 0))
    s.listen(4)
    return s


def messages(mesg):
    """A code whose argument follows 50 ms later, an argument of 9 that is
    not a close, then code 1, which ends the link without a handler call."""
    mesg.sendall(struct.pack(">I", 5))
    time.sleep(0.05)
    mesg.sendall(struct.pack(">I", 77))
    time.sleep(0.2)
    mesg.sendall(struct.pack(">II", 7, 9))
    time.sleep(0.2)
    print("SENT", flush=True)
    sys.stdin.readline()
    mesg.sendall(struct.pack(">II", 1, 0))
    mesg.sendall(struct.pack(">II", 8, 8))


def bulk(data, size):
    """Sends `size` bytes while reading as many; prints both digests."""
    import hashlib
    import threading
    sent = hashlib.sha256()
    block = bytes((i * 7 + 3) & 0xFF for i in range(65536))
    def send():
        left = size
        while left:
            piece = block[:min(left, len(block))]
            data.sendall(piece)
            sent.update(piece)
            left -= len(piece)
    sender = threading.Thread(target=send)
    sender.start()
    got = hashlib.sha256()
    have = 0
    while have < size:
        chunk = data.recv(min(1 << 20, size - have))
        if not chunk:
            break
        got.update(chunk)
        have += len(chunk)
    sender.join()
    print("DIGESTS %s %s %d" % (sent.hexdigest(), got.hexdigest(), have), flush=True)


def slow_reader(data, rate):
    """Reads `rate` KiB a second (none for 0) until a "fast" line comes on
    standard input, then everything to the end of the data connection;
    prints what it read slowly, then the whole count and its digest."""
    import hashlib
    import threading
    fast = threading.Event()
    def watch():
        for line in sys.stdin:
            if line.strip() == "fast":
                break
        fast.set()
    threading.Thread(target=watch, daemon=True).start()
    digest = hashlib.sha256()
    have = 0
    start = time.monotonic()
    while not fast.is_set():
        if rate == 0:
            fast.wait(0.1)
            continue
        chunk = data.recv(1024)
        if not chunk:
            break
        digest.update(chunk)
        have += len(chunk)
        # Keep to the rate on average: sleep until these bytes are due.
        fast.wait(max(0.0, start + have / (rate * 1024.0) - time.monotonic()))
    print("SLOW %d %.1f" % (have, time.monotonic() - start), flush=True)
    while True:
        chunk = data.recv(1 << 20)
        if not chunk:
            break
        digest.update(chunk)
        have += len(chunk)
    print("READ %d %s" % (have, digest.hexdigest()), flush=True)


def main():
    mode = sys.argv[1]
    result = {"mode": mode}
    if mode == "new-listen" or mode == "uuid-listen":
        s = listener()
        print("PORT %d" % s.getsockname()[1], flush=True)
        data, _ = s.accept()
        if mode == "uuid-listen":
            pre = read_exactly(data, 55)
        mesg, _ = s.accept()
        if mode == "uuid-listen":
            pre2 = read_exactly(mesg, 55)
            m1, m2 = PREAMBLE.match(pre), PREAMBLE.match(pre2)
            result["preambles"] = [pre.decode(), pre2.decode()]
            result["preambles_ok"] = bool(m1 and m2 and m1.group(2) == b"data" and m2.group(2) == b"mesg"
                                          and m1.group(1) == m2.group(1))
        data.sendall(HEADER)
        result["header"] = read_exactly(data, 16).hex()
    elif mode == "new-connect":
        port = int(sys.stdin.readline().split()[1])
        data = socket.create_connection((HOST, port))
        mesg = socket.create_connection((HOST, port))
        data.sendall(HEADER)
        result["header"] = read_exactly(data, 16).hex()
    elif mode == "old-listen":
        s, m = listener(), listener()
        print("PORT %d" % s.getsockname()[1], flush=True)
        data, _ = s.accept()
        request = read_exactly(data, 14)
        result["request"] = request.decode()
        if request[13:14] == b"Y":
            data.sendall(b"msg_port=%dY" % m.getsockname()[1])
        else:
            data.sendall(b"OKY")
        mesg, _ = m.accept()
    elif mode == "old-connect":
        port = int(sys.stdin.readline().split()[1])
        data = socket.create_connection((HOST, port))
        data.sendall(b"need_msg_portY")
        reply = b""
        while not reply.endswith(b"Y"):
            reply += read_exactly(data, 1)
        result["reply"] = reply.decode()
        mport = int(re.match(rb"^msg_port=(\d+)Y$", reply).group(1))
        mesg = socket.create_connection((HOST, mport))
    elif mode == "stream":
        # Sends and reads without end, until someone kills it.
        port = int(sys.stdin.readline().split()[1])
        data = socket.create_connection((HOST, port))
        mesg = socket.create_connection((HOST, port))
        data.sendall(HEADER)
        read_exactly(data, 16)
        print("PID %d" % os.getpid(), flush=True)
        import threading
        threading.Thread(target=read_to_eof, args=(data,), daemon=True).start()
        block = b"x" * 65536
        while True:
            data.sendall(block)
    elif mode == "slow-reader":
        # slow-reader RATE RCVBUF: a new-model connector whose data socket
        # has a receive buffer of RCVBUF bytes (0: the system's), reading
        # as slow_reader says. Its line "PORT <n> [HOST]" may name the host.
        # A test that stops listening ends it quietly.
        import signal
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        words = sys.stdin.readline().split()
        port, host = int(words[1]), words[2] if len(words) > 2 else HOST
        data = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if int(sys.argv[3]) > 0:
            data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(sys.argv[3]))
        data.connect((host, port))
        mesg = socket.create_connection((host, port))
        data.sendall(HEADER)
        read_exactly(data, 16)
        print("READY", flush=True)
        slow_reader(data, float(sys.argv[2]))
        return
    elif mode in ("messages", "bulk"):
        port = int(sys.stdin.readline().split()[1])
        data = socket.create_connection((HOST, port))
        mesg = socket.create_connection((HOST, port))
        data.sendall(HEADER)
        read_exactly(data, 16)
        if mode == "messages":
            messages(mesg)
        else:
            bulk(data, int(sys.argv[2]))
        read_to_eof(data)
        print("RESULT {}", flush=True)
        return
    else:
        raise SystemExit("unknown mode " + mode)

    # One message and one line each way.
    mesg.sendall(struct.pack(">II", 5, 77))
    data.sendall(b"from-python\n")
    result["message"] = list(struct.unpack(">II", read_exactly(mesg, 8)))
    result["data"] = read_exactly(data, len(b"from-ours\n")).decode()
    print("EXCHANGED", flush=True)
    # The other side closes: the rest of its data, then the close notice.
    result["tail"] = read_to_eof(data).decode()
    result["mesg_tail"] = read_to_eof(mesg).hex()
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
