#!/usr/bin/python3
"""Expression tokens of the link, written from the wire format with struct and
codecs, as an independent check of the token reader and writer.

  token_wire.py cases SEED COUNT   prints COUNT random cases, one a line:
        SETTINGS<TAB>INPUTHEX<TAB>OUTPUTHEX<TAB>EVENTS
    SETTINGS is "s r p" (short counts, runs, packed arrays: 0 or 1); INPUT is
    one expression as a peer may send it; OUTPUT what a writer with the same
    settings sends when it copies that expression (legacy numbers become
    modern text, coded symbols their names); EVENTS what a reader reports,
    joined with 0x1F.
  token_wire.py fx7 SHORT          prints the f[x, 7] bytes in hex.
  token_wire.py tokput SHORT LETTERS KIND:DATA...
        one line per token put by kind, declared length and payload bytes
        (KIND and DATA in hex), on a link that takes the text encodings
        LETTERS ("-" for none): TOKENHEX<TAB>EVENTHEX. A text kind's bytes
        are its characters, one a byte; the legacy and raw kinds' bytes are
        their payload; a binary kind's bytes its value.
  token_wire.py texts DATA...      for each text (hex, one character a
        byte): what the string getters give, one field each, tab-separated:
        bytes, UTF-8, characters, escaped, UTF-16, UCS-2, UTF-32 (hex).
"""
import random
import re
import struct
import sys

DICT = None


def symbols():
    """The built-in symbol table, read from the generated table source."""
    global DICT
    if DICT is None:
        import os
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "Tessaron", "libsrc", "text", "TSBuiltinDictionaryTables.cpp")
        text = open(path, encoding="ascii").read()
        part = text.split("kSymbolTexts[] =", 1)[1].split("kSymbolOffsets", 1)[0]
        # One row a line: "NAME\0"  // CODE
        DICT = {int(code): name.encode().decode("unicode_escape")
                for name, code in re.findall(r'"((?:[^"\\]|\\.)*)\\0";?  // (\d+)', part)}
    return DICT


def count(n, short):
    return bytes([0x40 | n]) if short and n < 64 else b"%d " % n


def tlen(n):
    """Counts the text codec writes: short below 64 whatever the settings."""
    return bytes([0x40 | n]) if n < 64 else b"%d " % n


def one(n):
    """The one-byte count of 'B', 'C' and 'F' payloads."""
    return bytes([0x40 | n]) if n < 64 else b" "


def escape(cp):
    if cp == 0x5C:
        return b"\\\\"
    if 0x20 <= cp < 0x7F:
        return bytes([cp])
    if cp <= 0xFF:
        return b"\\%03o" % cp
    if cp <= 0xFFFF:
        return b"\\:%04X" % cp
    return b"\\|%06X" % cp


def text_payload(letter, s):
    cps = [ord(c) for c in s]
    if letter == "A":
        return b"A~" + tlen(len(cps)) + b"".join(escape(c) for c in cps)
    if letter == "B":
        return b"B~" + one(len(cps)) + bytes(cps)
    if letter == "C":
        return b"C~" + one(len(cps)) + s.encode("utf-16-be")
    if letter == "D":
        return b"D~" + tlen(len(cps)) + s.encode("utf-8")
    if letter == "E":
        return b"E~" + tlen(len(cps)) + s.encode("utf-16-le")
    if letter == "F":
        return b"F~" + one(len(cps)) + s.encode("utf-32-le")
    raise ValueError(letter)


def text_token(kind, letter, s):
    p = text_payload(letter, s)
    return kind + tlen(len(p)) + p + b"\n"


ALPHABET = ["a", "b", "Z", "0", " ", "\\", "\u00e9", "\u00ff", "\u0100", "\u4e2d", "\U0001f600", "~"]


def rand_text(rng, letter):
    n = rng.choice([0, 1, 2, 5, rng.randrange(0, 80)])
    chars = ALPHABET
    if letter == "B":
        chars = [c for c in ALPHABET if ord(c) <= 0xFF]
    if letter == "C":
        chars = [c for c in ALPHABET if ord(c) <= 0xFFFF]
    return "".join(rng.choice(chars) for _ in range(n))


# Binary kinds: (kind, struct format, real).
BINARY = [(0xA1, "<B", False), (0xE2, "<h", False), (0xE4, "<i", False), (0xE6, "<q", False),
          (0xF4, "<f", True), (0xF6, "<d", True),
          (0xA2, ">h", False), (0xA4, ">i", False), (0xA6, ">q", False), (0xB4, ">f", True), (0xB6, ">d", True)]
RUN_KINDS = {0xE4, 0xF6, 0xA1}


def number_event(fmt, real, v):
    if not real:
        return "i%d" % v
    if fmt[1] == "f":
        return "r" + ("%.9g" % v)
    return "r" + ("%.17g" % v)


def rand_value(rng, fmt):
    t = fmt[1]
    if t == "B":
        return rng.randrange(0, 256)
    if t == "h":
        return rng.randrange(-32768, 32768)
    if t == "i":
        return rng.randrange(-2**31, 2**31)
    if t == "q":
        return rng.randrange(-2**63, 2**63)
    v = rng.choice([0.0, -1.5, 1e300, 3.25, rng.uniform(-1e6, 1e6)])
    if t == "f":
        v = struct.unpack("<f", struct.pack("<f", v if abs(v) < 1e30 else 1.5))[0]
    return v


class Gen:
    def __init__(self, rng, short, runs, packed):
        self.rng, self.short, self.runs, self.packed = rng, short, runs, packed

    def atom(self):
        """(input bytes, output bytes, events) of one atom."""
        rng = self.rng
        c = rng.randrange(12)
        if c <= 2:
            kind = rng.choice([b'"', b"#"])
            letter = rng.choice("ABCDEF")
            s = rand_text(rng, letter)
            t = text_token(kind, letter, s)
            return t, t, [kind.decode() + s]
        if c == 3:
            kind, fmt, real = rng.choice(BINARY)
            v = rand_value(rng, fmt)
            t = bytes([kind]) + struct.pack(fmt, v) + b"\n"
            return t, t, [number_event(fmt, real, v)]
        if c == 4:
            digits = str(rng.choice([0, 7, -12, 10**40, rng.randrange(-10**9, 10**9)]))
            letter = rng.choice("BD")
            t = text_token(b"+", letter, digits)
            return t, t, ["+" + digits]
        if c == 5:
            digits = str(rng.choice([3, 10**69, rng.randrange(0, 10**6)]))
            inp = b"I" + count(len(digits), self.short) + digits.encode() + b"\n"
            return inp, text_token(b"+", "B", digits), ["+" + digits]
        if c == 6:
            real = rng.choice(["1.5", "-2.25e10", "3.", "0.1"])
            inp = b"R" + count(len(real), self.short) + real.encode() + b"\n"
            return inp, text_token(b"*", "B", real), ["*" + real]
        if c == 7:
            word = "".join(rng.choice("abcXYZ019") for _ in range(rng.randrange(0, 70)))
            kind = rng.choice([b"S", b"Y"])
            t = kind + count(len(word), self.short) + word.encode() + b"\n"
            return t, t, [('"' if kind == b"S" else "#") + word]
        if c == 8:
            code = rng.choice([1, 2, 4097, 4098, 4486])
            name = symbols()[code]
            inp = b"O" + count(1, self.short) + b"\xe2" + struct.pack("<H", code) + b"\n"
            return inp, text_token(b"#", "D", name), ["#" + name]
        if c == 9:
            kind = rng.choice([0x30, 0x3F, 0x2E])
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 70)))
            t = bytes([kind]) + count(len(data), self.short) + data + b"\n"
            return t, t, ["raw%02x:%s" % (kind, data.hex())]
        real = rng.choice(["1.5", "-0.25"])
        t = text_token(b"*", rng.choice("BD"), real)
        return t, t, ["*" + real]

    def head(self):
        name = self.rng.choice(["f", "List", "g\u00e9"])
        t = text_token(b"#", "D", name)
        return t, ["#" + name]

    def run(self, n):
        kind, fmt, real = self.rng.choice([b for b in BINARY if b[0] in RUN_KINDS])
        vals = [rand_value(self.rng, fmt) for _ in range(n)]
        data = b"".join(struct.pack(fmt, v) for v in vals)
        if self.runs:
            t = b"P" + count(n, self.short) + bytes([kind]) + data + b"\n"
        else:
            t = b"".join(bytes([kind]) + struct.pack(fmt, v) + b"\n" for v in vals)
        return t, [number_event(fmt, real, v) for v in vals]

    def array(self, depth):
        rng = self.rng
        dims = [rng.randrange(1, 4) for _ in range(rng.randrange(1, 3))]
        if rng.randrange(8) == 0:
            dims[-1] = 0
        total = 1
        for d in dims:
            total *= d
        heads = [self.head() for _ in dims]
        shape = b"".join(b"F" + count(d, self.short) + h[0] for d, h in zip(dims, heads)) + b"."
        kind, fmt, real = rng.choice([b for b in BINARY if b[0] in RUN_KINDS])
        vals = [rand_value(rng, fmt) for _ in range(total)]
        if self.runs and total > 0:
            elems = b"P" + count(total, self.short) + bytes([kind]) + b"".join(struct.pack(fmt, v) for v in vals) + b"\n"
        else:
            elems = b"".join(bytes([kind]) + struct.pack(fmt, v) + b"\n" for v in vals)
        t = b"A" + count(total, self.short) + b"D" + count(len(shape), self.short) + shape + b"\n" + elems
        # Events: the nested form.
        events = []
        flat = [number_event(fmt, real, v) for v in vals]

        def level(i, start):
            events.append("F%d" % dims[i])
            events.extend(heads[i][1])
            if i == len(dims) - 1:
                events.extend(flat[start:start + dims[i]])
                return
            step = 1
            for d in dims[i + 1:]:
                step *= d
            for j in range(dims[i]):
                level(i + 1, start + j * step)
        level(0, 0)
        return t, t, events

    def expr(self, depth):
        rng = self.rng
        c = rng.randrange(10)
        if depth > 3 or c < 4:
            return self.atom()
        if c == 4 and self.packed:
            return self.array(depth)
        if c == 5:
            n = rng.randrange(2, 7)
            h = self.head()
            t, ev = self.run(n)
            head = b"F" + count(n, self.short) + h[0]
            return head + t, head + t, ["F%d" % n] + h[1] + ev
        n = rng.choice([0, 1, 2, 3, rng.randrange(0, 70)])
        h = self.head()
        inp = b"F" + count(n, self.short) + h[0]
        out = inp
        ev = ["F%d" % n] + h[1]
        for _ in range(n):
            a, b, e = self.expr(depth + 1)
            inp += a
            out += b
            ev += e
        return inp, out, ev


def cases(seed, n):
    rng = random.Random(seed)
    for _ in range(n):
        short, runs, packed = rng.randrange(2), rng.randrange(2), rng.randrange(2)
        g = Gen(rng, short, runs, packed)
        inp, out, ev = g.expr(0)
        print("%d %d %d\t%s\t%s\t%s" % (short, runs, packed, inp.hex(), out.hex(),
                                        "\x1f".join(ev).encode("utf-8").hex()))


def compact(s):
    """The compact byte form of 16-bit text."""
    out = b""
    for c in map(ord, s):
        if c == 0:
            out += b"\xff"
        elif c >= 0x100:
            out += bytes([0xFA, c >> 8]) if c & 0xFF == 0 else bytes([0xFB, c >> 8, c & 0xFF])
        elif c >= 0xF8:
            out += bytes([0xF8, c])
        else:
            out += bytes([c])
    return out


LEGACY = {0x22: b"S", 0x23: b"Y", 0x2A: b"R", 0x2B: b"I"}
NORMAL = {0x53: "\"", 0x59: "#", 0x52: "*", 0x49: "+"}
BINARY_FORMATS = {b[0]: b for b in BINARY}


def tokput(short, letters, kind, data):
    """(token bytes, reader events) of one token put by declared length."""
    if kind in LEGACY:
        s = data.decode("latin-1")
        # Bytes go as letter B; otherwise A, C, D, E, F in that order, the
        # first the link takes; with none, the compact form of the legacy kind.
        for letter in "BACDEF":
            if letter in letters:
                return text_token(bytes([kind]), letter, s), [chr(kind) + s]
        body = compact(s)
        if kind == 0x2A:
            cut = next((i for i, c in enumerate(body) if not 0x21 <= c <= 0xFE), len(body))
            body, s = body[:cut], s[:cut]
        return LEGACY[kind] + b"%d " % len(body) + body + b"\n", [chr(kind) + s]
    if kind >= 0x80:
        _, fmt, real = BINARY_FORMATS[kind]
        return bytes([kind]) + data + b"\n", [number_event(fmt, real, struct.unpack(fmt, data)[0])]
    token = bytes([kind]) + count(len(data), short) + data + b"\n"
    if kind in NORMAL:
        return token, [NORMAL[kind] + data.decode("latin-1")]
    return token, ["raw%02x:%s" % (kind, data.hex())]


def getters(data):
    t = data.decode("latin-1")
    return [data.hex(), t.encode("utf-8").hex(), str(len(t)), b"".join(escape(ord(c)) for c in t).hex(),
            t.encode("utf-16").hex(), t.encode("utf-16-le").hex(), t.encode("utf-32").hex()]


def main():
    if sys.argv[1] == "cases":
        cases(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "fx7":
        short = sys.argv[2] == "1"
        t = b"F" + count(2, short) + text_token(b"#", "D", "f") + text_token(b"#", "D", "x") + \
            b"\xe4" + struct.pack("<i", 7) + b"\n"
        print(t.hex())
    elif sys.argv[1] == "tokput":
        short = sys.argv[2] == "1"
        letters = sys.argv[3]
        for case in sys.argv[4:]:
            kind, data = case.split(":")
            token, events = tokput(short, letters, int(kind, 16), bytes.fromhex(data))
            print("%s\t%s" % (token.hex(), "\x1f".join(events).encode("utf-8").hex()))
    elif sys.argv[1] == "texts":
        for data in sys.argv[2:]:
            print("\t".join(getters(bytes.fromhex(data))))


if __name__ == "__main__":
    main()
