#!/usr/bin/python3
"""One end of a SharedMemory link in Python, written from the segment layout
and the sync-object naming alone (no code of the library is used).

    shmpeer.py connect NAME ACTION ...     shmpeer.py listen NAME ACTION ...

Actions: "sink FILE" (writes what it reads to FILE until the peer closes),
"fullsink FILE" (the same, but takes bytes only from a ring the writer
filled to the last byte, or once the writer has gone, so that each take is
the one that wakes a waiting writer; a ring that stays short of full for
10 s ends it with "ERROR writer stopped with N bytes free"), "source FILE"
(sends the bytes of FILE in writes of 1 to 150000 bytes, then closes),
"echo". Prints "NAME <name>", "CONNECTED", "FIRST" when the first bytes
came (with the monotonic clock's time in nanoseconds) and "END <bytes
read>".
The sync-object folder is $TESSARON_TMPDIR/com.korvane.tessaron or
/tmp/Tessaron.
"""

import fcntl
import mmap
import os
import random
import socket
import struct
import sys
import time

LISTENER_MAGIC = 0x4E4C5354
CONNECTOR_MAGIC = 0x4E435354
HEADER = struct.Struct("=6I")            # version, header, data, total, buffer, queue header
DATA_FLAGS = struct.Struct("=5h")        # pending, listener, connector, two ready flags
QUEUE = struct.Struct("=6I")             # value, arg, readOffset, writeOffset, freeSpace, processID


def sync_folder():
    base = os.environ.get("TESSARON_TMPDIR")
    return os.path.join(base, "com.korvane.tessaron") if base else "/tmp/Tessaron"


class Lock:
    """A named lock: an exclusive flock on a lock file both ends open."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)

    def __enter__(self):
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)

    def close(self):
        os.close(self.fd)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class Fifo:
    """A FIFO condition: a byte in the FIFO is a pending signal."""

    def __init__(self, path, create):
        self.path, self.created = path, create
        if create:
            os.mkfifo(path, 0o600)
        self.read_end = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.write_end = os.open(path, os.O_WRONLY | os.O_NONBLOCK)

    def signal(self):
        try:
            os.write(self.write_end, b"x")
        except BlockingIOError:
            pass

    def wait(self, seconds):
        import select
        ready, _, _ = select.select([self.read_end], [], [], seconds)
        if ready:
            try:
                os.read(self.read_end, 256)
            except BlockingIOError:
                pass

    def close(self):
        os.close(self.read_end)
        os.close(self.write_end)
        if self.created:
            os.unlink(self.path)


class End:
    def __init__(self, side, name):
        self.side, self.name = side, name
        self.folder = sync_folder()
        if not os.path.isdir(self.folder):
            os.makedirs(self.folder, exist_ok=True)
            os.chmod(self.folder, 0o1777)
        path = "/dev/shm/" + name
        if side == 0:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            os.ftruncate(fd, 200120)
            self.created = True
        else:
            fd = os.open(path, os.O_RDWR)
            self.created = False
        size = os.fstat(fd).st_size
        if size < HEADER.size:
            raise SystemExit("ERROR segment too short")
        self.map = mmap.mmap(fd, size)
        os.close(fd)
        if side == 0:
            HEADER.pack_into(self.map, 0, 4, 28, 36, 200120, 100000, 28)
        version, hlen, dlen, total, blen, qlen = HEADER.unpack_from(self.map, 0)
        if total != hlen + dlen + 2 * (qlen + blen) or total > size:
            raise SystemExit("ERROR bad layout header")
        self.data, self.ring = hlen, blen
        queue_a = hlen + dlen
        queue_b = queue_a + qlen + blen
        self.write_q, self.read_q = (queue_a, queue_b) if side == 0 else (queue_b, queue_a)
        self.qlen = qlen
        if side == 0:
            for q in (queue_a, queue_b):
                self.set_queue(q, 0, 0, blen)
            struct.pack_into("=I", self.map, self.data + 12, LISTENER_MAGIC)
            struct.pack_into("=I", self.map, self.data + 24, 2)
        else:
            if struct.unpack_from("=I", self.map, self.data + 16)[0] == CONNECTOR_MAGIC:
                raise SystemExit("ERROR already taken")
            struct.pack_into("=I", self.map, self.data + 16, CONNECTOR_MAGIC)
            struct.pack_into("=I", self.map, self.data + 28, 2)
        struct.pack_into("=I", self.map, self.write_q + 20, os.getpid())
        self.record(add=True)
        f = lambda suffix: os.path.join(self.folder, name + suffix)
        mine, peers = (("ffrdcon", "ffrmcon", "fffsrdcon"), ("ffwrcon", "ffwmcon", "fffswrcon"))
        if side == 1:
            mine, peers = peers, mine
        self.data_signal, self.message_signal, self.space_signal = (Fifo(f(s), True) for s in mine)
        self.peer_suffixes = [f(s) for s in peers]
        self.write_lock = Lock(f("wrlck" if side == 0 else "rdlck"))
        self.read_lock = Lock(f("rdlck" if side == 0 else "wrlck"))
        self.message_lock = Lock(f("wrmsglck" if side == 0 else "rdmsglck"))
        self.read_message_lock = Lock(f("rdmsglck" if side == 0 else "wrmsglck"))
        if side == 0:
            self.point = socket.socket()
            self.point.bind(("127.0.0.1", 0))
            self.point.listen(1)
            struct.pack_into("=I", self.map, self.data + 20, self.point.getsockname()[1])
        self.set_flag(1 if side == 0 else 2, 1)

    # Segment fields.
    def flag(self, index):
        return struct.unpack_from("=h", self.map, self.data + 2 * index)[0]

    def set_flag(self, index, value):
        struct.pack_into("=h", self.map, self.data + 2 * index, value)

    def queue(self, q):
        return QUEUE.unpack_from(self.map, q)

    def set_queue(self, q, read, write, free):
        struct.pack_into("=3I", self.map, q + 8, read, write, free)

    def record(self, add):
        path = os.path.join(self.folder, "tsshm-%s.rec" % self.name)
        me = os.getpid()
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "r+") as f:
            fcntl.lockf(f, fcntl.LOCK_EX)
            text = f.read()
            a, _, b = text.partition(":")
            a, b = int(a or 0), int(b.strip() or 0)
            if add:
                if a == 0 and b != me:
                    a = me
                elif a != me and b == 0:
                    b = me
            else:
                a, b = (0 if a == me else a), (0 if b == me else b)
            f.seek(0)
            f.truncate()
            f.write("%s:%s\n" % (a or "", b or ""))
            f.flush()
            fcntl.lockf(f, fcntl.LOCK_UN)
        if not add and a == 0 and b == 0:
            os.unlink(path)

    def connect(self):
        peer_flag = 2 if self.side == 0 else 1
        while not (self.flag(1) and self.flag(2)):
            if self.side == 1 and not self.flag(0):
                raise SystemExit("ERROR listener not found")
            time.sleep(0.001)
        self.peer_data, self.peer_message, self.peer_space = (Fifo(p, False) for p in self.peer_suffixes)
        self.set_flag(3 if self.side == 0 else 4, 1)
        while not self.flag(4 if self.side == 0 else 3):
            if not self.flag(peer_flag):
                raise SystemExit("ERROR peer went away")
            time.sleep(0.0005)
        if self.side == 0:
            self.point.settimeout(2)
            try:
                self.conn = self.point.accept()[0]
            except OSError:
                self.conn = None
            self.set_flag(0, 0)
        else:
            port = struct.unpack_from("=I", self.map, self.data + 20)[0] & 0xFFFF
            self.conn = socket.create_connection(("127.0.0.1", port), timeout=2)

    def peer_gone(self):
        if not self.flag(2 if self.side == 0 else 1):
            return True
        with self.read_message_lock:
            value = struct.unpack_from("=I", self.map, self.read_q)[0]
        return value == 9

    def write(self, data):
        view = memoryview(data)
        while view:
            with self.write_lock:
                _, _, read, write, free, _ = self.queue(self.write_q)
                if free == self.ring and write != 0:
                    read = write = 0
                    self.set_queue(self.write_q, 0, 0, free)
                span = (read - write) if write < read else (self.ring - write)
                n = min(span, len(view)) if free else 0
                if n:
                    self.map[self.write_q + self.qlen + write:self.write_q + self.qlen + write + n] = view[:n]
                    write = (write + n) % self.ring
                    struct.pack_into("=2I", self.map, self.write_q + 12, write, free - n)
            if n:
                view = view[n:]
                if free == self.ring:
                    self.peer_data.signal()
            else:
                self.space_signal.wait(0.02)

    def await_full_ring(self):
        """Waits until the writer filled the ring or has gone."""
        end = time.monotonic() + 10
        while True:
            free = self.queue(self.read_q)[4]
            if free == 0 or self.peer_gone():
                return
            if time.monotonic() > end:
                print("ERROR writer stopped with %d bytes free" % free, flush=True)
                sys.exit(3)
            time.sleep(0.0001)

    def read(self, only_full=False):
        """The next bytes, or None once the peer closed and all is read."""
        while True:
            if only_full:
                self.await_full_ring()
            with self.read_lock:
                _, _, read, write, free, _ = self.queue(self.read_q)
                if free != self.ring:
                    span = (write - read) if read < write else (self.ring - read)
                    start = self.read_q + self.qlen + read
                    chunk = bytes(self.map[start:start + span])
                    struct.pack_into("=I", self.map, self.read_q + 8, (read + span) % self.ring)
                    struct.pack_into("=I", self.map, self.read_q + 16, free + span)
                    if free == 0:
                        self.peer_space.signal()
                    return chunk
            if self.peer_gone():
                return None
            self.data_signal.wait(0.05)

    def close(self):
        if self.flag(4 if self.side == 0 else 3):
            with self.message_lock:
                struct.pack_into("=2I", self.map, self.write_q, 9, 0)
                self.peer_message.signal()
        if self.side == 0:
            self.set_flag(0, 0)
        self.set_flag(1 if self.side == 0 else 2, 0)
        if self.created:
            os.unlink("/dev/shm/" + self.name)
        self.map.close()
        for thing in (self.data_signal, self.message_signal, self.space_signal, self.write_lock, self.read_lock,
                      self.message_lock, self.read_message_lock):
            thing.close()
        for fifo in (self.peer_data, self.peer_message, self.peer_space):
            os.close(fifo.read_end)
            os.close(fifo.write_end)
        self.record(add=False)


def main(argv):
    side = 0 if argv[1] == "listen" else 1
    end = End(side, argv[2])
    print("NAME", argv[2], flush=True)
    end.connect()
    print("CONNECTED", flush=True)
    total = 0
    if argv[3] in ("sink", "fullsink"):
        with open(argv[4], "wb") as out:
            while (chunk := end.read(argv[3] == "fullsink")) is not None:
                if total == 0:
                    print("FIRST", time.monotonic_ns(), flush=True)
                out.write(chunk)
                total += len(chunk)
    elif argv[3] == "source":
        data = open(argv[4], "rb").read()
        sizes = random.Random(7)
        at = 0
        while at < len(data):
            n = sizes.randint(1, 150000)
            end.write(data[at:at + n])
            at += n
    elif argv[3] == "echo":
        while (chunk := end.read()) is not None:
            end.write(chunk)
            total += len(chunk)
    print("END", total, flush=True)
    end.close()


if __name__ == "__main__":
    main(sys.argv)
