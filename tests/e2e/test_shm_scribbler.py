"""A SharedMemory link whose segment a third process rewrites while the two
ends exchange data: every round must end with the data intact or with an
error soon after the scribbling, never with a crash, a sanitizer report, a
hang or wrong data taken for right, and leave nothing behind.

A writer fills its ring to the last byte, so a ring that is full when its
free space is set to the ring size reads as a legal empty ring: nothing can
tell that rewrite from the ends' own writes. The bytes of that ring are lost
without a word; an end then hears of it only when its peer closes having
got all it wanted (an error at the peer's pace), or, when both ends lost
bytes, both wait for the rest. Such a stall must still end by the user's
means (a line "close", as a user's interrupt, through the yield function)
and the death of a peer must still be seen.

Whether a rewrite left a legal state is judged under the locks the ends take
to look at and move their queues' words, so they cannot move them between
the test's look and its rewrite (a busy machine may keep the test off the
CPU for long between the two, and an end may by then have taken a legal
full ring as data and emptied it again). A stall is known by
what it is, both ends running and done sending with both rings empty and
nothing moving, not by a guess of where the rewrite would land nor by how
long the round took."""

import collections
import contextlib
import fcntl
import hashlib
import mmap
import os
import queue
import random
import struct
import subprocess
import threading
import time
import unittest

import kstest

PEER = os.path.join(kstest.BUILD_DIR, "testing", "shmpeer", "shmpeer")
RING = 100000
SEGMENT = 200120
# Byte offsets of the words in the segment this library makes.
HEADER = [4 * i for i in range(6)]
DATA = [28 + 4 * i for i in range(9)]
QUEUE_A, QUEUE_B = 64, 100092
QUEUES = [q + 4 * i for q in (QUEUE_A, QUEUE_B) for i in range(6)]
MOVING = [q + off for q in (QUEUE_A, QUEUE_B) for off in (8, 12, 16)]
EVERY_WORD = HEADER + DATA + QUEUES
# The files whose locks guard the two queues' words.
QUEUE_LOCKS = ("rdlck", "wrlck")
# An end that notices hears of it within a wait slice (on a loaded machine
# the process may wait its turn for longer); the watch of the
# peer's process runs twice a second. Measured from the scribbling.
ERROR_WITHIN = 2.0
# Both ends running, both done sending, both rings empty and no word that
# moves with the data moving for this long: no byte can come any more, and
# an end that still waits waits for bytes lost to the rewrite. The round is
# stalled and is ended by the user's means. (An end that had all it wanted
# may end of itself meanwhile: it is let be.)
STILL = 1.0
# The deadline of a round after the scribbling: by then it has ended or
# stalled.
ROUND_DEADLINE = 120.0


def legal_queue(read_offset, write_offset, free_space):
    """Whether queue words are a state the peer itself could have left: a
    rewrite to such a state cannot be told from the peer's own writes (a
    free space of 0 over equal offsets is a full ring of the peer's bytes)."""
    if read_offset >= RING or write_offset >= RING or free_space > RING:
        return False
    used = (write_offset - read_offset) % RING
    return free_space in (0, RING) if used == 0 else free_space == RING - used


def legal_rewrites(segment, written):
    """The queues that the words about to be written leave changed but in a
    legal state."""
    found = []
    for queue in (QUEUE_A, QUEUE_B):
        before = list(struct.unpack_from("=3I", segment, queue + 8))
        after = list(before)
        for offset, value in written:
            if queue + 8 <= offset < queue + 20:
                after[(offset - queue - 8) // 4] = value & 0xFFFFFFFF
        if after != before and legal_queue(*after):
            found.append(queue)
    return found


@contextlib.contextmanager
def queues_held(locks, deadline=10.0):
    """Holds the locks under which the ends look at and move their queues'
    words (each takes one at a time, so taking both cannot deadlock). An end
    holds one only for a moment: one kept past the deadline fails the round."""
    end = time.monotonic() + deadline
    taken = []
    try:
        for descriptor in locks:
            while True:
                try:
                    fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > end:
                        raise AssertionError("an end kept its queue lock for %.0f s" % deadline)
                    time.sleep(0.0002)
            taken.append(descriptor)
        yield
    finally:
        for descriptor in taken:
            fcntl.flock(descriptor, fcntl.LOCK_UN)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def scribble_lengths(rng):
    # The crash the words of a live link's header once caused.
    return [(16, 0x7FFFFFF0), (12, 0xFFFFFFF0)]


def scribble_free_space(rng):
    return [(QUEUE_A + 16, RING), (QUEUE_B + 16, RING)]


def scribble_queues(rng):
    return [(offset, rng.getrandbits(32)) for offset in QUEUES]


def scribble_everything(rng):
    return [(offset, rng.getrandbits(32)) for offset in EVERY_WORD]


def scribble_one_word(rng):
    value = rng.choice([rng.getrandbits(32), 0, RING, RING - 1, 0xFFFFFFFF, rng.randrange(RING)])
    return [(rng.choice(EVERY_WORD), value)]


# Kind of round -> (words to write, whether the data must come through).
KINDS = collections.OrderedDict([
    ("header lengths", (scribble_lengths, True)),
    ("free space = ring size", (scribble_free_space, False)),
    ("queue headers random", (scribble_queues, False)),
    ("every word random", (scribble_everything, False)),
    ("one word", (scribble_one_word, False)),
])


class Peer:
    def __init__(self, args, env, stderr_path):
        self.stderr_path = stderr_path
        self.err = open(stderr_path, "wb")
        self.p = subprocess.Popen([PEER] + [str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, env=env, text=True)
        self.lines = queue.Queue()
        self.seen = []  # (arrival time, line)

        def pump():
            for line in self.p.stdout:
                self.lines.put((time.monotonic(), line.strip()))
            self.lines.put(None)
        self.pump = threading.Thread(target=pump, daemon=True)
        self.pump.start()

    def expect(self, prefix, deadline=20.0):
        end = time.monotonic() + deadline
        while True:
            try:
                item = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                return None
            if item is None:
                return None
            self.seen.append(item)
            if item[1].startswith(prefix):
                return item

    def outcome(self, deadline):
        """The first END or ERROR line (arrival time, line), or None."""
        for item in self.seen:
            if item[1].startswith(("END", "ERROR")):
                return item
        item = self.expect(("END", "ERROR"), deadline)
        return item

    def drain(self):
        while True:
            try:
                item = self.lines.get_nowait()
            except queue.Empty:
                return
            if item is not None:
                self.seen.append(item)

    def sent(self):
        """Whether the end has written all it had to send."""
        return any(line.startswith("SENT") for _, line in self.seen)

    def ended(self):
        self.drain()
        return any(line.startswith(("END", "ERROR")) for _, line in self.seen)

    def finish(self, deadline):
        """Waits for the end; False when it had to be killed."""
        try:
            self.p.wait(timeout=deadline)
            killed = False
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            killed = True
        self.p.stdin.close()
        self.pump.join(10)
        self.p.stdout.close()
        self.drain()
        self.err.close()
        return not killed

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")


@unittest.skipUnless(os.access(PEER, os.X_OK), "shmpeer not built")
class ScribbledSegment(unittest.TestCase):
    def setUp(self):
        self.world = kstest.World()
        self.addCleanup(self.world.cleanup)
        self.folder = os.path.join(self.world.tstmp, "com.korvane.tessaron")
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            if peer.p.poll() is None:
                peer.p.kill()
                peer.p.wait()

    def leftovers(self, name):
        files = [n for n in os.listdir(self.folder) if not n.endswith(".rec") or n.startswith("tsshm-")] \
            if os.path.isdir(self.folder) else []
        return os.path.exists("/dev/shm/" + name), files

    @staticmethod
    def both_under_way(a, b):
        return a.p.poll() is None and b.p.poll() is None and not a.ended() and not b.ended()

    def wait_for_movement(self, segment, a, b, deadline=10.0):
        """True once the words that move with the data changed: bytes are
        flowing through at least one ring. False at once when an end is
        through (its transfer may have ended before the first look)."""
        def words():
            return [struct.unpack_from("=I", segment, offset)[0] for offset in MOVING]
        first = words()
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if words() != first:
                return True
            if not self.both_under_way(a, b):
                return False
            time.sleep(0.0005)
        return False

    def round(self, index, kind, rng, size):
        """One exchange, scribbled once mid-transfer; the outcome of each end."""
        words, must_stay_intact = KINDS[kind]
        name = "s%s_shm" % os.urandom(3).hex()
        files = {side: {what: self.world.path("%s-%d-%s" % (side, index, what)) for what in ("got", "sent", "err")}
                 for side in ("a", "b")}
        a = Peer(["listen", name, "exchange", size, 2 * index + 1, files["a"]["got"], files["a"]["sent"]],
                 self.world.env, files["a"]["err"])
        self.peers.append(a)
        self.assertIsNotNone(a.expect("NAME"), "round %d: the listener did not start: %s" % (index, a.stderr()))
        b = Peer(["connect", name, "exchange", size, 2 * index + 2, files["b"]["got"], files["b"]["sent"]],
                 self.world.env, files["b"]["err"])
        self.peers.append(b)
        for peer in (a, b):
            self.assertIsNotNone(peer.expect("CONNECTED"), "round %d: %s" % (index, peer.stderr()))

        under_way = stalled = False
        with contextlib.ExitStack() as held:
            try:
                descriptor = os.open("/dev/shm/" + name, os.O_RDWR)
                held.callback(os.close, descriptor)
                locks = []
                for suffix in QUEUE_LOCKS:
                    locks.append(os.open(os.path.join(self.folder, name + suffix), os.O_RDONLY))
                    held.callback(os.close, locks[-1])
            except FileNotFoundError:
                # Both ends were through and gone with their link before it
                # could be opened (a busy machine): nothing was scribbled.
                descriptor = None
            if descriptor is not None:
                segment = held.enter_context(mmap.mmap(descriptor, SEGMENT))
                moved = self.wait_for_movement(segment, a, b)
                # Still words are a failure only while both ends run on.
                self.assertTrue(moved or not self.both_under_way(a, b), "round %d: no data moved" % index)
                time.sleep(rng.uniform(0, 0.02))
                under_way = moved and self.both_under_way(a, b)
                written = words(rng)
                # Under the queues' locks the ends cannot move the words
                # between the look that judges the rewrite and the rewrite.
                with queues_held(locks):
                    legal = legal_rewrites(segment, written)
                    for offset, value in written:
                        struct.pack_into("=I", segment, offset, value & 0xFFFFFFFF)
                scribbled = time.monotonic()
                stalled = under_way and self.stalled(a, b, segment, scribbled + ROUND_DEADLINE)
        if not under_way:
            # A transfer that ended first tells nothing about the checks: the
            # round is run again (the ends still must not crash, hang or
            # leave anything behind).
            for peer in (a, b):
                self.assertTrue(peer.finish(60), "round %d: an end hung after its transfer" % index)
                self.assertNotIn("Sanitizer", peer.stderr())
            outcomes = None
        elif stalled:
            outcomes = self.end_stall(index, kind, written, a, b)
        else:
            outcomes = self.check_ends(index, kind, written, legal, must_stay_intact, scribbled, a, b, files)

        end = time.monotonic() + 3
        while time.monotonic() < end and self.leftovers(name) != (False, []):
            time.sleep(0.05)
        self.assertEqual(self.leftovers(name), (False, []), "round %d: left behind" % index)
        for side in files.values():
            for path in side.values():
                if os.path.exists(path):
                    os.unlink(path)
        return outcomes

    @staticmethod
    def stalled(a, b, segment, deadline):
        """Watches the round from the scribbling: False once an end gave its
        outcome or exited; True once both ends run, have sent all they had
        to, and both rings stayed empty with no word that moves with the
        data moving for STILL seconds: each waits for bytes the other will
        not send. Neither by the deadline: False, and the wait for the ends
        finds them hung."""
        def words():
            return [struct.unpack_from("=I", segment, offset)[0] for offset in MOVING]
        last = words()
        since = time.monotonic()
        while time.monotonic() < deadline:
            if a.p.poll() is not None or b.p.poll() is not None or a.ended() or b.ended():
                return False
            now = words()
            if now != last or now[2] != RING or now[5] != RING or not (a.sent() and b.sent()):
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= STILL:
                return a.p.poll() is None and b.p.poll() is None and not a.ended() and not b.ended()
            time.sleep(0.01)
        return False

    @staticmethod
    def code(line):
        """The code of an ERROR line; "END" for an END line."""
        return "END" if line.startswith("END") else line.split()[1]

    def end_stall(self, index, kind, written, a, b):
        """Ends a stalled round as a user would, alternately: a line "close"
        to one end (which ends with 51 and closes, so the other hears of the
        close), or the death of one end (which the other must see)."""
        self.stalls = getattr(self, "stalls", 0) + 1
        what = "round %d (%s, %s), stalled" % (index, kind, written)
        if self.stalls % 2 == 1:
            a.p.stdin.write("close\n")
            a.p.stdin.flush()
            asked = time.monotonic()
            first = a.outcome(ERROR_WITHIN * 5)
            self.assertIsNotNone(first, what + ": a line \"close\" did not end it")
            self.assertLess(first[0] - asked, ERROR_WITHIN, what + ": " + first[1])
            # 51 for the request; 35 or 44 when the end was about to end
            # of itself, or its END when it had all it wanted (a round that
            # was only held up).
            self.assertIn(self.code(first[1]), ("51", "35", "44", "END"), what + ": " + first[1])
            second = b.outcome(ERROR_WITHIN * 5)
            self.assertIsNotNone(second, what + ": the close was not heard")
            self.assertLess(second[0] - first[0], ERROR_WITHIN, what + ": " + second[1])
            # 44 for the close; 35 when its own look found the rewrite
            # first, or its END (a round that was only held up).
            self.assertIn(self.code(second[1]), ("35", "44", "END"), what + ": " + second[1])
            outcomes = [("stalled, asked to close: " + " ".join(first[1].split()[:2]), 0.0),
                        (" ".join(second[1].split()[:2]), 0.0)]
        else:
            a.p.kill()
            killed = time.monotonic()
            second = b.outcome(ERROR_WITHIN * 5)
            self.assertIsNotNone(second, what + ": the death of the peer was not seen")
            self.assertLess(second[0] - killed, ERROR_WITHIN, what + ": " + second[1])
            # 35 from a look for input, 44 from a writer's wait (a dead
            # device's WriteWindow answers 44); END when it had all it
            # wanted before (a round that was only held up).
            self.assertIn(self.code(second[1]), ("35", "44", "END"), what + ": " + second[1])
            outcomes = [("stalled, killed", 0.0), (" ".join(second[1].split()[:2]), 0.0)]
        for peer in (a, b):
            self.assertTrue(peer.finish(60), what + ": an end hung after the stall ended")
            self.assertNotIn("Sanitizer", peer.stderr(), what)
            self.assertNotIn("runtime error", peer.stderr(), what)
        return outcomes

    def check_ends(self, index, kind, written, legal, must_stay_intact, scribbled, a, b, files):
        outcomes = []
        for peer, side, other in ((a, "a", "b"), (b, "b", "a")):
            finished = peer.finish(60)
            what = "round %d (%s, %s), %s end" % (index, kind, written, side)
            self.assertTrue(finished, what + ": hung")
            report = peer.stderr()
            self.assertNotIn("Sanitizer", report, what)
            self.assertNotIn("runtime error", report, what)
            lines = [(t, line) for t, line in peer.seen if line.startswith(("END", "ERROR"))]
            self.assertEqual(len(lines), 1, what + ": %r, exit %d" % (peer.seen, peer.p.returncode))
            at, line = lines[0]
            if line.startswith("END"):
                self.assertEqual(peer.p.returncode, 0, what)
                if digest(files[side]["got"]) == digest(files[other]["sent"]):
                    outcomes.append(("intact", 0.0))
                else:
                    # Only a rewrite to a legal queue state may pass for data.
                    self.assertTrue(legal, what + ": data ended as if whole but differs")
                    outcomes.append(("legal rewrite taken as data", 0.0))
            else:
                self.assertEqual(peer.p.returncode, 3, what + ": " + line)
                self.assertFalse(must_stay_intact, what + ": " + line)
                if legal and line.split()[1] == "44":
                    # Bytes lost to a legal rewrite: the peer closed once it
                    # had all it wanted, at its own pace.
                    outcomes.append(("ERROR 44 (bytes lost)", 0.0))
                    continue
                self.assertLess(at - scribbled, ERROR_WITHIN, what + ": " + line)
                outcomes.append((" ".join(line.split()[:2]), at - scribbled))
        return outcomes

    def test_rounds_end_intact_or_with_an_error_soon_after(self):
        rounds = int(os.environ.get("KS_SHM_SCRIBBLE_ROUNDS", "400"))
        # Two sanitized processes per round: the rounds also end after this
        # many seconds, and every round that ran is checked all the same.
        budget = float(os.environ.get("KS_SHM_SCRIBBLE_SECONDS", "240"))
        size = int(os.environ.get("KS_SHM_SCRIBBLE_BYTES", str(8 << 20)))
        seed = int(os.environ.get("KS_SHM_SCRIBBLE_SEED", str(int.from_bytes(os.urandom(4), "little"))))
        rng = random.Random(seed)
        kinds = list(KINDS)
        tally = collections.defaultdict(collections.Counter)
        slowest = 0.0
        end = time.monotonic() + budget
        ran = 0
        late = 0  # rounds whose transfer had ended before the scribbling
        for index in range(rounds):
            if ran > 0 and time.monotonic() > end:
                break
            kind = kinds[index % len(kinds)]
            outcomes = self.round(index, kind, rng, size)
            if outcomes is None:
                late += 1
                self.assertLess(late, 20 + ran, "the transfers keep ending before the scribbling")
                continue
            ran += 1
            tally[kind][" / ".join(sorted(o for o, _ in outcomes))] += 1
            slowest = max([slowest] + [t for _, t in outcomes])
        print("\n  %d scribbled rounds (seed %d; %d run again: the transfer had ended first), each end: intact, "
              "or the error it gave" % (ran, seed, late))
        for kind in kinds:
            print("  %-24s %s" % (kind, ", ".join("%s: %d" % item for item in sorted(tally[kind].items()))))
        print("  slowest error after the scribbling: %.3f s" % slowest)


if __name__ == "__main__":
    unittest.main()
