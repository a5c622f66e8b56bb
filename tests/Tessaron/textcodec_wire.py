#!/usr/bin/python3
"""Text tokens of the link, written from the wire format with Python's codecs.

  textcodec_wire.py decode FILE    each line "TOKENHEX<TAB>CODEPOINTS" (code
                                   points in hex, comma-separated): decodes
                                   the token and checks kind, length, count
                                   and text; prints "ok N" or the first fault.
  textcodec_wire.py utf8           prints random byte strings near the UTF-8
                                   rules with a strict decoder's verdict.
  textcodec_wire.py payloads       prints reader cases, one a line:
                                   "TOKENHEX<TAB>KIND<TAB>EXPECTED" where KIND
                                   is the caller's kind bit and EXPECTED the
                                   delivery in hex or ERR<code>.
"""
import codecs
import sys

SUB = 0x3F  # the substitute byte the cases ask for

# --- counts and escapes -------------------------------------------------------


def count_prefix(n):
    return bytes([0x40 | n]) if n < 64 else b"%d " % n


def read_count(b, i):
    """A count at b[i]: (value, next index). One byte 0x40|n, or digits and a blank."""
    if b[i] & 0x40:
        return b[i] & 0x3F, i + 1
    j = i
    while b[j:j + 1].isdigit():
        j += 1
    if j == i or b[j:j + 1] != b" ":
        raise ValueError("bad count at %d" % i)
    return int(b[i:j]), j + 1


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


def unescape(data, combine):
    """Code points of escaped text (the forms a writer produces, and \\x, \\., simple escapes)."""
    out, i = [], 0
    simple = {ord('"'): 34, ord("'"): 39, ord("?"): 63, ord("\\"): 92, ord("a"): 7, ord("b"): 8,
              ord("f"): 12, ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("v"): 11}
    while i < len(data):
        c = data[i]
        if c != 0x5C:
            out.append(c)
            i += 1
            continue
        k = data[i + 1]
        if k in simple:
            out.append(simple[k])
            i += 2
        elif k == ord(":"):
            out.append(int(data[i + 2:i + 6], 16))
            i += 6
        elif k == ord("|"):
            out.append(int(data[i + 2:i + 8], 16))
            i += 8
        elif ord("0") <= k <= ord("7"):
            j = i + 1
            while j < len(data) and j < i + 4 and ord("0") <= data[j] <= ord("7"):
                j += 1
            out.append(int(data[i + 1:j], 8))
            i = j
        else:
            raise ValueError("escape %r" % data[i:i + 4])
    if combine:
        joined, i = [], 0
        while i < len(out):
            if 0xD800 <= out[i] <= 0xDBFF and i + 1 < len(out) and 0xDC00 <= out[i + 1] <= 0xDFFF:
                joined.append(0x10000 + ((out[i] - 0xD800) << 10) + (out[i + 1] - 0xDC00))
                i += 2
            else:
                joined.append(out[i])
                i += 1
        out = joined
    return out


def compact(units):
    out = bytearray()
    for c in units:
        if c == 0:
            out.append(0xFF)
        elif c >= 0x100 and c & 0xFF == 0:
            out += bytes([0xFA, c >> 8])
        elif c >= 0x100:
            out += bytes([0xFB, c >> 8, c & 0xFF])
        elif c >= 0xF8:
            out += bytes([0xF8, c])
        else:
            out.append(c)
    return bytes(out)


def uncompact(data):
    out, i = [], 0
    while i < len(data) and data[i] != 0:
        b = data[i]
        if b in (0xF8, 0xF9):
            out.append(data[i + 1])
            i += 2
        elif b == 0xFA:
            out.append(data[i + 1] << 8)
            i += 2
        elif b == 0xFB:
            out.append(data[i + 1] << 8 | data[i + 2])
            i += 3
        elif b == 0xFF:
            out.append(0)
            i += 1
        else:
            out.append(b)
            i += 1
    return out


def units16(cps):
    """UTF-16 code units of code points (pairs for the supplementary planes)."""
    raw = "".join(map(chr, cps)).encode("utf-16-le", "surrogatepass")
    return [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)]


# --- decoding a written token ----------------------------------------------------


def decode(token):
    """(code points, fault or None) of one token written by the codec."""
    if token[-1:] != b"\n":
        return None, "no newline"
    kind = token[0]
    length, i = read_count(token, 1)
    payload = token[i:-1]
    if len(payload) != length:
        return None, "length %d but %d payload bytes" % (length, len(payload))
    legacy = {ord("S"): 0x22, ord("Y"): 0x23, ord("R"): 0x2A, ord("I"): 0x2B}
    if kind in legacy:
        units = b"".join(u.to_bytes(2, "little") for u in uncompact(payload))
        return [ord(c) for c in codecs.decode(units, "utf-16-le", "surrogatepass")], None
    letter = chr(payload[0])
    if payload[1:2] != b"~":
        return None, "separator"
    if letter in "BCF":
        n = payload[2]
        data = payload[3:]
        unit = {"B": 1, "C": 2, "F": 4}[letter]
        count = len(data) // unit if n == 0x20 else (n & 0x3F if n & 0x40 else -1)
    else:
        count, j = read_count(payload, 2)
        data = payload[j:]
    if letter == "A":
        text = unescape(data, True)
        counted = len(unescape(data, False))
    elif letter == "B":
        text = [ord(c) for c in codecs.decode(data, "latin-1")]
        counted = len(text)
    elif letter == "C":
        text = [ord(c) for c in codecs.decode(data, "utf-16-be")]
        counted = len(data) // 2
    elif letter == "D":
        text = [ord(c) for c in codecs.decode(data, "utf-8")]
        counted = len(text)
    elif letter == "E":
        text = [ord(c) for c in codecs.decode(data, "utf-16-le")]
        counted = len(text)
    elif letter == "F":
        text = [ord(c) for c in codecs.decode(data, "utf-32-le")]
        counted = len(text)
    else:
        return None, "letter %r" % letter
    if counted != count:
        return None, "count %d but %d characters" % (count, counted)
    return text, None


def run_decode(path):
    n = 0
    with open(path) as f:
        for line in f:
            tok, want = line.rstrip("\n").split("\t")
            token = bytes.fromhex(tok)
            want = [int(x, 16) for x in want.split(",")] if want else []
            got, fault = decode(token)
            if fault is None and got != want:
                fault = "text %s" % ",".join("%X" % c for c in got)
            if fault:
                print("FAULT %s: %s" % (tok, fault))
                return 1
            n += 1
    print("ok %d" % n)
    return 0


# --- reader cases ----------------------------------------------------------------

KINDS = (0x02, 0x04, 0x08, 0x10, 0x20, 0x40)


def deliver(chars, kind, units_as_is, raw_escaped=None):
    """Expected delivery of characters (code points, or 16-bit units when units_as_is)."""
    if kind == 0x02:
        return raw_escaped if raw_escaped is not None else b"".join(escape(c) for c in chars)
    if kind == 0x04:
        return bytes(c if c <= 0xFF else SUB for c in chars)
    if kind == 0x08:
        if any(c > 0xFFFF for c in chars):
            return "ERR20"
        return b"".join(c.to_bytes(2, "little") for c in chars)
    if kind == 0x10:
        if any(0xD800 <= c <= 0xDFFF for c in chars):
            return "ERR20"
        return "".join(map(chr, chars)).encode("utf-8")
    if kind == 0x20:
        if units_as_is:
            return b"\xff\xfe" + b"".join(c.to_bytes(2, "little") for c in chars)
        if any(0xD800 <= c <= 0xDFFF for c in chars):
            return "ERR20"
        return b"\xff\xfe" + "".join(map(chr, chars)).encode("utf-16-le")
    return b"\xff\xfe\x00\x00" + b"".join(c.to_bytes(4, "little") for c in chars)


def token(kind, payload):
    return bytes([kind]) + count_prefix(len(payload)) + payload + b"\n"


def cases():
    texts = [[], [0x68, 0x69], [0x61, 0x5C, 0xE9, 0xF8, 0xFF, 0x100, 0x123, 0x20AC, 0x0A, 0x7F, 0x7E, 0x20],
             [0x61, 0x1F600, 0x62], [0x41 + i % 26 for i in range(70)]]
    out = []
    for tk in (0x22, 0x23, 0x2A, 0x2B):
        for t in texts:
            u16 = units16(t)
            # C: 16-bit units, most significant byte first; count in units.
            n = len(u16)
            cnt = bytes([0x40 | n]) if n < 64 else b" "
            c_payload = b"C~" + cnt + b"".join(u.to_bytes(2, "big") for u in u16)
            for k in KINDS:
                out.append((token(tk, c_payload), k, deliver(u16, k, True)))
            d_payload = b"D~" + count_prefix(len(t)) + "".join(map(chr, t)).encode("utf-8")
            e_payload = b"E~" + count_prefix(len(t)) + "".join(map(chr, t)).encode("utf-16-le")
            cnt = bytes([0x40 | len(t)]) if len(t) < 64 else b" "
            f_payload = b"F~" + cnt + "".join(map(chr, t)).encode("utf-32-le")
            for p in (d_payload, e_payload, f_payload):
                for k in KINDS:
                    out.append((token(tk, p), k, deliver(t, k, False)))
            # A, two ways of writing a supplementary character.
            for pairs in (False, True):
                esc = b"".join(escape(u) for u in (u16 if pairs else t))
                chars = len(u16) if pairs else len(t)
                a_payload = b"A~" + count_prefix(chars) + esc
                for k in KINDS:
                    seen = u16 if pairs and k in (0x04, 0x08, 0x02) else t
                    out.append((token(tk, a_payload), k, deliver(seen, k, False, esc if k == 0x02 else None)))
            if all(c <= 0xFF for c in t):
                cnt = bytes([0x40 | len(t)]) if len(t) < 64 else b" "
                b_payload = b"B~" + cnt + bytes(t)
                for k in KINDS:
                    out.append((token(tk, b_payload), k, deliver(t, k, False)))
            # The compact form, with the letter G and as a legacy token.
            g = compact(u16)
            legacy = {0x22: ord("S"), 0x23: ord("Y"), 0x2A: ord("R"), 0x2B: ord("I")}[tk]
            for tok in (token(tk, b"G" + g), token(legacy, g)):
                for k in KINDS:
                    out.append((tok, k, deliver(u16, k, True)))
    # Text the kinds refuse, and counts that do not match the data.
    odd = [
        (token(0x22, b"D~\x41\xc0\x80"), "ERR20"),
        (token(0x22, b"A~\x42a\\q"), "ERR20"),
        (token(0x22, b"D~\x45ab"), "ERR-1"),
        (token(0x22, b"E~\x43" + "ab".encode("utf-16-le")), "ERR-1"),
    ]
    for tok, want in odd:
        for k in KINDS:
            out.append((tok, k, want))
    # A count short of the data: the rest of the payload is skipped.
    for k in KINDS:
        out.append((token(0x22, b"D~\x42abcd"), k, deliver([0x61, 0x62], k, False)))
        out.append((token(0x22, b"F~\x41" + "\U0001F600".encode("utf-32-le") + b"\x00\xd8\x00\x00"), k,
                    deliver([0x1F600], k, False)))
    # A surrogate code point in F, and an unpaired unit in E.
    f_sur = token(0x22, b"F~\x41" + (0xD800).to_bytes(4, "little"))
    e_lone = token(0x22, b"E~\x41" + (0xD83D).to_bytes(2, "little"))
    for k, want in ((0x08, b"\x00\xd8"), (0x40, b"\xff\xfe\x00\x00\x00\xd8\x00\x00"), (0x10, "ERR20"),
                    (0x20, "ERR20"), (0x04, "ERR20"), (0x02, b"\\:D800")):
        out.append((f_sur, k, want))
    for k, want in ((0x20, b"\xff\xfe\x3d\xd8"), (0x08, "ERR20"), (0x10, "ERR20"), (0x40, "ERR20"),
                    (0x04, "ERR20"), (0x02, "ERR20")):
        out.append((e_lone, k, want))
    return out


def utf8_cases():
    """Random byte strings around the UTF-8 rules, with what a strict decoder
    says: "ok CHARS", "cut AT" (the bytes end inside a sequence) or "bad AT"."""
    import random
    rng = random.Random(20261214)
    pieces = [b"a", b"text ", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xf4\x8f\xbf\xbf",
              b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xe0\xa0\x80", b"\xf0\x90\x80\x80", b"\x7f", b"\xdf\xbf"]
    wrong = [b"\xc0\x80", b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xf0\x8f\xbf\xbf",
             b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xff", b"\x80", b"\xc3", b"\xe2\x82", b"\xc3a"]
    out = []
    for i in range(3000):
        parts = [rng.choice(pieces) for _ in range(rng.randrange(0, 60))]
        if i % 3:
            parts.insert(rng.randrange(0, len(parts) + 1), rng.choice(wrong))
        data = b"".join(parts)
        if i % 7 == 0 and data:
            data = data[:rng.randrange(0, len(data))]
        try:
            verdict = "ok %d" % len(data.decode("utf-8"))
        except UnicodeDecodeError as e:
            verdict = ("cut %d" if e.reason == "unexpected end of data" else "bad %d") % e.start
        out.append((data, verdict))
    return out


def run_payloads():
    for tok, kind, want in cases():
        w = want if isinstance(want, str) else (want.hex() or "-")
        print("%s\t%d\t%s" % (tok.hex(), kind, w))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        sys.exit(run_decode(sys.argv[2]))
    if sys.argv[1] == "utf8":
        for data, verdict in utf8_cases():
            print("%s\t%s" % (data.hex() or "-", verdict))
        sys.exit(0)
    sys.exit(run_payloads())
