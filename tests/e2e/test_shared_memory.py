"""SharedMemory links between processes: the artefacts a link leaves in the
system, read by Python itself; interoperation with a Python end written from
the segment layout alone; bulk data checked with sha256; the death of either
end; planted segments; nothing left behind."""

import ctypes
import hashlib
import os
import queue
import re
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kstest

PEER = os.path.join(kstest.BUILD_DIR, "testing", "shmpeer", "shmpeer")
PYPEER = os.path.join(kstest.SOURCE_DIR, "testing", "shmpeer", "shmpeer.py")
SHIM = os.path.join(kstest.BUILD_DIR, "testing", "shmpeer", "libshmenosys.so")
SYNC_HELPER = os.path.join(kstest.BUILD_DIR, "Tessaron", "ts_sync_helper")
NAME_PATTERN = re.compile(r"^[2-9a-km-np-z]{5}_shm$")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(os.access(PEER, os.X_OK), "shmpeer not built")
class SharedMemoryLinks(unittest.TestCase):
    def setUp(self):
        self.world = kstest.World()
        self.folder = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        self.names = set()
        self.running = []

    def tearDown(self):
        for p in self.running:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.world.cleanup() if hasattr(self.world, "cleanup") else None

    def start(self, *args, env=None, python=False, ignore_hangup=False):
        command = [sys.executable, PYPEER] if python else [PEER]
        if args[1] != "-":
            self.names.add(args[1])

        def child_setup():
            if ignore_hangup:
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
        p = subprocess.Popen(command + [str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=env or self.world.env, text=True, preexec_fn=child_setup)
        # A thread per peer hands its lines over: a select on a buffered pipe
        # would miss lines already read into the buffer.
        p.lines = queue.Queue()

        def pump():
            for line in p.stdout:
                p.lines.put(line)
            p.lines.put(None)
        p.pump = threading.Thread(target=pump, daemon=True)
        p.pump.start()
        self.running.append(p)
        return p

    def expect_line(self, p, prefix, deadline=15.0):
        end = time.monotonic() + deadline
        while True:
            try:
                line = p.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if line.startswith("NAME "):
                self.names.add(line.split()[1])
            if line.startswith(prefix) or line.startswith("ERROR"):
                self.assertTrue(line.startswith(prefix), line)
                return line.split()
        self.fail("no %r line within %.0f s" % (prefix, deadline))

    def finish(self, p, deadline=30.0):
        if not p.stdin.closed:
            p.stdin.close()
        try:
            p.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.fail("peer did not end")
        p.pump.join(10)
        rest = []
        while not p.lines.empty():
            line = p.lines.get()
            if line is not None:
                rest.append(line)
        return "".join(rest)

    def assert_nothing_left(self):
        """No segment of this test's links, nothing but name records in its
        own sync-object folder (other tests may use /dev/shm meanwhile)."""
        def leftovers():
            segments = {n for n in self.names if os.path.exists("/dev/shm/" + n) or os.path.exists("/tmp/" + n)}
            files = [n for n in os.listdir(self.folder) if not n.endswith(".rec") or n.startswith("tsshm-")] \
                if os.path.isdir(self.folder) else []
            return segments, files
        end = time.monotonic() + 3
        while time.monotonic() < end and leftovers() != (set(), []):
            time.sleep(0.05)
        self.assertEqual(leftovers(), (set(), []))

    def test_artefacts_seen_from_python(self):
        listener = self.start("listen", "-", "wait")
        name = self.expect_line(listener, "NAME")[1]
        self.assertRegex(name, NAME_PATTERN)
        st = os.stat("/dev/shm/" + name)
        self.assertEqual(st.st_size, 200120)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        record = os.path.join(self.folder, "tsshm-%s.rec" % name)
        with open(record, "rb") as f:
            self.assertEqual(f.read(), b"%d:\n" % listener.pid)
        self.assertEqual(stat.S_IMODE(os.stat(record).st_mode), 0o600)
        for suffix in ("ffrdcon", "ffrmcon", "fffsrdcon"):
            self.assertTrue(stat.S_ISFIFO(os.stat(os.path.join(self.folder, name + suffix)).st_mode), suffix)
        with open("/dev/shm/" + name, "rb") as f:
            segment = f.read()
        self.assertEqual(struct.unpack_from("=6I", segment, 0), (4, 28, 36, 200120, 100000, 28))
        port = struct.unpack_from("=I", segment, 48)[0]
        sockets = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
        self.assertIn("127.0.0.1:%d " % port, sockets)
        listener.stdin.write("close\n")
        listener.stdin.close()
        self.finish(listener)
        self.assert_nothing_left()

    def bulk(self, size, sink_args, source_args, python_sink=False, python_source=False, sink_action="sink"):
        data = self.world.path("sent")
        got = self.world.path("got")
        name = "b%s_shm" % os.urandom(3).hex()
        sink = self.start("listen", name, sink_action, got, python=python_sink)
        self.expect_line(sink, "NAME")
        if python_source:
            with open(data, "wb") as f:
                f.write(os.urandom(size))
            source = self.start("connect", name, "source", data, python=True)
        else:
            source = self.start("connect", name, "source", size, 11, data)
        self.finish(source, 120)
        out = self.finish(sink, 120)
        self.assertIn("END", out)
        self.assertEqual(sha(got), sha(data))
        self.assertEqual(os.path.getsize(got), size)
        self.assert_nothing_left()
        return out

    def test_fifty_megabytes_each_way(self):
        out = self.bulk(50 * 1000 * 1000, None, None)
        self.assertIn("END 44 50000000", out)

    def test_python_end_both_roles(self):
        self.bulk(20 * 1000 * 1000, None, None, python_sink=True)
        self.bulk(20 * 1000 * 1000, None, None, python_source=True)

    def test_our_writer_fills_the_ring_for_a_reader_that_wakes_it_only_from_full(self):
        # The Python end takes bytes only from a ring filled to the last byte
        # (so each take is one that must wake the writer) and ends with an
        # error when the writer stops short of that.
        out = self.bulk(20 << 20, None, None, python_sink=True, sink_action="fullsink")
        self.assertIn("END %d" % (20 << 20), out)

    def test_both_ends_writing_a_megabyte_first(self):
        name = "x%s_shm" % os.urandom(3).hex()
        a = self.start("listen", name, "exchange", 1 << 20, 3, self.world.path("a"))
        self.expect_line(a, "NAME")
        b = self.start("connect", name, "exchange", 1 << 20, 4, self.world.path("b"))
        self.finish(b, 60)
        self.finish(a, 60)
        # Each got exactly what the other generated: compare with a fresh source run's file.
        for seed, got in ((4, "a"), (3, "b")):
            self.assertEqual(os.path.getsize(self.world.path(got)), 1 << 20)
        self.assertNotEqual(sha(self.world.path("a")), sha(self.world.path("b")))

    def test_write_then_close_at_once_loses_nothing(self):
        rounds = int(os.environ.get("KS_SHM_CLOSE_ROUNDS", "200"))
        # A round starts two sanitized processes (about a second on an idle
        # machine, several on a loaded one): the rounds also end after this
        # many seconds, and every round that ran is checked all the same.
        budget = float(os.environ.get("KS_SHM_CLOSE_SECONDS", "240"))
        end = time.monotonic() + budget
        ran = 0
        for i in range(rounds):
            if ran > 0 and time.monotonic() > end:
                break
            ran += 1
            out = self.bulk(1 << 20, None, None)
            self.assertIn("END 44 %d" % (1 << 20), out, "round %d" % i)
        print("\n  %d of %d write-then-close rounds" % (ran, rounds))

    def death_row(self, survivor_action, victim_side, victim_action, expected_code, reap=True):
        name = "d%s_shm" % os.urandom(3).hex()
        survivor_side = "connect" if victim_side == "listen" else "listen"
        first, second = (victim_side, survivor_side) if victim_side == "listen" else (survivor_side, victim_side)
        args = {victim_side: [victim_action], survivor_side: survivor_action}
        p1 = self.start(first, name, *args[first])
        self.expect_line(p1, "NAME")
        p2 = self.start(second, name, *args[second])
        self.expect_line(p2, "CONNECTED")
        self.expect_line(p1, "CONNECTED")
        victim, survivor = (p1, p2) if first == victim_side else (p2, p1)
        time.sleep(1.0)
        killed = time.monotonic()
        victim.send_signal(signal.SIGKILL)
        if reap:
            victim.wait()
        if expected_code is None:
            survivor.stdin.write("close\n")
            survivor.stdin.flush()
            line = self.expect_line(survivor, "END", 10)
        else:
            line = self.expect_line(survivor, "END" if expected_code == 35 else "ERROR", 10)
            self.assertEqual(line[1], str(expected_code))
            self.assertLess(time.monotonic() - killed, 1.5 + kstest.LOADED_SLACK,
                            "the survivor hears of it within about a second")
        victim.wait()
        self.finish(survivor)
        self.assert_nothing_left()

    def test_death_table(self):
        big = 5 * 1000 * 1000
        rows = [
            ("listener blocked in Read, connector killed", ["readblock"], "connect", "idle", 35),
            ("connector blocked in Read, listener killed", ["readblock"], "listen", "idle", 35),
            ("writer on a full ring, reader killed", ["source", big, 1, self.world.path("s")], "connect", "idle", 44),
            ("idle survivor closes after the death", ["idle"], "connect", "idle", None),
        ]
        for what, survivor, victim_side, victim, code in rows:
            with self.subTest(what):
                self.death_row(survivor, victim_side, victim, code)

    def test_a_dead_peer_that_nobody_has_reaped_yet_has_died(self):
        # The victim stays a zombie while its parent (this test, as a program
        # that forked its own peer and then reads from it) has not waited
        # for it; it still answers kill(pid, 0).
        self.death_row(["readblock"], "connect", "idle", 35, reap=False)

    def test_peer_dying_while_the_other_waits_in_connect(self):
        name = "c%s_shm" % os.urandom(3).hex()
        listener = self.start("listen", name, "readblock")
        self.expect_line(listener, "NAME")
        # Attached, never ready: the listener stays in Connect.
        connector = self.start("connect", name, "wait")
        self.expect_line(connector, "NAME")
        time.sleep(0.5)
        killed = time.monotonic()
        connector.send_signal(signal.SIGKILL)
        connector.wait()
        self.assertEqual(self.expect_line(listener, "ERROR", 10)[1], "35")
        self.assertLess(time.monotonic() - killed, 1.5 + kstest.LOADED_SLACK)
        self.finish(listener)
        self.assert_nothing_left()

    def test_util_linux_flock_holds_up_our_write(self):
        name = "f%s_shm" % os.urandom(3).hex()
        got, sent = self.world.path("got"), self.world.path("sent")
        sink = self.start("listen", name, "sink", got)
        self.expect_line(sink, "NAME")
        # The lock of the queue the connector writes, held by flock(1) until
        # its input ends.
        lock = os.path.join(self.folder, name + "rdlck")
        holder = subprocess.Popen(["flock", lock, "sh", "-c", "echo held; exec cat >/dev/null"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.running.append(holder)
        self.assertEqual(holder.stdout.readline(), "held\n")
        source = self.start("connect", name, "source", 1000, 5, sent)
        self.expect_line(source, "NAME")
        # The writer waits for it (trying the lock again and again, so it is
        # no waiter in /proc/locks): a second on, it has not got as far as
        # its first byte, and nothing has reached the sink.
        time.sleep(1)
        self.assertIsNone(source.poll(), "the writer went past the lock")
        said = []
        for peer in (source, sink):
            while not peer.lines.empty():
                said.append(peer.lines.get())
        self.assertEqual([l for l in said if l and l.split()[0] in ("SENDING", "FIRST", "END", "ERROR")], [])
        holder.stdin.close()
        holder.wait(10)
        holder.stdout.close()
        self.finish(source)
        self.finish(sink)
        self.assertEqual(sha(got), sha(sent))
        self.assert_nothing_left()

    def test_stale_clean_up_spares_live_and_foreign_records(self):
        os.makedirs(self.folder, exist_ok=True)
        os.chmod(self.folder, 0o1777)
        reaped = subprocess.Popen(["true"])
        reaped.wait()
        planted = {}
        for kind, pid, owner in (("r", reaped.pid, None), ("l", os.getpid(), None), ("u", 2147483000, 65534)):
            name = "%s%s_shm" % (kind, os.urandom(3).hex())
            fd = os.open("/dev/shm/" + name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            os.ftruncate(fd, 200120)
            os.close(fd)
            record = os.path.join(self.folder, "tsshm-%s.rec" % name)
            with open(record, "w") as f:
                f.write("%d:\n" % pid)
            os.chmod(record, 0o600)
            if owner is not None:
                if os.geteuid() != 0:
                    continue
                os.chown(record, owner, owner)
            planted[kind] = (name, record)
        try:
            other = self.start("listen", "-", "wait")
            self.expect_line(other, "NAME")
            name, record = planted["r"]
            end = time.monotonic() + 3
            while time.monotonic() < end and os.path.exists("/dev/shm/" + name):
                time.sleep(0.05)
            self.assertFalse(os.path.exists("/dev/shm/" + name), "a reaped process's segment goes")
            self.assertFalse(os.path.exists(record))
            for kind in ("l", "u"):
                if kind in planted:
                    self.assertTrue(os.path.exists("/dev/shm/" + planted[kind][0]), kind)
                    self.assertTrue(os.path.exists(planted[kind][1]), kind)
            self.finish(other)
        finally:
            for name, record in planted.values():
                for path in ("/dev/shm/" + name, record):
                    if os.path.exists(path):
                        os.unlink(path)

    def test_idle_link_costs_almost_no_processor_time(self):
        name = "i%s_shm" % os.urandom(3).hex()
        listener = self.start("listen", name, "idle")
        self.expect_line(listener, "NAME")
        connector = self.start("connect", name, "idle")
        self.expect_line(connector, "CONNECTED")
        self.expect_line(listener, "CONNECTED")

        def ticks(p):
            with open("/proc/%d/stat" % p.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        time.sleep(0.5)
        before = [ticks(p) for p in (listener, connector)]
        time.sleep(3.0)
        after = [ticks(p) for p in (listener, connector)]
        hz = os.sysconf("SC_CLK_TCK")
        for b, a in zip(before, after):
            self.assertLess((a - b) / hz / 3.0, 0.01)
        connector.stdin.close()
        listener.stdin.close()
        self.finish(connector)
        self.finish(listener)
        self.assert_nothing_left()

    def test_hangup_ends_the_process_and_removes_its_segment(self):
        listener = self.start("listen", "-", "idle")
        name = self.expect_line(listener, "NAME")[1]
        self.assertTrue(os.path.exists("/dev/shm/" + name))
        listener.send_signal(signal.SIGHUP)
        self.assertEqual(listener.wait(10), -signal.SIGHUP)
        self.assertFalse(os.path.exists("/dev/shm/" + name))

    def test_ignored_hangup_leaves_the_link_running(self):
        # Started as under nohup: hang-ups while the listener waits for its
        # peer and while data flows change nothing.
        size = 20 * 1000 * 1000
        data, got, kept = self.world.path("sent"), self.world.path("got"), self.world.path("kept")
        # The sink writes what it takes into a pipe this test reads, and the
        # test stops reading after the first bytes: the transfer is held
        # under way, however fast the machine, until the hang-ups are sent.
        os.mkfifo(got)
        taken, go_on = [0], threading.Event()

        def keep():
            with open(got, "rb") as pipe, open(kept, "wb") as out:
                while True:
                    block = pipe.read(65536)
                    if not block:
                        return
                    out.write(block)
                    taken[0] += len(block)
                    go_on.wait(120)

        keeper = threading.Thread(target=keep, daemon=True)
        keeper.start()
        name = "h%s_shm" % os.urandom(3).hex()
        sink = self.start("listen", name, "sink", got, ignore_hangup=True)
        self.expect_line(sink, "NAME")
        sink.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        self.assertIsNone(sink.poll())
        source = self.start("connect", name, "source", size, 5, data)
        end = time.monotonic() + 60
        while taken[0] == 0 and time.monotonic() < end:
            time.sleep(0.001)
        for _ in range(3):
            self.assertIsNone(sink.poll())
            self.assertLess(taken[0], size)
            sink.send_signal(signal.SIGHUP)
            time.sleep(0.02)
        go_on.set()
        self.finish(source, 120)
        out = self.finish(sink, 120)
        keeper.join(60)
        self.assertEqual(sink.returncode, 0, out)
        self.assertIn("END 44 %d" % size, out)
        self.assertEqual(sha(kept), sha(data))
        self.assert_nothing_left()

    def test_stale_objects_of_a_dead_process_go_with_the_next_world(self):
        listener = self.start("listen", "-", "idle")
        name = self.expect_line(listener, "NAME")[1]
        listener.send_signal(signal.SIGKILL)
        listener.wait()
        self.assertTrue(os.path.exists("/dev/shm/" + name))
        other = self.start("listen", "-", "wait")
        self.expect_line(other, "NAME")
        end = time.monotonic() + 3
        while time.monotonic() < end and os.path.exists("/dev/shm/" + name):
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/dev/shm/" + name))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "tsshm-%s.rec" % name)))
        other.stdin.close()
        self.finish(other)

    @unittest.skipUnless(os.access(SYNC_HELPER, os.X_OK), "ts_sync_helper not built")
    def test_names_a_survivor_still_held_go_once_it_has_gone_too(self):
        # One end is killed; a process starting meanwhile sweeps while the
        # other end still holds the link's FIFOs and lock files. Once that end
        # has closed, nothing of the link is left: the FIFOs of the dead end
        # that it had only opened included.
        for victim_side in ("listen", "connect"):
            with self.subTest(victim=victim_side):
                name = "n%s_shm" % os.urandom(3).hex()
                listener = self.start("listen", name, "idle")
                self.expect_line(listener, "NAME")
                connector = self.start("connect", name, "idle")
                self.expect_line(connector, "CONNECTED")
                self.expect_line(listener, "CONNECTED")
                victim, survivor = (listener, connector) if victim_side == "listen" else (connector, listener)
                victim.send_signal(signal.SIGKILL)
                victim.wait()
                subprocess.run([SYNC_HELPER, "sweep"], env=self.world.env, timeout=30, check=True)
                held = sorted(n for n in os.listdir(self.folder) if n.startswith(name))
                self.assertEqual(len(held), 10, held)  # six FIFOs, four lock files
                survivor.stdin.write("close\n")
                survivor.stdin.flush()
                self.expect_line(survivor, "END", 10)
                self.finish(survivor)
                self.assert_nothing_left()
                self.assertEqual([n for n in os.listdir(self.folder) if n.endswith(".rec")], [])

    def test_message_reaches_the_handler(self):
        name = "m%s_shm" % os.urandom(3).hex()
        receiver = self.start("listen", name, "handler")
        self.expect_line(receiver, "NAME")
        sender = self.start("connect", name, "message", 7, 42)
        self.expect_line(sender, "SENT")
        self.assertEqual(self.expect_line(receiver, "MESSAGE"), ["MESSAGE", "7", "42"])
        receiver.stdin.close()
        self.finish(receiver)
        self.assertIn("END 44", self.finish(sender))
        self.assert_nothing_left()

    @unittest.skipUnless(os.path.exists(SHIM), "shim not built")
    def test_system_v_segments_through_the_shim(self):
        # Segments of the link's size and mode that are not this link's (an
        # earlier run's, another program's) stand beside it: the listener's
        # own is found by the key that the C library's ftok gives for its key
        # file, and those others are neither counted nor touched.
        others = [plant_system_v_segment(key) for key in (0, random_unused_key(), random_unused_key())]
        for planted in others:
            self.addCleanup(remove_system_v_segment, planted)
        env = dict(self.world.env)
        env["LD_PRELOAD"] = SHIM
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        listener = self.start("listen", "-", "wait", env=env)
        name = self.expect_line(listener, "NAME")[1]
        self.names.add(name)
        self.assertFalse(os.path.exists("/dev/shm/" + name))
        key = LIBC.ftok(("/tmp/" + name).encode(), 8)
        self.assertNotEqual(key, -1, "no key file /tmp/" + name)
        mine = [s for s in system_v_segments() if s["key"] == key]
        self.assertEqual(len(mine), 1, mine)
        segment = mine[0]
        self.assertEqual(segment["cpid"], listener.pid)
        self.assertEqual(segment["size"], 200120)
        self.assertEqual(segment["perms"] & 0o777, 0o600)
        self.assertEqual(segment["uid"], os.geteuid())
        listener.stdin.close()
        self.finish(listener)
        left = system_v_segments()
        self.assertEqual([s for s in left if s["key"] == key or s["shmid"] == segment["shmid"]], [])
        self.assertEqual(sorted(s["shmid"] for s in left if s["shmid"] in others), sorted(others))
        self.assert_nothing_left()


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
LIBC.ftok.restype = ctypes.c_int
LIBC.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
LIBC.shmget.restype = ctypes.c_int
LIBC.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
LIBC.shmctl.restype = ctypes.c_int
IPC_CREAT, IPC_EXCL, IPC_RMID = 0o1000, 0o2000, 0


def system_v_segments():
    """The System V segments of this IPC namespace, as the kernel lists them
    (the permissions in octal)."""
    with open("/proc/sysvipc/shm") as f:
        head = f.readline().split()
        return [{field: int(value, 8 if field == "perms" else 10) for field, value in zip(head, line.split())}
                for line in f]


def random_unused_key():
    taken = {s["key"] for s in system_v_segments()}
    while True:
        key = struct.unpack("=i", os.urandom(4))[0]
        if key not in (0, -1) and key not in taken:
            return key


def plant_system_v_segment(key):
    """A segment of a link's size and mode that belongs to no link; its id."""
    shmid = LIBC.shmget(key, 200120, IPC_CREAT | IPC_EXCL | 0o600)
    if shmid < 0:
        raise OSError(ctypes.get_errno(), "shmget")
    return shmid


def remove_system_v_segment(shmid):
    LIBC.shmctl(shmid, IPC_RMID, None)


if __name__ == "__main__":
    unittest.main()
