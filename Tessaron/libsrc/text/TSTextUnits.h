// Single characters as the codec's converters take them from one encoding and
// give them to another. A decoder reads one character from a span of bytes;
// an encoder writes one character's bytes. The writers pair a decoder of the
// caller's text with an encoder of the wire form, the readers a decoder of the
// wire form with an encoder of the caller's kind.
#ifndef TS_TEXT_UNITS_H
#define TS_TEXT_UNITS_H

#include <cstdint>
#include <cstring>

#include "TSCompactText.h"
#include "TSEscape.h"
#include "TSTextCodec.h"

namespace tstext {

enum : int { kNeedMore = 0, kOk = 1, kEnd = 2, kFail = -1, kRefuse = -20 };

// Longest escape a converter holds between calls; a longer one is refused so
// that the hold never outgrows the context's work area.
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
