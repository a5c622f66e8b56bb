/*
 * Writes text of six source forms as ASCII escapes and reads such escapes back. On the way out a
 * small source struct delivers one character at a time, escapeSize picks its form and putEscape
 * stores it; three templates combine these steps and a macro stamps out the public functions. On
 * the way in TSDecodeEscapedChar does the decoding for the other single-character readers.
 * TSSkipEscapedChars walks the same grammar with its own code, so a change to the form of an
 * escape has to be made in both. Position lives in the caller's cursor, and nothing is kept
 * between calls.
 */
#include "TSEscape.h"

#include <cstring>

#include "TSUnicode.h"

namespace {

// Key of a character joined from two UTF-16 units. It lies above the Unicode range, so no newline
// code point can match it.
constexpr uint32_t kNoNewlineKey = 0xFFFFFFFFu;
const char kHex[] = "0123456789ABCDEF";

// Size of the escape of c, 0 when c has none (above 0x10FFFF: rule 7). `key`
// is what a WithNewline writer compares with its newline character.
inline int escapeSize(uint32_t c, uint32_t key, bool withNewline, uint32_t newline) {
    // Tested first so that the chosen newline wins over its usual form: 0x0D takes 2 bytes as a
    // newline but 4 as \015.
    if (withNewline && key == newline) return 2;
    if (c < 0x20 || (c >= 0x7F && c <= 0xFF)) return 4;
    if (c >= 0x100 && c <= 0xFFFF) return 6;
    // 0 is no valid size, which lets callers treat it as failure.
    if (c >= 0x10000) return c <= 0x10FFFF ? 8 : 0;
    if (c == '\\') return 2;
    return 1;
}

// Writes the escape of c (size from escapeSize) at out.
inline void putEscape(uint32_t c, int size, char *out) {
    switch (size) {
    case 1: out[0] = char(c); return;
    case 2:
        out[0] = '\\';
        // Size 2 means a backslash or the chosen newline. The newline's own value is not kept:
        // 0x0D and 0x0A both become \n when chosen.
        out[1] = c == '\\' ? '\\' : 'n';
        return;
    case 4:
        out[0] = '\\';
        // Three bits a digit, highest first: 0xE9 is 11 101 001 in binary and gives \351.
        out[1] = char('0' + ((c >> 6) & 7));
        out[2] = char('0' + ((c >> 3) & 7));
        out[3] = char('0' + (c & 7));
        return;
    case 6:
        out[0] = '\\';
        out[1] = ':';
        // Four bits a digit from the top; the fixed width keeps leading zeros, so 0x100 gives
        // 0100.
        for (int i = 0; i < 4; ++i) out[2 + i] = kHex[(c >> (12 - 4 * i)) & 0xF];
        return;
    default:
        out[0] = '\\';
        out[1] = '|';
        for (int i = 0; i < 6; ++i) out[2 + i] = kHex[(c >> (20 - 4 * i)) & 0xF];
        return;
    }
}

// Character sources: next() gives one character and its newline key, or
// false for an invalid sequence. They read only the units of the characters
// they deliver.
struct ByteSource {
    const uint8_t *p;
    bool first() const { return true; }
    bool next(uint32_t &c, uint32_t &key) {
        c = key = *p++;
        return true;
    }
};

struct UCS2Source {
    const uint16_t *p;
    bool first() const { return true; }
    bool next(uint32_t &c, uint32_t &key) {
        uint16_t u;
        // memcpy reads the unit without needing an aligned address.
        std::memcpy(&u, p++, 2);
        c = key = u;
        return true;
    }
};

struct BigEndianUCS2Source {
    const uint8_t *p;
    bool first() const { return true; }
    bool next(uint32_t &c, uint32_t &key) {
        c = key = uint32_t(p[0]) * 256 + p[1];
        p += 2;
        return true;
    }
};

struct UTF8Source {
    const uint8_t *p;
    // A continuation byte cannot start a character; callers with firstRule test this before the
    // first next().
    bool first() const { return TSIsUTF8LeadByte(*p); }
    bool next(uint32_t &c, uint32_t &key) {
        // A fresh record for each character: bytes are added until it is complete, so nothing
        // beyond the character's last byte is read. C3 A9 takes two rounds.
        TSCodeUnits rec{};
        rec.form = TSFormUTF8;
        do {
            uint8_t b = *p;
            // p may already have passed some bytes of the broken sequence, so the source must not
            // be used again after false; both loops below stop there.
            if (!TSCodeUnits::acceptsUTF8Byte(&rec, b)) return false;
            rec.units[rec.count++] = b;
            ++p;
        } while (TSCodeUnits::isComplete(&rec) != 1);
        c = key = ts_utf8_decode(rec.units, rec.count);
        return true;
    }
};

// A high surrogate followed by a low one is one character; a lone surrogate
// is taken as itself and written like a UCS-2 unit.
struct UTF16Source {
    const uint16_t *p;
    bool first() const {
        uint16_t u;
        std::memcpy(&u, p, 2);
        return !TSIsLowSurrogate(u);
    }
    bool next(uint32_t &c, uint32_t &key) {
        uint16_t u;
        std::memcpy(&u, p++, 2);
        c = key = u;
        if (TSIsHighSurrogate(u)) {
            uint16_t l;
            std::memcpy(&l, p, 2);
            if (TSIsLowSurrogate(l)) {
                ++p;
                // D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600.
                c = ((uint32_t(u) - 0xD800) << 10) + (uint32_t(l) - 0xDC00) + 0x10000;
                key = kNoNewlineKey;
            }
        }
        return true;
    }
};

struct UTF32Source {
    const uint32_t *p;
    bool first() const { return true; }
    bool next(uint32_t &c, uint32_t &key) {
        // Values above 0x10FFFF are delivered as they are; escapeSize refuses them with 0.
        std::memcpy(&c, p++, 4);
        key = c;
        return true;
    }
};

// `firstRule`: the UTF-8 and UTF-16 forms give n back for an input that does
// not start with a character.
template <class Source, class In>
int64_t sizeOf(const In *input, int64_t n, bool withNewline, uint32_t newline, bool firstRule) {
    if (!input || n <= 0) return firstRule ? n : 0;
    if (n > TSMaxUnicodeTextLength) return 0;  // keeps the sum far from overflow
    Source src{input};
    // This n is not a size: a lone low surrogate with n = 1 gives 1 although its escape would take
    // 6 bytes.
    if (firstRule && !src.first()) return n;
    int64_t total = 0;
    for (int64_t k = 0; k < n; ++k) {
        uint32_t c, key;
        // One bad character makes the whole result 0; no partial total is given.
        if (!src.next(c, key)) return 0;
        int size = escapeSize(c, key, withNewline, newline);
        if (size == 0) return 0;
        total += size;
    }
    return total;
}

template <class Source, class In>
int64_t writeBounded(const In *input, int64_t n, char **cursor, char *end, bool withNewline, uint32_t newline,
                     bool firstRule, bool storeOnlyWhenDone) {
    // With n above 0 a missing pointer gives n, meaning nothing was written. Otherwise the result
    // is 0, or n itself under firstRule, so a negative count comes back negative there.
    if (!input || !cursor || !*cursor || !end || n <= 0) return n > 0 ? n : (firstRule ? n : 0);
    if (end < *cursor) return n;
    Source src{input};
    if (firstRule && !src.first()) return n;
    // Works on a copy so that the caller's cursor moves only where it is stored below.
    char *cur = *cursor;
    for (int64_t k = 0; k < n; ++k) {
        uint32_t c, key;
        // An invalid sequence and a value without an escape both become size 0 and share the exit
        // for lack of room. The caller cannot tell the causes apart from the result.
        int size = src.next(c, key) ? escapeSize(c, key, withNewline, newline) : 0;
        // The whole escape must fit before its first byte is stored: 0x100 needs 6 bytes, so with
        // 5 left nothing is written for it.
        if (size == 0 || end - cur < size) {
            // When the cursor is held back, earlier escapes are already in the buffer; only the
            // pointer does not show them.
            if (!storeOnlyWhenDone) *cursor = cur;
            return n - k;
        }
        putEscape(c, size, cur);
        cur += size;
    }
    *cursor = cur;
    return 0;
}

template <class Source, class In>
int64_t writeOrCount(const In *input, int64_t n, char **cursor, char *end, bool withNewline, uint32_t newline,
                     bool firstRule, bool storeOnlyWhenDone) {
    if (end) return writeBounded<Source>(input, n, cursor, end, withNewline, newline, firstRule, storeOnlyWhenDone);
    if (!cursor) return n;
    // Only the address of the slot matters here; its old content is neither read nor followed.
    int64_t size = sizeOf<Source>(input, n, withNewline, newline, firstRule);
    *cursor = reinterpret_cast<char *>(static_cast<uintptr_t>(size));
    // 0 comes back even when the stored size is 0 because of invalid input, so the caller has to
    // look at the slot. The slot now holds a number and must not be dereferenced.
    return 0;
}

}  // namespace

// The plain functions pass withNewline as false, so their newline argument of 0 does not turn a
// NUL character into \n. FirstRule and StoreOnlyWhenDone fix the special cases for each source
// form.
#define TS_ESCAPE_WRITER_IMPL(Name, InType, Source, FirstRule, StoreOnlyWhenDone)                                 \
    int64_t TSEscapedSizeOf##Name(const InType *input, int64_t n) {                                             \
        return sizeOf<Source>(input, n, false, 0, FirstRule);                                                   \
    }                                                                                                           \
    int64_t TSWriteEscaped##Name(const InType *input, int64_t n, char **cursor, char *end) {                    \
        return writeBounded<Source>(input, n, cursor, end, false, 0, FirstRule, StoreOnlyWhenDone);             \
    }                                                                                                           \
    int64_t TSEscape##Name(const InType *input, int64_t n, char **cursor, char *end) {                          \
        return writeOrCount<Source>(input, n, cursor, end, false, 0, FirstRule, StoreOnlyWhenDone);             \
    }                                                                                                           \
    int64_t TSEscapedSizeOf##Name##WithNewline(const InType *input, int64_t n, uint32_t newline) {              \
        return sizeOf<Source>(input, n, true, newline, FirstRule);                                              \
    }                                                                                                           \
    int64_t TSWriteEscaped##Name##WithNewline(const InType *input, int64_t n, char **cursor, char *end,         \
                                              uint32_t newline) {                                               \
        return writeBounded<Source>(input, n, cursor, end, true, newline, FirstRule, StoreOnlyWhenDone);        \
    }                                                                                                           \
    int64_t TSEscape##Name##WithNewline(const InType *input, int64_t n, char **cursor, char *end,               \
                                        uint32_t newline) {                                                     \
        return writeOrCount<Source>(input, n, cursor, end, true, newline, FirstRule, StoreOnlyWhenDone);        \
    }

// Only the UTF-8 and UTF-16 forms check how the text starts, and only UTF-32 holds the cursor back
// until everything is written.
TS_ESCAPE_WRITER_IMPL(ByteString, uint8_t, ByteSource, false, false)
TS_ESCAPE_WRITER_IMPL(UCS2String, uint16_t, UCS2Source, false, false)
TS_ESCAPE_WRITER_IMPL(BigEndianUCS2String, uint8_t, BigEndianUCS2Source, false, false)
TS_ESCAPE_WRITER_IMPL(UTF8String, uint8_t, UTF8Source, true, false)
TS_ESCAPE_WRITER_IMPL(UTF16String, uint16_t, UTF16Source, true, false)
TS_ESCAPE_WRITER_IMPL(UTF32String, uint32_t, UTF32Source, false, true)

int TSEscapeCodePoint(uint32_t code, char **cursor) {
    int size;
    if (code > 0xFFFF) {
        size = 8;
        // Chosen by the value before masking: 0x01000041 is cut to 0x41 but still takes the
        // eight-byte form \|000041, not a plain A.
        code &= 0xFFFFFF;
        if (code <= 0xFFFF) {  // low 24 bits written as they are
            if (cursor && *cursor) {
                char *out = *cursor;
                out[0] = '\\';
                out[1] = '|';
                for (int i = 0; i < 6; ++i) out[2 + i] = kHex[(code >> (20 - 4 * i)) & 0xF];
                *cursor += 8;
            }
            return 8;
        }
    } else {
        // At most 0xFFFF here, so the size is never 0.
        size = escapeSize(code, code, false, 0);
    }
    if (cursor && *cursor) {
        putEscape(code, size, *cursor);
        *cursor += size;
    }
    return size;
}

int TSWriteEscapedNewline(char **cursor) {
    if (cursor && *cursor) {
        (*cursor)[0] = '\\';
        (*cursor)[1] = 'n';
        *cursor += 2;
    }
    return 2;
}

// --- readers ---------------------------------------------------------------

namespace {

// Takes the low four bits and adds 9 for letters of either case: 'e' is 0x65, so 5 + 9 = 14.
// Nothing is refused; other characters also yield some number.
inline uint32_t looseDigit(unsigned char b) { return (b & 0xFu) + (b > 0x40 ? 9u : 0u); }

inline uint32_t looseHex(const char *p, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) v = (v << 4) | looseDigit(static_cast<unsigned char>(p[i]));
    return v;
}

// Strict counterpart of looseDigit: the -1 is what ends a run of \x digits.
inline int hexDigit(char b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

inline bool isOctal(char b) { return b >= '0' && b <= '7'; }

// Shared by decoder and skipper; -1 sends them on to the longer forms. 'n' gives 10 whatever
// newline a writer had chosen, so 0x0D written as \n reads back as 10.
int simpleEscape(char b) {
    switch (b) {
    case '"': return 34;
    case '\'': return 39;
    case '?': return 63;
    case '\\': return 92;
    case 'a': return 7;
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: return -1;
    }
}

}  // namespace

int64_t TSDecodeEscapedChar(const char **cursor, const char *end, bool moreFollows, bool combinePairs,
                            int *combined) {
    if (!cursor || !*cursor) return -1;
    // *cursor is stored only on success. A failure after a continuation line therefore leaves it
    // before that line, not after it.
    const char *p = *cursor;
    if (!end) {
        end = p;
        while (end < p + 10 && *end) ++end;
    }
    // Goes round again only for continuation lines; every other path returns.
    for (;;) {
        if (p >= end) return -1;
        if (*p != '\\') {
            *cursor = p + 1;
            // The cast keeps bytes from 0x80 up positive, clear of the results -1 and -2.
            return static_cast<unsigned char>(*p);
        }
        if (end - p < 2) return -1;
        char k = p[1];
        if (k == '\n' || k == '\r') {  // continuation line: no character
            p += 2;
            continue;
        }
        int s = simpleEscape(k);
        if (s >= 0) {
            *cursor = p + 2;
            return s;
        }
        switch (k) {
        case '.':
            if (end - p < 4) return -1;
            *cursor = p + 4;
            return looseHex(p + 2, 2);
        case ':': {
            if (end - p < 6) return -1;
            uint32_t v = looseHex(p + 2, 4);
            if (combinePairs) {
                // Cleared only for a \: escape with combinePairs set; other characters leave the
                // caller's value alone.
                if (combined) *combined = 0;
                if (v >= 0xD800 && v <= 0xDBFF && end - p > 6 && p[6] == '\\') {
                    // Only a "\:" escape of a low surrogate completes the pair;
                    // anything else leaves the high surrogate standing alone.
                    bool colonKnown = end - p > 7;
                    if (colonKnown && p[7] != ':') {
                        *cursor = p + 6;
                        return v;
                    }
                    // A full second escape needs 12 bytes. If its value is no low surrogate,
                    // control falls through and the high one is given alone, with the second left
                    // for the next call.
                    if (end - p >= 12) {
                        uint32_t low = looseHex(p + 8, 4);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            *cursor = p + 12;
                            if (combined) *combined = 1;
                            return 0x10000 + (v - 0xD800) * 0x400 + (low - 0xDC00);
                        }
                    } else if (moreFollows) {
                        // The second half may still arrive: "\:D83D\" gives -1 here, but 0xD83D
                        // when no more text follows.
                        return -1;
                    }
                }
            }
            *cursor = p + 6;
            return v;
        }
        case '|':
            if (end - p < 8) return -1;
            *cursor = p + 8;
            return looseHex(p + 2, 6);
        case '[': {
            const char *q = p + 2;
            while (q < end && *q != ']') ++q;
            if (q >= end) return -1;
            *cursor = q + 1;
            // The name is stepped over, not looked up, so the caller must take it from the text
            // between the old and new cursor.
            return -2;
        }
        case 'x': {
            const char *q = p + 2;
            if (q >= end) return -1;
            uint32_t v = 0;
            while (q < end) {
                int d = hexDigit(*q);
                // The first character that is no hex digit ends the number and stays unread. It
                // may come at once: "\xZ" gives 0 with the cursor on Z.
                if (d < 0) {
                    *cursor = q;
                    return v;
                }
                // v has 32 bits, so a longer run keeps its last eight digits.
                v = (v << 4) | uint32_t(d);
                ++q;
            }
            return -1;  // may go on in data not yet seen
        }
        default:
            if (isOctal(k)) {
                const char *q = p + 1;
                uint32_t v = 0;
                for (int digits = 0; digits < 3; ++digits) {
                    if (q >= end || !isOctal(*q)) break;
                    v = v * 8 + uint32_t(*q - '0');
                    ++q;
                    // "\12" at the end gives -1 because a third digit could follow, "\12x" gives
                    // 10, and "\123" is complete even at the end.
                    if (digits < 2 && q >= end) return -1;  // more digits might follow
                }
                *cursor = q;
                return v;
            }
            return -1;
        }
    }
}

int64_t TSNextEscapedChar(const char **cursor, const char *end) {
    return TSDecodeEscapedChar(cursor, end, false, false, nullptr);
}

int64_t TSPeekEscapedChar(const char *cursor, const char *end) {
    // The cursor is passed by value, so only this local copy moves.
    return TSDecodeEscapedChar(&cursor, end, false, false, nullptr);
}

int64_t TSNextEscapedCharAt(const char *text, int64_t *offset, int64_t length) {
    if (!text || !offset || *offset < 0) return -1;
    // -1 is the one negative length allowed. The offset then has nothing to be checked against and
    // must lie within the text.
    if (length != -1 && (length < 0 || *offset > length)) return -1;
    const char *cur = text + *offset;
    // Without a length the decoder looks at no more than 10 bytes. On failure cur does not move,
    // so the offset is stored back unchanged.
    int64_t c = TSDecodeEscapedChar(&cur, length == -1 ? nullptr : text + length, false, false, nullptr);
    *offset = cur - text;
    return c;
}

int64_t TSSkipEscapedChars(const char **cursor, const char *end, int64_t n) {
    if (!cursor) return n;
    const char *p = *cursor;
    if (!p) return n;
    // Unlike the decoder, this measures the whole text, so a long \x run is not cut at 10 bytes.
    if (!end) end = p + std::strlen(p);
    // As unsigned, -1 is the largest count, so the text ends first; -1 minus the characters passed
    // is then the complement of that number.
    uint64_t wanted = uint64_t(n);  // n = -1: every character of the text
    uint64_t passed = 0;
    while (passed < wanted && p < end) {
        if (*p != '\\') {
            ++p;
            ++passed;
            continue;
        }
        if (end - p < 2) break;  // cut
        char k = p[1];
        // Stepped over without counting, so it does not use up any of n.
        if (k == '\n' || k == '\r') {
            p += 2;
            continue;
        }
        // Each form below sets either next, the position after the escape, or cut, when the end
        // comes too early.
        const char *next = nullptr;
        bool cut = false;
        if (simpleEscape(k) >= 0) {
            next = p + 2;
        } else if (k == '.') {
            if (end - p < 4) cut = true;
            else next = p + 4;
        } else if (k == ':') {
            if (end - p < 6) cut = true;
            else next = p + 6;
        } else if (k == '|') {
            if (end - p < 8) cut = true;
            else next = p + 8;
        } else if (k == '[') {
            const char *q = p + 2;
            while (q < end && *q != ']') ++q;
            if (q >= end) cut = true;
            else next = q + 1;
        } else if (k == 'x') {
            const char *q = p + 2;
            while (q < end && hexDigit(*q) >= 0) ++q;
            if (q >= end) cut = true;
            else next = q;
        } else if (isOctal(k)) {
            const char *q = p + 1;
            int digits = 0;
            while (digits < 3 && q < end && isOctal(*q)) {
                ++q;
                ++digits;
            }
            // Same rule as the decoder: fewer than three digits at the end count as cut.
            if (digits < 3 && q >= end) cut = true;
            else next = q;
        } else {
            return -1;
        }
        // p is still on the backslash, so the caller can resume there once more text has arrived.
        if (cut) break;
        p = next;
        ++passed;
    }
    *cursor = p;
    // With n = -1 the result is also -1 when nothing was passed, as for "\12"; it does not by
    // itself prove an invalid escape.
    return int64_t(wanted - passed);
}

// The view borrows the text, which must outlive it. A null text gives two null pointers, an empty
// range.
void TSMakeTextView(const char *text, TSTextView *view) {
    if (!view) return;
    view->start = text;
    view->end = text ? text + std::strlen(text) : nullptr;
}
