#!/usr/bin/python3
"""Numeric arrays as a peer sends them, written with struct from the wire
format, printed in hex for the array tests.

  array_wire.py packed DIMS KIND FMT V...   'A' count, 'D' shape, one 'P' run
  array_wire.py packedsingle DIMS KIND FMT V...   the same, one token per element
  array_wire.py nested DIMS KIND FMT V...   nested 'F' tokens of binary numbers
  array_wire.py nestedtext DIMS V...        nested 'F' tokens of integer text
  array_wire.py run KIND FMT V...           one 'P' run alone
  array_wire.py shape DIMS TOTAL [CUT]      'A' TOTAL and a 'D' shape of DIMS,
                                            its last CUT bytes left out
DIMS is comma-separated; every level's head is List.
"""
import struct
import sys

from token_wire import count, text_token

HEAD = text_token(b"#", "B", "List")


def shape(dims):
    return b"".join(b"F" + count(d, True) + HEAD for d in dims) + b"."


def nested(dims, elems):
    out = b""

    def level(i, start):
        nonlocal out
        out += b"F" + count(dims[i], True) + HEAD
        if i == len(dims) - 1:
            out += b"".join(elems[start:start + dims[i]])
            return
        step = 1
        for d in dims[i + 1:]:
            step *= d
        for j in range(dims[i]):
            level(i + 1, start + j * step)
    level(0, 0)
    return out


def value(fmt, v):
    return float(v) if fmt in "fd" else int(v)


def main():
    what = sys.argv[1]
    if what == "shape":
        dims = [int(d) for d in sys.argv[2].split(",")]
        s = shape(dims)
        if len(sys.argv) > 4:
            s = s[:len(s) - int(sys.argv[4])]
        out = b"A" + count(int(sys.argv[3]), True) + b"D" + count(len(s), True) + s + b"\n"
        sys.stdout.write(out.hex())
        return
    if what == "run":
        kind, fmt, vals = int(sys.argv[2]), sys.argv[3], sys.argv[4:]
        data = b"".join(struct.pack("<" + fmt, value(fmt, v)) for v in vals)
        sys.stdout.write((b"P" + count(len(vals), True) + bytes([kind]) + data + b"\n").hex())
        return
    dims = [int(d) for d in sys.argv[2].split(",")]
    if what == "nestedtext":
        elems = [text_token(b"+", "B", v) for v in sys.argv[3:]]
        sys.stdout.write(nested(dims, elems).hex())
        return
    kind, fmt, vals = int(sys.argv[3]), sys.argv[4], sys.argv[5:]
    packed = [struct.pack("<" + fmt, value(fmt, v)) for v in vals]
    single = [bytes([kind]) + p + b"\n" for p in packed]
    if what == "nested":
        out = nested(dims, single)
    else:
        s = shape(dims)
        elems = b"".join(single)
        if what == "packed" and vals:
            elems = b"P" + count(len(vals), True) + bytes([kind]) + b"".join(packed) + b"\n"
        out = b"A" + count(len(vals), True) + b"D" + count(len(s), True) + s + b"\n" + elems
    sys.stdout.write(out.hex())


main()
