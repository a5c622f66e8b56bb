#!/usr/bin/python3
"""Prints a table of number-conversion cases with expected results.

The expectations come from Python itself: struct for the machine formats,
integer arithmetic and round() (halves to even) for integers, '%.17g' and
'%.9g' for real texts, and mpmath at 113 bits for IEEE binary128.

Each line: SRC DST COUNT INHEX RESULT COUNTOUT KIND OUTHEX
  KIND b: OUTHEX is the first COUNTOUT destination elements (for a text
          source: the single value stored)
  KIND t: OUTHEX is the text written after the offset byte
  KIND N: the value is a NaN, OUTHEX '+' or '-' its sign
  KIND x: no output check
"""
import decimal
import math
import random
import re
import struct
import sys

import mpmath

mpmath.mp.prec = 113

QMAX = (2 - mpmath.mpf(2) ** -112) * mpmath.mpf(2) ** 16383
FLT_MAX = struct.unpack('<f', b'\xff\xff\x7f\x7f')[0]
INT = {161: ('<B', 0, 255), 226: ('<h', -2**15, 2**15 - 1),
       228: ('<i', -2**31, 2**31 - 1), 230: ('<q', -2**63, 2**63 - 1)}
REAL = {244: '<f', 246: '<d'}
WIDTH = {161: 1, 226: 2, 228: 4, 230: 8, 244: 4, 246: 8, 248: 16}
NATIVE = [161, 226, 228, 230, 244, 246, 248]
REVERSED = set(range(160, 168)) | {180, 182, 184, 197}


# --- IEEE binary128 through mpmath ------------------------------------------

def q_encode(x):
    """Bytes (little-endian) of the binary128 nearest to mpf x (normal range)."""
    x = mpmath.mpf(x)
    if mpmath.isnan(x):
        return (0x7FFF8000 << 96).to_bytes(16, 'little')
    sign = 1 if x < 0 or (x == 0 and str(x).startswith('-')) else 0
    if mpmath.isinf(x):
        return ((sign << 127) | (0x7FFF << 112)).to_bytes(16, 'little')
    if x == 0:
        return (sign << 127).to_bytes(16, 'little')
    man, exp = mpmath.mpf(abs(x)).man_exp  # exact: value = man * 2**exp, 113 bits at most
    bits = man.bit_length()
    man <<= 113 - bits
    exp -= 113 - bits
    e = exp + 112 + 16383
    assert 0 < e < 0x7FFF, 'keep cases in the normal range'
    return ((sign << 127) | (e << 112) | (man & ((1 << 112) - 1))).to_bytes(16, 'little')


def q_decode(b):
    v = int.from_bytes(b, 'little')
    sign = v >> 127
    e = (v >> 112) & 0x7FFF
    m = v & ((1 << 112) - 1)
    if e == 0x7FFF:
        return mpmath.nan if m else (-mpmath.inf if sign else mpmath.inf)
    if e == 0:
        val = mpmath.ldexp(m, -16382 - 112)
    else:
        val = mpmath.ldexp(m | (1 << 112), e - 16383 - 112)
    return -val if sign else val


def q_to_decimal(x):
    x = mpmath.mpf(x)
    sign = -1 if x < 0 else 1
    man, exp = abs(x).man_exp
    with decimal.localcontext() as c:
        c.prec = 20000
        if exp >= 0:
            return decimal.Decimal(sign * man * 2 ** exp)
        return decimal.Decimal(sign * man * 5 ** (-exp)).scaleb(exp)


def format_g(d, p, negative_zero=False):
    """printf's %.{p}g of an exact Decimal."""
    if d == 0:
        return '-0' if negative_zero else '0'
    sign = '-' if d < 0 else ''
    d = d.copy_abs()
    with decimal.localcontext() as c:
        c.prec = p
        c.rounding = decimal.ROUND_HALF_EVEN
        q = c.plus(d)
    x = q.adjusted()
    digits = ''.join(map(str, q.as_tuple().digits)).ljust(p, '0')[:p]
    if -4 <= x < p:
        if x >= 0:
            s = digits[:x + 1] + '.' + digits[x + 1:]
        else:
            s = '0.' + '0' * (-x - 1) + digits
        s = s.rstrip('0').rstrip('.')
    else:
        s = digits[0] + '.' + digits[1:]
        s = s.rstrip('0').rstrip('.')
        s += 'e%s%02d' % ('-' if x < 0 else '+', abs(x))
    return sign + s


# --- element conversion ------------------------------------------------------

def pack(tok, v):
    if tok in INT:
        return struct.pack(INT[tok][0], v)
    if tok in REAL:
        return struct.pack(REAL[tok], v)
    return q_encode(v)


def to_single(x):
    """mpf or float -> float32 value, rounding once."""
    with mpmath.workprec(24):
        return float(+mpmath.mpf(x))


def round_even(x):
    return int(round(x)) if math.isfinite(x) else None


def convert(s, d, v):
    """Converts one value; None when it does not fit (result 7)."""
    if s in INT and d in INT:
        return v if INT[d][1] <= v <= INT[d][2] else None
    if s in INT:
        if d == 244:
            return to_single(v)
        if d == 246:
            return float(v)
        return mpmath.mpf(v)
    if d in INT:
        x = float(v) if s == 248 else v
        r = round_even(x)
        if r is None or not (INT[d][1] <= r <= INT[d][2]):
            return None
        return r
    if d == 248:
        return mpmath.mpf(v)
    if d == 246:
        if s == 244:
            return v
        x = float(v)
        return None if math.isinf(x) else x
    # to single
    if not (isinstance(v, float) and math.isnan(v)) and abs(v) > FLT_MAX:
        return None
    if s == 246:
        return struct.unpack('<f', struct.pack('<f', v))[0]
    return to_single(v)


VALUES = {
    161: [0, 1, 127, 128, 255],
    226: [-32768, -129, -1, 0, 1, 255, 256, 32767],
    228: [-2**31, -32769, -1, 0, 255, 32768, 70000, 16777217, 2**31 - 1],
    230: [-2**63, -2**31 - 1, -1, 0, 2**31, 2**24 + 1, 2**53 + 1, 2**63 - 1],
    244: [0.0, 0.5, 1.5, 2.5, -2.5, 255.5, 32767.25, 1e10, FLT_MAX, -FLT_MAX, math.inf,
          2.0 ** 31, 2.0 ** 63, -2.0 ** 63, 1e-3],
    246: [0.1, 2.5, 3.5, -2.5, 2.4999, 3e9, 1e39, -1e39, math.inf, -math.inf, 2.0 ** 63,
          -2.0 ** 63, 2.0 ** 63 - 1024, 32767.5, -32768.5, 255.5, 127.5, -0.5, FLT_MAX,
          3.4028235677973366e38, 1e-300, 1.7976931348623157e308, math.nan],
    248: [mpmath.mpf(1) / 3, mpmath.mpf('2.5'), mpmath.mpf('1e39'), mpmath.mpf('1e400'),
          mpmath.mpf('-1e4000'), mpmath.mpf(2) ** 63, mpmath.mpf('0.1'), mpmath.mpf('1e-5'),
          mpmath.mpf('12345678901234567890123'), mpmath.mpf('-3.5'), mpmath.mpf('4.5')],
}

# Seeded random values beside the boundaries: about ten more per source.
rng = random.Random(20261214)
for t, (fmt, lo, hi) in INT.items():
    VALUES[t] += [rng.randint(lo, hi) for _ in range(10)]
for t in (244, 246):
    VALUES[t] += [rng.choice((-1, 1)) * rng.uniform(1, 10) * 10.0 ** rng.randint(-30, 30) for _ in range(10)]
VALUES[248] += [mpmath.ldexp(rng.getrandbits(113) | (1 << 112), rng.randint(-300, 200)) * rng.choice((-1, 1))
                for _ in range(10)]
VALUES[244] = [struct.unpack('<f', struct.pack('<f', v))[0] for v in VALUES[244]]

lines = []


def emit(s, d, count, inbytes, result, count_out, kind, out):
    lines.append('%d %d %d %s %d %d %s %s' % (s, d, count, inbytes.hex() or '-', result, count_out,
                                              kind, out or '-'))


def out_bytes(d, values):
    return b''.join(pack(d, v) for v in values).hex()


# Every pair of native tokens over each source's boundary values.
for s in NATIVE:
    for d in NATIVE:
        for v in VALUES[s]:
            inb = pack(s, v)
            if s == d:
                emit(s, d, 1, inb, 0, 1, 'b', inb.hex())
                continue
            r = convert(s, d, v)
            if r is None:
                emit(s, d, 1, inb, 7, 0, 'x', '')
            elif isinstance(r, float) and math.isnan(r) or (d == 248 and mpmath.isnan(r)):
                emit(s, d, 1, inb, 0, 1, 'N', '-' if math.copysign(1, v) < 0 else '+')
            else:
                emit(s, d, 1, inb, 0, 1, 'b', out_bytes(d, [r]))
        # Arrays: every value of the source in one call; the first that does
        # not fit stops it.
        if s != d:
            vals = [v for v in VALUES[s] if not (isinstance(v, float) and math.isnan(v))]
            done = []
            for v in vals:
                r = convert(s, d, v)
                if r is None:
                    break
                done.append(r)
            inb = b''.join(pack(s, v) for v in vals)
            if len(done) == len(vals):
                emit(s, d, len(vals), inb, 0, len(vals), 'b', out_bytes(d, done))
            else:
                emit(s, d, len(vals), inb, 7, len(done), 'b', out_bytes(d, done))

# Byte-order forms and unsupported pairs.
FORMS = {226: [162, 163, 227], 228: [164, 165, 229], 230: [166, 167], 244: [180], 246: [182], 248: [184]}
for s, ds in FORMS.items():
    for d in ds:
        vals = VALUES[s][:3]
        inb = b''.join(pack(s, v) for v in vals)
        w = WIDTH[s]
        out = b''.join(inb[i * w:(i + 1) * w][::-1] if d in REVERSED else inb[i * w:(i + 1) * w]
                       for i in range(len(vals)))
        emit(s, d, len(vals), inb, 0, len(vals), 'b', out.hex())
for d in (196, 197):
    vals = VALUES[230]
    inb = b''.join(pack(230, v) for v in vals)
    out = b''.join(struct.pack('<II', v & 0xFFFFFFFF, (v >> 32) & 0xFFFFFFFF) for v in vals)
    emit(230, d, len(vals), inb, 0, len(vals), 'b', out.hex())
for s, d in [(230, 164), (230, 165), (244, 182), (248, 182), (161, 162), (164, 228), (226, 196),
             (182, 246), (228, 180), (216, 246)]:
    emit(s, d, 1, bytes(16), -1, 1, 'x', '')

# Integer texts.
INT_TEXTS = ['0', '42', '  42', '-5', '300', '255', '256', '-128', '-129', '4x', 'x', '', '+17',
             '32767', '32768', '-32768', '-32769', '99999', '2147483647', '2147483648',
             '-2147483648', '-2147483649', '9223372036854775807', '9223372036854775808',
             '-9223372036854775808', '12', '-99']
MIN_LEN = {161: 3, 226: 5, 228: 5, 230: 10}


def parse_decimal(text, lo, hi, range_test):
    i, n = 0, len(text)
    while i < n and text[i] in ' \t':
        i += 1
    neg = False
    if i < n and text[i] in '+-':
        neg = text[i] == '-'
        i += 1
    value, digits, status = 0, 0, 0
    while i < n and text[i].isdigit():
        nxt = value * 10 + (-1 if neg else 1) * int(text[i])
        if (range_test and not lo <= nxt <= hi) or not -2**63 <= nxt < 2**63:
            status = 7
            break
        value = nxt
        digits += 1
        i += 1
    count = len(text)
    if digits == 0 and status == 0:
        return 0, 2, 0
    if i < n:
        count = i
    return value, status, count


for kind in (ord('+'), ord('I')):
    for d in INT:
        for t in INT_TEXTS:
            lo, hi = (-128, 255) if d == 161 else INT[d][1:]
            value, status, count = parse_decimal(t, lo, hi, len(t) >= MIN_LEN[d])
            low = value & ((1 << (8 * WIDTH[d])) - 1)
            emit(kind, d, len(t), t.encode(), status, count, 'b', low.to_bytes(WIDTH[d], 'little').hex())

# Real texts.
FLOAT_RE = re.compile(r'\s*[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|inf(inity)?|nan)', re.I)


def rewrite_exponent(t):
    i = t.find('*^')
    if i < 0:
        return t
    if ' ' in t:
        end = t.find(' ', i + 2)
        exp = t[i + 2:] if end < 0 else t[i + 2:end]
        return t[:i] + 'E' + exp
    tick = t.find('`', 0, i)
    return t[:tick if tick >= 0 else i] + 'E' + t[i + 2:]


def parse_real(t, quad=False):
    """(value, result, count) as strtod (or a 113-bit parse) would leave them."""
    r = rewrite_exponent(t)
    m = FLOAT_RE.match(r)
    if not m:
        return None, 2, 0
    text = m.group(0)
    consumed = len(text)
    count = consumed if consumed < len(r) else len(t)
    body = text.strip()
    if quad:
        v = mpmath.mpf(body)
        if (mpmath.isinf(v) or abs(v) > QMAX) and 'inf' not in body.lower():
            return None, 7, count
        return v, 0, count
    v = float(body)
    if math.isinf(v) and 'inf' not in body.lower():
        return None, 7, count
    return v, 0, count


REAL_TEXTS = ['2.5', '3.5', '-2.5', '2.4999', '0.5', '1.5', '1e3', '3e9', '9223372036854775808',
              '-9223372036854775808', '9223372036854774784', '1.5*^3', '2.5`10*^2', '1.5*^-3',
              'inf', 'nan', 'xyz', '', '255.5', '256.4', '-0.5', '4x', '  42', '.5', '1e400',
              '-32768.5', '127.5', '0.1', '1e39', '3.4028235e38', '3.5e38', '1e-50', '1e5000',
              '123456789012345678901234567890', '-inf', '+Inf', 'NaN', '-nan', '1/3', '7`', '-1e-7']

for kind in (ord('*'), ord('R')):
    for d in INT:
        for t in REAL_TEXTS:
            if t == '':
                emit(kind, d, 0, b'', 0, 0, 'b', bytes(WIDTH[d]).hex())
                continue
            v, res, count = parse_real(t)
            if res != 0:
                emit(kind, d, len(t), t.encode(), res, count, 'x', '')
                continue
            r = round_even(v)
            if r is None or not INT[d][1] <= r <= INT[d][2]:
                emit(kind, d, len(t), t.encode(), 7, count, 'x', '')
            else:
                emit(kind, d, len(t), t.encode(), 0, count, 'b', pack(d, r).hex())

for kind in (ord('*'), ord('+')):
    for d in (244, 246, 248):
        for t in REAL_TEXTS:
            if t == '':
                emit(kind, d, 0, b'', 0, 0, 'b', bytes(WIDTH[d]).hex())
                continue
            word = not t[0].isdigit() and (t[0] > 'E' or (len(t) > 1 and t[1] >= 'F'))
            if word:
                i = 1 if t[0] in '+-' else 0
                neg = t[0] == '-'
                w = t[i:i + 3].lower()
                if len(t) - i < 3 or w not in ('inf', 'nan'):
                    emit(kind, d, len(t), t.encode(), 2, 0, 'x', '')
                elif w == 'inf':
                    emit(kind, d, len(t), t.encode(), 0, i + 3, 'b',
                         pack(d, (-1 if neg else 1) * (mpmath.inf if d == 248 else math.inf)).hex())
                else:
                    emit(kind, d, len(t), t.encode(), 0, i + 3, 'N', '-' if neg and d != 248 else '+')
                continue
            v, res, count = parse_real(t, quad=(d == 248))
            if res != 0:
                emit(kind, d, len(t), t.encode(), res, count, 'x', '')
                continue
            if d == 244:
                big = FLT_MAX + 2.0 ** 103
                if math.isfinite(v) and abs(v) >= big:
                    emit(kind, d, len(t), t.encode(), 7, count, 'x', '')
                    continue
                v = math.copysign(FLT_MAX, v) if math.isfinite(v) and abs(v) > FLT_MAX else v
            if (d != 248 and math.isnan(v)) or (d == 248 and mpmath.isnan(v)):
                emit(kind, d, len(t), t.encode(), 0, count, 'N', '+')
            else:
                emit(kind, d, len(t), t.encode(), 0, count, 'b', pack(d, v).hex())

# Binary to text.
for s in (244, 246, 248):
    for v in VALUES[s]:
        inb = pack(s, v)
        if s == 248:
            text = format_g(q_to_decimal(v), 35)
        else:
            x = struct.unpack(REAL[s], inb)[0]
            if math.isnan(x):
                text = 'NAN'
            elif math.isinf(x):
                text = 'INF'
            else:
                text = ('%.9g' if s == 244 else '%.17g') % x
        emit(s, ord('*'), 128, inb, 0, len(text), 't', text.encode().hex())
for s in INT:
    for v in VALUES[s]:
        for size in (64, 300):
            emit(s, ord('+'), size, pack(s, v), 0, len(str(v)), 't', str(v).encode().hex())
emit(230, ord('+'), 22, pack(230, -2**63), 0, 20, 't', str(-2**63).encode().hex())
emit(230, ord('+'), 21, pack(230, -2**63), 7, 21, 'x', '')

sys.stdout.write('\n'.join(lines) + '\n')
