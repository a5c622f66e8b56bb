/*
 * Converts numbers between binary tokens and texts, with one entry point that splits a request
 * into source and destination kinds and picks the route. Native binary pairs go through templates
 * that check one element at a time, other binary pairs through byte or word copies, and texts
 * through a decimal or a real parser. The count slot is both input and output: it brings the
 * length or room and often leaves with what was converted, consumed or written. Elements are moved
 * with memcpy, so buffers need no alignment.
 */
#include "TSConvertNumbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <locale.h>

#if __has_include(<quadmath.h>)
#include <quadmath.h>
#else
// clang does not see GCC's private include folder; libquadmath is the same.
extern "C" {
__float128 strtoflt128(const char *, char **);
int quadmath_snprintf(char *, size_t, const char *, ...);
__float128 nanq(const char *);
}
#endif

#include "TSNumericFormats.h"

using f128 = __float128;

// These stay plain wrappers of the malloc family because ts_rewrite_real_exponent allocates with
// calloc and its result is released through ts_scratch_free. A different allocator here would have
// to change that function too.
void *ts_scratch_alloc(size_t size) { return std::malloc(size); }
void ts_scratch_free(void *block) { std::free(block); }
void *ts_scratch_realloc(void *block, size_t size) { return std::realloc(block, size); }

namespace {

template <class T>
inline T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Number texts are read in the C locale whatever the program's locale is.
locale_t cLocale() {
    // Created on the first call and kept for the life of the process; strtod_l needs it so that
    // the decimal point is a dot in every program locale.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

// The general template has no body, so using a token without a specialization fails to compile.
// The real flag selects the branch in convertOne.
template <unsigned T>
struct TokenType;
template <> struct TokenType<161> { using type = uint8_t; static constexpr bool real = false; };
template <> struct TokenType<226> { using type = int16_t; static constexpr bool real = false; };
template <> struct TokenType<228> { using type = int32_t; static constexpr bool real = false; };
template <> struct TokenType<230> { using type = int64_t; static constexpr bool real = false; };
template <> struct TokenType<244> { using type = float; static constexpr bool real = true; };
template <> struct TokenType<246> { using type = double; static constexpr bool real = true; };
template <> struct TokenType<248> { using type = f128; static constexpr bool real = true; };

inline bool isNative(unsigned t) {
    return t == 161 || t == 226 || t == 228 || t == 230 || t == 244 || t == 246 || t == 248;
}

// Bounds of an integer token.
inline void intBounds(unsigned t, int64_t &lo, int64_t &hi) {
    // The default case answers for 230 and for anything else, so callers must pass an integer
    // token.
    switch (t) {
    case 161: lo = 0, hi = 255; return;
    case 226: lo = INT16_MIN, hi = INT16_MAX; return;
    case 228: lo = INT32_MIN, hi = INT32_MAX; return;
    default: lo = INT64_MIN, hi = INT64_MAX; return;
    }
}

// Rounds to the nearest integer, halves to the even neighbour. False for NaN
// and infinities.
inline bool roundHalfEven(double x, double &r) {
    // Works from the ceiling and its distance to x. For 2.5 the ceiling is 3 at distance 0.5, and
    // 3 is odd, so the result is 2; for 3.5 the ceiling 4 is even and is kept.
    if (!std::isfinite(x)) return false;
    double c = std::ceil(x);
    double d = c - x;
    if (d < 0.5) r = c;
    else if (d > 0.5) r = c - 1;
    else r = std::fmod(c, 2.0) == 0 ? c : c - 1;
    return true;
}

// A rounded real into an integer token's range.
inline bool realFitsInt(double r, unsigned t, int64_t &v) {
    int64_t lo, hi;
    intBounds(t, lo, hi);
    // INT64_MAX has no exact double and would round up to 2^63, so the upper bound is written as a
    // strict comparison with 2^63. With <=, 2^63 itself would pass and the cast below would be
    // undefined. The negated tests also reject NaN.
    if (t == 230) {
        if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
    } else if (!(r >= double(lo) && r <= double(hi))) {
        return false;
    }
    v = int64_t(r);
    return true;
}

// The largest finite float, written as a double.
constexpr double kFloatMax = 3.4028234663852886e38;

template <unsigned S, unsigned D>
inline bool convertOne(typename TokenType<S>::type s, typename TokenType<D>::type &d) {
    using DT = typename TokenType<D>::type;
    if constexpr (!TokenType<S>::real && !TokenType<D>::real) {
        // All integer tokens fit in int64_t, so one signed comparison serves every pair, including
        // unsigned byte sources and destinations.
        int64_t v = int64_t(s), lo, hi;
        intBounds(D, lo, hi);
        if (v < lo || v > hi) return false;
        d = DT(v);
        return true;
    } else if constexpr (!TokenType<S>::real) {
        // Cannot fail, but may round: a 64-bit integer can have more digits than a float or double
        // holds.
        d = DT(s);
        return true;
    } else if constexpr (!TokenType<D>::real) {
        double r;
        if (!roundHalfEven(double(s), r)) return false;  // 128-bit reals go through a double
        int64_t v;
        if (!realFitsInt(r, D, v)) return false;
        d = DT(v);
        return true;
    } else if constexpr (sizeof(DT) >= sizeof(s)) {
        d = DT(s);
        return true;
    } else if constexpr (D == 244) {
        // An infinite source also fails this test, so it is reported as not fitting instead of
        // becoming an infinite float.
        if (s > kFloatMax || s < -kFloatMax) return false;  // NaN passes
        d = float(s);
        return true;
    } else {  // 128-bit to 64-bit real
        // The cast comes first and its result is tested, so both a too large value and an infinite
        // source give false. The caller then does not store d.
        d = double(s);
        return !std::isinf(d);
    }
}

template <unsigned S, unsigned D>
int64_t convertLoop(uint8_t *dst, const uint8_t *src, int64_t *count) {
    using ST = typename TokenType<S>::type;
    using DT = typename TokenType<D>::type;
    // Stops at the first element that does not fit: the ones before it stay written and the count
    // becomes its index. For example, int32 values 1, 70000, 3 to int16 store 1, set the count to
    // 1 and give an overflow. Elements go in ascending order, so widening in place would overwrite
    // elements not yet read.
    const int64_t n = *count;
    for (int64_t i = 0; i < n; ++i) {
        DT d;
        if (!convertOne<S, D>(load<ST>(src + i * sizeof(ST)), d)) {
            *count = i;
            return TSConvertOverflow;
        }
        store<DT>(dst + i * sizeof(DT), d);
    }
    return TSConvertOK;
}

template <unsigned S>
int64_t convertFrom(unsigned d, uint8_t *dst, const uint8_t *src, int64_t *count) {
    // Together with the switch in binaryToBinary this turns two run-time tokens into one
    // instantiation of convertLoop. A new native token needs a TokenType, a case in both switches
    // and an entry in isNative.
    switch (d) {
    case 161: return convertLoop<S, 161>(dst, src, count);
    case 226: return convertLoop<S, 226>(dst, src, count);
    case 228: return convertLoop<S, 228>(dst, src, count);
    case 230: return convertLoop<S, 230>(dst, src, count);
    case 244: return convertLoop<S, 244>(dst, src, count);
    case 246: return convertLoop<S, 246>(dst, src, count);
    case 248: return convertLoop<S, 248>(dst, src, count);
    default: return TSConvertUnsupported;
    }
}

// Byte-order forms a native source may be copied to.
bool isByteOrderFormOf(unsigned s, unsigned d) {
    // The source is always a native token here; a pair in the other direction is not listed and
    // ends as unsupported.
    switch (s) {
    case 226: return d == 162 || d == 163 || d == 227;
    case 228: return d == 164 || d == 165 || d == 229;
    case 230: return d == 166 || d == 167;
    case 244: return d == 180;
    case 246: return d == 182;
    case 248: return d == 184;
    default: return false;
    }
}

int64_t binaryToBinary(unsigned s, unsigned d, uint8_t *dst, const uint8_t *src, int64_t *count) {
    if (isNative(d)) {
        switch (s) {
        case 161: return convertFrom<161>(d, dst, src, count);
        case 226: return convertFrom<226>(d, dst, src, count);
        case 228: return convertFrom<228>(d, dst, src, count);
        case 230: return convertFrom<230>(d, dst, src, count);
        case 244: return convertFrom<244>(d, dst, src, count);
        case 246: return convertFrom<246>(d, dst, src, count);
        case 248: return convertFrom<248>(d, dst, src, count);
        default: return TSConvertUnsupported;
        }
    }
    // Each 64-bit value is split into two 32-bit words, the low word first, each in the machine's
    // own byte order. The value 0x0000000100000002 is stored as the words 2 and 1.
    if (s == 230 && (d == 196 || d == 197)) {
        for (int64_t i = 0; i < *count; ++i) {
            uint64_t v = load<uint64_t>(src + 8 * i);
            store<uint32_t>(dst + 8 * i, uint32_t(v));
            store<uint32_t>(dst + 8 * i + 4, uint32_t(v >> 32));
        }
        return TSConvertOK;
    }
    if (!isByteOrderFormOf(s, d)) return TSConvertUnsupported;
    return ts_copy_number_byte_order(s, src, d, dst, count) == 1 ? TSConvertOK : TSConvertUnsupported;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <class T>
inline bool isInfinite(T v) {
    // For an infinity v - v is NaN, which differs from itself, while a finite v gives 0; v == v
    // keeps NaN out. Plain arithmetic lets the same template serve __float128. It depends on IEEE
    // comparison rules, so options such as -ffast-math would break it.
    return v == v && v - v != v - v;
}

// Text kinds: anything without the binary bit.
inline bool isBinary(unsigned k) { return (k & 0x80) != 0; }

// The text a parser may look at: NUL-terminated within the given length.
// Returns the length actually usable; `copy` is set when a terminated copy
// had to be made (the caller frees it).
int64_t usableText(const char *text, int64_t count, const char *&t, char *&copy) {
    copy = nullptr;
    t = text;
    // A NUL before the given count shortens the text. When there is none, text[count] is read to
    // see whether the text is terminated just behind it, so that byte must be readable; only if it
    // is not NUL is a copy made. A negative result means that the copy could not be allocated.
    size_t len = strnlen(text, size_t(count));
    if (int64_t(len) == count && text[len] != '\0') {
        copy = static_cast<char *>(ts_scratch_alloc(len + 1));
        if (!copy) return -1;
        std::memcpy(copy, text, len);
        copy[len] = '\0';
        t = copy;
    }
    return int64_t(len);
}

const char *findExponentMark(const char *t, int64_t len) {
    const char *end = t + len;
    for (const char *p = t; p + 1 < end; ++p) {
        // The search stops one byte short of the end so that p[1] stays inside the text. A star
        // without a caret is passed over: in "2*3*^4" the second star is found.
        p = static_cast<const char *>(std::memchr(p, '*', size_t(end - 1 - p)));
        if (!p) return nullptr;
        if (p[1] == '^') return p;
    }
    return nullptr;
}

// Parses a real text into `out` with the given strto function, following
// steps 2 and 3 of the real-text rules. `conv` returns the value and the end.
template <class T, class Conv>
int parseRealWith(T *out, const char *text, int64_t *count, Conv conv) {
    const char *t;
    char *copy;
    int64_t len = usableText(text, *count, t, copy);
    if (len < 0) return TSConvertNoMemory;
    char *rewritten = nullptr;
    // The C parsers know only E exponents, so "1.5*^3" is rewritten to "1.5E3" first. From here t
    // and len describe the new text, while the count still refers to the caller's.
    if (findExponentMark(t, len)) {
        rewritten = ts_rewrite_real_exponent(t, len);
        if (!rewritten) {
            ts_scratch_free(copy);
            return TSConvertNoMemory;
        }
        t = rewritten;
        len = int64_t(std::strlen(t));
    }
    // The strto functions set errno on a range error but do not clear it on success, so it is
    // cleared before the call and saved right after, before another call can change it.
    errno = 0;
    char *end = nullptr;
    T v = conv(t, &end);
    int err = errno;
    int64_t consumed = end - t;
    int result;
    // When the whole text is used the count stays as passed in. For "1.5*^3" the parser consumes
    // all 5 rewritten characters and the caller still sees 6.
    if (consumed < len) *count = consumed;
    if (consumed >= 1) {
        // ERANGE is also set for values too close to zero. Those are accepted with the small value
        // the parser gave; only an infinite result counts as an overflow, and then out is not
        // written.
        if (err == ERANGE && isInfinite(v)) {
            result = TSConvertOverflow;  // infinite after a range error
        } else {
            *out = v;
            result = TSConvertOK;
        }
    } else if (len >= 3 && ts_compare_word3(t, "inf") == 0) {
        *out = T(std::numeric_limits<double>::infinity());
        *count = 3;
        result = TSConvertOK;
    } else if (len >= 3 && ts_compare_word3(t, "nan") == 0) {
        *out = T(std::numeric_limits<double>::quiet_NaN());
        *count = 3;
        result = TSConvertOK;
    } else {
        *count = 0;
        result = TSConvertNotANumber;
    }
    // Either pointer may be null here, which free accepts. The result no longer depends on these
    // buffers, as parsing is finished.
    ts_scratch_free(rewritten);
    ts_scratch_free(copy);
    return result;
}

int64_t textToInteger(unsigned s, unsigned d, uint8_t *dst, const char *text, int64_t *count) {
    int64_t value = 0;
    int64_t result;
    // These two kinds are read as decimal integers; all other text kinds are read as real text and
    // rounded, so "2.5" gives 2.
    if (s == '+' || s == 'I') {
        int64_t lo, hi;
        intBounds(d, lo, hi);
        // Integer text for a byte may also be negative: "-56" is accepted and stored as its low 8
        // bits, 200. Real text keeps the range 0 to 255, so the same characters overflow there.
        if (d == 161) lo = -128;
        // Shorter texts cannot leave the destination's range, whatever their digits: 2 characters
        // reach at most 99, 4 at most 9999 and 9 at most 999999999. They are parsed with 0, 0 in
        // place of the bounds.
        int64_t minLength = d == 161 ? 3 : d == 230 ? 10 : 5;
        int status = 0;
        if (*count >= minLength) value = ts_parse_decimal_integer(text, count, lo, hi, &status);
        else value = ts_parse_decimal_integer(text, count, 0, 0, &status);
        result = status;
    } else {
        // Empty real text counts as 0. The count is tested first so that text[0] is not read for
        // an empty range.
        if (*count == 0 || text[0] == '\0') {
            value = 0;
            result = TSConvertOK;
        } else {
            double x = 0;
            int r = ts_parse_real_text(&x, text, count);
            // A failed real text returns before the store, leaving the destination as it was. The
            // integer route differs: it stores whatever value the parser returned, along with its
            // status.
            if (r != 0) return r;
            double rounded;
            if (!roundHalfEven(x, rounded) || !realFitsInt(rounded, d, value)) return TSConvertOverflow;
            result = TSConvertOK;
        }
    }
    switch (d) {  // the low bits of the value in the destination's width
    case 161: store<uint8_t>(dst, uint8_t(uint64_t(value))); break;
    case 226: store<int16_t>(dst, int16_t(uint16_t(uint64_t(value)))); break;
    case 228: store<int32_t>(dst, int32_t(uint32_t(uint64_t(value)))); break;
    default: store<int64_t>(dst, value); break;
    }
    return result;
}

template <class T>
void storeReal(unsigned d, uint8_t *dst, T v) {
    if (d == 244) store<float>(dst, float(v));
    else if (d == 246) store<double>(dst, double(v));
    else store<f128>(dst, f128(v));
}

int64_t textToReal(unsigned d, uint8_t *dst, const char *text, int64_t *count) {
    int64_t len = int64_t(strnlen(text, size_t(*count)));
    const unsigned char *u = reinterpret_cast<const unsigned char *>(text);
    // Tells inf and nan from numbers by the first two characters. "inf" qualifies as 'i' is above
    // 'E', and "-inf" by its second character; "-1.5" and ".5" do not, as their second characters
    // lie below 'F'.
    bool word = len > 0 && !isDigit(text[0]) && (u[0] > 'E' || (len > 1 && u[1] >= 'F'));
    if (word) {
        int64_t i = 0;
        bool negative = false;
        if (text[0] == '-' || text[0] == '+') negative = text[i++] == '-';
        // ts_compare_word3 needs three characters, so a sign with fewer than three behind it is
        // refused before any comparison.
        if (len - i < 3) {
            *count = 0;
            return TSConvertNotANumber;
        }
        if (ts_compare_word3(text + i, "inf") == 0) {
            double inf = std::numeric_limits<double>::infinity();
            storeReal(d, dst, negative ? -inf : inf);
        } else if (ts_compare_word3(text + i, "nan") == 0) {
            double nan = std::numeric_limits<double>::quiet_NaN();
            if (d == 248) storeReal(d, dst, nanq(""));
            else storeReal(d, dst, negative ? -nan : nan);
        } else {
            *count = 0;
            return TSConvertNotANumber;
        }
        *count = i + 3;
        return TSConvertOK;
    }
    // Empty text gives 0 and leaves the count alone, as empty real text does in textToInteger.
    if (len == 0) {
        storeReal(d, dst, 0.0);
        return TSConvertOK;
    }
    if (d == 246) {
        double x;
        int r = ts_parse_real_text(&x, text, count);
        if (r == 0) store<double>(dst, x);
        return r;
    }
    if (d == 244) {
        double x;
        int r = ts_parse_real_text(&x, text, count);
        if (r != 0) return r;
        // Round to nearest: from halfway above the largest single on, the
        // value becomes infinite.
        const double limit = kFloatMax + 0x1p103;
        if (std::isfinite(x) && (x >= limit || x <= -limit)) return TSConvertOverflow;
        // Values between the largest float and the limit round down to that float: 3.4028235e38
        // lies slightly above it and is stored as the maximum. Clamping avoids casting a double
        // outside the float range.
        float f = (x > kFloatMax) ? std::numeric_limits<float>::max()
                  : (x < -kFloatMax) ? -std::numeric_limits<float>::max()
                                     : float(x);
        store<float>(dst, f);
        return TSConvertOK;
    }
    f128 q = 0;
    // Parsed straight to 128 bits, because going through ts_parse_real_text would cut the digits
    // to those of a double.
    int r = parseRealWith<f128>(&q, text, count, [](const char *t, char **end) { return strtoflt128(t, end); });
    if (r == 0) store<f128>(dst, q);
    return r;
}

int64_t realToText(unsigned s, uint8_t *dst, const uint8_t *src, int64_t *count) {
    // Byte 0 is kept for the offset and the text needs its NUL, so fewer than 2 bytes can hold
    // nothing. One element is converted, and count is the size of the destination, not a number of
    // elements.
    if (*count < 2) return TSConvertOverflow;
    char *out = reinterpret_cast<char *>(dst) + 1;
    size_t room = size_t(*count - 1);
    int64_t length;
    if (s == 248) {
        int n = quadmath_snprintf(out, room, "%.*Qg", 35, load<f128>(src));
        // snprintf-style functions return the length the full text needs, so n equal to room
        // already means that the last character was lost to the NUL.
        if (n < 0 || size_t(n) >= room) return TSConvertOverflow;
        length = n;
    } else {
        double v = s == 244 ? double(load<float>(src)) : load<double>(src);
        const char *special = std::isnan(v) ? "NAN" : std::isinf(v) ? "INF" : nullptr;
        if (special) {
            if (room < 4) return TSConvertOverflow;
            // Copies the three letters together with their NUL, which is why room for 4 is
            // required.
            std::memcpy(out, special, 4);
            length = 3;
        } else {
            // to_chars writes no terminator, so one byte is held back for it. 9 and 17 significant
            // digits are enough to read a float or a double back to the same value; the double 0.1
            // becomes 0.10000000000000001.
            std::to_chars_result r = s == 244
                ? std::to_chars(out, out + room - 1, load<float>(src), std::chars_format::general, 9)
                : std::to_chars(out, out + room - 1, v, std::chars_format::general, 17);
            if (r.ec != std::errc()) return TSConvertOverflow;
            *r.ptr = '\0';
            length = r.ptr - out;
        }
    }
    // The text starts right behind the offset byte. For 2.5 the destination holds 1, '2', '.',
    // '5', 0 and the count becomes 3.
    dst[0] = 1;
    *count = length;
    return TSConvertOK;
}

int64_t integerToText(unsigned s, uint8_t *dst, const uint8_t *src, int64_t *count) {
    int64_t v;
    switch (s) {
    case 161: v = load<uint8_t>(src); break;
    case 226: v = load<int16_t>(src); break;
    case 228: v = load<int32_t>(src); break;
    default: v = load<int64_t>(src); break;
    }
    // The text is placed at the end of the buffer and its offset must fit in byte 0, so at most
    // 255 bytes of the destination are used.
    int64_t size = *count < 255 ? *count : 255;
    char digits[24];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
    int64_t n = r.ptr - digits;
    if (size < n + 2) return TSConvertOverflow;  // offset byte, text, zero byte
    // With a size of 16 and the value 1234, n is 4 and first is 11: the digits fill bytes 11 to
    // 14, byte 15 is the NUL and byte 0 holds 11. The bytes between the offset and the digits are
    // not written.
    int64_t first = size - 1 - n;
    std::memcpy(dst + first, digits, size_t(n));
    dst[size - 1] = 0;
    dst[0] = uint8_t(first);
    *count = n;
    return TSConvertOK;
}

int64_t information(void *dest, const void *source, int64_t *count) {
    if (source) {
        // The source pointer is an output here despite its const, and must offer 16 writable
        // bytes. Each native token sets the bit of its low 7 bits: 161 sets bit 33 of the first
        // word, 226 gives 98 and so bit 34 of the second.
        uint64_t set[2] = {0, 0};
        for (unsigned t : {161u, 226u, 228u, 230u, 244u, 246u, 248u}) {
            unsigned bit = t & 0x7F;
            set[bit / 64] |= uint64_t(1) << (bit % 64);
        }
        std::memcpy(const_cast<void *>(source), set, sizeof set);
    }
    if (dest && count && *count > 0) {
        const char *name = TSLocalNumericFormatRow()->name;
        int64_t len = int64_t(std::strlen(name));
        int64_t copy = len < *count - 1 ? len : *count - 1;
        char *d = static_cast<char *>(dest);
        std::memcpy(d, name, size_t(copy));
        std::memset(d + copy, 0, size_t(*count - copy));
        // The count becomes the name's length only when the name fitted with its NUL; after a cut
        // it keeps the buffer size.
        if (len < *count) *count = len;
    }
    return TSConvertOK;
}

}  // namespace

int64_t TSConvertNumbers(uint64_t request, void *dest, const void *source, int64_t *count) {
    // Must come before the null checks, since an information request may leave out any of the
    // pointers. The width request below does not use them either.
    if (request == 0) return information(dest, source, count);
    unsigned s = unsigned(request & 0xFF), d = unsigned((request >> 8) & 0xFF);
    if (d == 0) return TSNumericTokenWidth(s);
    if (!dest || !source || !count) return TSConvertUnsupported;
    int64_t n = *count;
    // The limit depends on the source kind. Capping elements at 2^40 also keeps the products of
    // index and element width used below far from overflowing 64 bits.
    if (n < 0 || n > (isBinary(s) ? TSMaxNumberElements : TSMaxNumberTextLength)) return TSConvertUnsupported;
    uint8_t *dst = static_cast<uint8_t *>(dest);
    const uint8_t *src = static_cast<const uint8_t *>(source);
    if (s == d) {
        // memmove allows the two arrays to overlap.
        if (isBinary(s)) std::memmove(dst, src, size_t(n) * size_t(TSNumericTokenWidth(s)));
        return TSConvertOK;
    }
    if (isBinary(s) && isBinary(d)) return binaryToBinary(s, d, dst, src, count);
    if (!isBinary(s) && isBinary(d)) {
        const char *text = reinterpret_cast<const char *>(src);
        if (d == 161 || d == 226 || d == 228 || d == 230) return textToInteger(s, d, dst, text, count);
        if (d == 244 || d == 246 || d == 248) return textToReal(d, dst, text, count);
        return TSConvertUnsupported;
    }
    if (isBinary(s) && !isBinary(d)) {
        if (s == 244 || s == 246 || s == 248) return realToText(s, dst, src, count);
        if (s == 161 || s == 226 || s == 228 || s == 230) return integerToText(s, dst, src, count);
        return TSConvertUnsupported;
    }
    return TSConvertUnsupported;
}

int ts_parse_real_text(double *out, const char *text, int64_t *count) {
    // Invalid arguments give the same result as text without a number, but leave the count as it
    // was.
    if (!out || !text || !count || *count < 0 || *count > TSMaxNumberTextLength) return TSConvertNotANumber;
    return parseRealWith<double>(out, text, count,
                                 [](const char *t, char **end) { return strtod_l(t, end, cLocale()); });
}

char *ts_rewrite_real_exponent(const char *text, int64_t length) {
    if (!text || length < 0 || length > TSMaxNumberTextLength) return nullptr;
    // The result is never longer than the input, because the two characters of the mark become one
    // E. The zero fill supplies the terminator for every copy below.
    char *out = static_cast<char *>(std::calloc(size_t(length) + 1, 1));
    if (!out) return nullptr;
    const char *mark = findExponentMark(text, length);
    if (!mark) {
        std::memcpy(out, text, size_t(length));
        return out;
    }
    const char *textEnd = text + length;
    const char *expStart = mark + 2;
    bool hasBlank = std::memchr(text, ' ', size_t(length)) != nullptr;
    const char *mantissaEnd = mark;
    const char *expEnd = textEnd;
    // With a blank in the text, the exponent ends at the first blank behind the mark, so "1.5*^3
    // 7" becomes "1.5E3". Without one, a backquote before the mark ends the mantissa, so
    // "1.5`20*^3" also becomes "1.5E3".
    if (hasBlank) {
        const char *blank = static_cast<const char *>(std::memchr(expStart, ' ', size_t(textEnd - expStart)));
        if (blank) expEnd = blank;
    } else {
        const char *tick = static_cast<const char *>(std::memchr(text, '`', size_t(mark - text)));
        if (tick) mantissaEnd = tick;
    }
    char *o = out;
    std::memcpy(o, text, size_t(mantissaEnd - text));
    o += mantissaEnd - text;
    *o++ = 'E';
    std::memcpy(o, expStart, size_t(expEnd - expStart));
    return out;
}

int ts_compare_word3(const char *text, const char *word) {
    for (int i = 0; i < 3; ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(word[i]);
        if (a >= 'A' && a <= 'Z') a = a - 'A' + 'a';
        if (b >= 'A' && b <= 'Z') b = b - 'A' + 'a';
        // Returning at the first difference also ends the comparison at a NUL in a short text, so
        // "in" against "inf" reads no further than its terminator.
        if (a != b) return int(a) - int(b);
    }
    return 0;
}

int ts_copy_number_byte_order(unsigned sourceToken, const void *source, unsigned destToken, void *dest,
                              int64_t *count) {
    int w = TSNumericTokenWidth(sourceToken);
    if (!source || !dest || !count || *count < 0 || w == 0 || w != TSNumericTokenWidth(destToken)) return -1;
    const uint8_t *s = static_cast<const uint8_t *>(source);
    uint8_t *d = static_cast<uint8_t *>(dest);
    // Only the destination token decides about reversal; the source bytes are taken to be in
    // native order. Reversing 01 02 03 04 gives 04 03 02 01.
    bool reverse = TSNumericTokenIsByteReversed(destToken);
    for (int64_t i = 0; i < *count; ++i) {
        uint8_t tmp[16];
        // Each element is copied out before it is written, so source and destination may be the
        // same array. The width must not exceed the 16 bytes of tmp.
        std::memcpy(tmp, s + i * w, size_t(w));
        for (int b = 0; b < w; ++b) d[i * w + b] = reverse ? tmp[w - 1 - b] : tmp[b];
    }
    return 1;
}

namespace {
template <unsigned D>
int realsToInt(void *dest, const double *source, int64_t *count) {
    if (!dest || !source || !count || *count < 0) return TSConvertUnsupported;
    // Shares convertLoop with the main converter, so halves go to the even neighbour and the first
    // misfit stops the run: 1.5 and 300.0 to bytes store 2, set the count to 1 and give an
    // overflow.
    return int(convertLoop<246, D>(static_cast<uint8_t *>(dest), reinterpret_cast<const uint8_t *>(source), count));
}
}  // namespace

int ts_real64_to_byte(void *dest, const double *source, int64_t *count) { return realsToInt<161>(dest, source, count); }
int ts_real64_to_int16(void *dest, const double *source, int64_t *count) { return realsToInt<226>(dest, source, count); }
int ts_real64_to_int32(void *dest, const double *source, int64_t *count) { return realsToInt<228>(dest, source, count); }
int ts_real64_to_int64(void *dest, const double *source, int64_t *count) { return realsToInt<230>(dest, source, count); }
