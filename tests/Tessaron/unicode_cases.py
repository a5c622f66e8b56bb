#!/usr/bin/python3
"""Writes random Unicode strings with their encodings, as Python's codecs and
ICU's uconv produce them, for the code-unit and escape tests to check against.

Usage: unicode_cases.py OUTFILE [COUNT]

Strings draw on every plane, the edge code points of each encoding, and (in
about one string in eight) a lone surrogate. U+000A is left out: it separates
the strings handed to uconv.

Record (little-endian): flags u8 (1: no surrogate), then eight fields, each a
u32 length and its bytes: code points as UTF-32LE, UTF-8, UTF-16 with mark,
UTF-16LE, UTF-16BE (from uconv for valid strings), UTF-32 with mark,
UTF-32BE, escaped text.
"""
import codecs
import random
import re
import struct
import subprocess
import sys

EDGES = [0x00, 0x01, 0x09, 0x0D, 0x1F, 0x20, 0x5C, 0x7E, 0x7F, 0x80, 0x9F, 0xA0, 0xFF, 0x100, 0x7FF, 0x800,
         0xD7FF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1F600, 0xFFFFF, 0x100000, 0x10FFFF]
RANGES = [(0x20, 0x7E), (0x00, 0x1F), (0x80, 0xFF), (0x100, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF),
          (0x10000, 0x1FFFF), (0x20000, 0xEFFFF), (0xF0000, 0x10FFFF)]


def random_char(rng):
    if rng.random() < 0.2:
        c = rng.choice(EDGES)
    else:
        lo, hi = rng.choice(RANGES)
        c = rng.randint(lo, hi)
    return 0x41 if c == 0x0A else c


def random_string(rng):
    cps = [random_char(rng) for _ in range(rng.randint(0, 10))]
    if cps and cps[0] in (0xFEFF, 0xFFFE):
        cps[0] = 0x41  # a leading mark character reads as a byte-order mark
    if cps and rng.random() < 0.125:
        # One lone surrogate, its neighbours no surrogates.
        i = rng.randrange(len(cps))
        cps[i] = rng.randint(0xD800, 0xDFFF)
    return cps


ESCAPE = re.compile(r'\\(\\|x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8}|t|n|r)')


def escaped(s):
    """Python's unicode_escape with this library's forms of escape."""
    def sub(m):
        e = m.group(1)
        if e == '\\':
            return '\\\\'
        if e in ('t', 'n', 'r'):
            return '\\%03o' % {'t': 9, 'n': 10, 'r': 13}[e]
        if e[0] == 'x':
            return '\\%03o' % int(e[1:], 16)
        if e[0] == 'u':
            return '\\:' + e[1:].upper()
        return '\\|' + e[3:].upper()
    return ESCAPE.sub(sub, s.encode('unicode_escape').decode('ascii'))


def main():
    out_path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rng = random.Random(1214)
    strings = [random_string(rng) for _ in range(count)]
    texts = [''.join(map(chr, cps)) for cps in strings]
    valid = [not any(0xD800 <= c <= 0xDFFF for c in cps) for cps in strings]

    # UTF-16 without a mark, big-endian, from ICU for every valid string.
    joined = '\n'.join(t for t, ok in zip(texts, valid) if ok).encode('utf-8')
    be = subprocess.run(['uconv', '-f', 'utf-8', '-t', 'utf-16be'], input=joined, capture_output=True,
                        check=True, timeout=120).stdout
    pieces, start = [], 0
    for i in range(0, len(be), 2):
        if be[i:i + 2] == b'\x00\n':
            pieces.append(be[start:i])
            start = i + 2
    pieces.append(be[start:])
    icu = iter(pieces)

    sp = 'surrogatepass'
    with open(out_path, 'wb') as f:
        for cps, text, ok in zip(strings, texts, valid):
            u16be = text.encode('utf-16-be', sp)
            if ok:
                from_icu = next(icu)
                assert from_icu == u16be, 'uconv and codecs disagree on %r' % text
                u16be = from_icu
            fields = [
                b''.join(struct.pack('<I', c) for c in cps),
                text.encode('utf-8', sp),
                text.encode('utf-16', sp),
                text.encode('utf-16-le', sp),
                u16be,
                text.encode('utf-32', sp),
                text.encode('utf-32-be', sp),
                escaped(text).encode('ascii'),
            ]
            # The codecs' own marked forms must be the machine-order mark
            # followed by the unmarked little-endian form.
            assert fields[2] == codecs.BOM_UTF16_LE + fields[3]
            assert fields[5] == codecs.BOM_UTF32_LE + text.encode('utf-32-le', sp)
            f.write(bytes([1 if ok else 0]))
            for b in fields:
                f.write(struct.pack('<I', len(b)))
                f.write(b)
    assert next(icu, None) is None


if __name__ == '__main__':
    main()
