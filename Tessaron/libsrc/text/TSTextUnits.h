// Single characters as the codec's converters take them from one encoding and
// give them to another. A decoder reads one character from a span of bytes;
// an encoder writes one character's bytes. The writers pair a decoder of the
// caller's text with an encoder of the wire form, the readers a decoder of the
// wire form with an encoder of the caller's kind.
#ifndef TS_TEXT_UNITS_H
#define TS_TEXT_UNITS_H

#include <cstdint>
#include <cstring>
#include <type_traits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "TSCompactText.h"
#include "TSEscape.h"
#include "TSTextCodec.h"

namespace tstext {

enum : int { kNeedMore = 0, kOk = 1, kEnd = 2, kFail = -1, kRefuse = -20 };

// Longest escape a converter takes (and holds between calls); a longer one is
// refused, so that the hold never outgrows the context's work area.
inline constexpr int kMaxHold = 64;
// Room for the bytes of any one character in any form.
inline constexpr int kCharRoom = 80;

struct Char {
    uint32_t cp;
    int used;       // source bytes taken
    int chars;      // characters of the count this stands for
    bool emit;      // false for a byte-order mark, which is dropped
    bool named;     // an escape naming a character ("\[...]")
    bool unit16;    // a 16-bit unit carried as it is (may be a surrogate)
    bool lone;      // a surrogate unit without its partner
    bool raw32;     // a 32-bit unit carried as it is
};

inline bool isSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool isHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline uint32_t le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint8_t *putLE16(uint8_t *o, uint32_t u) { o[0] = uint8_t(u); o[1] = uint8_t(u >> 8); return o + 2; }
inline uint8_t *putBE16(uint8_t *o, uint32_t u) { o[0] = uint8_t(u >> 8); o[1] = uint8_t(u); return o + 2; }
inline uint8_t *putLE32(uint8_t *o, uint32_t u) {
    o[0] = uint8_t(u); o[1] = uint8_t(u >> 8); o[2] = uint8_t(u >> 16); o[3] = uint8_t(u >> 24);
    return o + 4;
}

inline int utf8Put(uint32_t c, uint8_t *o) {
    if (c < 0x80) { o[0] = uint8_t(c); return 1; }
    if (c < 0x800) { o[0] = uint8_t(0xC0 | c >> 6); o[1] = uint8_t(0x80 | (c & 0x3F)); return 2; }
    if (c < 0x10000) {
        o[0] = uint8_t(0xE0 | c >> 12); o[1] = uint8_t(0x80 | ((c >> 6) & 0x3F)); o[2] = uint8_t(0x80 | (c & 0x3F));
        return 3;
    }
    o[0] = uint8_t(0xF0 | c >> 18); o[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
    o[2] = uint8_t(0x80 | ((c >> 6) & 0x3F)); o[3] = uint8_t(0x80 | (c & 0x3F));
    return 4;
}

// A code point as UTF-16 little-endian units (a pair above 0xFFFF); a
// surrogate or anything above 0x10FFFF is refused.
inline int utf16LEPut(uint32_t c, uint8_t *o) {
    if (isSurrogate(c) || c > 0x10FFFF) return kRefuse;
    if (c < 0x10000) {
        putLE16(o, c);
        return 2;
    }
    putLE16(o, 0xD800 + ((c - 0x10000) >> 10));
    putLE16(o + 2, 0xDC00 + ((c - 0x10000) & 0x3FF));
    return 4;
}

// One character of strict UTF-8 (no overlong forms, no encoded surrogates,
// nothing above 0x10FFFF).
inline int utf8Next(const uint8_t *p, const uint8_t *end, Char &ch) {
    if (p >= end) return kNeedMore;
    uint8_t b = p[0];
    ch = Char{b, 1, 1, true, false, false, false, false};
    if (b < 0x80) return kOk;
    int len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return kRefuse;
    }
    uint32_t c = b & (0xFF >> (len + 1));
    for (int i = 1; i < len; ++i) {
        if (p + i >= end) return kNeedMore;
        uint8_t t = p[i];
        if (i == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return kRefuse;
        c = c << 6 | (t & 0x3F);
    }
    ch.cp = c;
    ch.used = len;
    return kOk;
}

// Ends a walk over whole blocks that went from `start` to `q` with `n`
// characters left: a sequence the last block cut is stepped back over, for
// the caller to take again.
inline void utf8BlocksEnd(const uint8_t *start, const uint8_t *q, int64_t n, const uint8_t *&p, int64_t &left) {
    if (q - start >= 3) {
        if (q[-1] >= 0xC0) q -= 1, ++n;
        else if (q[-2] >= 0xE0) q -= 2, ++n;
        else if (q[-3] >= 0xF0) q -= 3, ++n;
    }
    p = q;
    left = n;
}

#if defined(__SSE2__)
// Passes whole 16-byte blocks of valid UTF-8 while at least 16 characters are
// left, counting the characters; stops before a block with a fault, and backs
// up over a sequence that the last block cut, so that the caller goes on at a
// character boundary. Each byte is checked for what it must be: a lead byte
// of 2, 3 or 4 bytes requires continuation bytes after it and nothing else
// may be one; C0, C1 and F5..FF are never valid; after E0, ED, F0 and F4 the
// next byte has the narrower ranges that exclude overlong forms, surrogates
// and code points above 0x10FFFF.
inline void utf8Blocks(const uint8_t *&p, const uint8_t *end, int64_t &left) {
    const __m128i bias = _mm_set1_epi8(char(0x80));
    __m128i prevCur = _mm_setzero_si128(), prevC0 = prevCur, prevE0 = prevCur, prevF0 = prevCur;
    const uint8_t *start = p, *q = p;
    int64_t n = left;
    auto back = [](__m128i cur, __m128i prev, auto k) {
        return _mm_or_si128(_mm_slli_si128(cur, decltype(k)::value), _mm_srli_si128(prev, 16 - decltype(k)::value));
    };
    using one = std::integral_constant<int, 1>;
    using two = std::integral_constant<int, 2>;
    using three = std::integral_constant<int, 3>;
    while (n >= 16 && end - q >= 16) {
        __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        __m128i sc = _mm_xor_si128(cur, bias);  // unsigned order as signed order
        __m128i cont = _mm_cmpgt_epi8(_mm_set1_epi8(-64), cur);
        __m128i c0 = _mm_cmpgt_epi8(sc, _mm_set1_epi8(0x3F));
        __m128i e0 = _mm_cmpgt_epi8(sc, _mm_set1_epi8(0x5F));
        __m128i f0 = _mm_cmpgt_epi8(sc, _mm_set1_epi8(0x6F));
        __m128i bad = _mm_or_si128(_mm_cmpgt_epi8(sc, _mm_set1_epi8(0x74)),
                                   _mm_or_si128(_mm_cmpeq_epi8(cur, _mm_set1_epi8(char(0xC0))),
                                                _mm_cmpeq_epi8(cur, _mm_set1_epi8(char(0xC1)))));
        __m128i must = _mm_or_si128(back(c0, prevC0, one{}), _mm_or_si128(back(e0, prevE0, two{}), back(f0, prevF0, three{})));
        bad = _mm_or_si128(bad, _mm_xor_si128(must, cont));
        __m128i p1 = back(cur, prevCur, one{});
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(p1, _mm_set1_epi8(char(0xE0))),
                                              _mm_cmpgt_epi8(_mm_set1_epi8(0x20), sc)));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(p1, _mm_set1_epi8(char(0xED))),
                                              _mm_cmpgt_epi8(sc, _mm_set1_epi8(0x1F))));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(p1, _mm_set1_epi8(char(0xF0))),
                                              _mm_cmpgt_epi8(_mm_set1_epi8(0x10), sc)));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(p1, _mm_set1_epi8(char(0xF4))),
                                              _mm_cmpgt_epi8(sc, _mm_set1_epi8(0x0F))));
        if (_mm_movemask_epi8(bad)) break;
        n -= 16 - __builtin_popcount(uint32_t(_mm_movemask_epi8(cont)));
        q += 16;
        prevCur = cur;
        prevC0 = c0;
        prevE0 = e0;
        prevF0 = f0;
    }
    utf8BlocksEnd(start, q, n, p, left);
}
#endif

#if defined(__x86_64__)
// The same checks on 32-byte blocks, for processors that have AVX2.
// With `copy`, every block passed is also stored there (at the same offset
// from where the walk started).
__attribute__((target("avx2"))) inline void utf8BlocksWide(const uint8_t *&p, const uint8_t *end, int64_t &left,
                                                             uint8_t *copy = nullptr) {
    const __m256i bias = _mm256_set1_epi8(char(0x80));
    __m256i prevCur = _mm256_setzero_si256(), prevC0 = prevCur, prevE0 = prevCur, prevF0 = prevCur;
    const uint8_t *start = p, *q = p;
    int64_t n = left;
    // Bytes k places earlier, reaching into the previous block.
#define TS_BACK(cur, prev, k) _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - (k))
    while (n >= 32 && end - q >= 32) {
        _mm_prefetch(reinterpret_cast<const char *>(q) + 1024, _MM_HINT_T0);
        __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        __m256i sc = _mm256_xor_si256(cur, bias);
        __m256i cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), cur);
        __m256i c0 = _mm256_cmpgt_epi8(sc, _mm256_set1_epi8(0x3F));
        __m256i e0 = _mm256_cmpgt_epi8(sc, _mm256_set1_epi8(0x5F));
        __m256i f0 = _mm256_cmpgt_epi8(sc, _mm256_set1_epi8(0x6F));
        __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi8(sc, _mm256_set1_epi8(0x74)),
                                      _mm256_or_si256(_mm256_cmpeq_epi8(cur, _mm256_set1_epi8(char(0xC0))),
                                                      _mm256_cmpeq_epi8(cur, _mm256_set1_epi8(char(0xC1)))));
        __m256i must = _mm256_or_si256(TS_BACK(c0, prevC0, 1),
                                       _mm256_or_si256(TS_BACK(e0, prevE0, 2), TS_BACK(f0, prevF0, 3)));
        bad = _mm256_or_si256(bad, _mm256_xor_si256(must, cont));
        __m256i p1 = TS_BACK(cur, prevCur, 1);
        bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(p1, _mm256_set1_epi8(char(0xE0))),
                                                    _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), sc)));
        bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(p1, _mm256_set1_epi8(char(0xED))),
                                                    _mm256_cmpgt_epi8(sc, _mm256_set1_epi8(0x1F))));
        bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(p1, _mm256_set1_epi8(char(0xF0))),
                                                    _mm256_cmpgt_epi8(_mm256_set1_epi8(0x10), sc)));
        bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(p1, _mm256_set1_epi8(char(0xF4))),
                                                    _mm256_cmpgt_epi8(sc, _mm256_set1_epi8(0x0F))));
        if (_mm256_movemask_epi8(bad)) break;
        if (copy) _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + (q - start)), cur);
        n -= 32 - __builtin_popcount(uint32_t(_mm256_movemask_epi8(cont)));
        q += 32;
        prevCur = cur;
        prevC0 = c0;
        prevE0 = e0;
        prevF0 = f0;
    }
#undef TS_BACK
    utf8BlocksEnd(start, q, n, p, left);
}

inline bool haveAVX2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Walks strict UTF-8 from p while characters are left: kOk when `left`
// reaches 0, kNeedMore when the bytes end first (also inside a sequence),
// kRefuse at an invalid sequence. p and left follow the characters passed.
// Runs of ASCII are passed sixteen bytes at a time.
inline int utf8Scan(const uint8_t *&p, const uint8_t *end, int64_t &left) {
#if defined(__x86_64__)
    if (haveAVX2()) utf8BlocksWide(p, end, left);
#endif
#if defined(__SSE2__)
    utf8Blocks(p, end, left);
#endif
    const uint8_t *q = p;
    int64_t n = left;
    int result = kOk;
    while (n > 0) {
        if (end - q >= 16) {
            uint32_t mask;
#if defined(__SSE2__)
            mask = uint32_t(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q))));
#else
            uint64_t w0, w1;
            std::memcpy(&w0, q, 8);
            std::memcpy(&w1, q + 8, 8);
            mask = 0;
            for (int i = 0; i < 8; ++i) mask |= uint32_t((w0 >> (8 * i + 7)) & 1) << i | uint32_t((w1 >> (8 * i + 7)) & 1) << (i + 8);
#endif
            int64_t k = mask ? __builtin_ctz(mask) : 16;
            if (k > n) k = n;
            q += k;
            n -= k;
            if (k == 16 || n == 0) continue;
        } else {
            if (q >= end) {
                result = kNeedMore;
                break;
            }
            if (*q < 0x80) {
                ++q;
                --n;
                continue;
            }
        }
        uint8_t b = q[0];
        int len;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            result = kRefuse;
            break;
        }
        if (end - q < len) {
            // Check what is there: a bad byte is refused even when cut.
            for (int i = 1; i < end - q; ++i)
                if (i == 1 ? (q[1] < lo || q[1] > hi) : (q[i] & 0xC0) != 0x80) return p = q, left = n, kRefuse;
            result = kNeedMore;
            break;
        }
        if (q[1] < lo || q[1] > hi || (len > 2 && (q[2] & 0xC0) != 0x80) || (len > 3 && (q[3] & 0xC0) != 0x80)) {
            result = kRefuse;
            break;
        }
        q += len;
        --n;
    }
    p = q;
    left = n;
    return result;
}

// utf8Scan that also copies the bytes it passes to `dst`, in the same pass
// over the text where the processor allows.
inline int utf8CopyScan(uint8_t *dst, const uint8_t *&p, const uint8_t *end, int64_t &left) {
    const uint8_t *from = p;
#if defined(__x86_64__)
    if (haveAVX2()) utf8BlocksWide(p, end, left, dst);
#endif
    const uint8_t *mid = p;
    int r = utf8Scan(p, end, left);
    if (dst != nullptr && p != mid)  // a measuring pass has no destination
        std::memcpy(dst + (mid - from), mid, size_t(p - mid));
    return r;
}

// Walks little-endian UTF-16 units from p while characters are left; a pair
// is one character. A unit without its partner is one character when
// `loneOk`, else kRefuse (a high one) or kFail (a low one); a high unit that
// ends the bytes is kNeedMore.
inline int utf16Scan(const uint8_t *&p, const uint8_t *end, int64_t &left, bool loneOk) {
    while (left > 0) {
#if defined(__SSE2__)
        // Eight units without a surrogate among them pass at once.
        while (left >= 8 && end - p >= 16) {
            _mm_prefetch(reinterpret_cast<const char *>(p) + 1024, _MM_HINT_T0);
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i sur = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(short(0xF800))), _mm_set1_epi16(short(0xD800)));
            if (_mm_movemask_epi8(sur)) break;
            p += 16;
            left -= 8;
        }
        if (left <= 0) break;
#endif
        if (end - p < 2) return kNeedMore;
        uint32_t u = le16(p);
        if ((u & 0xF800) != 0xD800) {
            p += 2;
            --left;
            continue;
        }
        if (isHigh(u)) {
            if (end - p < 4) {
                if (!loneOk) return kNeedMore;
            } else if (isLow(le16(p + 2))) {
                p += 4;
                --left;
                continue;
            }
            if (!loneOk) return kRefuse;
        } else if (!loneOk) {
            return kFail;
        }
        p += 2;
        --left;
    }
    return kOk;
}

// Whether the byte after a backslash can start an escape at all.
inline bool escapeIntroducer(uint8_t k) {
    return std::strchr("\"'?\\abfnrtv.:|[x\n\r01234567", k) != nullptr && k != 0;
}

// One character of escaped text. `complete` says that `end` is the end of the
// text; `left` is the count still expected (pairs combine only within it).
inline int escapedNext(const uint8_t *p, const uint8_t *end, bool complete, int64_t left, bool combine, Char &ch) {
    if (p >= end) return kNeedMore;
    const char *s = reinterpret_cast<const char *>(p);
    const char *e = reinterpret_cast<const char *>(end);
    const char *q = s;
    int combined = 0;
    bool pairs = combine && left >= 2;
    int64_t r = TSDecodeEscapedChar(&q, e, !complete || left > 1, pairs, &combined);
    if (r == -1) {
        // Find the escape that failed (after any line continuations).
        const char *b = s;
        while (e - b >= 2 && b[0] == '\\' && (b[1] == '\n' || b[1] == '\r')) b += 2;
        if (e - b >= 2 && !escapeIntroducer(uint8_t(b[1]))) return kRefuse;
        if (!complete) return e - s >= kMaxHold ? kRefuse : kNeedMore;
        // The text ends here: a variable-length escape ("\x41", "\12") ends
        // with it, which the decoder sees once a NUL follows.
        int64_t n = e - s;
        if (n >= kMaxHold) return kRefuse;
        char tmp[kMaxHold + 1];
        std::memcpy(tmp, s, size_t(n));
        tmp[n] = 0;
        q = tmp;
        r = TSDecodeEscapedChar(&q, tmp + n + 1, false, pairs, &combined);
        if (r == -1 || q - tmp > n) return kRefuse;
        q = s + (q - tmp);
    }
    // One character never takes more than the hold can carry ("\[" names,
    // long "\x" escapes, runs of line continuations are refused beyond it).
    if (q - s > kMaxHold) return kRefuse;
    // A high surrogate at the very end of the bytes so far may still be
    // joined by the low one that the next bytes bring.
    if (!complete && pairs && !combined && isHigh(uint32_t(r)) && q == e) return kNeedMore;
    ch = Char{r == -2 ? 0xFFFDu : uint32_t(r), int(q - s), combined ? 2 : 1, true, r == -2, false, false, false};
    return kOk;
}

// One group of the compact form; kEnd at a NUL where a group starts (the
// text ends there) or at a group cut by the end of the data. A NUL inside a
// group is data: 0xFB 0x01 0x00 is the character 0x0100.
inline int compactNext(const uint8_t *p, const uint8_t *end, Char &ch) {
    if (p >= end || p[0] == 0) return kEnd;
    uint8_t b = p[0];
    ch = Char{b, 1, 1, true, false, true, false, false};
    switch (b) {
    case 0xF8:
    case 0xF9:
        if (end - p < 2) return kEnd;
        ch.cp = p[1];
        ch.used = 2;
        break;
    case 0xFA:
        if (end - p < 2) return kEnd;
        ch.cp = uint32_t(p[1]) << 8;
        ch.used = 2;
        break;
    case 0xFB:
        if (end - p < 3) return kEnd;
        ch.cp = be16(p + 1);
        ch.used = 3;
        break;
    case 0xFF:
        ch.cp = 0;
        break;
    default:
        break;
    }
    return kOk;
}

}  // namespace tstext

#endif
