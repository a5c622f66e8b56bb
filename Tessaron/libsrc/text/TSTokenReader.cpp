#include "TSTokenReader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "TSArrayCursor.h"
#include "TSBlockCache.h"
#include "TSDeviceStream.h"
#include "TSLinkMark.h"
#include "TSNumericFormats.h"
#include "TSStringDictionary.h"
#include "TSTokenInput.h"
#include "TSTokenStream.h"

using namespace tstoken;

namespace {

enum : int32_t { kCountNone = 0, kCountToken = 1, kCountRun = 2, kSeparator = 3, kRunKind = 4, kHeldNumber = 5 };

int fail(TSTokenReader *r, int code) {
    r->errorCode = code;
    return code;
}

// Kinds a run may carry: binary numbers and text tokens.
bool runKindAllowed(unsigned k) { return TSIsBinaryKind(k) || (TSIsTextKind(k) && k != 'I' && k != 'R'); }

void resetTokenState(TSTokenReader *r) {
    r->text.state = 0;
    r->text.tokenKind = 0;
    r->text.payloadLeft = -1;
    r->text.tokenLayerWord = 0;
    r->text.charsLeft = -1;
    r->text.convertedLength = -1;
    r->runCount = 0;
    r->exprsOwed = 0;
    r->errorCode = 0;
    r->borrowedPayload = 0;
    r->countSoFar = 0;
    r->countDigits = 0;
    r->countPurpose = kCountNone;
    r->numberHave = 0;
    r->skipCall = TSTokenReader::kSkipNone;
    r->skipPhase = 0;
    r->skipArgument = 0;
    r->skipTarget = 0;
    r->skipInside = 0;
    r->skipFailedText = 0;
    r->skipRunning = 0;
    r->skipPassed = 0;
}

// A read other than the same skip again, while a skip is under way: it
// would read from the middle of what the skip passes.
bool refused(TSTokenReader *r) {
    if (!TSTokenReader::skipPending(r)) return false;
    r->errorCode = 3;
    return true;
}

// Reads a count for `purpose`, going on with digits kept from a call that the
// input cut short.
int countFor(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int32_t purpose, int64_t *out) {
    if (r->countPurpose == purpose && r->countDigits == -1) {
        // A count read whole by a call that then could not go on.
        *out = r->countSoFar;
        r->countPurpose = kCountNone;
        r->countSoFar = 0;
        r->countDigits = 0;
        return 0;
    }
    if (r->countPurpose != purpose) {
        r->countPurpose = purpose;
        r->countSoFar = 0;
        r->countDigits = 0;
    }
    for (;;) {
        int err = 0;
        int b = takeInput(s, c, &err);
        if (b < 0) return fail(r, err ? err : 25);
        if (r->countDigits == 0 && (b & 0x40)) {
            *out = b & 0x3F;
            break;
        }
        if (b >= '0' && b <= '9') {
            r->countSoFar = r->countSoFar * 10 + (b - '0');
            ++r->countDigits;
            // Ten digits can only be at or past the cap; stop before any more.
            if (r->countSoFar >= TSTokenCountLimit || r->countDigits > 10) {
                r->countPurpose = kCountNone;
                return fail(r, 2);
            }
            continue;
        }
        if (b == ' ' && r->countDigits > 0) {
            *out = r->countSoFar;
            break;
        }
        r->countPurpose = kCountNone;
        return fail(r, 2);
    }
    r->countPurpose = kCountNone;
    r->countSoFar = 0;
    r->countDigits = 0;
    return 0;
}

int readSeparator(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    r->countPurpose = kSeparator;
    int err = 0;
    int b = takeInput(s, c, &err);
    if (b < 0) return fail(r, err ? err : 25);
    r->countPurpose = kCountNone;
    if (b != '\n' && b != '\r' && b != ',') return fail(r, 2);
    return 0;
}

int closeHeld(TSTokenReader *r, device_kebab *s, TSStreamCursor *c);

// Finishes what a paused call left: a separator still to read, or a number
// that did not fit the kind asked for and that the caller now passes by.
int finishPending(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    if (refused(r)) return 3;
    if (r->text.lentBlock && TSTextReaderSettle(&r->text) == TSTextNoMemory) return fail(r, 8);
    if (r->countPurpose == kSeparator) return readSeparator(r, s, c);
    if (r->countPurpose == kHeldNumber) return closeHeld(r, s, c);
    return 0;
}

bool isOpen(const TSTokenReader *r) { return r->text.state != 0; }
bool complete(const TSTokenReader *r) { return r->text.state == 2 && r->text.payloadLeft == -1; }

}  // namespace

// The last payload byte is taken: the token closes, and the separator is
// read unless more values of a run follow. A separator that has not arrived
// yet, nothing being readable now (25) or the yield function having ended
// the wait (52), is read first by the next call: the token's value is whole
// and goes to the caller now.
int ts_reader_close_token(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    r->text.payloadLeft = -1;
    r->text.state = 2;
    if (r->runCount > 1) {
        --r->runCount;
        return 0;
    }
    r->runCount = 0;
    int e = readSeparator(r, s, c);
    if ((e == 25 || e == 52) && r->countPurpose == kSeparator) {
        r->errorCode = 0;
        return 0;
    }
    return e;
}

// A number in a byte-reversed kind, turned into this machine's kind of the
// same type (the converter takes native sources only): the native kind, or
// the kind itself when it is not reversed.
unsigned ts_native_number(unsigned kind, const uint8_t *bytes, uint8_t *out) {
    int width = TSNumericTokenWidth(kind);
    if (!TSNumericTokenIsByteReversed(kind) || width <= 0 || width > 16) {
        if (width > 0 && width <= 16) std::memcpy(out, bytes, size_t(width));
        return kind;
    }
    for (int i = 0; i < width; ++i) out[i] = bytes[width - 1 - i];
    bool real = kind & 0x10;
    switch (width) {
    case 1: return 161;
    case 2: return 226;
    case 4: return real ? 244 : 228;
    case 8: return real ? 246 : 230;
    default: return 248;
    }
}

// A separator the input owes from a paused close: read it now (0, 25, 2).
int ts_reader_finish_separator(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    return r->countPurpose == kSeparator ? readSeparator(r, s, c) : 0;
}

namespace {

int closeHeld(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    if (r->countSoFar && r->exprsOwed > 0) --r->exprsOwed;
    r->countPurpose = kCountNone;
    r->countSoFar = 0;
    r->numberHave = 0;
    return ts_reader_close_token(r, s, c);
}

}  // namespace

int ts_reader_binary_width(TSTokenReader *r, unsigned kind) {
    int w = TSBinaryKindWidth(kind);
    if (w < 0) {
        if (!r->numberConverter) return -1;
        int64_t n = r->numberConverter(kind, nullptr, nullptr, nullptr);
        w = (n > 0 && n <= 16) ? int(n) : -1;
    }
    return w > 0 ? w : -1;
}

// --- life cycle -----------------------------------------------------------------

int TSTokenReader::init(TSTokenReader *r, TSNumberConverter converter, TSTextCodec *codec,
                        TSTextCodecInterfaceFunction codecInterface, TSReaderAllocate allocate, TSReaderFree free,
                        void *allocatorData, const TSNumericFormatRow *localRow, const TSNumericFormatRow *peerRow,
                        uint8_t codedTokens, TSStringDictionary *symbols, TSStringDictionary *strings) {
    if (!r) return -1;
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->numberConverter = converter;
    r->codecData = codec;
    r->codecInterface = codecInterface;
    r->allocate = allocate;
    r->free = free;
    r->allocatorData = allocatorData;
    r->localFormatRow = localRow;
    r->peerFormatRow = peerRow;
    r->codedTokens = codedTokens;
    r->symbolDictionary = symbols;
    r->stringDictionary = strings;
    resetTokenState(r);
    r->validityTag = kValidityTag;
    if (codecInterface) codecInterface(codec, TSTextCodecInit, &r->text, nullptr, nullptr);
    r->text.state = 0;
    return 0;
}

int TSTokenReader::reset(TSTokenReader *r) {
    if (!r || r->validityTag != kValidityTag) return -1;
    releasePayload(r);
    resetTokenState(r);
    if (r->codecInterface) r->codecInterface(r->codecData, TSTextCodecReset, &r->text, nullptr, nullptr);
    r->text.state = 0;
    return 0;
}

int TSTokenReader::copyFrom(TSTokenReader *r, const TSTokenReader *src, TSReaderAllocate allocate,
                            TSReaderFree free, void *allocatorData) {
    if (!r || !src) return -1;
    *r = *src;
    r->allocate = allocate;
    r->free = free;
    r->allocatorData = allocatorData;
    r->borrowedPayload = 0;
    r->payloadCopy = nullptr;
    if (src->codecInterface) {
        int e = src->codecInterface(src->codecData, TSTextCodecCopy, &r->text,
                                    const_cast<TSTextCodecContext *>(&src->text), nullptr);
        if (e != 0) {
            r->validityTag = 0;
            return 8;
        }
    }
    return 0;
}

int TSTokenReader::restoreFrom(TSTokenReader *r, const TSTokenReader *saved, TSReaderAllocate allocate,
                               TSReaderFree free, void *allocatorData) {
    if (!r || !saved) return -1;
    releasePayload(r);
    TSTextCodecContext mine = r->text;
    *r = *saved;
    r->text = mine;
    r->allocate = allocate;
    r->free = free;
    r->allocatorData = allocatorData;
    r->borrowedPayload = 0;
    r->payloadCopy = nullptr;
    r->validityTag = kValidityTag;
    if (r->codecInterface) {
        int e = r->codecInterface(r->codecData, TSTextCodecRestore, &r->text,
                                  const_cast<TSTextCodecContext *>(&saved->text), nullptr);
        if (e != 0) return 8;
    } else {
        r->text = saved->text;
    }
    return 0;
}

void TSTokenReader::release(TSTokenReader *r, TSReaderAllocate *allocate, TSReaderFree *free, void **data) {
    if (!r) return;
    releasePayload(r);
    if (r->codecInterface && r->validityTag == kValidityTag)
        r->codecInterface(r->codecData, TSTextCodecRelease, &r->text, nullptr, nullptr);
    r->validityTag = 0;
    if (allocate) *allocate = r->allocate;
    if (free) *free = r->free;
    if (data) *data = r->allocatorData;
}

// --- kinds and counts ---------------------------------------------------------

int TSTokenReader::readNextKind(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int *kind) {
    int dummy;
    if (!kind) kind = &dummy;
    *kind = 0;
    if (r->text.state >= 4 && r->text.state <= 32) return fail(r, 999);
    if (int e = finishPending(r, s, c)) return e;
    if (r->text.state == 1 && (r->text.tokenKind == 'I' || r->text.tokenKind == 'R')) {
        // A legacy token whose length the input cut short.
        int nk = rewriteLegacyNumber(r, s, c);
        if (nk == 0) return int(r->errorCode);
        *kind = nk;
        r->errorCode = 0;
        return 0;
    }
    if (r->countPurpose != kCountRun && r->countPurpose != kRunKind && isOpen(r)) {
        if (complete(r)) {
            r->text.state = 0;
        } else if (int e = skipToken(r, s, c)) {
            return e;
        }
    }
    int k = 0;
    if (r->countPurpose == kCountNone && r->runCount > 0) {
        k = int(r->text.tokenKind);
    } else {
        for (;;) {
            if (r->countPurpose == kCountRun) {
                int64_t n;
                if (int e = countFor(r, s, c, kCountRun, &n)) return e;
                if (n < 1) return fail(r, 2);
                r->runCount = n;
                r->countPurpose = kRunKind;
            }
            int err = 0;
            int b = takeInput(s, c, &err);
            if (b < 0) return fail(r, err ? err : 25);
            if (r->countPurpose == kRunKind) {
                r->countPurpose = kCountNone;
                if (!runKindAllowed(unsigned(b))) {
                    r->runCount = 0;
                    return fail(r, b == 0 ? 999 : 2);
                }
                k = b;
                break;
            }
            if (b == 'P') {
                r->countPurpose = kCountRun;
                continue;
            }
            if (b == '\\') continue;
            if (b == '\n' || b == ']') {
                if (r->exprsOwed == 0) continue;
                r->text.tokenKind = 0;
                r->exprsOwed = 0;
                return fail(r, 24);
            }
            if (b == 0) return fail(r, 999);
            if (b == 'D' || TSNormalKindOf(unsigned(b)) == 0x100) return fail(r, 2);
            k = b;
            break;
        }
    }
    r->text.state = 1;
    r->text.tokenKind = uint64_t(k);
    r->text.tokenLayerWord = 0;
    r->text.charsLeft = -1;
    r->text.payloadLeft = -1;
    if (k == 'I' || k == 'R') {
        int nk = rewriteLegacyNumber(r, s, c);
        if (nk == 0) return int(r->errorCode);
        k = nk;
    }
    *kind = k;
    r->errorCode = 0;
    return 0;
}

int TSTokenReader::getNextKind(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int *kind) {
    int raw = 0;
    if (int e = readNextKind(r, s, c, &raw)) {
        if (kind) *kind = 0;
        return e;
    }
    return normalizeKind(r, raw, kind);
}

int TSTokenReader::getRawKind(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int *kind) {
    if (refused(r)) return 3;
    if (r->text.state >= 4 && r->text.state <= 32) return fail(r, 999);
    if (r->countPurpose == kSeparator || r->countPurpose == kCountRun || r->countPurpose == kRunKind ||
        !isOpen(r) || complete(r))
        return readNextKind(r, s, c, kind);
    if (kind) *kind = int(r->text.tokenKind);
    return 0;
}

int TSTokenReader::getKind(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int *kind) {
    int raw = 0;
    if (int e = getRawKind(r, s, c, &raw)) {
        if (kind) *kind = 0;
        return e;
    }
    return normalizeKind(r, raw, kind);
}

int TSTokenReader::normalizeKind(TSTokenReader *r, int raw, int *kind) {
    unsigned k = TSNormalKindOf(unsigned(raw) & 0xFF);
    if (k == 0) {
        if (kind) *kind = 0;
        return fail(r, 999);
    }
    if (k == 0x100) {
        r->text.tokenKind = 0;
        if (kind) *kind = 0;
        return fail(r, 2);
    }
    if (kind) *kind = int(k);
    return 0;
}

int TSTokenReader::readCount(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *count) {
    int64_t n = -1;
    int e = countFor(r, s, c, kCountToken, &n);
    if (count) *count = e ? -1 : n;
    return e;
}

int TSTokenReader::readLength(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    if (r->text.state != 1) return r->text.state == 2 ? 0 : fail(r, 3);
    unsigned k = unsigned(r->text.tokenKind);
    if (TSIsBinaryKind(k)) {
        if (!r->numberConverter) return fail(r, 2);
        int w = ts_reader_binary_width(r, k);
        if (w < 0) return fail(r, 2);
        r->text.state = 2;
        r->text.payloadLeft = w;
        r->text.tokenLayerWord = 0;
        r->numberHave = 0;
        if (r->exprsOwed > 0) --r->exprsOwed;
        return 0;
    }
    int64_t n;
    if (int e = countFor(r, s, c, kCountToken, &n)) return e;
    r->text.state = 2;
    if (k == 'F' || k == 'A') {
        r->text.tokenLayerWord = uint64_t(n);
        r->exprsOwed = (r->exprsOwed ? r->exprsOwed : 1) + n;
        // Nesting that owes more than the cap can never be read through.
        if (r->exprsOwed >= (int64_t(1) << 62)) return fail(r, 2);
        r->text.payloadLeft = -1;
        return 0;
    }
    if (k == 'O' || k == 'Q') {
        if (n != 1) return fail(r, 2);
        r->text.tokenLayerWord = uint64_t(n);
        r->text.payloadLeft = -1;
        return 0;
    }
    r->text.tokenLayerWord = 0;
    r->text.payloadLeft = n;
    if (r->exprsOwed > 0) --r->exprsOwed;
    if (n == 0) return ts_reader_close_token(r, s, c);
    return 0;
}

int TSTokenReader::getRawArgCount(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *count) {
    if (count) *count = 0;
    if (int e = finishPending(r, s, c)) return e;
    unsigned k = unsigned(r->text.tokenKind);
    if (!TSIsCountedKind(k) || (r->text.state != 1 && r->text.state != 2)) return fail(r, 3);
    if (r->text.state == 1)
        if (int e = readLength(r, s, c)) return e;
    if (count) *count = int64_t(r->text.tokenLayerWord);
    return 0;
}

int TSTokenReader::getArgCount(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *count) {
    if (count) *count = 0;
    if (refused(r)) return 3;
    if (r->text.state == 1 && r->text.tokenKind == 'A') {
        if (rewriteArray(r, s, c) == 0) return int(r->errorCode);
    }
    return getRawArgCount(r, s, c, count);
}

int TSTokenReader::getRemainingExprCount(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *count) {
    if (refused(r)) return 3;
    if (r->text.state == 1)
        if (int e = readLength(r, s, c)) return e;
    if (count) *count = r->exprsOwed;
    return 0;
}

int TSTokenReader::getPayloadLength(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *length) {
    if (length) *length = 0;
    if (refused(r) || r->text.state == 0) return fail(r, 3);
    if (r->text.state == 1)
        if (int e = readLength(r, s, c)) return e;
    if (length) *length = r->text.payloadLeft < 0 ? 0 : r->text.payloadLeft;
    return 0;
}

int TSTokenReader::getTextLength(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *length) {
    if (r->text.state == 1 && TSIsBinaryKind(unsigned(r->text.tokenKind)))
        if (rewriteBinaryAsText(r, s, c) == 0) return int(r->errorCode);
    return getPayloadLength(r, s, c, length);
}

int TSTokenReader::getRawByteCount(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *length) {
    if (length) *length = 0;
    if (refused(r)) return 3;
    if (r->text.state > 32 && r->codecInterface) {
        // Raw bytes asked for while a conversion of this text is under way:
        // the conversion ends here and gives back what it holds (a later
        // conversion would otherwise start over it and lose it).
        r->codecInterface(r->codecData, TSTextCodecReset, &r->text, nullptr, nullptr);
        if (r->text.payloadLeft == -1) r->text.charsLeft = 0;
    }
    if (r->text.state == 1) {
        unsigned k = unsigned(r->text.tokenKind);
        if (TSIsBinaryKind(k)) {
            if (rewriteBinaryAsText(r, s, c) == 0) return int(r->errorCode);
            k = unsigned(r->text.tokenKind);
        }
        if (k == '"' || k == '#' || k == '*' || k == '+' || k == 'S' || k == 'Y') {
            if (rewriteTextAsBytes(r, s, c) == 0) return int(r->errorCode);
        }
    }
    if (int e = getPayloadLength(r, s, c, length)) return e;
    if (TSIsCountedKind(unsigned(r->text.tokenKind))) return fail(r, 3);
    if (r->text.payloadLeft >= 0) r->text.state = 3;
    return 0;
}

int TSTokenReader::isTextComplete(TSTokenReader *r, int *done) {
    if (done) *done = r->text.state == 2 && r->text.payloadLeft == -1 && r->text.charsLeft == 0;
    return 0;
}

int TSTokenReader::skipEndMarkers(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    if (int e = finishPending(r, s, c)) return e;
    for (;;) {
        int b = peekInput(s, c);
        if (b < 0) return fail(r, 16);
        if (b != '\n' && b != ']') return 0;
        if (!(r->text.state == 0 || complete(r)) || r->runCount != 0 || r->countPurpose != kCountNone) return 0;
        r->text.state = 0;
        int err = 0;
        takeInput(s, c, &err);
        r->text.tokenKind = ']';
        if (r->exprsOwed) {
            r->text.tokenKind = 0;
            r->exprsOwed = 0;
            return fail(r, 24);
        }
    }
}

// --- payloads -------------------------------------------------------------------

namespace {

bool payloadKind(const TSTokenReader *r) {
    unsigned k = unsigned(r->text.tokenKind);
    return !TSIsCountedKind(k) && k != 0;
}

// Moves up to n payload bytes out of the input (to `out`, or nowhere).
int takePayload(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, uint8_t *out, int64_t n, int64_t *got) {
    *got = 0;
    if (r->text.state == 1)
        if (int e = TSTokenReader::readLength(r, s, c)) return e;
    if ((r->text.state != 2 && r->text.state != 3) || !payloadKind(r)) return fail(r, 3);
    if (r->text.payloadLeft < 0) return 0;
    if (n > r->text.payloadLeft) n = r->text.payloadLeft;
    int err = 0;
    int64_t done = moveInput(s, c, out, n, &err);
    *got = done;
    r->text.payloadLeft -= done;
    if (r->text.payloadLeft == 0) return ts_reader_close_token(r, s, c);
    if (done < n) return fail(r, err ? err : 25);
    return 0;
}

}  // namespace

int TSTokenReader::getBytes(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, void *buffer, int64_t n,
                            int64_t *count) {
    int64_t got = 0;
    if (count) *count = 0;
    if (n < 0) return fail(r, 3);
    if (int e = finishPending(r, s, c)) return e;
    int e = takePayload(r, s, c, static_cast<uint8_t *>(buffer), n, &got);
    if (count) *count = got;
    // Bytes that were taken count even when the input paused after them.
    return (e == 25 && got > 0) ? 0 : e;
}

int TSTokenReader::getAllBytes(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, void *buffer) {
    if (int e = finishPending(r, s, c)) return e;
    if (r->text.state == 1)
        if (int e = readLength(r, s, c)) return e;
    int64_t got;
    int64_t n = r->text.payloadLeft < 0 ? 0 : r->text.payloadLeft;
    return takePayload(r, s, c, static_cast<uint8_t *>(buffer), n, &got);
}

int TSTokenReader::getPayload(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, void *buffer, int64_t size) {
    if (int e = finishPending(r, s, c)) return e;
    if (r->text.state == 1)
        if (int e = readLength(r, s, c)) return e;
    if (r->text.payloadLeft > size) return fail(r, 6);
    int e = getAllBytes(r, s, c, buffer);
    if (e == 0) r->text.state = 0;
    return e;
}

int TSTokenReader::getPayloadPointer(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, const uint8_t **payload,
                                     int64_t *length) {
    if (payload) *payload = nullptr;
    if (length) *length = 0;
    if (r->borrowedPayload) return fail(r, 3);
    if (int e = finishPending(r, s, c)) return e;
    if (r->text.state == 1)
        if (int e = readLength(r, s, c)) return e;
    if ((r->text.state != 2 && r->text.state != 3) || !payloadKind(r)) return fail(r, 3);
    int64_t n = r->text.payloadLeft < 0 ? 0 : r->text.payloadLeft;
    const uint8_t *view = nullptr, *end = nullptr;
    if (!r->payloadCopy) TSStreamCursor::readView(c, &view, &end);
    if (view && end - view >= n) {
        if (length) *length = n;
        if (payload) *payload = view;
        TSStreamCursor::consumeTo(c, view + n);
        r->text.payloadLeft = 0;
        return ts_reader_close_token(r, s, c);
    }
    // The payload is gathered into a copy; a pause keeps what was gathered.
    // The declared length is reserved as the bytes come: the copy starts at
    // what the input holds (kFirstBlock at least) and grows when it fills.
    if (!r->allocate) return fail(r, 8);
    int e = 0;
    while (e == 0 && r->text.payloadLeft > 0) {
        auto *copy = static_cast<uint8_t *>(r->payloadCopy);
        const int64_t whole = r->payloadCopyHave + r->text.payloadLeft;
        if (!copy || r->payloadCopyHave == r->payloadCopyRoom) {
            int64_t room = copy ? int64_t(TSBlockCache::grownSize(size_t(r->payloadCopyRoom), size_t(whole)))
                                : std::max<int64_t>(TSStreamCursor::bytesBuffered(c), TSBlockCache::kFirstBlock);
            if (room > whole) room = whole;
            auto *grown = static_cast<uint8_t *>(r->allocate(r->allocatorData, size_t(room)));
            if (!grown) return fail(r, 8);
            if (copy) {
                std::memcpy(grown, copy, size_t(r->payloadCopyHave));
                r->free(r->allocatorData, copy);
            } else {
                r->payloadCopyHave = 0;
            }
            r->payloadCopy = copy = grown;
            r->payloadCopyRoom = room;
        }
        int64_t got;
        e = takePayload(r, s, c, copy + r->payloadCopyHave, r->payloadCopyRoom - r->payloadCopyHave, &got);
        r->payloadCopyHave += got;
    }
    if (r->text.payloadLeft > 0) return e ? e : fail(r, 25);
    if (!r->payloadCopy) {
        // An empty payload still lends an address.
        r->payloadCopy = r->allocate(r->allocatorData, 1);
        if (!r->payloadCopy) return fail(r, 8);
        r->payloadCopyHave = 0;
        r->payloadCopyRoom = 1;
    }
    auto *copy = static_cast<uint8_t *>(r->payloadCopy);
    r->borrowedPayload = 1;
    if (payload) *payload = copy;
    if (length) *length = r->payloadCopyHave;
    return e;
}

int TSTokenReader::releasePayload(TSTokenReader *r) {
    if (!r) return -1;
    if (r->payloadCopy && r->free) r->free(r->allocatorData, r->payloadCopy);
    r->payloadCopy = nullptr;
    r->payloadCopyHave = 0;
    r->borrowedPayload = 0;
    return 0;
}

int TSTokenReader::consumeBytes(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t n) {
    if (r->text.payloadLeft < n || n < 0) return fail(r, 3);
    r->text.payloadLeft -= n;
    if (r->text.payloadLeft == 0) return ts_reader_close_token(r, s, c);
    return 0;
}

namespace {

// The error of a codec's answer that ends a conversion.
int conversionError(TSTokenReader *r, int answer) {
    switch (answer) {
    case TSTextNotRepresentable: return fail(r, 49);
    case TSTextNoMemory: return fail(r, 8);
    default: r->text.wireKinds = 0; return fail(r, -1);
    }
}

}  // namespace

int TSTokenReader::getConvertedChars(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t *charsLeft,
                                     uint8_t **dest, uint8_t *destEnd, int *kinds, int substitute,
                                     const Lend *lend, bool drainFailed) {
    if (charsLeft) *charsLeft = 0;
    if (int e = finishPending(r, s, c)) return e;
    unsigned k = unsigned(r->text.tokenKind);
    if (k == 'F' || k == 'A' || k == 'O' || k == 'Q') return fail(r, 3);
    if (r->text.state == 0 || r->text.state == 3) return fail(r, 3);
    if (r->text.state == 1) {
        if (TSIsBinaryKind(k)) {
            if (rewriteBinaryAsText(r, s, c) == 0) return int(r->errorCode);
        }
        if (int e = readLength(r, s, c)) return e;
        k = unsigned(r->text.tokenKind);
    }
    if (r->text.state == 2) {
        if (TSIsBinaryKind(k)) return fail(r, 3);
        if (r->text.payloadLeft == -1) {
            // An empty payload of a kind that begins with its encoding
            // letter lacks the letter: as malformed as a wrong letter.
            if (r->text.charsLeft == -1 && (k & 0xF6) == 0x22) {
                r->text.wireKinds = 0;
                return fail(r, -1);
            }
            if (r->text.charsLeft == 0 || r->text.charsLeft == -1) {
                r->text.charsLeft = 0;
                return 0;
            }
        }
        if (!r->codecInterface) return fail(r, -1);
        r->text.resume = TSTextReadDispatch;
    }
    // A payload whose conversion failed never completes as a text: each
    // call on it gives the same answer, and only a skip drains it.
    const bool draining = r->text.resume == TSTextSkipPayload;
    if (draining && !drainFailed) return conversionError(r, r->text.failure);
    // A text under way asked for in another kind goes on in that kind
    // from its start, or is refused when part of it is the caller's.
    if (kinds && !draining && TSTextReaderChangeKind(&r->text, uint8_t(*kinds)) != 0) return fail(r, 3);
    if (kinds) r->text.userKind = uint8_t(*kinds);
    r->text.substitute = uint8_t(substitute);
    r->text.growsInPlace = lend != nullptr;
    r->text.lendsBlocks = lend != nullptr && lend->release != nullptr;
    // The lent view is looked at first: a small token lies in it.
    r->text.payloadHere = r->text.payloadLeft >= 0 &&
                          ((c->view && c->viewEnd - c->view >= r->text.payloadLeft) ||
                           TSStreamCursor::bytesBuffered(c) >= r->text.payloadLeft);
    // Without room the codec still gets an address (an empty one): it only
    // counts then.
    uint8_t dummy = 0;
    uint8_t *none = &dummy;
    bool room = dest && *dest;
    uint8_t **uc = room ? dest : &none;
    if (!room) destEnd = &dummy;
    int answer;
    for (;;) {
        const uint8_t *view = nullptr, *end = nullptr;
        if (c->view && c->view < c->viewEnd) {
            view = c->view;
            end = c->viewEnd;
        } else if (r->text.payloadLeft > 0) {
            int err = 0;
            int b = takeInput(s, c, &err);
            if (b < 0) {
                // What a straight copy put into this buffer must survive a
                // retry that brings another one: a block the caller gives
                // away is kept as it is, any other buffer is copied out.
                if (lend && room &&
                    TSTextReaderLend(&r->text, *uc, lend->block, lend->release, lend->data, lend->form)) {
                } else {
                    // The bytes go back to the reader, so the caller's
                    // buffer holds none of them: the retry places them anew.
                    const int64_t copied = TSTextReaderCopied(&r->text);
                    if (int e = TSTextReaderSuspend(&r->text, *uc))
                        return e == TSTextNoMemory ? fail(r, 8) : conversionError(r, e);
                    *uc -= copied;
                }
                return fail(r, err ? err : 25);
            }
            uint8_t one = uint8_t(b);
            uint8_t *wc = &one;
            answer = r->text.resume(&r->text, uc, destEnd, &wc, &one + 1);
            if (wc == &one) ungetInput(c, one);
            if (answer == TSTextWireBoundary || answer == 0) continue;
            break;
        }
        // Never offer the codec bytes past this payload.
        uint8_t *wc = const_cast<uint8_t *>(view);
        uint8_t *we = const_cast<uint8_t *>(end);
        if (wc && r->text.payloadLeft >= 0 && we - wc > r->text.payloadLeft) we = wc + r->text.payloadLeft;
        answer = r->text.resume(&r->text, uc, destEnd, &wc, we);
        if (wc) c->view = wc;
        if (answer == 0) continue;
        if (answer == TSTextWireBoundary && r->text.payloadLeft > 0) continue;
        if (answer == TSTextWireBoundary) {
            // The payload ended inside its own header: the token is closed
            // so that the next one reads intact.
            r->codecInterface(r->codecData, TSTextCodecReset, &r->text, nullptr, nullptr);
            if (int e = ts_reader_close_token(r, s, c)) return e;
            return fail(r, -1);
        }
        break;
    }
    if (kinds) *kinds = r->text.userKind;
    if (charsLeft) *charsLeft = r->text.charsLeft;
    switch (answer) {
    case TSTextComplete:
        r->text.payloadLeft = 0;
        if (charsLeft) *charsLeft = 0;
        if (int e = ts_reader_close_token(r, s, c)) return e;
        r->text.charsLeft = 0;
        if (draining) {
            r->text.wireKinds = 0;
            return fail(r, -1);
        }
        return 0;
    case TSTextUserBoundary: return 0;
    default: return conversionError(r, answer);
    }
}


int64_t TSTokenReader::firstRoom(TSTokenReader *r, TSStreamCursor *c, int64_t size) {
    if (complete(r)) return size;
    // A text whose payload lies in the lent view has all come.
    const int64_t here = c->view && c->viewEnd - c->view >= r->text.payloadLeft ? r->text.payloadLeft
                                                                                : TSStreamCursor::bytesBuffered(c);
    const int64_t arrived = TSTextReaderArrivedSize(&r->text, here);
    if (arrived >= size) return size;
    return std::min<int64_t>(size, std::max<int64_t>(arrived, TSBlockCache::kFirstBlock));
}

int TSTokenReader::getConvertedText(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int *kinds, uint8_t **text,
                                    int64_t *length) {
    *text = nullptr;
    *length = 0;
    int64_t size = complete(r) ? 0 : r->text.convertedLength;
    if (size < 0) size = 0;
    // A size the header only declares is reserved as the bytes come: the
    // block starts with what has come and grows when it fills.
    int64_t room = firstRoom(r, c, size);
    const bool declared = room < size;
    if (!r->allocate) return fail(r, 8);
    auto *block = static_cast<uint8_t *>(r->allocate(r->allocatorData, size_t(room + 1)));
    if (!block) return fail(r, 8);
    uint8_t *cur = block;
    const Lend grows{nullptr, nullptr, nullptr, 0};
    while (!complete(r) && cur - block < size) {
        if (cur - block == room) {
            const auto larger = int64_t(TSBlockCache::grownSize(size_t(room), size_t(size)));
            auto *grown = static_cast<uint8_t *>(r->allocate(r->allocatorData, size_t(larger + 1)));
            if (!grown) {
                // What was copied is kept by the reader for the retry.
                (void)TSTextReaderSuspend(&r->text, cur);
                r->free(r->allocatorData, block);
                return fail(r, 8);
            }
            std::memcpy(grown, block, size_t(cur - block));
            cur = grown + (cur - block);
            r->free(r->allocatorData, block);
            block = grown;
            room = larger;
        }
        int64_t left = 0;
        int e = getConvertedChars(r, s, c, &left, &cur, block + room, kinds, '?', declared ? &grows : nullptr);
        if (e != 0) {
            r->free(r->allocatorData, block);
            return e;
        }
        if (left <= 0 || cur < block + room) break;
    }
    *cur = 0;
    *text = block;
    *length = cur - block;
    return 0;
}

int TSTokenReader::getNumber(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, void *value, int kind) {
    if (refused(r)) return 3;
    bool held = r->countPurpose == kHeldNumber;
    if (!held)
        if (int e = finishPending(r, s, c)) return e;
    int raw = int(r->text.tokenKind);
    if (!held && (r->text.state == 0 || complete(r)))
        if (int e = readNextKind(r, s, c, &raw)) return e;
    if (TSIsBinaryKind(unsigned(raw))) {
        bool counted = false;
        if (!held) {
            if (r->text.state == 1) {
                counted = r->exprsOwed > 0;
                if (int e = readLength(r, s, c)) return e;
            } else if (r->text.state != 2) {
                return fail(r, 3);
            }
            int err = 0;
            int64_t got = moveInput(s, c, r->numberBytes + r->numberHave, r->text.payloadLeft, &err);
            r->numberHave += int(got);
            r->text.payloadLeft -= got;
            if (r->text.payloadLeft > 0) return fail(r, err ? err : 25);
        }
        int width = r->numberHave;
        int64_t res = 0;
        if (raw == kind) {
            std::memcpy(value, r->numberBytes, size_t(width));
        } else {
            if (!r->numberConverter) return fail(r, -1);
            int64_t one = 1;
            uint8_t native[16];
            unsigned from = ts_native_number(unsigned(raw), r->numberBytes, native);
            if (from == unsigned(kind)) std::memcpy(value, native, size_t(width));
            else res = r->numberConverter(uint64_t(from) | uint64_t(kind) << 8, value, native, &one);
        }
        if (res == 7) {
            // The value stays where it is, readable again as another kind,
            // and the expression count is as before this read.
            if (!held) {
                r->countPurpose = kHeldNumber;
                r->countSoFar = counted;
                if (counted) ++r->exprsOwed;
            }
            return fail(r, 7);
        }
        if (res != 0) return fail(r, int(res));
        int e = held ? closeHeld(r, s, c) : (r->numberHave = 0, ts_reader_close_token(r, s, c));
        if (e) return e;
        r->text.state = 0;
        return 0;
    }
    if (held) return fail(r, 3);
    if (raw == '+' || raw == '*') {
        if (r->text.state == 1)
            if (int e = readLength(r, s, c)) return e;
        int64_t before = r->exprsOwed;
        int kinds = TSEncodingBytes;
        uint8_t *none = nullptr;
        // The codec gathers the whole text before it delivers any: the first
        // call, without room, can be repeated until then and gives the size.
        if (r->text.state == 2 || r->text.state > 32) {
            if (!(r->text.state == 2 && r->text.payloadLeft == -1))
                if (int e = getConvertedChars(r, s, c, nullptr, &none, nullptr, &kinds, '?')) return e;
        }
        kinds = TSEncodingBytes;
        uint8_t *text = nullptr;
        int64_t len = 0;
        if (int e = getConvertedText(r, s, c, &kinds, &text, &len)) return e;
        if (!complete(r)) {
            r->free(r->allocatorData, text);
            return fail(r, 25);
        }
        if (!r->numberConverter) {
            r->free(r->allocatorData, text);
            return fail(r, -1);
        }
        int64_t count = len;
        int64_t res = r->numberConverter(uint64_t(kind) << 8 | uint64_t(raw), value, text, &count);
        if (res == 7) {
            r->exprsOwed = before;
            int k = pushBackText(r, s, c, raw, text, len);
            r->free(r->allocatorData, text);
            return k == 0 ? int(r->errorCode) : fail(r, 7);
        }
        r->free(r->allocatorData, text);
        if (res != 0) return fail(r, int(res));
        r->text.state = 0;
        return 0;
    }
    return fail(r, 3);
}

// --- skipping ---------------------------------------------------------------------

int TSTokenReader::skipToken(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    if (int e = finishPending(r, s, c)) return e;
    if (r->text.state == 0) return 0;
    if (r->text.state == 1)
        if (int e = readLength(r, s, c)) return e;
    if (r->text.state > 32) {
        uint8_t scratch[128];
        for (;;) {
            uint8_t *cur = scratch;
            int kinds = r->text.userKind ? int(r->text.userKind) : int(TSEncodingBytes);
            int64_t left;
            int e = getConvertedChars(r, s, c, &left, &cur, scratch + sizeof scratch, &kinds, '?', nullptr, true);
            // A malformed payload fails, but is drained and closed all the
            // same: one that fails here is drained by the next turn.
            if (e == -1 && complete(r)) break;
            const bool failedHere = (e == -1 || e == 8 || e == 49) && r->text.resume == TSTextSkipPayload;
            if (e && !failedHere) return e;
            if (complete(r)) break;
        }
    }
    while (r->text.payloadLeft > 0) {
        int64_t got;
        if (int e = takePayload(r, s, c, nullptr, r->text.payloadLeft, &got)) return e;
    }
    r->text.state = 0;
    return 0;
}

int TSTokenReader::skipToRemainingCount(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t n) {
    while (r->exprsOwed > n) {
        int k;
        if (int e = readNextKind(r, s, c, &k)) return e;
        if (k == 'A') {
            if (int e = skipArray(r, s, c) ? 0 : int(r->errorCode)) return e;
            continue;
        }
        if (int e = skipToken(r, s, c)) return e;
    }
    return 0;
}

int TSTokenReader::skipExpressions(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t n) {
    if (n <= 0) return 0;
    // A text whose get failed is still the expression the caller is at (the
    // same get again gives the same error): passing it is the first skip.
    const bool failed = r->text.resume == TSTextSkipPayload;
    if (int e = skipToken(r, s, c)) return e;
    if (failed && --n == 0) return 0;
    if (r->exprsOwed > n) return skipToRemainingCount(r, s, c, r->exprsOwed - n);
    if (r->exprsOwed > 0) return skipToRemainingCount(r, s, c, 0);
    for (int64_t i = 0; i < n; ++i) {
        int k;
        if (int e = readNextKind(r, s, c, &k)) return e;
        if (k == 'A') {
            if (!skipArray(r, s, c)) return int(r->errorCode);
            continue;
        }
        if (int e = skipToken(r, s, c)) return e;
        if (r->exprsOwed > 0)
            if (int e = skipToRemainingCount(r, s, c, 0)) return e;
    }
    return 0;
}

namespace {

// A pause that leaves a skip under way; any other failure ends it.
bool pauses(int e) { return e == 25 || e == 52; }

// What a skip passes before it streams, and the most it passes between two
// looks at that.
constexpr int64_t kSkipHeldBytes = int64_t(1) << 20;

// The skip's mark while it may still go back to where it began: given up
// once the skip has passed kSkipHeldBytes.
// (Built in place only when it is needed: a mark is a large record, and
// clearing its bytes on every skip cost a small skip more than the skip.)
struct SkipHold {
    alignas(TSLinkMark) unsigned char room[sizeof(TSLinkMark)];
    TSLinkMark *mark = nullptr;
    bool held = false;
    SkipHold() {}
    SkipHold(const SkipHold &) = delete;
    SkipHold &operator=(const SkipHold &) = delete;
    ~SkipHold() {
        if (mark) mark->~TSLinkMark();
    }
    TSLinkMark *make() { return mark = new (room) TSLinkMark(); }
    void passed(TSTokenReader *r, TSStreamCursor *c, int64_t n) {
        r->skipPassed += n;
        if (held && r->skipPassed > kSkipHeldBytes) {
            TSLinkMark::release(c, mark);
            held = false;
        }
    }
};

// The values of an open run of binary numbers that the skip passes, as
// their bytes at once: the reader ends as reading them one by one would
// have left it, also when the input pauses among them.
int passRun(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int64_t target, SkipHold *hold) {
    const int width = ts_reader_binary_width(r, unsigned(r->text.tokenKind));
    if (width <= 0) return fail(r, 2);
    const int64_t n = std::min({r->runCount, r->exprsOwed - target, std::max<int64_t>(1, kSkipHeldBytes / width)});
    int err = 0;
    const int64_t done = moveInput(s, c, nullptr, n * width, &err);
    hold->passed(r, c, done);
    const int64_t whole = done / width, part = done % width;
    r->exprsOwed -= whole;
    if (whole == n) {
        // The last value passed closes as a value read whole does.
        r->runCount -= n - 1;
        r->text.state = 2;
        if (int e = ts_reader_close_token(r, s, c)) return e;
        r->text.state = 0;
        return 0;
    }
    r->runCount -= whole;
    if (part > 0) {
        // Inside a value: its length was read.
        if (r->exprsOwed > 0) --r->exprsOwed;
        r->text.state = 2;
        r->text.payloadLeft = width - part;
        r->numberHave = 0;
    }
    return fail(r, err ? err : 25);
}

// A packed array's head ('A', its 'D' shape) is read whole or not at all:
// the shape must be whole to be checked, so a pause inside it goes back to
// the 'A' (only the head's bytes are held meanwhile). The elements then
// count as the expressions owed.
int passArrayHead(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    TSLinkMark mark;
    if (TSLinkMark::capture(&mark, r, c) != 0) {
        TSLinkMark::release(c, &mark);
        return fail(r, 8);
    }
    TSArrayCursor a{};
    int kind = 0;
    int e = TSArrayCursor::readShape(&a, r, s, c, &kind);
    TSArrayCursor::freeBuffers(&a);
    if (e != 0 && pauses(e)) {
        TSTokenReader::seekMark(r, s, c, &mark, 0);
        r->errorCode = e;
    }
    TSLinkMark::release(c, &mark);
    return e;
}

// The skip's turns from where it stands: 0 when it has ended, else the
// error that stopped it.
int runSkip(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, SkipHold *hold) {
    for (;;) {
        switch (r->skipPhase) {
        case 0: {
            // A packed array whose kind was read is the expression itself.
            if (r->text.state == 1 && r->text.tokenKind == 'A' && r->countPurpose == kCountNone &&
                !r->skipFailedText) {
                r->skipTarget = r->skipCall == TSTokenReader::kSkipExpression && r->exprsOwed > 0 ? r->exprsOwed - 1 : 0;
                r->skipInside = r->exprsOwed > 0;
                r->skipPhase = 3;
                continue;
            }
            // The token the call began in (or at) is finished first.
            if (int e = TSTokenReader::skipToken(r, s, c)) return e;
            if (r->skipCall == TSTokenReader::kSkipExpression) {
                // A text whose get failed is the expression itself.
                if (r->skipFailedText) return 0;
                if (r->exprsOwed == 0) {
                    r->skipPhase = 1;
                    continue;
                }
                r->skipTarget = r->exprsOwed - 1;
            } else {
                r->skipTarget = r->skipCall == TSTokenReader::kSkipRest ? 0 : r->skipArgument;
            }
            r->skipInside = 1;
            r->skipPhase = 3;
            continue;
        }
        case 1: {
            // One whole expression from between top-level ones: its first
            // token, then on until nothing is owed.
            int k = 0;
            if (int e = TSTokenReader::readNextKind(r, s, c, &k)) return e;
            r->skipTarget = 0;
            r->skipPhase = 3;
            continue;
        }
        case 2:
            // TSSkipToRemainingCount reads on only while more are owed; it
            // finishes no token it did not open.
            if (r->exprsOwed <= r->skipTarget) return 0;
            r->skipInside = 1;
            r->skipPhase = 3;
            continue;
        default:
            for (;;) {
                if (r->text.state == 1 && r->text.tokenKind == 'A' && r->countPurpose == kCountNone) {
                    if (int e = passArrayHead(r, s, c)) return e;
                    continue;
                }
                if (r->text.state == 1 && r->runCount > 1 && r->countPurpose == kCountNone &&
                    TSIsBinaryKind(unsigned(r->text.tokenKind)) && r->exprsOwed > r->skipTarget) {
                    if (int e = passRun(r, s, c, r->skipTarget, hold)) return e;
                    continue;
                }
                if (r->text.state == 1 && r->text.tokenKind != 'A')
                    if (int e = TSTokenReader::readLength(r, s, c)) return e;
                // A payload passes a piece at a time, and counts.
                if ((r->text.state == 2 || r->text.state == 3) && r->text.payloadLeft > 0 && r->countPurpose == kCountNone) {
                    int64_t got = 0;
                    const int e = takePayload(r, s, c, nullptr, std::min(r->text.payloadLeft, kSkipHeldBytes), &got);
                    hold->passed(r, c, got);
                    if (e) return e;
                    continue;
                }
                if (int e = TSTokenReader::skipToken(r, s, c)) return e;
                if (r->exprsOwed <= r->skipTarget) return 0;
                int k = 0;
                if (int e = TSTokenReader::readNextKind(r, s, c, &k)) return e;
            }
        }
    }
}

// A lone text token lying whole in the cursor's view, passed there.
bool passTextInView(TSTokenReader *r, TSStreamCursor *c);

}  // namespace

int TSTokenReader::skip(TSTokenReader *r, device_kebab *s, TSStreamCursor *c, int call, int64_t argument) {
    if (r->skipCall != kSkipNone && (r->skipCall != call || r->skipArgument != argument)) {
        // A discard passes the rest of the expression the skip lies in: it
        // takes the skip over. Any other call would read from its middle.
        const bool within = r->skipPhase == 0 || (r->skipPhase == 3 && r->skipInside);
        if (call != kSkipRest || !within) return fail(r, 3);
        r->skipCall = kSkipRest;
        r->skipArgument = 0;
        r->skipTarget = 0;
    }
    // The common small expression, one text token, goes at once.
    if (call == kSkipExpression && passTextInView(r, c)) return 0;
    // A fresh skip of what may not all have come holds it for a while.
    SkipHold hold;
    bool whole = call == kSkipExpression && r->skipCall == kSkipNone && expressionBuffered(r, c);
    // A loopback link's pending output is its input: taking it in asks no
    // one. (The view goes back first, as it did before any scan.)
    if (!whole && call == kSkipExpression && s && s->loopback && r->skipCall == kSkipNone) {
        TSStreamCursor::giveBackView(c);
        if (fill(s, c->base) == 0) whole = expressionBuffered(r, c);
    }
    if (r->skipCall == kSkipNone && !whole) {
        if (TSLinkMark::capture(hold.make(), r, c) != 0) {
            TSLinkMark::release(c, hold.mark);
            return fail(r, 8);
        }
        hold.held = true;
    }
    if (r->skipCall == kSkipNone) {
        r->skipPassed = 0;
        r->skipCall = call;
        r->skipArgument = argument;
        r->skipInside = 0;
        r->skipFailedText = r->text.resume == TSTextSkipPayload;
        r->skipPhase = call == kSkipToCount ? 2 : 0;
        r->skipTarget = argument;
    }
    r->skipRunning = 1;
    int e;
    try {
        e = runSkip(r, s, c, &hold);
    } catch (...) {
        r->skipRunning = 0;
        r->skipCall = kSkipNone;
        throw;
    }
    r->skipRunning = 0;
    if (pauses(e) && hold.held) {
        // Paused early: back to where it began, as if never made.
        seekMark(r, s, c, hold.mark, 0);
        r->errorCode = e;
    }
    if (hold.held) TSLinkMark::release(c, hold.mark);
    if (!pauses(e)) r->skipCall = kSkipNone;
    return e;
}

namespace {

// The bytes buffered past a read point, taken one at a time or passed over,
// without moving the point.
class BufferedBytes {
public:
    explicit BufferedBytes(TSChunkBuffer *buffer) : buffer_(buffer) {}
    // The bytes of a view alone.
    BufferedBytes(const uint8_t *begin, const uint8_t *end) : buffer_(nullptr), at_(begin), end_(end) {}
    int next() {
        if (at_ == end_ && !more()) return -1;
        return *at_++;
    }
    const uint8_t *at() const { return at_; }
    // The next n bytes when they lie in the chunk at hand, else null.
    const uint8_t *contiguous(int64_t n) const { return end_ - at_ >= n ? at_ : nullptr; }
    bool pass(int64_t n) {
        if (end_ - at_ >= n) {
            at_ += n;
            return true;
        }
        while (n > 0) {
            if (at_ == end_ && !more()) return false;
            const int64_t take = std::min<int64_t>(n, end_ - at_);
            at_ += take;
            n -= take;
        }
        return true;
    }

private:
    bool more() { return buffer_ && TSChunkBuffer::bufferedSpan(buffer_, &chunk_, &at_, &end_); }

    TSChunkBuffer *buffer_;
    TSBufferChunk *chunk_ = nullptr;
    const uint8_t *at_ = nullptr;
    const uint8_t *end_ = nullptr;
};

// A count as countFor reads it; false when it is not all there or malformed.
bool bufferedCount(BufferedBytes &in, int64_t *out) {
    int64_t value = 0;
    for (int digits = 0;;) {
        const int b = in.next();
        if (b < 0) return false;
        if (digits == 0 && (b & 0x40)) {
            *out = b & 0x3F;
            return true;
        }
        if (b >= '0' && b <= '9') {
            value = value * 10 + (b - '0');
            if (value >= TSTokenCountLimit || ++digits > 10) return false;
            continue;
        }
        if (b != ' ' || digits == 0) return false;
        *out = value;
        return true;
    }
}

// 1 when the expression the reader stands before lies whole in `in`.
int scanExpression(const TSTokenReader *r, BufferedBytes &in);

// Between top-level expressions, a text or number token (kind, count,
// payload and separator) that lies whole in the view is passed by moving the view: the
// reader ends as reading it through would leave it (its kind the last read,
// its token closed and its separator taken), and nothing is asked of the
// input. Anything else goes the reader's way.
bool passTextInView(TSTokenReader *r, TSStreamCursor *c) {
    if (r->skipCall != TSTokenReader::kSkipNone || !(r->text.state == 0 || complete(r)) ||
        r->countPurpose != kCountNone || r->runCount != 0 || r->exprsOwed != 0 || r->text.lentBlock ||
        r->numberHave != 0 || r->text.resume == TSTextSkipPayload || !c->view || c->view >= c->viewEnd)
        return false;
    const unsigned k = *c->view;
    if (TSIsBinaryKind(k)) {
        // A number: as the getters pass numbers that stand in the view.
        unsigned kind = 0;
        int width = 0;
        if (TSTokenReader::numberTokensInView(r, c, 1, &kind, &width) != 1) return false;
        TSTokenReader::passNumberTokens(r, c, 1, kind, width);
        r->skipPassed = width;
        return true;
    }
    if (!TSIsTextKind(k) || k == 'I' || k == 'R') return false;
    BufferedBytes in(c->view + 1, c->viewEnd);
    int64_t n = 0;
    if (!bufferedCount(in, &n) || !in.pass(n)) return false;
    const int separator = in.next();
    if (separator != '\n' && separator != '\r' && separator != ',') return false;
    c->view = in.at();
    r->text.state = 0;
    r->text.tokenKind = k;
    r->text.tokenLayerWord = 0;
    r->text.charsLeft = -1;
    r->text.payloadLeft = -1;
    r->skipPassed = n;
    r->errorCode = 0;
    return true;
}

}  // namespace

int TSTokenReader::expressionBuffered(const TSTokenReader *r, TSStreamCursor *c) {
    // Only from between tokens, reading the link's own input buffer.
    if (skipPending(r) || !(r->text.state == 0 || complete(r)) || r->countPurpose != kCountNone || r->runCount != 0 ||
        r->text.lentBlock || r->numberHave != 0)
        return 0;
    if (!c || !c->stack || !c->stack->top || c->stack->top->link || c->stack->parent) return 0;
    auto *bottom = reinterpret_cast<TSChunkBuffer *>(c->stack->top->state.value);
    if (!bottom) return 0;
    // A small expression usually lies within the view the cursor holds:
    // found there, the view stays lent and the read goes on in it. Else the
    // buffer is read from its read point, so the view goes back first.
    if (c->holdsView && c->current == bottom && c->view && c->view < c->viewEnd) {
        BufferedBytes view(c->view, c->viewEnd);
        if (scanExpression(r, view)) return 1;
    }
    TSStreamCursor::giveBackView(c);
    BufferedBytes in(bottom);
    return scanExpression(r, in);
}

namespace {

int scanExpression(const TSTokenReader *r, BufferedBytes &in) {
    // What readLength and ts_reader_close_token keep: the expressions owed
    // (separators between tokens are refused while any are), those this
    // expression still needs, and the values left of a run.
    int64_t owed = r->exprsOwed, need = 1, run = 0;
    unsigned runKind = 0, widthKind = 0;
    int width = -1;
    while (need > 0) {
        if (run == 0 && width > 0) {
            // A list of numbers of the kind just read, the common case: one
            // look at each token's kind and separator. The last value of the
            // expression goes the long way (its separator may be coming).
            const int64_t step = width + 2;
            while (need > 1) {
                const uint8_t *p = in.contiguous(step);
                if (!p || p[0] != widthKind || (p[step - 1] != '\n' && p[step - 1] != '\r' && p[step - 1] != ','))
                    break;
                in.pass(step);
                --need;
                owed = owed > 0 ? owed - 1 : 0;
            }
        }
        unsigned k = runKind;
        if (run == 0) {
            int b;
            do b = in.next();
            while (b == '\\' || ((b == '\n' || b == ']') && owed == 0));
            if (b < 0) return 0;
            k = unsigned(b);
            if (b == 'P') {
                int64_t n = 0;
                const int kind = bufferedCount(in, &n) && n >= 1 ? in.next() : -1;
                if (kind < 0 || !runKindAllowed(unsigned(kind))) return 0;
                run = n;
                k = runKind = unsigned(kind);
            }
        }
        // A leaf: one value, or as many of a run of binary numbers as the
        // expression takes, then the separator unless the run goes on.
        int64_t n = 0, values = 1;
        if (TSIsBinaryKind(k)) {
            if (k != widthKind) {
                width = r->numberConverter ? ts_reader_binary_width(const_cast<TSTokenReader *>(r), k) : -1;
                widthKind = k;
            }
            if (width < 0) return 0;
            if (run > 1) values = std::min(run, need);
            n = values * width;
        } else if (k == 'F') {
            if (!bufferedCount(in, &n)) return 0;
            owed = (owed ? owed : 1) + n;
            if (owed >= (int64_t(1) << 62)) return 0;
            need += n;
            continue;
        } else if (!TSIsTextKind(k) || k == 'I' || k == 'R' || !bufferedCount(in, &n)) {
            // Arrays, coded and legacy tokens go to the reader, and so does
            // a fault (a separator where an argument is owed, a kind byte
            // that names nothing).
            return 0;
        }
        if (!in.pass(n)) return 0;
        owed = owed > values ? owed - values : 0;
        need -= values;
        run = run > values ? run - values : 0;
        if (run > 0) continue;
        // The last separator may still be coming: the reader reads it with
        // the next call then, as a value that came whole.
        const int separator = in.next();
        if (separator < 0) return need == 0 ? 1 : 0;
        if (separator != '\n' && separator != '\r' && separator != ',') return 0;
    }
    return 1;
}

}  // namespace

int64_t TSTokenReader::numberTokensInView(const TSTokenReader *r, const TSStreamCursor *c, int64_t most,
                                          unsigned *kind, int *width) {
    if (skipPending(r) || !(r->text.state == 0 || complete(r)) || r->countPurpose != kCountNone || r->runCount != 0 ||
        r->text.lentBlock || r->numberHave != 0 || !c->view || c->view >= c->viewEnd)
        return 0;
    const uint8_t *p = c->view;
    const unsigned k = *p;
    if (!TSIsBinaryKind(k)) return 0;
    const int w = ts_reader_binary_width(const_cast<TSTokenReader *>(r), k);
    if (w <= 0) return 0;
    const int64_t step = w + 2;
    int64_t n = 0;
    for (; n < most && c->viewEnd - p >= step && p[0] == k && p[step - 1] == '\n'; p += step) ++n;
    *kind = k;
    *width = w;
    return n;
}

void TSTokenReader::passNumberTokens(TSTokenReader *r, TSStreamCursor *c, int64_t n, unsigned kind, int width) {
    c->view += n * (width + 2);
    r->exprsOwed = r->exprsOwed > n ? r->exprsOwed - n : 0;
    r->text.state = 0;
    r->text.tokenKind = kind;
    r->text.tokenLayerWord = 0;
    r->text.charsLeft = -1;
    r->text.payloadLeft = -1;
    r->errorCode = 0;
}

int TSTokenReader::skipRestOfExpression(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    if (int e = skipToken(r, s, c)) return e;
    return skipToRemainingCount(r, s, c, 0);
}

int TSTokenReader::fillInput(TSTokenReader *r, device_kebab *s, TSStreamCursor *c) {
    return fail(r, tstoken::fill(s, c ? c->base : nullptr));
}

int TSTokenReader::discardInput(TSTokenReader *r, device_kebab *, TSStreamCursor *c) {
    int result = 0;
    while (TSStreamCursor::popFrame(c) == 0) {
    }
    TSStreamCursor::giveBackView(c);
    if (TSChunkBuffer::discardUnread(c->base) < 0) result = -1;
    TSTokenReader::reset(r);
    return result;
}

// --- accessors ----------------------------------------------------------------------

int TSTokenReader::setError(TSTokenReader *r, int code) { return fail(r, code); }
int TSTokenReader::getError(const TSTokenReader *r) { return r ? int(r->errorCode) : 0; }
TSNumberConverter TSTokenReader::getNumberConverter(const TSTokenReader *r) { return r ? r->numberConverter : nullptr; }
void TSTokenReader::getAllocator(const TSTokenReader *r, TSReaderAllocate *a, TSReaderFree *f, void **d) {
    if (a) *a = r ? r->allocate : nullptr;
    if (f) *f = r ? r->free : nullptr;
    if (d) *d = r ? r->allocatorData : nullptr;
}
int64_t TSTokenReader::getConvertedLength(const TSTokenReader *r) { return r ? r->text.convertedLength : -1; }
const TSNumericFormatRow *TSTokenReader::getLocalFormatRow(const TSTokenReader *r) { return r ? r->localFormatRow : nullptr; }
const TSNumericFormatRow *TSTokenReader::getPeerFormatRow(const TSTokenReader *r) { return r ? r->peerFormatRow : nullptr; }
int TSTokenReader::setLocalFormatRow(TSTokenReader *r, const TSNumericFormatRow *row) {
    if (!r) return 0;
    r->localFormatRow = row;
    return 1;
}
int TSTokenReader::setPeerFormatRow(TSTokenReader *r, const TSNumericFormatRow *row) {
    if (!r) return 0;
    r->peerFormatRow = row;
    return 1;
}
int TSTokenReader::allowsCodedTokens(const TSTokenReader *r) { return r ? r->codedTokens : 0; }
TSStringDictionary *TSTokenReader::getSymbolDictionary(const TSTokenReader *r) { return r ? r->symbolDictionary : nullptr; }
TSStringDictionary *TSTokenReader::getStringDictionary(const TSTokenReader *r) { return r ? r->stringDictionary : nullptr; }
TSTextCodec *TSTokenReader::getCodecData(const TSTokenReader *r) { return r ? r->codecData : nullptr; }
TSTextCodecInterfaceFunction TSTokenReader::getCodecFunction(const TSTokenReader *r) { return r ? r->codecInterface : nullptr; }

int TSTokenReaderLookupCode(TSTokenReader *r, int codedKind, uint16_t code, uint8_t **text, int64_t *length) {
    *text = nullptr;
    *length = 0;
    std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
    TSStringDictionary *d = codedKind == 'O' ? r->symbolDictionary : r->stringDictionary;
    if (!d || !d->hasNumber(code)) return fail(r, 53);
    TSSmartPointer<TSUTF8String> s = d->stringForNumber(code);
    if (!s) return fail(r, 53);
    if (!r->allocate) return fail(r, 8);
    auto *copy = static_cast<uint8_t *>(r->allocate(r->allocatorData, size_t(s->lengthOfBytes + 1)));
    if (!copy) return fail(r, 8);
    if (s->lengthOfBytes) std::memcpy(copy, s->theBytes, size_t(s->lengthOfBytes));
    copy[s->lengthOfBytes] = 0;
    *text = copy;
    *length = int64_t(s->lengthOfBytes);
    return 0;
}
