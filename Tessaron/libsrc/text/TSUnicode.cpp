/*
 * Reads, writes, counts, converts, compares and searches UTF-8, UTF-16 and UTF-32 text in plain
 * arrays. The per-character readers mostly assemble a character in a TSCodeUnits record, through
 * lenientScan or assembleUTF16, and re-encode it; the whole-string functions call them or apply
 * similar rules inline. To size a buffer, a caller counts first and then converts. Nothing is kept
 * between calls: the position lives in the caller's cursor and remaining count, which move only on
 * success. A byteOrder of 0 takes units as loaded, 1 swaps them. In readers, counters and
 * converters 1 means success, but 0 and negative results differ by function.
 */
#include "TSUnicode.h"

#include <cstring>

namespace {

// Going through memcpy lets the text start at an odd address; callers may pass byte buffers viewed
// as units.
inline uint16_t load16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t load32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store16(void *p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }

// Exchanges the two bytes: 0x4100 becomes 0x0041.
inline uint16_t swap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// Zero is a valid length here, so the counters accept an empty text; convArgsBad refuses it
// separately for the conversions.
inline bool validLength(int64_t length) { return length >= 0 && length <= TSMaxUnicodeTextLength; }
inline bool validOrder(int byteOrder) { return byteOrder == 0 || byteOrder == 1; }

inline uint16_t unitAt(const uint16_t *p, int byteOrder) {
    uint16_t u = load16(p);
    return byteOrder == 1 ? swap16(u) : u;
}
inline uint32_t unit32At(const uint32_t *p, int byteOrder) {
    uint32_t u = load32(p);
    return byteOrder == 1 ? swap32(u) : u;
}

inline bool isSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The result 0 means the value has no UTF-8 form: a surrogate or anything above 0x10FFFF. Callers
// must test for it before adding to a size.
int utf8SizeOf(uint32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return isSurrogate(c) ? 0 : 3;
    if (c <= 0x10FFFF) return 4;
    return 0;
}

// Lead-byte length without validation, as the whole-string tests and the
// UTF-32 conversion read UTF-8.
inline int leadLength(uint8_t b) {
    // Stray continuation bytes and F8-FF fall through to 1, so a loop that advances by this length
    // moves on at every byte.
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 1;
}

// Lenient scan: assembles the next UTF-8 character from p, dropping stray
// continuation bytes, cut sequences and bytes that never start a character.
// Returns true with the record complete and p past it, false when the text
// ends first (p then at the end).
bool lenientScan(const uint8_t *&p, const uint8_t *end, TSCodeUnits &rec) {
    rec.form = TSFormUTF8;
    rec.count = 0;
    while (p < end) {
        uint8_t b = *p++;
        if (b <= 0x7F || (b >= 0xC0 && b <= 0xF7)) {
            // A start byte overwrites whatever was collected, which is how a cut sequence gets
            // dropped: C3 41 yields just 41.
            rec.units[0] = b;
            rec.count = 1;
        } else if (b <= 0xBF) {
            // A stray continuation byte is stored even as the first unit, but isComplete accepts
            // no record that begins with one, so the next start byte replaces it. The limit of 4
            // keeps the write inside the record.
            if (rec.count < 4) rec.units[rec.count++] = b;
            else rec.count = 0;  // no character is that long: drop it
        } else {
            continue;  // 0xF8-0xFF never occur in UTF-8
        }
        if (TSCodeUnits::isComplete(&rec) == 1) return true;
    }
    return false;
}

// Assembles the next UTF-16 character. A high surrogate must be followed by a
// low one; a lone or reversed surrogate is an error, never dropped silently.
// Returns 1 with rec filled, 0 when the text ends inside a pair, -1 for a lone
// surrogate. At least one unit must remain.
int assembleUTF16(const uint16_t *p, int64_t remaining, TSCodeUnits &rec, int byteOrder) {
    rec.form = TSFormUTF16;
    uint16_t u = unitAt(p, byteOrder);
    rec.setUnit16(0, u);
    rec.count = 1;
    // The low half is tested first because it can never start a character; after that, a unit that
    // is not a high half is complete by itself.
    if (TSIsLowSurrogate(u)) return -1;
    if (!TSIsHighSurrogate(u)) return 1;
    if (remaining < 2) return 0;
    uint16_t l = unitAt(p + 1, byteOrder);
    if (!TSIsLowSurrogate(l)) return -1;
    rec.setUnit16(1, l);
    rec.count = 2;
    return 1;
}

}  // namespace

// --- TSCodeUnits ---------------------------------------------------------

uint16_t TSCodeUnits::unit16(int i) const { return load16(units + 2 * i); }
void TSCodeUnits::setUnit16(int i, uint16_t u) { store16(units + 2 * i, u); }
uint32_t TSCodeUnits::unit32() const { return load32(units); }

// Gives 1 for a whole character, 0 for one still open or impossible, -1 for null. The leads C0, C1
// and F5-F7 never become complete, so lenientScan drops them together with their continuation
// bytes.
int TSCodeUnits::isComplete(const TSCodeUnits *r) {
    if (!r) return -1;
    if (r->count == 0) return 0;
    switch (r->form) {
    case TSFormUTF8: {
        uint8_t b = r->units[0];
        if (b <= 0x7F) return r->count == 1;
        if (b >= 0xC2 && b <= 0xDF) return r->count == 2;
        if (b >= 0xE0 && b <= 0xEF) return r->count == 3;
        if (b >= 0xF0 && b <= 0xF4) return r->count == 4;
        return 0;
    }
    case TSFormUTF16: {
        uint16_t u = r->unit16(0);
        if (!isSurrogate(u)) return 1;
        return r->count == 2;
    }
    case TSFormUTF32:
        // The count is in bytes for this form, four to a unit, whereas UTF-16 records count 16-bit
        // units.
        return r->count == 4;
    default:
        return 0;
    }
}

// Tells whether b may come next in a strict sequence, given what the record already holds. The
// caller resets the count once isComplete answers 1; the code here relies on that and does not
// test for a finished record.
bool TSCodeUnits::acceptsUTF8Byte(const TSCodeUnits *r, uint8_t b) {
    if (!r) return false;
    int count = r->count;
    if (count <= 0) return b <= 0x7F || (b >= 0xC2 && b <= 0xF4);
    uint8_t lead = r->units[0];
    bool cont = b >= 0x80 && b <= 0xBF;
    if (count == 1) {
        if (lead >= 0xC2 && lead <= 0xDF) return cont;
        // The narrower range shuts out overlong forms: E0 80 80 would spell zero in three bytes.
        if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
        // ED A0 80 would decode to 0xD800, so the second byte stops at 9F to keep surrogates out.
        if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
        if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return cont;
        // Below 90 the value would be under 0x10000 and belong in three bytes.
        if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
        // F4 8F BF BF is 0x10FFFF, the last code point; a second byte of 90 would go past it.
        if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
        if (lead >= 0xF1 && lead <= 0xF3) return cont;
        return false;
    }
    if (count == 2) return lead >= 0xE0 && lead <= 0xF4 && cont;
    if (count == 3) return cont;
    return false;
}

// cap goes in as the room in out, at least 4 even for a short character, and comes back as the
// number of bytes written. A single surrogate or a mismatched pair gives 0.
int TSCodeUnits::toUTF8(const TSCodeUnits *r, int unitCount, uint8_t *out, int *cap) {
    if (!r || !out || !cap || *cap < 4) return 0;
    uint32_t c;
    if (unitCount == 1) {
        c = r->unit16(0);
        if (isSurrogate(c)) return 0;
    } else if (unitCount == 2) {
        c = pairToCodePoint(r);
        // This value is pairToCodePoint's answer for two units that are not a high and a low half
        // in that order.
        if (c == 0xFFFFFFFFu) return 0;
    } else {
        return 0;
    }
    return ts_utf8_encode(c, out, cap);
}

int TSCodeUnits::utf8ToUCS2(const TSCodeUnits *r, int byteCount, uint16_t *out) {
    if (!r || !out) return 0;
    // Four bytes mean a character above 0xFFFF. It gets its own result, while bad arguments or
    // counts give 0.
    if (byteCount == 4) return -1;
    if (byteCount < 1 || byteCount > 3) return 0;
    *out = uint16_t(ts_utf8_decode(r->units, byteCount));
    return 1;
}

int TSCodeUnits::utf8ToUTF16(const TSCodeUnits *r, int byteCount, uint16_t *out, int *cap) {
    if (!r || !out || !cap || *cap < 2) return 0;
    if (byteCount >= 1 && byteCount <= 3) {
        out[0] = uint16_t(ts_utf8_decode(r->units, byteCount));
        *cap = 1;
        return 1;
    }
    if (byteCount == 4) {
        // The lower bound matters as well: F0 80 80 80 passes the lenient scan but decodes to 0,
        // for which the pair formula does not hold.
        uint32_t c = ts_utf8_decode(r->units, 4);
        // A lead byte 0xF4 lets values up to 0x13FFFF through the scan; they
        // have no UTF-16 form and must not wrap into a wrong pair.
        if (c < 0x10000 || c > 0x10FFFF) return 0;
        TSEncodeSurrogatePair(c, out);
        *cap = 2;
        return 1;
    }
    return 0;
}

// Null or another count gives 0, which looks the same as the character U+0000, so callers should
// pass a record known to be complete.
uint32_t TSCodeUnits::utf16ToCodePoint(const TSCodeUnits *r, int unitCount) {
    if (!r) return 0;
    if (unitCount == 1) return r->unit16(0);
    if (unitCount == 2) return pairToCodePoint(r);
    return 0;
}

uint32_t TSCodeUnits::pairToCodePoint(const TSCodeUnits *r) {
    uint16_t h = r->unit16(0), l = r->unit16(1);
    if (!TSIsHighSurrogate(h) || !TSIsLowSurrogate(l)) return 0xFFFFFFFFu;
    // Each half carries ten bits. For D83D DE00 this is (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
    return ((uint32_t(h) - 0xD800) << 10) + (uint32_t(l) - 0xDC00) + 0x10000;
}

// --- lead bytes ----------------------------------------------------------

int TSUTF8SequenceLength(uint8_t b) {
    // The lenient table: C0, C1 and F5-F7 get a length although strict UTF-8 does not allow them.
    // Bytes that cannot start a character give 0.
    if (b <= 0x7F) return 1;
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 0;
}

// Unlike TSUTF8SequenceLength, this refuses C0, C1 and F5-F7, and it reports a bad byte as -1, not
// 0; a caller switching between the two must change its test.
int TSUTF8SequenceLengthStrict(uint8_t b) {
    if (b <= 0x7F) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return -1;
}

bool TSIsUTF8LeadByte(uint8_t b) { return b <= 0x7F || (b >= 0xC0 && b <= 0xF7); }
bool TSIsUTF8ContinuationByte(uint8_t b) { return b >= 0x80 && b <= 0xBF; }
bool TSIsLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool TSIsNotLowSurrogate(uint16_t u) { return !TSIsLowSurrogate(u); }
bool TSIsHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// --- encoding ------------------------------------------------------------

int ts_utf8_encode(uint32_t c, uint8_t *out, int *countOut) {
    if (c < 0x80) {
        out[0] = uint8_t(c);
        *countOut = 1;
    } else if (c < 0x800) {
        out[0] = uint8_t(0xC0 | (c >> 6));
        out[1] = uint8_t(0x80 | (c & 0x3F));
        *countOut = 2;
    } else if (c < 0x10000) {
        // Surrogates lie in the three-byte range but are not characters, so they are refused
        // before anything is written.
        if (isSurrogate(c)) return 0;
        out[0] = uint8_t(0xE0 | (c >> 12));
        out[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        out[2] = uint8_t(0x80 | (c & 0x3F));
        *countOut = 3;
    } else if (c <= 0x10FFFF) {
        out[0] = uint8_t(0xF0 | (c >> 18));
        out[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
        out[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        out[3] = uint8_t(0x80 | (c & 0x3F));
        *countOut = 4;
    } else {
        return 0;
    }
    return 1;
}

// Asks for four bytes of room whatever the character needs, then overwrites cap with the bytes
// used. A caller that loops has to set cap again before the next call.
int TSEncodeUTF8(uint32_t c, uint8_t *out, int *cap) {
    if (!out || !cap || *cap < 4) return 0;
    return ts_utf8_encode(c, out, cap);
}

int TSEncodeUCS2UnitAsUTF8(uint16_t unit, uint8_t *out, int *cap) {
    // The room must be given as exactly 4. Since a successful call replaces it with the count, a
    // second call without a reset would fail.
    if (!out || !cap || *cap != 4 || isSurrogate(unit)) return 0;
    return ts_utf8_encode(unit, out, cap);
}

// Needs room for two units even when one is enough; cap returns how many were written. Surrogates
// and values beyond 0x10FFFF give 0.
int TSEncodeUTF16(uint32_t c, uint16_t *out, int *cap) {
    if (!out || !cap || *cap < 2) return 0;
    if (isSurrogate(c) || c > 0x10FFFF) return 0;
    if (c < 0x10000) {
        store16(out, uint16_t(c));
        *cap = 1;
    } else {
        TSEncodeSurrogatePair(c, out);
        *cap = 2;
    }
    return 1;
}

int TSEncodeUCS2(uint32_t c, uint16_t *out, int *cap) {
    if (!out || !cap || *cap < 1 || c > 0xFFFF) return 0;
    store16(out, uint16_t(c));
    *cap = 1;
    return 1;
}

// The caller must pass 0x10000 to 0x10FFFF. The constant 0xD7C0 is 0xD800 less 0x40, which takes
// off the 0x10000 offset in the same addition: 0x1F600 gives 0x7D + 0xD7C0 = D83D and 0x200 |
// 0xDC00 = DE00.
void TSEncodeSurrogatePair(uint32_t c, uint16_t *out) {
    store16(out, uint16_t((c >> 10) + 0xD7C0));
    store16(out + 1, uint16_t((c & 0x3FF) | 0xDC00));
}

// --- decoding ------------------------------------------------------------

uint32_t ts_utf8_decode(const uint8_t *b, int length) {
    // Pure bit assembly: nothing checks that the bytes fit the length, so overlong forms and
    // surrogates decode like others. C3 A9 gives (3 << 6) | 0x29 = 0xE9. A length outside 1-4
    // gives 0.
    switch (length) {
    case 1: return b[0];
    case 2: return (uint32_t(b[0] & 0x1F) << 6) | (b[1] & 0x3F);
    case 3: return (uint32_t(b[0] & 0x0F) << 12) | (uint32_t(b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    case 4:
        return (uint32_t(b[0] & 0x07) << 18) | (uint32_t(b[1] & 0x3F) << 12) | (uint32_t(b[2] & 0x3F) << 6) |
               (b[3] & 0x3F);
    default: return 0;
    }
}

uint32_t ts_utf8_decode_nonnull(const uint8_t *b, int length) { return b ? ts_utf8_decode(b, length) : 0; }

// --- cursor functions ----------------------------------------------------

int TSNextUTF8CodePoint(const uint8_t **cursor, int64_t *remaining, uint32_t *out) {
    if (!cursor || !*cursor || !remaining || !out) return 0;
    // The end of the text is -1, while 0 stands for bad arguments or a sequence cut by the end.
    if (*remaining <= 0) return -1;
    // The length comes from the lead byte alone and the following bytes are not checked; a stray
    // continuation byte is returned as a code point of its own.
    int len = leadLength(**cursor);
    if (*remaining < len) return 0;
    *out = ts_utf8_decode(*cursor, len);
    *cursor += len;
    *remaining -= len;
    return 1;
}

int TSNextUTF16CodePoint(const uint16_t **cursor, int64_t *remaining, uint32_t *out, int byteOrder) {
    // An exhausted text counts as a bad argument here and gives 0, unlike in TSNextUTF8CodePoint,
    // so loops should test remaining themselves.
    if (!cursor || !*cursor || !remaining || !out || !validOrder(byteOrder) || *remaining <= 0) return 0;
    TSCodeUnits rec;
    int r = assembleUTF16(*cursor, *remaining, rec, byteOrder);
    // A pair cut by the end and a lone surrogate share the result -1.
    if (r != 1) return -1;
    *out = TSCodeUnits::utf16ToCodePoint(&rec, rec.count);
    *cursor += rec.count;
    *remaining -= rec.count;
    return 1;
}

// The unit is handed out unchecked, so surrogates and values above 0x10FFFF reach the caller. An
// exhausted text gives 0.
int TSNextUTF32CodePoint(const uint32_t **cursor, int64_t *remaining, uint32_t *out, int byteOrder) {
    if (!cursor || !*cursor || !remaining || !out || !validOrder(byteOrder) || *remaining <= 0) return 0;
    *out = unit32At(*cursor, byteOrder);
    *cursor += 1;
    *remaining -= 1;
    return 1;
}

int TSNextUTF8CharacterAsUCS2(const uint8_t **cursor, int64_t *remaining, uint16_t *out) {
    if (!cursor || !*cursor || !remaining || !out || *remaining <= 0) return 0;
    // The scan works on a copy of the cursor, so a failed call leaves the caller's position where
    // it was.
    const uint8_t *p = *cursor;
    TSCodeUnits rec;
    if (!lenientScan(p, *cursor + *remaining, rec)) return -1;
    // A character of four bytes has no single unit and fails here, with the cursor still in front
    // of it.
    if (TSCodeUnits::utf8ToUCS2(&rec, rec.count, out) != 1) return -1;
    *remaining -= p - *cursor;
    *cursor = p;
    return 1;
}

int TSNextUTF8CharacterAsUTF16(const uint8_t **cursor, int64_t *remaining, uint16_t *out, int *cap) {
    if (!cursor || !*cursor || !remaining || !out || !cap) return 0;
    if (*remaining <= 0) return -1;
    const uint8_t *p = *cursor;
    TSCodeUnits rec;
    if (!lenientScan(p, *cursor + *remaining, rec)) return -1;
    // On entry cap must be at least 2 units; on success it holds 1 or 2.
    if (TSCodeUnits::utf8ToUTF16(&rec, rec.count, out, cap) != 1) return -1;
    *remaining -= p - *cursor;
    *cursor = p;
    return 1;
}

int TSNextUTF16CharacterAsUTF8(const uint16_t **cursor, int64_t *remaining, uint8_t *out, int *cap, int byteOrder) {
    // cap must be exactly 4 on entry and comes back as the byte count, so it has to be set again
    // for each character.
    if (!cursor || !*cursor || !remaining || !out || !cap || *cap != 4 || !validOrder(byteOrder)) return 0;
    if (*remaining <= 0) return -1;
    TSCodeUnits rec;
    if (assembleUTF16(*cursor, *remaining, rec, byteOrder) != 1) return -1;
    if (TSCodeUnits::toUTF8(&rec, rec.count, out, cap) != 1) return -1;
    *cursor += rec.count;
    *remaining -= rec.count;
    return 1;
}

int TSNextUTF32CharacterAsUTF8(const uint32_t **cursor, int64_t *remaining, uint8_t *out, int *cap, int byteOrder) {
    if (!cursor || !*cursor || !remaining || !out || !cap || *cap != 4 || !validOrder(byteOrder)) return 0;
    if (*remaining <= 0) return -1;
    // The encoder rejects surrogates and values beyond 0x10FFFF without writing, so the cursor
    // stays on the refused unit.
    if (ts_utf8_encode(unit32At(*cursor, byteOrder), out, cap) != 1) return -1;
    *cursor += 1;
    *remaining -= 1;
    return 1;
}

// Copies the next character in UTF-8 and skips damage before it. For 80 C3 A9 it delivers C3 A9
// with cap 2, but remaining drops by 3, so cap must not be used to advance the cursor.
int TSNextUTF8Character(const uint8_t **cursor, int64_t *remaining, uint8_t *out, int *cap) {
    if (!cursor || !*cursor || !remaining || !out || !cap || *cap != 4) return 0;
    if (*remaining <= 0) return -1;
    const uint8_t *p = *cursor;
    TSCodeUnits rec;
    // Text that ends without a whole character gives 0 here, where the UCS-2 and UTF-16 readers
    // give -1.
    if (!lenientScan(p, *cursor + *remaining, rec)) return 0;
    std::memcpy(out, rec.units, size_t(rec.count));
    *cap = rec.count;
    *remaining -= p - *cursor;
    *cursor = p;
    return 1;
}

// Looks without moving; the caller advances by countOut. The results differ by cause: 0 for bad
// arguments or a pair cut by the end, -1 for no text left, -2 for a lone surrogate. out needs room
// for two units.
int TSPeekUTF16Character(const uint16_t *cursor, int64_t remaining, uint16_t *out, int *countOut, int byteOrder) {
    if (!cursor || !out || !countOut || !validOrder(byteOrder)) return 0;
    if (remaining <= 0) return -1;
    TSCodeUnits rec;
    int r = assembleUTF16(cursor, remaining, rec, byteOrder);
    if (r == 0) return 0;
    if (r < 0) return -2;  // a lone surrogate is no character
    // The units were swapped while loading if byteOrder asked for it, so out is in machine order.
    store16(out, rec.unit16(0));
    if (rec.count == 2) store16(out + 1, rec.unit16(1));
    *countOut = rec.count;
    return 1;
}

// --- byte order ----------------------------------------------------------

void TSSwapUnitBytes(void *unit, int size) {
    // Any size other than 2 is taken as a four-byte unit.
    if (size == 2) store16(unit, swap16(load16(unit)));
    else TSReverse4Bytes(unit);
}

void TSReverse4Bytes(void *address) { store32(address, swap32(load32(address))); }

// Compares single bytes, so the answer does not depend on the machine's order. At least two bytes
// must be readable.
bool TSUTF16HasBOM(const void *text) {
    if (!text) return false;
    const uint8_t *b = static_cast<const uint8_t *>(text);
    return (b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF);
}

// Needs four readable bytes. FF FE 00 00 also starts with the UTF-16 mark, so the two tests cannot
// tell the forms apart; the caller must know which one it has.
bool TSUTF32HasBOM(const void *text) {
    if (!text) return false;
    const uint8_t *b = static_cast<const uint8_t *>(text);
    return (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) ||
           (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF);
}

// True both for the opposite mark FE FF and for no mark at all, which lets a caller use the answer
// directly as the byteOrder for text that is big-endian by default.
bool TSUTF16LacksNativeBOM(const void *text) {
    if (!text) return true;
    const uint8_t *b = static_cast<const uint8_t *>(text);
    return !(b[0] == 0xFF && b[1] == 0xFE);
}

bool TSUTF32LacksNativeBOM(const void *text) {
    if (!text) return true;
    const uint8_t *b = static_cast<const uint8_t *>(text);
    return !(b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0);
}

// Works on a unit already loaded: one of the two values is the mark in the machine's order, the
// other the mark with its bytes swapped.
bool TSIsUTF16BOMUnit(uint16_t u) { return u == 0xFEFF || u == 0xFFFE; }
bool TSIsUTF32BOMUnit(uint32_t u) { return u == 0x0000FEFF || u == 0xFFFE0000u; }
void TSWriteUTF32BOM(void *address) { store32(address, 0xFEFF); }

// --- counts --------------------------------------------------------------

int TSCountUnicodePointsInUTF8String(const uint8_t *text, int64_t length, int64_t *countOut) {
    if (!text || !countOut || !validLength(length)) return 0;
    int64_t count = 0;
    TSCodeUnits rec{};
    rec.form = TSFormUTF8;
    for (int64_t i = 0; i < length; ++i) {
        // Runs of ASCII, the common case, eight bytes at a time: a put
        // counts its whole text before it sends it, and a byte at a time
        // this count took longer than the put's own copy.
        if (rec.count == 0) {
            // The mask picks the top bit of every byte; a zero result means eight ASCII
            // characters. This may run only with no sequence open, or an ASCII byte inside a
            // broken sequence would slip through.
            uint64_t word;
            while (length - i >= 8 && (std::memcpy(&word, text + i, 8), (word & 0x8080808080808080ull) == 0)) {
                count += 8;
                i += 8;
            }
            // The skip can end exactly at the end of the text, as with 8 ASCII bytes, and the read
            // below would then go one past it.
            if (i >= length) break;
        }
        uint8_t b = text[i];
        if (rec.count == 0 && b <= 0x7F) {
            ++count;
            continue;
        }
        if (!TSCodeUnits::acceptsUTF8Byte(&rec, b)) return 0;
        rec.units[rec.count++] = b;
        if (TSCodeUnits::isComplete(&rec) == 1) {
            ++count;
            rec.count = 0;
        }
    }
    if (rec.count != 0) return 0;  // cut by the end
    *countOut = count;
    return 1;
}

int TSCountUnicodePointsInUTF16String(const uint16_t *text, int64_t length, int64_t *countOut, int byteOrder) {
    if (!text || !countOut || !validLength(length) || !validOrder(byteOrder)) return 0;
    int64_t count = 0;
    for (int64_t i = 0; i < length; ++i) {
        uint16_t u = unitAt(text + i, byteOrder);
        if (TSIsLowSurrogate(u)) return 0;
        if (TSIsHighSurrogate(u)) {
            // The low half is consumed with its high half, so D83D DE00 counts once. A missing
            // partner fails the whole count.
            if (i + 1 >= length || !TSIsLowSurrogate(unitAt(text + i + 1, byteOrder))) return 0;
            ++i;
        }
        ++count;
    }
    *countOut = count;
    return 1;
}

// Reads machine order and does not look for a mark, so a leading 0xFEFF counts as three bytes like
// any other unit in that range.
int TSCountUTF8SizeofUCS2String(const uint16_t *text, int64_t length, int64_t *countOut) {
    if (!text || !countOut || !validLength(length)) return 0;
    int64_t size = 0;
    for (int64_t i = 0; i < length; ++i) {
        uint16_t u = load16(text + i);
        if (isSurrogate(u)) return 0;
        size += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    *countOut = size;
    return 1;
}

// Only sizes, does not validate: the high half of a pair accounts for all 4 bytes and the low half
// for none. A lone high surrogate still adds 4 and a lone low one 0, so callers must check the
// result of the conversion that follows.
int TSCountUTF8SizeOfUTF16String(const uint16_t *text, int64_t length, int64_t *countOut, int byteOrder) {
    if (!text || !countOut || !validLength(length) || !validOrder(byteOrder)) return 0;
    int64_t size = 0;
    for (int64_t i = 0; i < length; ++i) {
        uint16_t u = unitAt(text + i, byteOrder);
        if (TSIsHighSurrogate(u)) size += 4;
        else if (TSIsLowSurrogate(u)) continue;
        else size += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    *countOut = size;
    return 1;
}

int TSCountUTF8SizeOfUTF32String(const uint32_t *text, int64_t length, int64_t *countOut, int byteOrder) {
    if (!text || !countOut || !validLength(length) || !validOrder(byteOrder)) return 0;
    int64_t size = 0;
    for (int64_t i = 0; i < length; ++i) {
        int n = utf8SizeOf(unit32At(text + i, byteOrder));
        if (n == 0) return 0;
        size += n;
    }
    *countOut = size;
    return 1;
}

// Counts 16-bit units from lead bytes and passes over continuation bytes, so sequences are not
// validated. perFourByte is what a four-byte character adds; a negative value makes such a
// character end the count with -1. For x, U+00E9 and U+1F600 with 2 the sum is 1 + 1 + 2 = 4.
static int countUTF16SizeOfUTF8(const uint8_t *text, int64_t length, int64_t *countOut, int perFourByte) {
    if (!text || !countOut || !validLength(length)) return 0;
    int64_t size = 0;
    for (int64_t i = 0; i < length; ++i) {
        uint8_t b = text[i];
        if (b <= 0x7F || (b >= 0xC0 && b <= 0xEF)) size += 1;
        else if (b <= 0xBF) continue;
        else if (b <= 0xF7) {
            if (perFourByte < 0) return -1;
            size += perFourByte;
        } else return 0;
    }
    *countOut = size;
    return 1;
}

int TSCountUCS2SizeOfUTF8String(const uint8_t *text, int64_t length, int64_t *countOut) {
    return countUTF16SizeOfUTF8(text, length, countOut, -1);
}

// The result leaves out the mark that TSConvertUTF8StringToUTF16String writes; callers add one
// unit for it.
int TSCountUTF16SizeOfUTF8String(const uint8_t *text, int64_t length, int64_t *countOut) {
    return countUTF16SizeOfUTF8(text, length, countOut, 2);
}

int TSCountUTF16SizeOfUTF32String(const uint32_t *text, int64_t length, int64_t *countOut, int byteOrder) {
    if (!text || !countOut || !validLength(length) || !validOrder(byteOrder)) return 0;
    int64_t size = 0;
    for (int64_t i = 0; i < length; ++i) {
        uint32_t c = unit32At(text + i, byteOrder);
        if (isSurrogate(c)) return 0;
        size += (c >= 0x10000 && c <= 0x10FFFF) ? 2 : 1;
    }
    *countOut = size;
    return 1;
}

int TSCountUTF8SizeOf8BitString(const uint8_t *text, int64_t length, int64_t *countOut) {
    if (!text || !countOut || !validLength(length)) return 0;
    int64_t size = length;
    // Bytes from 0x80 up become two bytes in UTF-8, and the shift yields 1 for exactly those: 'a'
    // and E9 give 2 + 1 = 3.
    for (int64_t i = 0; i < length; ++i) size += text[i] >> 7;
    *countOut = size;
    return 1;
}

// --- whole-string conversions --------------------------------------------

namespace {

// Empty text is refused along with null pointers, so a conversion of nothing returns 0 and not 1.
// It also guarantees one unit of text and one of room, which the mark handling below relies on.
inline bool convArgsBad(const void *source, int64_t length, const void *dest, int64_t capacity) {
    return !source || !dest || length <= 0 || capacity <= 0 || !validLength(length) || !validLength(capacity);
}

// Reports the amount written on failure too, so a caller can see how far a conversion got. Calls
// refused by convArgsBad do not come through here and leave writtenOut alone.
inline int finish(int result, int64_t written, int64_t *writtenOut) {
    if (writtenOut) *writtenOut = written;
    return result;
}

}  // namespace

int TSConvertUTF16StringToUTF8String(const uint16_t *src, int64_t length, uint8_t *dest, int64_t capacity,
                                     int64_t *writtenOut) {
    if (convArgsBad(src, length, dest, capacity)) return 0;
    int order = 1;  // whole strings without a mark are big-endian
    const uint8_t *b = reinterpret_cast<const uint8_t *>(src);
    // The mark fixes the order and is not converted. Text that is just a mark succeeds with 0
    // bytes written.
    if (b[0] == 0xFF && b[1] == 0xFE) order = 0, ++src, --length;
    else if (b[0] == 0xFE && b[1] == 0xFF) order = 1, ++src, --length;
    // One pass, the same rules as TSNextUTF16CharacterAsUTF8 per character:
    // a high surrogate needs a low one next, a lone surrogate fails.
    int64_t written = 0, i = 0;
    while (i < length) {
        uint32_t u = unitAt(src + i, order);
        // ASCII is stored directly while there is room. With a full buffer the unit falls through,
        // gets n = 1 below and fails the room test there.
        if (u < 0x80 && written < capacity) {
            dest[written++] = uint8_t(u);
            ++i;
            continue;
        }
        uint32_t c = u;
        int units = 1;
        if (isSurrogate(u)) {
            // Catches a low half standing first and a high half at the very end; the next test
            // catches a high half followed by something else.
            if (u >= 0xDC00 || i + 1 >= length) return finish(-1, written, writtenOut);
            uint32_t l = unitAt(src + i + 1, order);
            if (!TSIsLowSurrogate(uint16_t(l))) return finish(-1, written, writtenOut);
            c = ((u - 0xD800) << 10) + (l - 0xDC00) + 0x10000;
            units = 2;
        }
        int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        // The room is tested before encoding, because the encoder writes straight into dest
        // without checking.
        if (capacity - written < n) return finish(-1, written, writtenOut);
        ts_utf8_encode(c, dest + written, &n);
        written += n;
        i += units;
    }
    return finish(1, written, writtenOut);
}

int TSConvertUTF32StringToUTF8String(const uint32_t *src, int64_t length, uint8_t *dest, int64_t capacity,
                                     int64_t *writtenOut) {
    if (convArgsBad(src, length, dest, capacity)) return 0;
    int order = 1;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(src);
    if (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) order = 0, ++src, --length;
    else if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) order = 1, ++src, --length;
    int64_t written = 0;
    for (int64_t i = 0; i < length; ++i) {
        // Encoding into a small array first yields the length, so a character that does not fit
        // leaves dest untouched by it.
        uint8_t tmp[4];
        int n = 0;
        if (ts_utf8_encode(unit32At(src + i, order), tmp, &n) != 1) return finish(-1, written, writtenOut);
        if (capacity - written < n) return finish(-1, written, writtenOut);
        std::memcpy(dest + written, tmp, size_t(n));
        written += n;
    }
    return finish(1, written, writtenOut);
}

int TSConvertUCS2StringToUTF8String(const uint16_t *src, int64_t length, uint8_t *dest, int64_t capacity,
                                    int64_t *writtenOut) {
    if (convArgsBad(src, length, dest, capacity)) return 0;
    int64_t written = 0;
    for (int64_t i = 0; i < length; ++i) {
        uint8_t tmp[4];
        // Set anew for each unit, since TSEncodeUCS2UnitAsUTF8 insists on exactly 4 and then
        // replaces it with the length.
        int n = 4;
        // No mark is recognised in this form: a leading 0xFEFF is converted like text and becomes
        // EF BB BF. A surrogate ends the conversion with -1.
        if (TSEncodeUCS2UnitAsUTF8(load16(src + i), tmp, &n) != 1) return finish(-1, written, writtenOut);
        if (capacity - written < n) return finish(-1, written, writtenOut);
        std::memcpy(dest + written, tmp, size_t(n));
        written += n;
    }
    return finish(1, written, writtenOut);
}

int TSConvertUTF8StringToUCS2String(const uint8_t *src, int64_t length, uint16_t *dest, int64_t capacity,
                                    int64_t *writtenOut) {
    if (convArgsBad(src, length, dest, capacity)) return 0;
    int64_t written = 0;
    while (length > 0) {
        uint16_t u;
        // The reader advances src and length. Stray bytes are skipped when a character follows,
        // but at the end of the text they make the scan run out, so 41 80 writes one unit and then
        // fails with -1.
        if (TSNextUTF8CharacterAsUCS2(&src, &length, &u) != 1) return finish(-1, written, writtenOut);
        if (written >= capacity) return finish(-1, written, writtenOut);
        store16(dest + written++, u);
    }
    return finish(1, written, writtenOut);
}

int TSConvertUTF8StringToUTF16String(const uint8_t *src, int64_t length, uint16_t *dest, int64_t capacity,
                                     int64_t *writtenOut) {
    if (convArgsBad(src, length, dest, capacity)) return 0;
    // The mark takes the first unit of dest and is part of both the capacity needed and the count
    // reported; "A" needs 2 units.
    store16(dest, 0xFEFF);
    int64_t written = 1;
    const uint8_t *p = src, *end = src + length;
    while (p < end) {
        // Well-formed sequences are what the lenient scan would give for
        // them; anything else takes the per-character step, which drops
        // stray bytes the same way.
        uint8_t b0 = *p;
        uint32_t c;
        int n;
        if (b0 < 0x80) {
            c = b0, n = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            c = (uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F), n = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            c = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F), n = 3;
        } else {
            uint16_t tmp[2];
            int units = 2;
            int64_t left = end - p;
            // Four-byte characters and damaged text come this way. The call moves p itself; left
            // is a throwaway copy recomputed each round from p.
            if (TSNextUTF8CharacterAsUTF16(&p, &left, tmp, &units) != 1) return finish(-1, written, writtenOut);
            // A pair goes in whole or not at all: with one unit left, the conversion fails before
            // the copy.
            if (capacity - written < units) return finish(-1, written, writtenOut);
            std::memcpy(dest + written, tmp, size_t(units) * 2);
            written += units;
            continue;
        }
        if (written >= capacity) return finish(-1, written, writtenOut);
        store16(dest + written++, uint16_t(c));
        p += n;
    }
    return finish(1, written, writtenOut);
}

int TSConvertUTF8StringToUTF32String(const uint8_t *src, int64_t length, uint32_t *dest, int64_t capacity,
                                     int64_t *writtenOut) {
    if (convArgsBad(src, length, dest, capacity)) return 0;
    // As in the UTF-16 conversion, the mark occupies one unit of the capacity.
    store32(dest, 0xFEFF);
    int64_t written = 1;
    int64_t i = 0;
    while (i < length) {
        // The step follows the lead byte and does not check the rest, so a stray continuation byte
        // becomes a unit of its own instead of being dropped as in the UTF-16 conversion.
        int n = leadLength(src[i]);
        if (length - i < n) return finish(-1, written, writtenOut);
        if (written >= capacity) return finish(-1, written, writtenOut);
        store32(dest + written++, ts_utf8_decode(src + i, n));
        i += n;
    }
    return finish(1, written, writtenOut);
}

// --- whole-string tests --------------------------------------------------

static bool everyCodePointAtMost(const uint8_t *text, int64_t length, uint32_t low, uint32_t high) {
    if (!text || !validLength(length)) return false;
    int64_t i = 0;
    while (i < length) {
        uint8_t b = text[i];
        if (b < 0x80) {  // ASCII runs are the common case
            if (b < low) return false;
            ++i;
            continue;
        }
        int n = leadLength(b);
        if (length - i < n) return false;
        uint32_t c = ts_utf8_decode(text + i, n);
        if (c < low || c > high) return false;
        i += n;
    }
    return true;
}

// The range starts at 1, so a zero byte makes the text fail this test though it passes the two
// below.
bool TSUTF8StringIsASCII(const uint8_t *text, int64_t length) { return everyCodePointAtMost(text, length, 1, 127); }
bool TSUTF8StringIsEightBit(const uint8_t *text, int64_t length) { return everyCodePointAtMost(text, length, 0, 0xFF); }
bool TSUTF8StringIsBasicPlane(const uint8_t *text, int64_t length) {
    return everyCodePointAtMost(text, length, 0, 0xFFFF);
}

// --- comparison and search -----------------------------------------------

int TSCompareUTF8Strings(const uint8_t *a, int64_t la, const uint8_t *b, int64_t lb, int64_t n) {
    if (!a || !b || !validLength(la) || !validLength(lb)) return -2;
    if (n <= 0) return 0;
    const uint8_t *ea = a + la, *eb = b + lb;
    for (int64_t k = 0; k < n; ++k) {
        TSCodeUnits ra, rb;
        // Stray bytes are dropped on both sides, so texts that differ just in such bytes before a
        // character compare equal.
        if (!lenientScan(a, ea, ra) || !lenientScan(b, eb, rb)) return -2;
        uint32_t ca = ts_utf8_decode(ra.units, ra.count), cb = ts_utf8_decode(rb.units, rb.count);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

int TSCompareUTF16Strings(const uint16_t *a, int64_t bytesA, const uint16_t *b, int64_t bytesB, int64_t n) {
    if (!a || !b || !validLength(bytesA) || !validLength(bytesB)) return -2;
    if (n <= 0) return 0;
    // Lengths arrive in bytes, unlike in the other UTF-16 functions, and are halved here; an odd
    // last byte is ignored.
    int64_t la = bytesA / 2, lb = bytesB / 2;
    for (int64_t k = 0; k < n; ++k) {
        uint32_t ca, cb;
        // Units are read in machine order. A lone surrogate gives -2, as does running out of text.
        if (TSNextUTF16CodePoint(&a, &la, &ca, 0) != 1 || TSNextUTF16CodePoint(&b, &lb, &cb, 0) != 1) return -2;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// The unit of la and lb depends on the kind: bytes for UTF-8 and UTF-16, whole units for UTF-32.
int TSCompareUnicodeStrings(const void *a, int64_t la, const void *b, int64_t lb, int64_t n, int kind) {
    if (!a || !b) return -2;
    switch (kind) {
    case TSFormUTF8:
        return TSCompareUTF8Strings(static_cast<const uint8_t *>(a), la, static_cast<const uint8_t *>(b), lb, n);
    case TSFormUTF16:
        return TSCompareUTF16Strings(static_cast<const uint16_t *>(a), la, static_cast<const uint16_t *>(b), lb, n);
    case TSFormUTF32: {
        if (!validLength(la) || !validLength(lb)) return -2;
        const uint32_t *pa = static_cast<const uint32_t *>(a), *pb = static_cast<const uint32_t *>(b);
        // Here the end of a also ends the comparison as equal, where the other two kinds answer
        // -2. The order of the arguments therefore matters: a shorter a matches, a shorter b does
        // not.
        for (int64_t k = 0; k < n && k < la; ++k) {
            if (k >= lb) return -2;  // b ends before a does
            uint32_t ca = load32(pa + k), cb = load32(pb + k);
            if (ca != cb) return ca < cb ? -1 : 1;
        }
        return 0;
    }
    default:
        return -2;
    }
}

// Tries the pattern at each character in turn and returns the address of the first place where n
// characters agree, or null. UTF-8 uses lengthInBytes and the other kinds lengthInUnits;
// patternLength follows the rule of the comparison for that kind.
const void *TSFindInUnicodeString(const void *text, int64_t lengthInBytes, int64_t lengthInUnits, const void *pattern,
                                  int64_t patternLength, int64_t n, int byteOrder, int kind) {
    if (!text || !pattern || !validLength(lengthInBytes) || !validLength(lengthInUnits)) return nullptr;
    switch (kind) {
    case TSFormUTF8: {
        const uint8_t *p = static_cast<const uint8_t *>(text);
        int64_t left = lengthInBytes;
        while (left > 0) {
            // The comparison skips stray bytes, so the address returned may be that of damaged
            // bytes just before the matching character. Near the end, a rest with fewer than n
            // characters gives -2 and the search moves on.
            if (TSCompareUTF8Strings(static_cast<const uint8_t *>(pattern), patternLength, p, left, n) == 0) return p;
            uint8_t tmp[4];
            // TSNextUTF8Character requires 4 on entry and overwrites it. The copied character is
            // not used; the call serves to advance p and left.
            int cap = 4;
            if (TSNextUTF8Character(&p, &left, tmp, &cap) != 1) return nullptr;
        }
        return nullptr;
    }
    case TSFormUTF16: {
        const uint16_t *p = static_cast<const uint16_t *>(text);
        int64_t left = lengthInUnits;
        while (left > 0) {
            // The comparison expects bytes, hence left * 2 for the text, and patternLength must be
            // in bytes as well.
            if (TSCompareUTF16Strings(static_cast<const uint16_t *>(pattern), patternLength, p, left * 2, n) == 0)
                return p;
            uint16_t tmp[2];
            int count = 0;
            // Stepping by whole characters keeps a match from starting at the low half of a pair.
            // A lone or cut surrogate ends the search with null.
            if (TSPeekUTF16Character(p, left, tmp, &count, byteOrder) != 1) return nullptr;
            p += count;
            left -= count;
        }
        return nullptr;
    }
    case TSFormUTF32: {
        const uint32_t *p = static_cast<const uint32_t *>(text);
        // Each unit is a character, so the step is 1. The pattern is passed as the first text, so
        // it may hold fewer than n units and still match.
        for (int64_t left = lengthInUnits; left > 0; --left, ++p)
            if (TSCompareUnicodeStrings(pattern, patternLength, p, left, n, TSFormUTF32) == 0) return p;
        return nullptr;
    }
    default:
        return nullptr;
    }
}
