// The codec's readers: the header of each letter, then one template over
// (decoder of the wire form, encoder of the caller's kind).
//
// The reader of bytes from 'B' never gathers: the size follows from the
// header (a caller that only asks for the size gets it without a byte
// moving), and when the caller's buffer holds the whole delivery, or grows
// as it fills (growsInPlace), each piece of the payload is copied from the
// wire straight into it as it arrives. A call that ends waiting for input
// in the middle of that copy hands the part already copied back to the
// context (TSTextReaderSuspend), so that a call with another buffer still
// delivers the whole text. UTF-8 delivered as UTF-8 takes the same straight
// copy when its payload spans pieces of input, checking each piece as it
// lands (the count's last character may end the delivery before the
// payload does). Bytes, UTF-8 and UTF-16 delivered in another Unicode form
// take it as a conversion of each piece, for a caller that lends its block
// (the pause then hands the wire's bytes of what was delivered back to the
// context, encoded again); so does escaped text (number texts come so)
// delivered as bytes or Unicode, but only when its whole payload is in the
// input, since what it delivered cannot be encoded back. Any other reader takes
// the whole payload before it delivers anything: in place when the wire
// buffer already holds it, else gathered in the context's accumulator. It
// then validates and sizes the text (convertedLength is exact before the
// first byte goes out), and converts it straight into the caller's buffer
// when it fits, or into a block from which it is delivered without ever
// splitting a character. A reader consumes exactly the payload's declared
// length: a count larger than the data is an error, a count smaller leaves
// the rest of the payload skipped, and after any failure every later call
// gives the same answer while a skip passes what is left, so the token that
// follows is always intact.
//
// States: 72 separator, 73 count, 74 count digits continued, 80 gathering,
// 81 delivering, 82 sized (nothing taken yet), 83 copying straight through.
#include <algorithm>
#include <cstring>

#include "TSTextCodecMembers.h"
#include "TSTextUnits.h"

using namespace tstext;

namespace {

enum : int64_t { kSeparator = 72, kCount = 73, kDigits = 74, kGather = 80, kDeliver = 81, kSized = 82, kDirect = 83 };

// Largest character count a header may announce.
constexpr int64_t kMaxCount = int64_t(1) << 40;

// --- decoders of the wire form ----------------------------------------------------

struct WireCSource {
    static constexpr char letter = 'C';
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, int64_t, Char &ch) {
        if (end - p < 2) return kNeedMore;
        ch = Char{be16(p), 2, 1, true, false, true, false, false};
        return kOk;
    }
};

struct WireDSource {
    static constexpr char letter = 'D';
    static constexpr int maxBytes = 4;  // the most bytes one character takes
    static int scan(const uint8_t *&p, const uint8_t *end, int64_t &left, int64_t &chars) {
        int64_t before = left;
        int r = utf8Scan(p, end, left);
        chars += before - left;
        return r;
    }
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, int64_t, Char &ch) {
        int r = utf8Next(p, end, ch);
        return r == kNeedMore && p < end ? kRefuse : r;
    }
};

struct WireESource {
    static constexpr char letter = 'E';
    static constexpr int maxBytes = 4;
    static int scan(const uint8_t *&p, const uint8_t *end, int64_t &left, int64_t &chars) {
        int64_t before = left;
        int r = utf16Scan(p, end, left, true);
        chars += before - left;
        return r;
    }
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, int64_t, Char &ch) {
        if (end - p < 2) return kNeedMore;
        uint32_t u = le16(p);
        ch = Char{u, 2, 1, true, false, false, false, false};
        if (isHigh(u) && end - p >= 4 && isLow(le16(p + 2))) {
            ch.cp = 0x10000 + ((u - 0xD800) << 10) + (le16(p + 2) - 0xDC00);
            ch.used = 4;
        } else if (isSurrogate(u)) {
            // A unit without its partner: only UTF-16 delivery carries it.
            ch.unit16 = true;
            ch.lone = true;
        }
        return kOk;
    }
};

struct WireFSource {
    static constexpr char letter = 'F';
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, int64_t, Char &ch) {
        if (end - p < 4) return kNeedMore;
        ch = Char{le32(p), 4, 1, true, false, false, false, true};
        return kOk;
    }
};

struct WireBSource {
    static constexpr char letter = 'B';
    static constexpr int maxBytes = 1;
    static int scan(const uint8_t *&p, const uint8_t *end, int64_t &left, int64_t &chars) {
        int64_t n = end - p < left ? end - p : left;
        p += n;
        left -= n;
        chars += n;
        return left ? kNeedMore : kOk;
    }
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, int64_t, Char &ch) {
        if (p >= end) return kNeedMore;
        ch = Char{p[0], 1, 1, true, false, false, false, false};
        return kOk;
    }
};

template <bool Combine>
struct WireASource {
    static constexpr char letter = 'A';
    static constexpr int maxBytes = kMaxHold + 1;
    static_assert(maxBytes <= TSTextCutRoom);
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, int64_t left, Char &ch) {
        return escapedNext(p, end, true, left, Combine, ch);
    }
};

struct WireGSource {
    static constexpr char letter = 'G';
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, int64_t, Char &ch) {
        return compactNext(p, end, ch);
    }
};

// --- encoders of the caller's kind ----------------------------------------------
// put() writes one character and gives its size, or kRefuse.

struct ToBytes {
    static constexpr int most = 1;  // the most bytes put() writes
    static constexpr uint8_t kind = TSEncodingBytes;
    static constexpr int unit = 1;
    static int put(TSTextCodecContext *c, const Char &ch, const uint8_t *, uint8_t *o) {
        if (ch.lone) return kRefuse;
        if (ch.raw32 && (isSurrogate(ch.cp) || ch.cp > 0x10FFFF)) return kRefuse;
        o[0] = (ch.named || ch.cp > 0xFF) ? c->substitute : uint8_t(ch.cp);
        return 1;
    }
};

struct ToUCS2 {
    static constexpr int most = 2;  // the most bytes put() writes
    static constexpr uint8_t kind = TSEncodingUCS2;
    static constexpr int unit = 2;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        uint32_t c = ch.named ? 0xFFFD : ch.cp;
        if (ch.lone || c > 0xFFFF) return kRefuse;
        putLE16(o, c);
        return 2;
    }
};

struct ToUTF8 {
    static constexpr int most = 4;  // the most bytes put() writes
    static constexpr uint8_t kind = TSEncodingUTF8;
    static constexpr int unit = 1;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        uint32_t c = ch.named ? 0xFFFD : ch.cp;
        if (isSurrogate(c) || c > 0x10FFFF) return kRefuse;
        return utf8Put(c, o);
    }
};

struct ToUTF16 {
    static constexpr int most = 4;  // the most bytes put() writes
    static constexpr uint8_t kind = TSEncodingUTF16;
    static constexpr int unit = 2;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        uint32_t c = ch.named ? 0xFFFD : ch.cp;
        if (ch.unit16) {
            putLE16(o, c);
            return 2;
        }
        return utf16LEPut(c, o);
    }
};

struct ToUTF32 {
    static constexpr int most = 4;  // the most bytes put() writes
    static constexpr uint8_t kind = TSEncodingUTF32;
    static constexpr int unit = 4;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        if (ch.lone) return kRefuse;
        putLE32(o, ch.named ? 0xFFFD : ch.cp);
        return 4;
    }
};

template <bool Raw>
struct ToEscaped {
    static constexpr int most = kCharRoom;
    static constexpr uint8_t kind = TSEncodingEscaped;
    static constexpr int unit = 1;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *raw, uint8_t *o) {
        if (Raw) {
            std::memcpy(o, raw, size_t(ch.used));
            return ch.used;
        }
        if (ch.lone || ch.cp > 0x10FFFF) return kRefuse;
        char *cur = reinterpret_cast<char *>(o);
        return TSEscapeCodePoint(ch.cp, &cur);
    }
};

// The bytes of whole characters at the start of [p, p + n), the text going
// on to `end`.
template <class Dst>
int64_t wholeCharacters(const uint8_t *p, int64_t n, const uint8_t *end) {
    if (Dst::kind == TSEncodingUCS2 || Dst::kind == TSEncodingUTF32) return n - n % Dst::unit;
    if (Dst::kind == TSEncodingBytes) return n;
    if (Dst::kind == TSEncodingUTF16) {
        n -= n % 2;
        if (n >= 2 && p + n + 2 <= end && isHigh(le16(p + n - 2)) && isLow(le16(p + n))) n -= 2;
        return n;
    }
    if (Dst::kind == TSEncodingUTF8) {
        if (p + n >= end) return n;
        int64_t k = n;
        while (k > 0 && (p[k] & 0xC0) == 0x80) --k;
        return k;
    }
    // Escaped text: never split an escape.
    const uint8_t *q = p;
    const uint8_t *limit = p + n;
    while (q < limit) {
        if (*q != '\\') {
            ++q;
            continue;
        }
        Char ch;
        int r = escapedNext(q, end, true, 1, false, ch);
        int64_t len = r == kOk ? ch.used : end - q;
        if (q + len > limit) break;
        q += len;
    }
    return q - p;
}

// Passes whole 16-byte blocks of characters that convert unit for unit
// (every byte from 'B', ASCII from 'D', units outside the surrogates from
// 'E'; for a UTF-8 delivery ASCII only), writing them to `o` while the
// count and the room allow; the walk character by character takes the rest.
template <class Src, class Dst>
void simpleTail(const uint8_t *&p, const uint8_t *end, uint8_t *&o, const uint8_t *oe, int64_t &left);

template <class Src, class Dst>
void simpleRun(const uint8_t *&p, const uint8_t *end, uint8_t *&o, const uint8_t *oe, int64_t &left) {
#if defined(__SSE2__)
    constexpr int in = Src::letter == 'E' ? 2 : 1;
    constexpr int out = Dst::kind == TSEncodingUTF32                                     ? 4
                        : Dst::kind == TSEncodingUTF8 || Dst::kind == TSEncodingBytes ? 1
                                                                                      : 2;
    constexpr int chars = 16 / in;
    const uint8_t *q = p;
    uint8_t *w = o;
    int64_t n = left;
    const __m128i zero = _mm_setzero_si128();
    auto store = [](uint8_t *at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v); };
    while (n >= chars && end - q >= 16 && oe - w >= chars * out) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        // The bytes of characters that do not convert unit for unit.
        int stop = 0;
        if constexpr (Src::letter == 'E' && Dst::kind == TSEncodingUTF8)
            stop = ~_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(short(0xFF80))), zero)) & 0xFFFF;
        else if constexpr (Src::letter == 'E')
            stop = _mm_movemask_epi8(
                _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(short(0xF800))), _mm_set1_epi16(short(0xD800))));
        else if constexpr (Src::letter == 'A')
            // Escapes, and (for UTF-8) the bytes above ASCII, which become two.
            stop = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) |
                   (Dst::kind == TSEncodingUTF8 ? _mm_movemask_epi8(v) : 0);
        else if constexpr (Src::letter == 'D' || Dst::kind == TSEncodingUTF8)
            stop = _mm_movemask_epi8(v);
        if (stop) {
            // The characters in front of the first such one go here.
            const int k = __builtin_ctz(unsigned(stop)) / in;
            for (int i = 0; i < k; ++i) {
                const uint32_t u = in == 1 ? q[i] : le16(q + 2 * i);
                if constexpr (out == 1) w[i] = uint8_t(u);
                else if constexpr (out == 2) putLE16(w + 2 * i, u);
                else putLE32(w + 4 * i, u);
            }
            q += k * in;
            w += k * out;
            n -= k;
            break;
        }
        if constexpr (in == out) {
            store(w, v);
        } else if constexpr (in == 1 && out == 2) {
            store(w, _mm_unpacklo_epi8(v, zero));
            store(w + 16, _mm_unpackhi_epi8(v, zero));
        } else if constexpr (in == 1 && out == 4) {
            const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
            store(w, _mm_unpacklo_epi16(lo, zero));
            store(w + 16, _mm_unpackhi_epi16(lo, zero));
            store(w + 32, _mm_unpacklo_epi16(hi, zero));
            store(w + 48, _mm_unpackhi_epi16(hi, zero));
        } else if constexpr (in == 2 && out == 4) {
            store(w, _mm_unpacklo_epi16(v, zero));
            store(w + 16, _mm_unpackhi_epi16(v, zero));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(w), _mm_packus_epi16(v, v));
        }
        q += 16;
        w += chars * out;
        n -= chars;
    }
    p = q;
    o = w;
    left = n;
#endif
    simpleTail<Src, Dst>(p, end, o, oe, left);
}

// The same, a character at a time: what the blocks leave, and a short text
// (most are shorter than a block), without the walk's general step.
template <class Src, class Dst>
void simpleTail(const uint8_t *&p, const uint8_t *end, uint8_t *&o, const uint8_t *oe, int64_t &left) {
    constexpr int in = Src::letter == 'E' ? 2 : 1;
    constexpr int out = Dst::kind == TSEncodingUTF32                                     ? 4
                        : Dst::kind == TSEncodingUTF8 || Dst::kind == TSEncodingBytes ? 1
                                                                                      : 2;
    const uint8_t *q = p;
    uint8_t *w = o;
    int64_t n = left;
    while (n > 0 && end - q >= in && oe - w >= out) {
        const uint32_t u = in == 1 ? q[0] : le16(q);
        bool simple = true;
        if constexpr (Src::letter == 'E' && Dst::kind == TSEncodingUTF8)
            simple = u < 0x80;
        else if constexpr (Src::letter == 'E')
            simple = !isSurrogate(u);
        else if constexpr (Src::letter == 'A')
            simple = u != '\\' && (Dst::kind != TSEncodingUTF8 || u < 0x80);
        else if constexpr (Src::letter == 'D' || Dst::kind == TSEncodingUTF8)
            simple = u < 0x80;
        if (!simple) break;
        if constexpr (out == 1) w[0] = uint8_t(u);
        else if constexpr (out == 2) putLE16(w, u);
        else putLE32(w, u);
        q += in;
        w += out;
        --n;
    }
    p = q;
    o = w;
    left = n;
}

// --- the reader ---------------------------------------------------------------

template <class Src, class Dst, bool Identity = false>
struct Reader {
    static constexpr bool counted = Src::letter != 'G';
    static constexpr bool marked = Dst::kind == TSEncodingUTF16 || Dst::kind == TSEncodingUTF32;

    static int code(int r) { return r == kRefuse ? TSTextNotRepresentable : TSTextFailed; }

    // One pass over the payload: validates, and sizes (out null) or writes.
    // Gives kOk or a failure; `consumed` is the data taken.
    static int pass(TSTextCodecContext *c, const uint8_t *data, int64_t len, uint8_t *out, int64_t &size,
                    int64_t &chars, int64_t &consumed) {
        const uint8_t *p = data, *end = data + len;
        int64_t left = c->charCount;
        uint8_t tmp[kCharRoom];
        size = 0;
        chars = 0;
        if (marked) {
            if (out) Dst::unit == 2 ? (void)putLE16(out, 0xFEFF) : (void)putLE32(out, 0xFEFF);
            size = Dst::unit;
        }
        if constexpr (Identity) {
            // The delivery is the payload's bytes: check and count, then copy.
            if (out) {
                std::memcpy(out + size, data, size_t(consumed));
                size += consumed;
                return kOk;
            }
            if constexpr (requires { &Src::scan; }) {
                int r = Src::scan(p, end, left, chars);
                if (r == kNeedMore) return kFail;  // the count promised more than the payload holds
                if (r < 0) return r;
                consumed = p - data;
                size += consumed;
                return kOk;
            }
        }
        for (;;) {
            if (counted && left <= 0) break;
            Char ch;
            int r = Src::next(c, p, end, left, ch);
            if (r == kEnd || (!counted && r == kNeedMore)) break;
            if (r == kNeedMore) return kFail;  // the count promised more than the payload holds
            if (r < 0) return r;
            if (ch.emit) {
                int n = Dst::put(c, ch, p, (out && !Identity) ? out + size : tmp);
                if (n < 0) return n;
                size += n;
                ++chars;
            }
            p += ch.used;
            left -= ch.chars;
        }
        consumed = p - data;
        if (Identity) size = (marked ? Dst::unit : 0) + consumed;
        return kOk;
    }

    static int finish(TSTextCodecContext *c) {
        TSTextCodecFreeHeld(c);
        c->charsLeft = 0;
        c->state = TSTextStateBetween;
        c->resume = TSTextReadDispatch;
        return TSTextComplete;
    }

    // Bytes from 'B' are the payload's bytes, one for each character: the
    // header alone gives their size, and they need no check. UTF-8 from 'D'
    // delivered as UTF-8 is the payload's bytes too, checked as they are
    // copied; its size is known only when the count's last character has
    // passed, so the payload's length stands for it (a count that ends
    // earlier leaves the rest of the payload out and the delivery shorter).
    static constexpr bool utf8Through = Identity && Src::letter == 'D' && Dst::kind == TSEncodingUTF8;
    static constexpr bool direct = (Identity && Src::letter == 'B') || utf8Through;
    // Text from bytes, UTF-8 or UTF-16 delivered in UCS-2, UTF-8, UTF-16 or
    // UTF-32 goes the same road, converted as each piece lands: a caller
    // that grows its block as it fills (and lends it at a pause) never
    // holds the payload twice. Its size is known only when the count's last
    // character has passed; what the payload's characters can become at
    // most stands for it.
    // Escaped text goes so into bytes too (number texts come so), but only
    // when the whole payload is in the input (payloadHere).
    static constexpr bool escaped = Src::letter == 'A';
    static constexpr bool converts =
        !direct &&
        (((Src::letter == 'B' || Src::letter == 'D' || Src::letter == 'E' || escaped) &&
          (Dst::kind == TSEncodingUCS2 || Dst::kind == TSEncodingUTF8 || Dst::kind == TSEncodingUTF16 ||
           Dst::kind == TSEncodingUTF32)) ||
         (escaped && Dst::kind == TSEncodingBytes));
    static constexpr bool through = direct || converts;

    // The most bytes a delivery takes for `chars` characters (the count)
    // in `bytes` bytes of payload (at least as many): exact where each
    // character of the payload becomes the same number of bytes.
    static int64_t bound(int64_t chars, int64_t bytes) {
        int64_t most;
        if constexpr (Dst::kind == TSEncodingBytes) {
            most = chars;
        } else if constexpr (Dst::kind == TSEncodingUCS2) {
            most = 2 * chars;
        } else if constexpr (Dst::kind == TSEncodingUTF32) {
            most = 4 * chars;
        } else if constexpr (Dst::kind == TSEncodingUTF16) {
            // A character above U+FFFF is a pair: four bytes of UTF-8 (three
            // more than one), two units of UTF-16.
            if constexpr (Src::letter == 'B') most = 2 * chars;
            else if constexpr (escaped) most = std::min(2 * bytes, 4 * chars);
            else if constexpr (Src::letter == 'D') most = 2 * chars + 2 * ((bytes - chars) / 3);
            else most = bytes < 4 * chars ? bytes : 4 * chars;
        } else {
            // UTF-8: a byte becomes at most two; a unit of UTF-16 three, a
            // pair (one character of two units) four; an escape no more
            // than its own bytes.
            if constexpr (escaped) most = std::min(2 * bytes, 4 * chars);
            else most = Src::letter == 'B' ? 2 * chars : 2 * chars + bytes / 2;
        }
        return (marked ? Dst::unit : 0) + most;
    }

    // The delivery's size from the header: for bytes the count, which may
    // leave bytes of the payload out; for UTF-8 at most the payload; for a
    // conversion its bound. -1 when the count promises more than the
    // payload holds.
    static int64_t directSize(const TSTextCodecContext *c) {
        if (c->charCount > c->payloadLeft) return -1;
        if constexpr (converts) return bound(c->charCount, c->payloadLeft);
        return utf8Through ? c->payloadLeft : c->charCount;
    }

    static void startDirect(TSTextCodecContext *c) {
        c->dataLeft = c->convertedLength;
        c->checkLeft = c->charCount;
        c->cutCount = 0;
        c->markDelivered = 0;
        c->state = kDirect;
    }

    // Converts whole characters from the wire into the caller's buffer while
    // the count allows and both have room. A character this piece of input
    // cuts waits in cutBytes for the next piece; one the caller's room
    // cannot hold waits on the wire. The count's last character ends the
    // delivery (its size becomes what was written).
    static int convertPiece(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
        uint8_t *o = *uc;
        const uint8_t *p = *wc, *end = (p && we > p) ? we : p;
        if (end - p > c->payloadLeft) end = p + c->payloadLeft;
        // This piece reaches the payload's end: nothing more will come.
        const bool last = end - p == c->payloadLeft;
        uint8_t tmp[kCharRoom];
        auto fail = [c](int r) { return TSTextReadFailure(c, r == kRefuse ? TSTextNotRepresentable : TSTextFailed); };
        // Places one character; false when the room left cannot hold it.
        auto place = [&](const Char &ch, const uint8_t *raw, int &r) {
            r = kOk;
            if (!ch.emit) return true;
            // (Through tmp only where the room is short: the copy reads
            // back bytes just stored one by one, a stall on every one.)
            if (ue - o >= Dst::most) {
                const int n = Dst::put(c, ch, raw, o);
                if (n < 0) return r = n, true;
                o += n;
                return true;
            }
            const int n = Dst::put(c, ch, raw, tmp);
            if (n < 0) return r = n, true;
            if (n > ue - o) return false;
            std::memcpy(o, tmp, size_t(n));
            o += n;
            return true;
        };
        int r = kOk;
        if (marked && !c->markDelivered) {
            if (ue - o < Dst::unit) goto out;
            Dst::unit == 2 ? (void)putLE16(o, 0xFEFF) : (void)putLE32(o, 0xFEFF);
            o += Dst::unit;
            c->markDelivered = 1;
        }
        // The bytes an earlier piece cut, each character joined with what
        // this piece brings of it (they may hold more than one).
        while (c->cutCount > 0 && c->checkLeft > 0) {
            uint8_t joined[TSTextCutRoom];
            std::memcpy(joined, c->cutBytes, c->cutCount);
            // Never below 0, so that GCC sees the copies' counts bounded.
            const std::ptrdiff_t rest = end - p, room = Src::maxBytes - c->cutCount;
            const std::ptrdiff_t more = rest <= 0 || room <= 0 ? 0 : rest < room ? rest : room;
            std::memcpy(joined + c->cutCount, p, size_t(more));
            if (c->cutCount + more < Src::maxBytes && !(last && more == end - p)) {
                // Still cut: the next piece brings more of it.
                std::memcpy(c->cutBytes + c->cutCount, p, size_t(more));
                c->cutCount = uint8_t(c->cutCount + more);
                p += more;
                goto out;
            }
            Char ch;
            r = Src::next(c, joined, joined + c->cutCount + more, c->checkLeft, ch);
            if (r == kNeedMore) return fail(kFail);
            if (r < 0) return fail(r);
            if (!place(ch, joined, r)) goto out;
            if (r < 0) return fail(r);
            if (ch.used >= c->cutCount) {
                p += ch.used - c->cutCount;
                c->cutCount = 0;
            } else {
                std::memmove(c->cutBytes, c->cutBytes + ch.used, size_t(c->cutCount - ch.used));
                c->cutCount = uint8_t(c->cutCount - ch.used);
            }
            c->checkLeft -= ch.chars;
        }
        while (c->checkLeft > 0) {
            simpleRun<Src, Dst>(p, end, o, ue, c->checkLeft);
            if (c->checkLeft == 0) break;
            const std::ptrdiff_t rest = end - p;
            if (rest < Src::maxBytes && !last) {
                // What may be the start of a character the next piece ends.
                if (rest > 0)
                    std::memcpy(c->cutBytes, p, size_t(rest));
                c->cutCount = uint8_t(rest > 0 ? rest : 0);
                p = end;
                break;
            }
            Char ch;
            r = Src::next(c, p, end, c->checkLeft, ch);
            if (r == kNeedMore) return fail(kFail);  // the count promised more than the payload holds
            if (r < 0) return fail(r);
            if (!place(ch, p, r)) break;
            if (r < 0) return fail(r);
            p += ch.used;
            c->checkLeft -= ch.chars;
        }
    out:
        c->payloadLeft -= p - *wc;
        c->dataLeft -= o - *uc;
        *wc = const_cast<uint8_t *>(p);
        *uc = o;
        if (c->checkLeft == 0) {
            c->convertedLength -= c->dataLeft;
            c->dataLeft = 0;
            c->cutCount = 0;
        } else if (c->payloadLeft == 0) {
            // The count promised more than the payload holds.
            return fail(kFail);
        }
        return kOk;
    }

    // Checks the UTF-8 this call copied to [from, *uc). The count's last
    // character ends the delivery: what was copied behind it is taken back
    // and the rest of the payload is skipped.
    static int checkCopied(TSTextCodecContext *c, const uint8_t *from, uint8_t **uc) {
        const uint8_t *p = from, *end = *uc;
        if (c->cutCount > 0 && c->checkLeft > 0) {
            // The character an earlier piece began, with its end from this one.
            uint8_t joined[8];
            std::memcpy(joined, c->cutBytes, c->cutCount);
            const int64_t more = end - p < 4 - c->cutCount ? end - p : 4 - c->cutCount;
            std::memcpy(joined + c->cutCount, p, size_t(more));
            const uint8_t *q = joined;
            int64_t one = 1;
            const int r = utf8Scan(q, joined + c->cutCount + more, one);
            if (r == kRefuse) return TSTextReadFailure(c, code(r));
            if (r == kOk) {
                p += (q - joined) - c->cutCount;
                --c->checkLeft;
                c->cutCount = 0;
            } else {
                std::memcpy(c->cutBytes + c->cutCount, p, size_t(more));
                c->cutCount = uint8_t(c->cutCount + more);
                p = end;
            }
        }
        int r = kNeedMore;
        if (c->cutCount == 0) {
            r = utf8Scan(p, end, c->checkLeft);
            if (r == kRefuse) return TSTextReadFailure(c, code(r));
            if (r == kNeedMore && end > p) {
                c->cutCount = uint8_t(end - p);
                std::memcpy(c->cutBytes, p, size_t(end - p));
            }
        }
        if (c->checkLeft == 0) {
            c->convertedLength -= c->dataLeft + (end - p);
            c->dataLeft = 0;
            c->cutCount = 0;
            *uc = const_cast<uint8_t *>(p);
        } else if (c->dataLeft == 0) {
            // The count promised more than the payload holds.
            return TSTextReadFailure(c, TSTextFailed);
        }
        return kOk;
    }

    // Copies the payload from the wire into the caller's buffer as both have
    // room; c->dataLeft counts the bytes still to copy, the rest of a payload
    // its count leaves out is skipped.
    static int copyThrough(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
        int64_t avail = (*wc && we > *wc) ? we - *wc : 0;
        if constexpr (converts) {
            if (int r = convertPiece(c, uc, ue, wc, we); r != kOk) return r;
            avail = (*wc && we > *wc) ? we - *wc : 0;
        } else {
            int64_t room = (*uc && ue > *uc) ? ue - *uc : 0;
            int64_t n = avail < c->dataLeft ? avail : c->dataLeft;
            if (room < n) n = room;
            if (n > 0) {
                std::memcpy(*uc, *wc, size_t(n));
                *uc += n;
                *wc += n;
                avail -= n;
                c->dataLeft -= n;
                c->payloadLeft -= n;
                if constexpr (utf8Through) {
                    int r = checkCopied(c, *uc - n, uc);
                    if (r != kOk) return r;
                }
            }
        }
        // A conversion is done when its count is; a copy when its bytes are.
        const bool done = converts ? c->checkLeft == 0 : c->dataLeft == 0;
        if (!done && avail > 0) {
            c->charsLeft = converts ? c->checkLeft : c->dataLeft;
            return TSTextUserBoundary;
        }
        if (done && c->payloadLeft > 0 && avail > 0) {
            int64_t skip = avail < c->payloadLeft ? avail : c->payloadLeft;
            *wc += skip;
            c->payloadLeft -= skip;
        }
        if (c->payloadLeft > 0) return TSTextWireBoundary;
        return finish(c);
    }

    static int gather(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
        int64_t avail = (*wc && we > *wc) ? we - *wc : 0;
        if constexpr (through) {
            // UTF-8 that the input holds whole is checked and sized where it
            // lies, below; the straight copy is for a payload that spans
            // pieces of input, which would otherwise be gathered first. A
            // conversion goes straight only for a caller that lends its
            // block: any other is told the exact size first.
            if (!c->accumulator && c->payloadLeft > 0 && (!utf8Through || avail < c->payloadLeft) &&
                (!converts || c->lendsBlocks) && (!escaped || c->payloadHere)) {
                int64_t size = directSize(c);
                if (size < 0) return TSTextReadFailure(c, TSTextFailed);
                int64_t room = (*uc && ue > *uc) ? ue - *uc : 0;
                if (room >= size || (room > 0 && c->growsInPlace)) {
                    c->convertedLength = size;
                    startDirect(c);
                    return copyThrough(c, uc, ue, wc, we);
                }
                if (room == 0) {
                    // Only the size was asked for: the payload stays on the
                    // wire until there is a buffer to copy it into.
                    c->convertedLength = size;
                    c->charsLeft = size / Dst::unit;
                    c->state = kSized;
                    return TSTextUserBoundary;
                }
            }
        }
        const uint8_t *data;
        int64_t len;
        TSTextHeapBlock *flat = nullptr;
        bool inPlace = !c->accumulator && avail >= c->payloadLeft;
        if (inPlace) {
            data = *wc;
            len = c->payloadLeft;
        } else {
            if (!c->accumulator) {
                c->accumulator = TSTextAccumulator::create(c->codec->allocate, c->codec->free);
                if (!c->accumulator) return TSTextNoMemory;
            }
            int64_t n = avail < c->payloadLeft ? avail : c->payloadLeft;
            if (n > 0) {
                if (TSChunkBuffer::write(c->accumulator->buffer, *wc, n) != n)
                    return TSTextReadFailure(c, TSTextFailed);
                *wc += n;
                c->payloadLeft -= n;
                c->accumulator->byteCount += n;
            }
            if (c->payloadLeft > 0) return TSTextWireBoundary;
            len = c->accumulator->byteCount;
            flat = TSTextHeapBlockCreate(c->codec, len);
            if (!flat) return TSTextReadFailure(c, TSTextNoMemory);
            if (len && TSChunkBuffer::read(c->accumulator->buffer, flat->data(), len) != len) {
                TSTextHeapBlockFree(c->codec, flat);
                return TSTextReadFailure(c, TSTextFailed);
            }
            TSTextAccumulator::destroy(c->accumulator);
            c->accumulator = nullptr;
            data = flat->data();
        }
        int64_t size, chars, consumed;
        if constexpr (Identity && Src::letter == 'D') {
            // Checked while it is copied, when the caller's buffer takes it all.
            int64_t room = (*uc && ue > *uc) ? ue - *uc : 0;
            if (inPlace && room >= len) {
                const uint8_t *q = data;
                int64_t left = c->charCount;
                if (utf8CopyScan(*uc, q, data + len, left) == kOk) {
                    c->convertedLength = q - data;
                    *uc += q - data;
                    *wc += c->payloadLeft;
                    c->payloadLeft = 0;
                    return finish(c);
                }
            }
        }
        int r = pass(c, data, len, nullptr, size, chars, consumed);
        if (r != kOk) {
            TSTextHeapBlockFree(c->codec, flat);
            return TSTextReadFailure(c, code(r));
        }
        c->convertedLength = size;
        int64_t room = (*uc && ue > *uc) ? ue - *uc : 0;
        uint8_t *out;
        TSTextHeapBlock *block = nullptr;
        if (size <= room) {
            out = *uc;
        } else {
            block = TSTextHeapBlockCreate(c->codec, size);
            if (!block) {
                TSTextHeapBlockFree(c->codec, flat);
                return TSTextReadFailure(c, TSTextNoMemory);
            }
            out = block->data();
        }
        pass(c, data, len, out, size, chars, consumed);
        TSTextHeapBlockFree(c->codec, flat);
        // The whole payload is used: bytes after the last character go too.
        if (inPlace) {
            *wc += c->payloadLeft;
            c->payloadLeft = 0;
        }
        if (!block) {
            *uc += size;
            return finish(c);
        }
        block->size = size;
        c->heapSlot = block;
        c->state = kDeliver;
        return deliver(c, uc, ue);
    }

    static int deliver(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue) {
        auto *block = static_cast<TSTextHeapBlock *>(c->heapSlot);
        if (!block) return TSTextFailed;
        int64_t rest = block->size - block->pos;
        int64_t room = (*uc && ue > *uc) ? ue - *uc : 0;
        const uint8_t *p = block->data() + block->pos;
        int64_t n = wholeCharacters<Dst>(p, room < rest ? room : rest, block->data() + block->size);
        if (n > 0) {
            std::memcpy(*uc, p, size_t(n));
            *uc += n;
            block->pos += n;
            rest -= n;
        }
        if (rest == 0) return finish(c);
        // What is still to come, in units of the caller's kind.
        c->charsLeft = rest / Dst::unit;
        return TSTextUserBoundary;
    }

    static int resume(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
        c->resume = resume;
        switch (c->state) {
        case kGather: return gather(c, uc, ue, wc, we);
        case kDeliver: return deliver(c, uc, ue);
        case kSized:
            if constexpr (through) {
                int64_t room = (*uc && ue > *uc) ? ue - *uc : 0;
                if (room >= c->convertedLength || (room > 0 && c->growsInPlace)) {
                    startDirect(c);
                    return copyThrough(c, uc, ue, wc, we);
                }
                if (room == 0) return TSTextUserBoundary;
            }
            // A buffer too small for the whole text: delivered in parts.
            c->state = kGather;
            c->charsLeft = c->charCount;
            return gather(c, uc, ue, wc, we);
        case kDirect:
            if constexpr (through) return copyThrough(c, uc, ue, wc, we);
            return TSTextFailed;
        default: return TSTextFailed;
        }
    }
};

// --- letter headers ------------------------------------------------------------

template <class Src>
TSTextCodecResume readerFor(uint8_t kind, bool raw) {
    (void)raw;
    switch (kind) {
    case TSEncodingBytes:
        return Reader<Src, ToBytes, Src::letter == 'B'>::resume;
    case TSEncodingUCS2: return Reader<Src, ToUCS2>::resume;
    case TSEncodingUTF8:
        return Reader<Src, ToUTF8, Src::letter == 'D'>::resume;
    case TSEncodingUTF16: return Reader<Src, ToUTF16, Src::letter == 'E'>::resume;
    case TSEncodingUTF32: return Reader<Src, ToUTF32>::resume;
    case TSEncodingEscaped:
        if constexpr (Src::letter == 'A') return Reader<Src, ToEscaped<true>, true>::resume;
        else return Reader<Src, ToEscaped<false>>::resume;
    }
    return nullptr;
}

TSTextCodecResume memberFor(char letter, uint8_t kind) {
    switch (letter) {
    case 'A':
        // Pairs written as two escapes join for the kinds that hold them.
        if (kind == TSEncodingUTF8 || kind == TSEncodingUTF16 || kind == TSEncodingUTF32)
            return readerFor<WireASource<true>>(kind, false);
        return readerFor<WireASource<false>>(kind, false);
    case 'B': return readerFor<WireBSource>(kind, false);
    case 'C': return readerFor<WireCSource>(kind, false);
    case 'D': return readerFor<WireDSource>(kind, false);
    case 'E': return readerFor<WireESource>(kind, false);
    case 'F': return readerFor<WireFSource>(kind, false);
    default: return readerFor<WireGSource>(kind, false);
    }
}

const char *preference(char letter) {
    switch (letter) {
    case 'A': return "\x02\x08\x10\x20\x40\x04";
    case 'B': return "\x04\x08\x10\x20\x40\x02";
    case 'C': return "\x08\x10\x20\x40\x02\x04";
    case 'D': return "\x10\x08\x20\x40\x02\x04";
    case 'E': return "\x20\x08\x10\x40\x02\x04";
    case 'F': return "\x40\x20\x10\x02\x08\x04";
    default: return "\x08\x10\x20\x40\x02\x04";
    }
}

int startConverter(TSTextCodecContext *c, char letter, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
    for (const char *k = preference(letter); *k; ++k) {
        uint8_t kind = uint8_t(*k);
        if (!(c->userKind & kind)) continue;
        c->userKind = kind;
        c->swapUnits = 0;
        c->state = kGather;
        c->resume = memberFor(letter, kind);
        return c->resume(c, uc, ue, wc, we);
    }
    return TSTextReadFailure(c, TSTextFailed);
}

template <char Letter>
int letterReader(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
    c->resume = letterReader<Letter>;
    constexpr bool oneByteCount = Letter == 'B' || Letter == 'C' || Letter == 'F';
    // Takes one header byte; never one past the payload's declared length.
    auto take = [&](uint8_t &b) -> int {
        if (!*wc || *wc >= we) return 0;
        if (c->payloadLeft <= 0) return -1;
        b = *(*wc)++;
        --c->payloadLeft;
        return 1;
    };
    uint8_t b;
    int t;
    switch (c->state) {
    case kSeparator:
        if ((t = take(b)) <= 0) return t ? TSTextReadFailure(c, TSTextFailed) : TSTextWireBoundary;
        c->separator = b;
        c->state = kCount;
        [[fallthrough]];
    case kCount:
        if ((t = take(b)) <= 0) return t ? TSTextReadFailure(c, TSTextFailed) : TSTextWireBoundary;
        if (b & 0x40) {
            c->charCount = b & 0x3F;
        } else if (b == ' ' && oneByteCount) {
            int unit = Letter == 'B' ? 1 : Letter == 'C' ? 2 : 4;
            c->charCount = c->payloadLeft / unit;
        } else if (b >= '0' && b <= '9' && !oneByteCount) {
            c->charCount = b - '0';
            c->state = kDigits;
            goto digits;
        } else {
            return TSTextReadFailure(c, TSTextFailed);
        }
        break;
    case kDigits:
    digits:
        for (;;) {
            if ((t = take(b)) <= 0) {
                c->charsLeft = c->charCount;
                return t ? TSTextReadFailure(c, TSTextFailed) : TSTextWireBoundary;
            }
            if (b == ' ') break;
            if (b < '0' || b > '9' || c->charCount > kMaxCount) return TSTextReadFailure(c, TSTextFailed);
            c->charCount = c->charCount * 10 + (b - '0');
        }
        break;
    default:
        return TSTextFailed;
    }
    c->charsLeft = c->charCount;
    return startConverter(c, Letter, uc, ue, wc, we);
}

int compactReader(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
    if (c->state != TSTextStateLetterRead) return TSTextFailed;
    c->charCount = 0;
    c->charsLeft = 0;
    return startConverter(c, 'G', uc, ue, wc, we);
}

}  // namespace

int64_t TSTextReaderCopied(const TSTextCodecContext *c) {
    return c->state == kDirect ? c->convertedLength - c->dataLeft : 0;
}

namespace {

// The payload's bytes again for [p, end), a delivery that a straight
// conversion wrote (its mark, when it has one, left out), followed by the
// bytes of a character the input cut: each character encoded as the wire
// form has it. The forms read so are canonical (strict UTF-8, UTF-16
// units as they are, bytes), so these are the bytes that came. Gives the
// count written to `to`, or -1 when memory runs out.
int64_t unconvert(const TSTextCodecContext *c, const uint8_t *p, const uint8_t *end, TSChunkBuffer *to) {
    const uint8_t kind = c->userKind, wire = c->wireKinds;
    if (c->markDelivered) p += kind == TSEncodingUTF32 ? 4 : 2;
    uint8_t piece[4096];
    int64_t n = 0, total = 0;
    auto flush = [&] {
        if (n > 0 && TSChunkBuffer::write(to, piece, n) != n) return false;
        total += n;
        n = 0;
        return true;
    };
    while (p < end) {
        uint32_t cp;
        if (kind == TSEncodingUTF8) {
            Char ch;
            if (utf8Next(p, end, ch) != kOk) break;
            cp = ch.cp;
            p += ch.used;
        } else if (kind == TSEncodingUTF32) {
            cp = le32(p);
            p += 4;
        } else {
            cp = le16(p);
            p += 2;
            if (kind == TSEncodingUTF16 && isHigh(cp) && end - p >= 2 && isLow(le16(p))) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (le16(p) - 0xDC00);
                p += 2;
            }
        }
        if (wire == TSEncodingBytes) piece[n++] = uint8_t(cp);
        else if (wire == TSEncodingUTF8) n += utf8Put(cp, piece + n);
        else if (cp < 0x10000) n += putLE16(piece + n, cp) - (piece + n);
        else n += utf16LEPut(cp, piece + n);
        if (n > int64_t(sizeof piece) - 8 && !flush()) return -1;
    }
    std::memcpy(piece + n, c->cutBytes, c->cutCount);
    n += c->cutCount;
    return flush() ? total : -1;
}

// Whether a straight road delivers the payload's own bytes (bytes as
// bytes, UTF-8 as UTF-8) rather than their conversion.
bool copiesBytes(const TSTextCodecContext *c) {
    return c->wireKinds == c->userKind && (c->userKind == TSEncodingBytes || c->userKind == TSEncodingUTF8);
}

}  // namespace

int TSTextReaderSuspend(TSTextCodecContext *c, const uint8_t *reached) {
    if (c->state != kDirect) return 0;
    // The copy ran straight into the caller's buffer and ends at `reached`;
    // those bytes left the wire, so they are kept here and the rest of the
    // payload is gathered behind them as for any other reader. A conversion
    // keeps the wire's bytes of what it delivered.
    int64_t copied = c->convertedLength - c->dataLeft;
    // Escaped text cannot be encoded back: what it delivered is lost, and
    // the payload fails rather than be given again otherwise than it came.
    if (c->wireKinds == TSEncodingEscaped) return TSTextReadFailure(c, TSTextFailed);
    c->accumulator = TSTextAccumulator::create(c->codec->allocate, c->codec->free);
    if (!c->accumulator) return TSTextReadFailure(c, TSTextNoMemory);
    if (!copiesBytes(c)) {
        copied = unconvert(c, reached - copied, reached, c->accumulator->buffer);
        if (copied < 0) return TSTextReadFailure(c, TSTextNoMemory);
    } else if (copied > 0 && TSChunkBuffer::write(c->accumulator->buffer, reached - copied, copied) != copied) {
        return TSTextReadFailure(c, TSTextNoMemory);
    }
    c->accumulator->byteCount = copied;
    c->cutCount = 0;
    c->state = kGather;
    c->charsLeft = c->charCount;
    return 0;
}

int TSTextReaderLend(TSTextCodecContext *c, uint8_t *reached, void *block, void (*release)(void *, void *),
                     void *data, int form) {
    if (c->state != kDirect || !block || !release) return 0;
    c->lentBlock = static_cast<uint8_t *>(block);
    c->lentAt = reached;
    c->lentRelease = release;
    c->lentData = data;
    c->lentForm = form;
    return 1;
}

int64_t TSTextReaderArrivedSize(const TSTextCodecContext *c, int64_t inInput) {
    if (c->state != kSized || c->payloadLeft <= 0 || inInput >= c->payloadLeft) return c->convertedLength;
    return int64_t(double(c->convertedLength) * double(inInput) / double(c->payloadLeft));
}

void *TSTextReaderTakeBack(TSTextCodecContext *c, int form, uint8_t **reached) {
    if (!c->lentBlock || c->lentForm != form || c->state != kDirect) return nullptr;
    void *block = c->lentBlock;
    *reached = c->lentAt;
    TSTextCodecForgetLent(c);
    return block;
}

int TSTextReaderSettle(TSTextCodecContext *c) {
    if (!c->lentBlock) return 0;
    int e = TSTextReaderSuspend(c, c->lentAt);
    TSTextCodecFreeLent(c);
    return e;
}

int TSTextReaderChangeKind(TSTextCodecContext *c, uint8_t kinds) {
    if (c->state < kGather || c->state > kDirect || (c->userKind & kinds) || !c->wireKinds) return 0;
    // A lent block was settled before (its bytes are gathered again), so a
    // straight copy still under way, like a block being delivered, holds
    // what the caller already has.
    if (c->state == kDeliver || c->state == kDirect) return -1;
    // The payload's letter, from its kind's bit (0x80 is the compact form).
    const char letter = c->wireKinds == 0x80 ? 'G' : char(0x40 + __builtin_ctz(c->wireKinds));
    for (const char *k = preference(letter); *k; ++k) {
        const uint8_t kind = uint8_t(*k);
        if (!(kinds & kind)) continue;
        c->userKind = kind;
        c->resume = memberFor(letter, kind);
        // A size the first kind gave says nothing of this one.
        c->state = kGather;
        c->charsLeft = c->charCount;
        c->markDelivered = 0;
        c->cutCount = 0;
        return 0;
    }
    return -1;
}

TSTextCodecResume TSTextLetterReader(char letter) {
    switch (letter) {
    case 'A': return letterReader<'A'>;
    case 'B': return letterReader<'B'>;
    case 'C': return letterReader<'C'>;
    case 'D': return letterReader<'D'>;
    case 'E': return letterReader<'E'>;
    case 'F': return letterReader<'F'>;
    case 'G':
    case 0: return compactReader;
    default: return nullptr;
    }
}
