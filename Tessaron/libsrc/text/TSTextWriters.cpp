// The codec's writers: one template over (decoder of the caller's text,
// encoder of the wire form) serves every user kind and wire letter.
//
// A writer first makes sure of the whole text: when the caller's buffer holds
// all of it, a sizing pass validates it and counts the bytes it will take, the
// header goes out and the data are converted straight into the wire buffer
// (no allocation). When the text comes in pieces, it is converted into the
// context's accumulator first. Either way no byte of a token is written
// before every character has been accepted, so the header always announces
// exactly the data that follow.
//
// States: 1 entry (from the dispatcher), 34 converting into the accumulator,
// 35 header being copied out of the work area, 36 data from the caller's
// buffer, 37 data from the accumulator; 109 and 110 the escaped collector.
#include <algorithm>
#include <cstring>

#include "TSTextCodecMembers.h"
#include "TSTokenKind.h"
#include "TSTextUnits.h"

using namespace tstext;

namespace {

enum : int64_t { kConvert = 34, kHeader = 35, kDirectData = 36, kAccData = 37, kCollect = 109, kNested = 110 };
// kStraight: the data still to write are the caller's bytes as they are.
enum : uint8_t { kFirstDone = 0x01, kCutDone = 0x02, kDirect = 0x04, kStraight = 0x08, kWhole = 0x80 };

// --- decoders of the caller's text -------------------------------------------

struct UCS2Source {
    static constexpr uint8_t kind = TSEncodingUCS2;
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, bool, int64_t, Char &ch) {
        if (end - p < 2) return kNeedMore;
        ch = Char{le16(p), 2, 1, true, false, true, false, false};
        return kOk;
    }
};

// UCS-2 text for the 'E' form, whose count takes a surrogate pair as one
// character: a high unit followed by a low one goes out as one character.
struct UCS2PairSource {
    static constexpr uint8_t kind = TSEncodingUCS2;
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, bool complete, int64_t left, Char &ch) {
        if (end - p < 2) return kNeedMore;
        uint32_t u = le16(p);
        ch = Char{u, 2, 1, true, false, true, false, false};
        if (isHigh(u) && left >= 2) {
            if (end - p < 4) return complete ? kOk : kNeedMore;
            uint32_t v = le16(p + 2);
            if (isLow(v)) ch = Char{0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), 4, 2, true, false, false, false, false};
        }
        return kOk;
    }
    static int scan(TSTextCodecContext *c, const uint8_t *&p, const uint8_t *end, int64_t &left, int64_t &count) {
        while (left > 0) {
            Char ch;
            if (next(c, p, end, false, left, ch) != kOk) return kNeedMore;
            p += ch.used;
            left -= ch.chars;
            ++count;
        }
        return kOk;
    }
};

struct BytesSource {
    static constexpr uint8_t kind = TSEncodingBytes;
    static int scan(TSTextCodecContext *, const uint8_t *&p, const uint8_t *end, int64_t &left, int64_t &count) {
        int64_t n = end - p < left ? end - p : left;
        p += n;
        left -= n;
        count += n;
        return left ? kNeedMore : kOk;
    }
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, bool, int64_t, Char &ch) {
        if (p >= end) return kNeedMore;
        ch = Char{p[0], 1, 1, true, false, false, false, false};
        return kOk;
    }
};

struct UTF8Source {
    static constexpr uint8_t kind = TSEncodingUTF8;
    static int next(TSTextCodecContext *c, const uint8_t *p, const uint8_t *end, bool complete, int64_t left, Char &ch) {
        if (!(c->flags & kFirstDone) && left > 0) {
            if (p >= end) return kNeedMore;
            if (p[0] == 0xEF && end - p < 3 && !complete) return kNeedMore;
            c->flags |= kFirstDone;
            if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
                ch = Char{0xFEFF, 3, 1, false, false, false, false, false};
                return kOk;
            }
        }
        int r = utf8Next(p, end, ch);
        return (r == kNeedMore && complete) ? kRefuse : r;
    }
    static int scan(TSTextCodecContext *, const uint8_t *&p, const uint8_t *end, int64_t &left, int64_t &count) {
        int64_t before = left;
        int r = utf8Scan(p, end, left);
        count += before - left;
        return r;
    }
};

template <bool LoneLowFails>
struct UTF16Source {
    static constexpr uint8_t kind = TSEncodingUTF16;
    static int next(TSTextCodecContext *c, const uint8_t *p, const uint8_t *end, bool complete, int64_t left, Char &ch) {
        if (end - p < 2) return (complete && p < end) ? kRefuse : kNeedMore;
        if (!(c->flags & kFirstDone) && left > 0) {
            c->flags |= kFirstDone;
            c->swapUnits = 1;
            if ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)) {
                c->swapUnits = p[0] == 0xFE;
                ch = Char{0xFEFF, 2, 1, false, false, false, false, false};
                return kOk;
            }
        }
        auto unit = [&](const uint8_t *q) { return c->swapUnits ? be16(q) : le16(q); };
        uint32_t u = unit(p);
        ch = Char{u, 2, 1, true, false, false, false, false};
        if (isHigh(u)) {
            if (end - p < 4) return complete ? kRefuse : kNeedMore;
            uint32_t v = unit(p + 2);
            if (!isLow(v)) return kRefuse;
            ch.cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
            ch.used = 4;
        } else if (isLow(u)) {
            if (LoneLowFails) return kFail;
            ch.emit = false;  // left out, and so not counted in the header either
        }
        return kOk;
    }
    // Only for units in machine order, where the 'E' form is the text itself.
    static int scan(TSTextCodecContext *, const uint8_t *&p, const uint8_t *end, int64_t &left, int64_t &count) {
        int64_t before = left;
        int r = utf16Scan(p, end, left, false);
        count += before - left;
        return r;
    }
};

struct UTF32Source {
    static constexpr uint8_t kind = TSEncodingUTF32;
    static int next(TSTextCodecContext *c, const uint8_t *p, const uint8_t *end, bool complete, int64_t left, Char &ch) {
        if (end - p < 4) return (complete && p < end) ? kRefuse : kNeedMore;
        if (!(c->flags & kFirstDone) && left > 0) {
            c->flags |= kFirstDone;
            c->swapUnits = 1;
            uint32_t first = le32(p);
            if (first == 0x0000FEFF || first == 0xFFFE0000) {
                c->swapUnits = first != 0x0000FEFF;
                ch = Char{0xFEFF, 4, 1, false, false, false, false, false};
                return kOk;
            }
        }
        ch = Char{c->swapUnits ? be32(p) : le32(p), 4, 1, true, false, false, false, true};
        // A unit that is no code point in the order read (text without the
        // native mark is read swapped) would reach the peer undecodable.
        if (isSurrogate(ch.cp) || ch.cp > 0x10FFFF) return kRefuse;
        return kOk;
    }
};

template <bool Combine>
struct EscapedSource {
    static constexpr uint8_t kind = TSEncodingEscaped;
    static int next(TSTextCodecContext *, const uint8_t *p, const uint8_t *end, bool complete, int64_t left, Char &ch) {
        return escapedNext(p, end, complete, left, Combine, ch);
    }
};

// --- encoders of the wire form -------------------------------------------------
// put() writes one character and gives its size, or kFail / kRefuse.

template <uint8_t K>
struct WireC {
    static constexpr char letter = 'C';
    static constexpr int countStyle = 1;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        uint32_t c = ch.named ? 0xFFFD : ch.cp;
        if (c > 0xFFFF) return kRefuse;  // UCS-2 cannot hold it
        putBE16(o, c);
        return 2;
    }
};

template <uint8_t K>
struct WireD {
    static constexpr char letter = 'D';
    static constexpr int countStyle = 2;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *raw, uint8_t *o) {
        if (K == TSEncodingUTF8) {
            std::memcpy(o, raw, size_t(ch.used));
            return ch.used;
        }
        uint32_t c = ch.named ? 0xFFFD : ch.cp;
        if (isSurrogate(c)) return K == TSEncodingUCS2 ? kFail : kRefuse;
        if (c > 0x10FFFF) return kRefuse;
        return utf8Put(c, o);
    }
};

template <uint8_t K>
struct WireE {
    static constexpr char letter = 'E';
    static constexpr int countStyle = 2;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        uint32_t c = ch.named ? 0xFFFD : ch.cp;
        if (K == TSEncodingUCS2 && c <= 0xFFFF) {
            putLE16(o, c);  // a unit, even a surrogate, goes as it is
            return 2;
        }
        return utf16LEPut(c, o);
    }
};

template <uint8_t K>
struct WireF {
    static constexpr char letter = 'F';
    static constexpr int countStyle = 1;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        putLE32(o, ch.named ? 0xFFFD : ch.cp);
        return 4;
    }
};

template <uint8_t K>
struct WireB {
    static constexpr char letter = 'B';
    static constexpr int countStyle = 1;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        // Escaped text gives bytes 0..254 only: 255 has no escape-free meaning here.
        if (ch.named || ch.cp > (K == TSEncodingEscaped ? 254u : 255u)) return kRefuse;
        o[0] = uint8_t(ch.cp);
        return 1;
    }
};

template <uint8_t K>
struct WireA {
    static constexpr char letter = 'A';
    static constexpr int countStyle = 2;
    // A peer that does not read six-digit escapes gets a character above
    // U+FFFF as its two surrogates, each a "\:" escape (two characters).
    static bool split(const TSTextCodecContext *c, const Char &ch) {
        return !c->sixDigitEscapes && !ch.named && ch.cp > 0xFFFF && ch.cp <= 0x10FFFF;
    }
    static int chars(const TSTextCodecContext *c, const Char &ch) { return split(c, ch) ? 2 : 1; }
    static int put(TSTextCodecContext *c, const Char &ch, const uint8_t *raw, uint8_t *o) {
        if (split(c, ch)) {
            char *cur = reinterpret_cast<char *>(o);
            uint32_t v = ch.cp - 0x10000;
            int n = TSEscapeCodePoint(0xD800 + (v >> 10), &cur);
            return n + TSEscapeCodePoint(0xDC00 + (v & 0x3FF), &cur);
        }
        if (K == TSEncodingEscaped) {
            std::memcpy(o, raw, size_t(ch.used));
            return ch.used;
        }
        if (ch.cp > 0x10FFFF) return kRefuse;
        char *cur = reinterpret_cast<char *>(o);
        return TSEscapeCodePoint(ch.cp, &cur);
    }
};

template <uint8_t K>
struct WireG {
    static constexpr char letter = 0;
    static constexpr int countStyle = 0;
    // The kinds whose text may arrive in pieces take a decimal length and cut
    // a real number's text at its first byte that is no part of a number.
    static constexpr bool piecewise = K == TSEncodingEscaped || K == TSEncodingBytes || K == TSEncodingUCS2;
    static int put(TSTextCodecContext *, const Char &ch, const uint8_t *, uint8_t *o) {
        uint32_t c = ch.named ? 0xFFFD : ch.cp;
        if (c > 0xFFFF || (K == TSEncodingUTF32 && isSurrogate(c))) return kRefuse;
        return TSWriteCompactChar(uint16_t(c), &o);
    }
};

template <class Enc>
constexpr bool isG() { return Enc::letter == 0; }

// Characters the wire form counts for one character written.
template <class Enc>
int wireChars(const TSTextCodecContext *c, const Char &ch) {
    if constexpr (requires { Enc::chars(c, ch); }) return Enc::chars(c, ch);
    else return 1;
}

uint8_t legacyKind(uint64_t kind) {
    switch (kind) {
    case '"': return 'S';
    case '#': return 'Y';
    case '*': return 'R';
    case '+': return 'I';
    default: return uint8_t(kind);
    }
}

// --- the writer ---------------------------------------------------------------

// Identity: the wire bytes are the caller's bytes (after a dropped mark), so
// the data are copied as they are once the text has been checked. Unswapped:
// the same, for UTF-16 given in machine order.
template <class Src, class Enc, bool Identity = false, bool Unswapped = false>
struct Writer {
    static int code(int r) { return r == kRefuse ? TSTextNotRepresentable : TSTextFailed; }

    static bool identity(const TSTextCodecContext *c) {
        // Escaped text copied as 'A' is rewritten where six-digit escapes
        // must become surrogate pairs.
        if constexpr (Enc::letter == 'A')
            if (!c->sixDigitEscapes) return false;
        return Identity || (Unswapped && c->swapUnits == 0);
    }

    // The G form of a real number's text ends at the first byte outside
    // 0x21..0xFE; gives the bytes of `o` that stay.
    static int cut(TSTextCodecContext *c, const uint8_t *o, int n) {
        if constexpr (isG<Enc>()) {
            if (Enc::piecewise && c->tokenKind == '*') {
                if (c->flags & kCutDone) return 0;
                for (int i = 0; i < n; ++i)
                    if (o[i] < 0x21 || o[i] > 0xFE) {
                        c->flags |= kCutDone;
                        return i;
                    }
            }
        }
        return n;
    }

    // Builds the token's header for `dataBytes` bytes of wire text: 0, or
    // TSTextNotRepresentable when the payload or its character count would
    // reach the count limit, which every reader of this library refuses (2):
    // such a text is refused here, before a byte of it is placed.
    static int buildHeader(TSTextCodecContext *c, int64_t dataBytes) {
        uint8_t *end = c->workArea + TSTextWorkAreaSize;
        uint8_t *p = end;
        uint64_t n = uint64_t(c->charCount);
        if (Enc::countStyle == 1) *--p = n < 64 ? uint8_t(0x40 | n) : uint8_t(' ');
        if (Enc::countStyle == 2) p = TSTextLengthPrefix(n, p);
        if constexpr (!isG<Enc>()) {
            *--p = c->separator;
            *--p = uint8_t(Enc::letter);
        }
        int64_t h = end - p;
        if (dataBytes >= TSTokenCountLimit - h || c->charCount >= TSTokenCountLimit) return TSTextNotRepresentable;
        uint64_t L = uint64_t(h + dataBytes);
        bool decimal = false;
        if constexpr (isG<Enc>()) decimal = Enc::piecewise;
        p = decimal ? TSTextDecimalPrefix(L, p) : TSTextLengthPrefix(L, p);
        *--p = isG<Enc>() ? legacyKind(c->tokenKind) : uint8_t(c->tokenKind);
        c->pendingCount = uint8_t(end - p);
        c->pendingIndex = uint8_t(h);
        c->dataLeft = dataBytes;
        c->payloadLeft = int64_t(L);
        c->state = kHeader;
        return 0;
    }

    static int finish(TSTextCodecContext *c) {
        TSTextCodecFreeHeld(c);
        c->charsLeft = 0;
        c->payloadLeft = 0;
        c->state = TSTextStateBetween;
        c->resume = TSTextWriteDispatch;
        return TSTextComplete;
    }

    // UTF-8 text that fills the caller's buffer exactly and fits the wire
    // buffer with its header is checked while it is copied: one pass over
    // the text. Nothing counts as written unless all of it is accepted.
    static int tryOnePass(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
        if constexpr (Identity && Src::kind == TSEncodingUTF8) {
            if (!*uc || !*wc || !we || c->charsLeft <= 0) return 0;
            const uint8_t *p = *uc;
            int64_t chars = c->charsLeft;
            if (p < ue && p[0] == 0xEF) {
                if (ue - p < 3 || p[1] != 0xBB || p[2] != 0xBF) return 0;
                p += 3;
                --chars;
            }
            int64_t bytes = ue - p;
            uint8_t head[48];
            uint8_t *h = TSTextLengthPrefix(uint64_t(chars), head + sizeof head);
            *--h = c->separator;
            *--h = 'D';
            int64_t payload = (head + sizeof head - h) + bytes;
            if (payload >= TSTokenCountLimit || chars >= TSTokenCountLimit) return 0;  // refused by the sizing pass
            h = TSTextLengthPrefix(uint64_t(payload), h);
            *--h = uint8_t(c->tokenKind);
            int64_t headLength = head + sizeof head - h;
            if (we - *wc < headLength + bytes) return 0;
            const uint8_t *q = p;
            int64_t left = chars;
            if (utf8CopyScan(*wc + headLength, q, ue, left) != kOk || q != ue) return 0;
            std::memcpy(*wc, h, size_t(headLength));
            *wc += headLength + bytes;
            *uc = ue;
            return finish(c);
        }
        return 0;
    }

    // Sizes the whole text when the caller's buffer holds all of it; 1 when
    // it does (header built), 0 when it does not, or a failure code.
    static int trySizing(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue) {
        if constexpr (isG<Enc>()) return 0;
        if (!*uc) return c->charsLeft == 0 ? sizeEmpty(c) : 0;
        const uint8_t *p = *uc;
        const uint8_t *end = ue;
        bool complete = c->flags & kWhole;
        uint8_t savedFlags = c->flags, savedSwap = c->swapUnits;
        int64_t left = c->charsLeft, count = 0, bytes = 0, mark = 0;
        uint8_t scratch[kCharRoom];
        while (left > 0) {
            if constexpr (Src::kind == TSEncodingEscaped && Enc::letter == 'A') {
                // In escaped text every byte but a backslash is one character
                // that the 'A' form writes as it stands: names and plain text
                // are counted a run at a time instead of decoded one by one.
                const uint8_t *stop = p + std::min<int64_t>(left, end - p);
                const void *slash = std::memchr(p, '\\', size_t(stop - p));
                const uint8_t *q = slash ? static_cast<const uint8_t *>(slash) : stop;
                bytes += q - p;
                count += q - p;
                left -= q - p;
                p = q;
                if (left == 0) break;
            }
            if constexpr (requires { &Src::scan; }) {
                bool started = (c->flags & kFirstDone) || Src::kind == TSEncodingBytes || Src::kind == TSEncodingUCS2;
                if (started && identity(c)) {
                    // The rest only needs checking and counting.
                    const uint8_t *q = p;
                    int r = Src::scan(c, q, end, left, count);
                    if (r == kNeedMore) {
                        c->flags = savedFlags;
                        c->swapUnits = savedSwap;
                        return 0;
                    }
                    if (r < 0) return code(r);
                    bytes += q - p;
                    p = q;
                    break;
                }
            }
            Char ch;
            int r = Src::next(c, p, end, complete, left, ch);
            if (r == kNeedMore) {
                c->flags = savedFlags;
                c->swapUnits = savedSwap;
                return 0;
            }
            if (r < 0) return code(r);
            if (!ch.emit && ch.cp == 0xFEFF) mark = ch.used;
            if (ch.emit) {
                int n = Enc::put(c, ch, p, scratch);
                if (n < 0) return code(n);
                bytes += n;
                count += wireChars<Enc>(c, ch);
            }
            p += ch.used;
            left -= ch.chars;
        }
        // The mark is consumed now; the data pass starts after it.
        if (mark) {
            *uc += mark;
            c->charsLeft -= 1;
        }
        c->charCount = count;
        c->flags |= kDirect;
        if (int r = buildHeader(c, bytes)) return r;
        return 1;
    }

    static int sizeEmpty(TSTextCodecContext *c) {
        c->charCount = 0;
        c->flags |= kDirect;
        if (int r = buildHeader(c, 0)) return r;
        return 1;
    }

    // Next character of text that may come in pieces: an incomplete one is
    // held in the work area until the rest arrives.
    static int fetch(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, Char &ch, uint8_t *raw, const uint8_t **rawp) {
        if (c->holdCount) {
            for (;;) {
                int r = Src::next(c, c->workArea, c->workArea + c->holdCount, false, c->charsLeft, ch);
                if (r == kOk) {
                    std::memcpy(raw, c->workArea, size_t(ch.used));
                    std::memmove(c->workArea, c->workArea + ch.used, size_t(c->holdCount - ch.used));
                    c->holdCount = uint8_t(c->holdCount - ch.used);
                    *rawp = raw;
                    return kOk;
                }
                if (r < 0) return r;
                if (!*uc || *uc >= ue) return kNeedMore;
                if (c->holdCount >= kMaxHold) return kRefuse;
                c->workArea[c->holdCount++] = *(*uc)++;
            }
        }
        if (!*uc || *uc >= ue) return kNeedMore;
        int r = Src::next(c, *uc, ue, (c->flags & kWhole) != 0, c->charsLeft, ch);
        if (r == kOk) {
            *rawp = *uc;
            *uc += ch.used;
            return kOk;
        }
        if (r == kNeedMore) {
            int64_t n = ue - *uc;
            if (n >= kMaxHold) return kRefuse;
            std::memcpy(c->workArea, *uc, size_t(n));
            c->holdCount = uint8_t(n);
            *uc = ue;
        }
        return r;
    }

    static int convert(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue) {
        if (!c->accumulator) {
            c->accumulator = TSTextAccumulator::create(c->codec->allocate, c->codec->free);
            if (!c->accumulator) return TSTextNoMemory;
        }
        TSTextAccumulator *acc = c->accumulator;
        uint8_t stage[4096];
        int staged = 0;
        uint8_t raw[kCharRoom];
        auto flush = [&]() {
            if (staged && TSChunkBuffer::write(acc->buffer, stage, staged) != staged) return false;
            staged = 0;
            return true;
        };
        int result = TSTextUserBoundary;
        while (c->charsLeft > 0) {
            Char ch;
            const uint8_t *rawp = nullptr;
            int r = fetch(c, uc, ue, ch, raw, &rawp);
            if (r == kNeedMore) break;
            if (r < 0) {
                result = code(r);
                break;
            }
            c->charsLeft -= ch.chars;
            if (!ch.emit) continue;
            if (int(sizeof stage) - staged < kCharRoom && !flush()) {
                result = TSTextFailed;
                break;
            }
            int n = Enc::put(c, ch, rawp, stage + staged);
            if (n < 0) {
                result = code(n);
                break;
            }
            n = cut(c, stage + staged, n);
            staged += n;
            acc->byteCount += n;
            // Text gathered past the count limit can never be sent: the
            // put stops gathering it.
            if (acc->byteCount >= TSTokenCountLimit) {
                result = TSTextNotRepresentable;
                break;
            }
            c->charCount += wireChars<Enc>(c, ch);
        }
        if (!flush()) return TSTextFailed;
        if (result != TSTextUserBoundary) return result;
        if (c->charsLeft > 0) {
            c->state = kConvert;
            return TSTextUserBoundary;
        }
        acc->characterCount = c->charCount;
        if (int r = buildHeader(c, acc->byteCount)) return r;
        return TSTextComplete;
    }

    static int header(TSTextCodecContext *c, uint8_t **wc, uint8_t *we) {
        int64_t room = (*wc && we > *wc) ? we - *wc : 0;
        int64_t n = room < c->pendingCount ? room : c->pendingCount;
        std::memcpy(*wc, c->workArea + TSTextWorkAreaSize - c->pendingCount, size_t(n));
        *wc += n;
        c->pendingCount = uint8_t(c->pendingCount - n);
        c->payloadLeft = (c->pendingCount < c->pendingIndex ? c->pendingCount : c->pendingIndex) + c->dataLeft;
        if (c->pendingCount) return TSTextWireBoundary;
        c->state = (c->flags & kDirect) ? kDirectData : kAccData;
        if (c->state == kDirectData && identity(c)) c->flags |= kStraight;
        return TSTextComplete;
    }

    static int direct(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
        if (identity(c)) {
            int64_t room = we - *wc, have = *uc ? ue - *uc : 0;
            int64_t n = c->dataLeft;
            if (room < n) n = room;
            if (have < n) n = have;
            if (n > 0) {
                std::memcpy(*wc, *uc, size_t(n));
                *wc += n;
                *uc += n;
                c->dataLeft -= n;
                c->payloadLeft -= n;
            }
            if (c->dataLeft == 0) return finish(c);
            return have <= n ? TSTextUserBoundary : TSTextWireBoundary;
        }
        {
            uint8_t out[kCharRoom];
            // Bytes of a character that did not fit the last wire buffer.
            if (c->pendingCount) {
                int64_t n = we - *wc < c->pendingCount ? we - *wc : c->pendingCount;
                std::memcpy(*wc, c->workArea + TSTextWorkAreaSize - c->pendingCount, size_t(n));
                *wc += n;
                c->pendingCount = uint8_t(c->pendingCount - n);
                c->dataLeft -= n;
                c->payloadLeft -= n;
                if (c->pendingCount) return TSTextWireBoundary;
            }
            while (c->dataLeft > 0) {
                Char ch;
                if (!*uc || *uc >= ue) return TSTextUserBoundary;
                int r = Src::next(c, *uc, ue, (c->flags & kWhole) != 0, c->charsLeft, ch);
                if (r == kNeedMore) return TSTextUserBoundary;
                if (r < 0) return code(r);
                if (ch.emit) {
                    int n = Enc::put(c, ch, *uc, out);
                    if (n < 0) return code(n);
                    int64_t room = we - *wc;
                    if (room == 0) return TSTextWireBoundary;
                    int64_t k = room < n ? room : n;
                    std::memcpy(*wc, out, size_t(k));
                    *wc += k;
                    c->dataLeft -= k;
                    c->payloadLeft -= k;
                    if (k < n) {
                        std::memcpy(c->workArea + TSTextWorkAreaSize - (n - k), out + k, size_t(n - k));
                        c->pendingCount = uint8_t(n - k);
                        *uc += ch.used;
                        c->charsLeft -= ch.chars;
                        return TSTextWireBoundary;
                    }
                }
                *uc += ch.used;
                c->charsLeft -= ch.chars;
            }
            return finish(c);
        }
    }

    static int accData(TSTextCodecContext *c, uint8_t **wc, uint8_t *we) {
        int64_t room = we - *wc;
        int64_t n = room < c->dataLeft ? room : c->dataLeft;
        if (n > 0) {
            if (TSChunkBuffer::read(c->accumulator->buffer, *wc, n) != n) return TSTextFailed;
            *wc += n;
            c->dataLeft -= n;
            c->payloadLeft -= n;
        }
        if (c->dataLeft) return TSTextWireBoundary;
        return finish(c);
    }

    static int resume(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
        c->resume = resume;
        int r;
        switch (c->state) {
        case TSTextStateOpenWrite:
            if (tryOnePass(c, uc, ue, wc, we) == TSTextComplete) return TSTextComplete;
            r = trySizing(c, uc, ue);
            if (r == 0) {
                c->state = kConvert;
                r = convert(c, uc, ue);
                if (r != TSTextComplete) return r;
            } else if (r != 1) {
                return r;
            }
            break;
        case kConvert:
            r = convert(c, uc, ue);
            if (r != TSTextComplete) return r;
            break;
        case kHeader:
        case kDirectData:
        case kAccData:
            break;
        default:
            return TSTextFailed;
        }
        if (!*wc || !we) return TSTextWireBoundary;
        if (c->state == kHeader && (r = header(c, wc, we)) != TSTextComplete) return r;
        if (c->state == kDirectData) return direct(c, uc, ue, wc, we);
        if (c->state == kAccData) return accData(c, wc, we);
        return TSTextFailed;
    }
};

template <uint8_t K, template <uint8_t> class Enc>
struct Pick;

template <template <uint8_t> class Enc>
struct Pick<TSEncodingUCS2, Enc> { using T = Writer<UCS2Source, Enc<TSEncodingUCS2>>; };
template <template <uint8_t> class Enc>
struct Pick<TSEncodingBytes, Enc> { using T = Writer<BytesSource, Enc<TSEncodingBytes>>; };
template <template <uint8_t> class Enc>
struct Pick<TSEncodingUTF8, Enc> { using T = Writer<UTF8Source, Enc<TSEncodingUTF8>>; };
template <template <uint8_t> class Enc>
struct Pick<TSEncodingUTF16, Enc> { using T = Writer<UTF16Source<false>, Enc<TSEncodingUTF16>>; };
template <template <uint8_t> class Enc>
struct Pick<TSEncodingUTF32, Enc> { using T = Writer<UTF32Source, Enc<TSEncodingUTF32>>; };

}  // namespace

int64_t TSTextWriterStraightBytes(const TSTextCodecContext *c, const uint8_t *uc, const uint8_t *ue) {
    if (c->state != kDirectData || !(c->flags & kStraight) || !uc || ue <= uc) return 0;
    return ue - uc < c->dataLeft ? ue - uc : c->dataLeft;
}

void TSTextWriterTookStraight(TSTextCodecContext *c, int64_t n) {
    c->dataLeft -= n;
    c->payloadLeft -= n;
}

TSTextCodecResume TSTextWriterMember(uint8_t kind, char letter) {
    switch (kind) {
    case TSEncodingUCS2:
        switch (letter) {
        case 'C': return Pick<TSEncodingUCS2, WireC>::T::resume;
        case 'D': return Pick<TSEncodingUCS2, WireD>::T::resume;
        case 'E': return Writer<UCS2PairSource, WireE<TSEncodingUCS2>, true>::resume;  // same bytes on both sides
        case 'F': return Pick<TSEncodingUCS2, WireF>::T::resume;
        case 'A': return Pick<TSEncodingUCS2, WireA>::T::resume;
        case 'G': return Pick<TSEncodingUCS2, WireG>::T::resume;
        }
        break;
    case TSEncodingUTF8:
        switch (letter) {
        case 'D': return Writer<UTF8Source, WireD<TSEncodingUTF8>, true>::resume;
        case 'E': return Pick<TSEncodingUTF8, WireE>::T::resume;
        case 'F': return Pick<TSEncodingUTF8, WireF>::T::resume;
        case 'C': return Pick<TSEncodingUTF8, WireC>::T::resume;
        case 'A': return Pick<TSEncodingUTF8, WireA>::T::resume;
        case 'G': return Pick<TSEncodingUTF8, WireG>::T::resume;
        }
        break;
    case TSEncodingUTF16:
        switch (letter) {
        case 'E': return Writer<UTF16Source<true>, WireE<TSEncodingUTF16>, false, true>::resume;
        case 'D': return Pick<TSEncodingUTF16, WireD>::T::resume;
        case 'F': return Pick<TSEncodingUTF16, WireF>::T::resume;
        case 'C': return Pick<TSEncodingUTF16, WireC>::T::resume;
        case 'A': return Pick<TSEncodingUTF16, WireA>::T::resume;
        case 'G': return Pick<TSEncodingUTF16, WireG>::T::resume;
        }
        break;
    case TSEncodingUTF32:
        switch (letter) {
        case 'F': return Pick<TSEncodingUTF32, WireF>::T::resume;
        case 'C': return Pick<TSEncodingUTF32, WireC>::T::resume;
        case 'D': return Pick<TSEncodingUTF32, WireD>::T::resume;
        case 'E': return Pick<TSEncodingUTF32, WireE>::T::resume;
        case 'A': return Pick<TSEncodingUTF32, WireA>::T::resume;
        case 'G': return Pick<TSEncodingUTF32, WireG>::T::resume;
        }
        break;
    case TSEncodingBytes:
        switch (letter) {
        case 'B': return Writer<BytesSource, WireB<TSEncodingBytes>, true>::resume;
        case 'A': return Pick<TSEncodingBytes, WireA>::T::resume;
        case 'C': return Pick<TSEncodingBytes, WireC>::T::resume;
        case 'D': return Pick<TSEncodingBytes, WireD>::T::resume;
        case 'E': return Pick<TSEncodingBytes, WireE>::T::resume;
        case 'F': return Pick<TSEncodingBytes, WireF>::T::resume;
        case 'G': return Pick<TSEncodingBytes, WireG>::T::resume;
        }
        break;
    case TSEncodingEscaped:
        // D, E and F join a surrogate pair written as two escapes into one
        // character; C, B and G carry the two units as they are.
        switch (letter) {
        case 'A': return Writer<EscapedSource<false>, WireA<TSEncodingEscaped>, true>::resume;
        case 'C': return Writer<EscapedSource<false>, WireC<TSEncodingEscaped>>::resume;
        case 'B': return Writer<EscapedSource<false>, WireB<TSEncodingEscaped>>::resume;
        case 'G': return Writer<EscapedSource<false>, WireG<TSEncodingEscaped>>::resume;
        case 'D': return Writer<EscapedSource<true>, WireD<TSEncodingEscaped>>::resume;
        case 'E': return Writer<EscapedSource<true>, WireE<TSEncodingEscaped>>::resume;
        case 'F': return Writer<EscapedSource<true>, WireF<TSEncodingEscaped>>::resume;
        }
        break;
    }
    return nullptr;
}

// Escaped text announced by its byte length (a null user cursor with the
// length as the user end) is gathered whole, counted, and then written by the
// ordinary writer in a nested context.
int TSEscapedTextCollector(TSTextCodecContext *c, uint8_t **uc, uint8_t *ue, uint8_t **wc, uint8_t *we) {
    c->resume = TSEscapedTextCollector;
    auto *block = static_cast<TSTextHeapBlock *>(c->heapSlot);
    switch (c->state) {
    case TSTextStateOpenWrite: {
        int64_t announced = int64_t(reinterpret_cast<uintptr_t>(ue));
        if (*uc || announced < 0 || announced > (int64_t(1) << 40)) return TSTextFailed;
        block = TSTextHeapBlockCreate(c->codec, announced);
        if (!block) return TSTextNoMemory;
        block->nested = static_cast<TSTextCodecContext *>(c->codec->allocate(sizeof(TSTextCodecContext)));
        if (!block->nested) {
            TSTextHeapBlockFree(c->codec, block);
            return TSTextNoMemory;
        }
        std::memset(static_cast<void *>(block->nested), 0, sizeof(TSTextCodecContext));
        c->heapSlot = block;
        c->payloadLeft = announced;
        c->state = kCollect;
        if (announced > 0) return TSTextUserBoundary;
        [[fallthrough]];
    }
    case kCollect: {
        if (!block) return TSTextFailed;
        int64_t want = block->capacity - block->size;
        int64_t have = (*uc && ue > *uc) ? ue - *uc : 0;
        int64_t n = have < want ? have : want;
        if (n > 0) {
            std::memcpy(block->data() + block->size, *uc, size_t(n));
            block->size += n;
            *uc += n;
        }
        if (block->size < block->capacity) return TSTextUserBoundary;
        TSTextCodecContext *nested = block->nested;
        TSTextCodecContext plain = *c;
        plain.accumulator = nullptr;
        plain.heapSlot = nullptr;
        plain.chunkTail = nullptr;
        plain.holdCount = 0;
        plain.state = TSTextStateOpenWrite;
        plain.charsLeft = -1;  // counted by the dispatcher over the gathered text
        plain.resume = TSTextWriteDispatch;
        *nested = plain;
        c->state = kNested;
        [[fallthrough]];
    }
    case kNested: {
        if (!block) return TSTextFailed;
        uint8_t *cur = block->data() + block->pos;
        int r = block->nested->resume(block->nested, &cur, block->data() + block->size, wc, we);
        block->pos = cur - block->data();
        c->charsLeft = block->nested->charsLeft;
        c->payloadLeft = block->nested->payloadLeft;
        if (r == TSTextComplete) {
            TSTextCodecFreeHeld(c);
            c->state = TSTextStateBetween;
            c->resume = TSTextWriteDispatch;
            return TSTextComplete;
        }
        if (r == TSTextWireBoundary) return r;
        return (r == TSTextNoMemory || r == TSTextNotRepresentable) ? r : TSTextFailed;
    }
    default:
        return TSTextFailed;
    }
}
