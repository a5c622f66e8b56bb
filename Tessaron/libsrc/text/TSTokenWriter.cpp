/*
 * Turns calls into the bytes of link tokens: a kind byte, a count or payload and, for most kinds,
 * a newline. text.state carries each token along: beginToken takes it from 0 to 1, a count,
 * declared length or text conversion takes it further, and 2 with payloadLeft -1 means complete,
 * which the next beginToken closes by itself. Payload that cannot go out as it comes is gathered
 * in heldNumber or heldText and converted when its last byte arrives. An empty token waiting in
 * pendingEmptyKind goes out ahead of later bytes, through emit or outputArea. The copying half
 * reads tokens from a TSTokenReader and writes them again, moving binary numbers in bulk where
 * both ends agree on their form.
 */
#include "TSTokenWriter.h"

#include <cstring>
#include <mutex>

#include "TSArrayCursor.h"
#include "TSEscape.h"
#include "TSStringDictionary.h"
#include "TSTokenInput.h"
#include "TSTokenReader.h"
#include "TSTokenStream.h"

using namespace tstoken;

int ts_reader_close_token(TSTokenReader *r, device_kebab *s, TSStreamCursor *c);
int ts_reader_binary_width(TSTokenReader *r, unsigned kind);
int ts_transfer(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r, device_kebab *rs,
                TSStreamCursor *rc, int64_t n, bool runs);

namespace {

// Records the code and hands it back, so a caller can leave with one return statement. A later
// successful put does not clear errorCode; init and transferExpressions set it back to 0.
int fail(TSTokenWriter *w, int code) {
    w->errorCode = code;
    return code;
}

bool shortCounts(const TSTokenWriter *w) { return (w->settings.features & TSFeatureShortCounts) != 0; }

// The text record's tokenLayerWord holds the length whose header has been written. It is -1 while
// the header is still to come, which is how putBytes knows its first call for a token; the casts
// to and from unsigned keep the -1 intact.
int64_t declared(const TSTokenWriter *w) { return int64_t(w->text.tokenLayerWord); }
void setDeclared(TSTokenWriter *w, int64_t n) { w->text.tokenLayerWord = uint64_t(n); }

// Writes bytes, first the bytes of a token that declareLength(0) completed.
int emit(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *bytes, int64_t n);

// Writes the whole empty token: kind, zero count, newline. The short form takes three bytes (kind,
// 0x40, newline), the long form four (kind, '0', blank, newline), which just fills the array.
int emitPending(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b) {
    if (!w->pendingEmptyKind) return 0;
    uint8_t bytes[4];
    int n = 0;
    bytes[n++] = w->pendingEmptyKind;
    if (shortCounts(w)) {
        bytes[n++] = 0x40;
    } else {
        bytes[n++] = '0';
        bytes[n++] = ' ';
    }
    bytes[n++] = '\n';
    // Cleared before the bytes go out, so a put that fails is not tried again by the next emit.
    // The call below goes to the stream layer and not to emit, which would come back here.
    w->pendingEmptyKind = 0;
    return tstoken::putBytes(s, b, bytes, n);
}

int emit(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *bytes, int64_t n) {
    if (w->pendingEmptyKind)
        if (int e = emitPending(w, s, b)) return e;
    return tstoken::putBytes(s, b, bytes, n);
}

int emitByte(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, uint8_t byte) {
    if (w->pendingEmptyKind)
        if (int e = emitPending(w, s, b)) return e;
    return tstoken::putByte(s, b, byte);
}

// Built backwards from the end of the buffer, so the kind byte can be set in front of a count of
// any length. With short counts, kind 'F' and n = 2 give 'F', 0x42. A 64-bit count has at most 20
// decimal digits, so 32 bytes are enough.
int emitCount(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, uint8_t kind, int64_t n, bool withKind) {
    uint8_t room[32];
    uint8_t *end = room + sizeof room;
    uint8_t *p = ts_format_count(uint64_t(n), shortCounts(w), end);
    if (withKind) *--p = kind;
    return emit(w, s, b, p, end - p);
}

// Kinds without a fixed width are put to the number converter, which is called with null pointers
// and answers with the width. Answers outside 1 to 16 become -1: putNative and the conversion
// buffer in putNumber have room for 16 value bytes. Callers treat 0 and below as a kind that
// cannot be written.
int numberWidth(const TSTokenWriter *w, unsigned kind) {
    int width = TSBinaryKindWidth(kind);
    if (width < 0 && w->settings.numberConverter) {
        int64_t n = w->settings.numberConverter(kind, nullptr, nullptr, nullptr);
        width = (n > 0 && n <= 16) ? int(n) : -1;
    }
    return width;
}

// The kinds whose payload is text for the codec. '*' and '+' are here because putAsText sends
// reals and integers under them as digits.
bool isTextOpenKind(uint64_t o) { return o == '"' || o == '#' || o == '*' || o == '+'; }

// A text token put by declared length carries bytes, one character each.
// Letter 'B' has a header that follows from the byte count alone, so those
// bytes go out as they come; for any other letter the codec needs the whole
// text first, and a binary number is converted whole when the peer takes
// another kind.
bool sendsLetterB(const TSTokenWriter *w) { return (w->text.wireKinds & TSEncodingBytes) != 0; }

// Binary numbers are held even when the wire takes letter 'B', since the peer may want another
// kind. Other payload kinds, such as 'S' and 'Y', are not held and go straight out in putBytes.
bool holdsPayload(const TSTokenWriter *w) {
    uint64_t k = w->text.tokenKind;
    return TSIsBinaryKind(unsigned(k)) || (isTextOpenKind(k) && !sendsLetterB(w));
}

// The text came from the codec's allocate in declareLength, so it goes back through the same
// codec. heldBytes is also the write offset in holdBytes, so it must be 0 before another payload
// is gathered.
void dropHeld(TSTokenWriter *w) {
    if (w->heldText && w->text.codec) w->text.codec->free(w->heldText);
    w->heldText = nullptr;
    w->heldBytes = 0;
}

// Kind, payload length, 'B', '~' and the one-byte count (a lone blank for
// 64 bytes and more: all the rest of the payload).
constexpr int64_t kLetterBHeaderBytes = 3;
// For n = 5 under '"' the bytes are '"', 0x48, 'B', '~', 0x45: the outer count is 5 + 3 = 8. The
// two counts leave the one-byte form at different lengths: n = 61 still has the inner count 0x7D,
// but its outer count of 64 is written in decimal.
int emitLetterBHeader(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, uint8_t kind, int64_t n) {
    uint8_t room[40];
    uint8_t *end = room + sizeof room;
    uint8_t *p = end;
    *--p = n < 64 ? uint8_t(0x40 | n) : uint8_t(' ');
    *--p = '~';
    *--p = 'B';
    p = ts_format_count(uint64_t(n + kLetterBHeaderBytes), true, p);
    *--p = kind;
    return emit(w, s, b, p, end - p);
}

// Takes the text out of the writer before converting it, so this method alone frees it, whether
// the conversion succeeds or fails. An empty text has no buffer at all, and the one-byte array
// then gives the codec a valid start and end.
int putHeldText(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b) {
    static const uint8_t none[1] = {0};
    uint8_t *text = w->heldText;
    int64_t n = w->heldBytes;
    const uint8_t *start = text ? text : none;
    w->heldText = nullptr;
    w->heldBytes = 0;
    // The token goes back to the begun state because putConvertedChars opens a conversion from
    // state 1; in state 2 with payloadLeft -1 it would return 0 without writing anything.
    w->text.state = 1;
    w->text.payloadLeft = -1;
    setDeclared(w, -1);
    int e = TSTokenWriter::putConvertedChars(w, s, b, 0, start, start + n, n, TSEncodingBytes);
    if (text) w->text.codec->free(text);
    return e;
}

// The value is copied out and the writer put back between tokens, because putNumber begins a token
// of its own, perhaps of another kind. Afterwards the kind the caller declared is restored, so the
// caller sees its own token complete whatever form went out.
int putHeldNumber(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b) {
    int k = int(w->text.tokenKind);
    uint8_t value[sizeof w->heldNumber];
    std::memcpy(value, w->heldNumber, sizeof value);
    w->heldBytes = 0;
    w->text.state = 0;
    w->text.tokenKind = 0;
    w->text.payloadLeft = -1;
    setDeclared(w, -1);
    if (int e = TSTokenWriter::putNumber(w, s, b, value, k)) return e;
    // Complete, as any declared token once its last byte is out.
    w->text.state = 2;
    w->text.tokenKind = uint64_t(k);
    w->text.payloadLeft = -1;
    return 0;
}

// Adds a piece to the held payload and writes the token once payloadLeft reaches 0. The copy has
// no bounds check of its own: it relies on putBytes refusing more than payloadLeft and on
// declareLength having sized the buffer. Null data counts as n zero bytes.
int holdBytes(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *data, int64_t n) {
    bool number = TSIsBinaryKind(unsigned(w->text.tokenKind));
    if (n > 0) {
        uint8_t *into = (number ? w->heldNumber : w->heldText) + w->heldBytes;
        if (data) std::memcpy(into, data, size_t(n));
        else std::memset(into, 0, size_t(n));
    }
    w->heldBytes += n;
    w->text.payloadLeft -= n;
    // An empty text has payloadLeft 0 from the start, so a put of 0 bytes passes this test and
    // writes its letter and count.
    if (w->text.payloadLeft > 0) return 0;
    return number ? putHeldNumber(w, s, b) : putHeldText(w, s, b);
}

}  // namespace

// Writes the count so that it ends just before `end` and returns its first byte, which lets
// callers put more bytes in front. The short form covers 0 to 63 in one byte, 0x40 to 0x7F: 5
// becomes 0x45. From 64 on the decimal form is used even when the short one is asked for.
uint8_t *ts_format_count(uint64_t n, bool shortForm, uint8_t *end) {
    if (shortForm && n < 64) {
        end[-1] = uint8_t(0x40 | n);
        return end - 1;
    }
    return TSTextDecimalPrefix(n, end);
}

// --- life cycle -----------------------------------------------------------------

int TSTokenWriter::init(TSTokenWriter *w, const TSFeatureRecord *settings, const TSNumericFormatRow *localRow,
                        const TSNumericFormatRow *peerRow, uint8_t codedTokens, TSStringDictionary *symbols,
                        TSStringDictionary *strings) {
    if (!w || !settings) return 0;
    // A token set that names any binary kind needs a converter, because numberWidth may have to
    // ask it for widths and putAsText cannot work without it.
    if (!settings->numberConverter && (settings->tokenSet.words[0] || settings->tokenSet.words[1])) return 0;
    // Besides the fields set below, this leaves heldText null, heldBytes 0 and pendingEmptyKind 0,
    // which dropHeld and emitPending read as nothing waiting.
    std::memset(static_cast<void *>(w), 0, sizeof *w);
    w->settings = *settings;
    w->text.state = 0;
    w->text.tokenKind = 0;
    w->text.payloadLeft = -1;
    setDeclared(w, -1);
    w->text.charsLeft = -1;
    w->text.convertedLength = -1;
    w->useCount = 1;
    if (settings->codecInterface)
        settings->codecInterface(settings->codec, TSTextCodecInit, &w->text, nullptr, &settings->encodingSet);
    // Set again because the codec has just been given the whole text record, and a new writer must
    // stand between tokens.
    w->text.state = 0;
    w->text.kind2ToEscaped = 1;
    w->text.sixDigitEscapes = settings->sixDigitEscapes;
    w->localFormatRow = localRow;
    w->peerFormatRow = peerRow;
    w->codedTokens = codedTokens;
    w->symbolDictionary = symbols;
    w->stringDictionary = strings;
    w->errorCode = 0;
    // Set last, once all else is in place; release does nothing to a record that lacks the tag.
    w->validityTag = kValidityTag;
    return 1;
}

// Clearing the tag makes a second call do nothing. The held text goes first, while text.codec is
// still there to free it. Neither the use count nor the memory of the record itself is dealt with
// here.
void TSTokenWriter::release(TSTokenWriter *w) {
    if (!w || w->validityTag != kValidityTag) return;
    dropHeld(w);
    if (w->settings.codecInterface)
        w->settings.codecInterface(w->settings.codec, TSTextCodecRelease, &w->text, nullptr, nullptr);
    w->validityTag = 0;
}

int64_t TSTokenWriter::addRef(TSTokenWriter *w) { return ++w->useCount; }
// Returns the new count and does nothing else at 0, so releasing the writer is left to the caller.
int64_t TSTokenWriter::dropRef(TSTokenWriter *w) { return --w->useCount; }
int64_t TSTokenWriter::useCountOf(const TSTokenWriter *w) { return w ? w->useCount : 0; }

// --- token order ------------------------------------------------------------------

int TSTokenWriter::beginToken(TSTokenWriter *w, int k) {
    int64_t st = w->text.state;
    uint64_t o = w->text.tokenKind;
    if (st == 1 || st > 32) {
        if (uint64_t(k) == o) return 0;
        // A binary number offered to a token begun as '*' or '+' is refused with 5 and the state
        // stays 1, which tells putNumber to send the digits as text under the begun kind.
        if (TSIsBinaryKind(unsigned(k)) && ((k & 0x10) ? o == '*' : o == '+')) return fail(w, 5);
        // Text put as '"' keeps the kind already begun, so the characters of a '#', '*' or '+'
        // token can come through the same text calls.
        if (k == '"' && isTextOpenKind(o)) return 0;
        // In state 1 the token's kind byte has not been written yet, so a symbol or string can
        // still turn into its coded form. Once a conversion is running this is refused.
        if (st == 1 && ((k == 'O' && o == '#') || (k == 'Q' && o == '"'))) {
            w->text.tokenKind = uint64_t(k);
            return 0;
        }
        return fail(w, 5);
    }
    // A completed token is closed here without the caller's help; one that still waits for payload
    // bytes makes closeToken fail with 5.
    if (st == 2)
        if (int e = closeToken(w)) return e;
    w->text.state = 1;
    w->text.tokenKind = uint64_t(k);
    w->text.charsLeft = -1;
    w->text.payloadLeft = -1;
    setDeclared(w, -1);
    return 0;
}

// Writes nothing: the final bytes went out when the token was completed. Error 5 means the token
// is only begun, is short of payload or has a text conversion under way; 999 means a state that
// none of these cases covers.
int TSTokenWriter::closeToken(TSTokenWriter *w) {
    int64_t st = w->text.state;
    if (st == 0) return 0;
    if (st == 2 && w->text.payloadLeft == -1) {
        w->text.state = 0;
        setDeclared(w, -1);
        return 0;
    }
    if (st == 1 || st == 2 || st > 32) return fail(w, 5);
    return fail(w, 999);
}

// Answers ahead of time whether beginToken would take 'O' or 'Q' from states 0, 1 and 2, by the
// same rules but without changing the state or recording an error. While a text is being converted
// the answer is no.
bool TSTokenWriter::acceptsCodedKind(TSTokenWriter *w, int k) {
    if (k != 'O' && k != 'Q') return false;
    int64_t st = w->text.state;
    uint64_t o = w->text.tokenKind;
    if (st == 0) return true;
    if (st == 2 && w->text.payloadLeft == -1) return true;
    if (st == 1) return o == uint64_t(k) || (k == 'O' && o == '#') || (k == 'Q' && o == '"');
    return false;
}

int TSTokenWriter::declareLength(TSTokenWriter *w, int64_t n) {
    unsigned k = unsigned(w->text.tokenKind);
    // Counted tokens carry no payload, and a binary number exactly its width:
    // any other length would leave bytes the peer reads as tokens.
    if (w->text.state != 1 || n < 0 || TSIsCountedKind(k) || k == 'P') return fail(w, 5);
    if (TSIsBinaryKind(k) && (n <= 0 || n > int64_t(sizeof w->heldNumber) || n != numberWidth(w, k)))
        return fail(w, 5);
    // Bytes sent as letter 'B' make a token of n + 3 payload bytes ('B', '~'
    // and the one-byte count); the reader refuses a token whose payload
    // reaches the count limit, so such a length is refused before anything
    // is placed. A held text is converted whole and checked then.
    if (isTextOpenKind(k) && sendsLetterB(w) && n >= TSTokenCountLimit - kLetterBHeaderBytes)
        return fail(w, TSErrorPutEncoding);
    // Frees a text left over from an earlier token before heldText is replaced.
    dropHeld(w);
    if (isTextOpenKind(k) && !sendsLetterB(w) && n > 0) {
        if (!w->text.codec) return fail(w, -1);
        // Exactly the declared size, since holdBytes fills it without checking. If there is no
        // codec or no memory the state stays 1, so nothing of the token counts as started.
        w->heldText = static_cast<uint8_t *>(w->text.codec->allocate(size_t(n)));
        if (!w->heldText) return fail(w, 8);
    }
    w->text.state = 2;
    if (n == 0 && !isTextOpenKind(k)) {
        // Nothing will follow: the token is complete now, its bytes go out
        // with the writer's next output. (An empty text still has its
        // letter and count to write: putBytes writes it.)
        w->pendingEmptyKind = uint8_t(w->text.tokenKind);
        w->text.payloadLeft = -1;
        setDeclared(w, 0);
        return 0;
    }
    // State 2 with payloadLeft at 0 or more means bytes are awaited. The -1 set on the next line
    // tells putBytes that the header is still to be written.
    w->text.payloadLeft = n;
    setDeclared(w, -1);
    return 0;
}

int TSTokenWriter::declareCharCount(TSTokenWriter *w, int64_t n) {
    if (w->text.state != 1) return fail(w, 5);
    w->text.charsLeft = n;
    return 0;
}

// Counted tokens end with their count and have no newline. The token counts as complete at once,
// and the head, arguments or numbers that belong to it follow as tokens or bytes of their own.
int TSTokenWriter::putArgCount(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, int64_t n) {
    uint64_t o = w->text.tokenKind;
    if (w->text.state != 1 || n < 0 || !(o == 'A' || o == 'F' || o == 'O' || o == 'P' || o == 'Q'))
        return fail(w, 5);
    if (int e = emitCount(w, s, b, uint8_t(o), n, true)) return fail(w, e);
    w->text.state = 2;
    w->text.payloadLeft = -1;
    return 0;
}

int TSTokenWriter::putFunction(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, int64_t n) {
    if (w->text.state == 2)
        if (int e = closeToken(w)) return e;
    // beginToken alone would accept an 'F' that is already begun; this check makes the call refuse
    // any token still open.
    if (w->text.state != 0) return fail(w, 5);
    if (int e = beginToken(w, 'F')) return e;
    return putArgCount(w, s, b, n);
}

// Sends the next piece of a declared payload. With 5 bytes declared and pieces of 3 and 2, the
// first call writes the header and payloadLeft goes 5, 2, 0; at 0 the newline goes out and
// payloadLeft becomes -1, the mark of a complete token.
int TSTokenWriter::putBytes(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *data, int64_t n) {
    if (w->text.state != 2 || w->text.tokenKind == 'F' || n < 0) return fail(w, 5);
    if (w->text.payloadLeft == -1) {
        if (n != 0) return fail(w, 6);
        // A token declared empty goes out now.
        if (int e = emitPending(w, s, b)) return fail(w, e);
        return 0;
    }
    if (n > w->text.payloadLeft) return fail(w, 6);
    unsigned k = unsigned(w->text.tokenKind);
    if (holdsPayload(w)) return holdBytes(w, s, b, data, n);
    // The header waits for the first put. A call with n = 0 is enough to write it, and for an
    // empty text that same call goes on to write the newline too.
    if (declared(w) == -1) {
        setDeclared(w, w->text.payloadLeft);
        int e = isTextOpenKind(k) ? emitLetterBHeader(w, s, b, uint8_t(k), declared(w))
                                  : emitCount(w, s, b, uint8_t(k), declared(w), true);
        if (e) return fail(w, e);
    }
    // Null data writes nothing here, yet the n bytes are still counted below, so a caller that
    // passes null has to place those bytes itself, for example through outputArea and
    // commitOutputArea.
    if (n > 0 && data)
        if (int e = emit(w, s, b, data, n)) return fail(w, e);
    w->text.payloadLeft -= n;
    if (w->text.payloadLeft == 0) {
        w->text.payloadLeft = -1;
        if (emitByte(w, s, b, '\n')) return fail(w, 1);
    }
    return 0;
}

// A complete token has payloadLeft -1 and is reported as 0 bytes left. Outside state 2 the result
// is also 0, but together with error 5.
int TSTokenWriter::getRemainingLength(TSTokenWriter *w, int64_t *n) {
    if (w->text.state != 2) {
        if (n) *n = 0;
        return fail(w, 5);
    }
    if (n) *n = w->text.payloadLeft < 0 ? 0 : w->text.payloadLeft;
    return 0;
}

// A caller that writes straight into the area goes round emit, so an empty token still waiting has
// to be written before the area is handed out.
uint8_t *TSTokenWriter::outputArea(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, uint8_t **end, int *error) {
    if (w->pendingEmptyKind)
        if (int e = emitPending(w, s, b)) {
            if (error) *error = e;
            return nullptr;
        }
    return tstoken::outputArea(s, b, end, error);
}

// Moves the stream's end and nothing more: payloadLeft stays as it was, so bytes of a declared
// payload must still be counted through putBytes.
void TSTokenWriter::commitOutputArea(TSTokenWriter *, device_kebab *s, TSChunkBuffer *b, uint8_t *reached) {
    commitOutput(s, b, reached);
}

int TSTokenWriter::putConvertedChars(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, int64_t charsToCome,
                                     const uint8_t *text, const uint8_t *textEnd, int64_t units, int encoding) {
    // The first call for a token opens the conversion; later calls, with the state past 32, carry
    // on where the codec stopped. The codec keeps its place in w->text, so a text may come in
    // several pieces.
    int64_t st = w->text.state;
    if (st == 0) return fail(w, 5);
    // Putting text to a token that is already complete succeeds without writing; one that still
    // waits for declared bytes refuses it.
    if (st == 2) return w->text.payloadLeft == -1 ? 0 : fail(w, 5);
    if (!w->settings.codecInterface) return fail(w, -1);
    if (st == 1) {
        // The length of the whole text in characters: a first piece of 10 with 20 to come gives
        // 30. Negative units mean the count is not known, and -1 passes that on to the codec.
        // Later pieces do not set it again.
        w->text.charsLeft = units < 0 ? -1 : charsToCome + units;
        w->text.userKind = uint8_t(encoding);
        w->text.separator = '~';
        w->text.state = TSTextStateOpenWrite;
        w->text.resume = TSTextWriteDispatch;
    }
    uint8_t *uc = const_cast<uint8_t *>(text);
    uint8_t *ue = const_cast<uint8_t *>(textEnd);
    // Each turn gets a fresh output area, lets the codec run once and acts on its answer, until
    // the token is complete, the caller's text is used up or an error comes.
    for (;;) {
        int error = 0;
        uint8_t *end = nullptr;
        uint8_t *area = outputArea(w, s, b, &end, &error);
        if (!area) return fail(w, error ? error : 8);
        // Data that go on the wire as the caller gave them and do not fit
        // the area are handed to the stream whole: a loopback link then
        // copies them once into its input instead of through its window.
        if (int64_t straight = TSTextWriterStraightBytes(&w->text, uc, ue); straight > end - area) {
            // `put` tells how much went out even when the call fails, so the codec's count and the
            // caller's position stay in step with the stream before the error is returned.
            int64_t put = 0;
            int e = tstoken::putBytes(s, b, uc, straight, &put);
            TSTextWriterTookStraight(&w->text, put);
            uc += put;
            if (e) return fail(w, e);
            continue;
        }
        int answer;
        // With little room left the codec writes into 32 bytes of its own, and putBytes then
        // spreads them over the end of this window and the start of the next. So the codec always
        // has at least 32 bytes to work in.
        if (end - area < 32) {
            uint8_t scratch[32];
            uint8_t *wc = scratch;
            answer = w->text.resume(&w->text, &uc, ue, &wc, scratch + sizeof scratch);
            if (wc > scratch)
                if (int e = tstoken::putBytes(s, b, scratch, wc - scratch)) return fail(w, e);
        } else {
            uint8_t *wc = area;
            answer = w->text.resume(&w->text, &uc, ue, &wc, end);
            commitOutput(s, b, wc);
        }
        switch (answer) {
        case 0: continue;
        case TSTextWireBoundary:
            if (int e = tstoken::nextWindow(s, b)) return fail(w, e);
            continue;
        // The codec has written the last character of the count it was given. The token is marked
        // complete before its newline goes out.
        case TSTextComplete:
            w->text.state = 2;
            w->text.payloadLeft = -1;
            if (tstoken::putByte(s, b, '\n')) return fail(w, 1);
            return 0;
        // This piece is used up but more characters were announced. The conversion stays open, and
        // the next call goes on from here.
        case TSTextUserBoundary: return 0;
        case TSTextNotRepresentable: return fail(w, 48);
        case TSTextNoMemory: return fail(w, 8);
        default: return fail(w, -1);
        }
    }
}

// --- numbers ---------------------------------------------------------------------

namespace {

// Sends a number as digits under '*' for reals and '+' for integers, which also fits a token the
// caller has already begun with that kind.
int putAsText(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *value, int k) {
    if (!w->settings.numberConverter) return fail(w, -1);
    uint8_t text[128];
    int64_t count = sizeof text;
    bool real = (k & 0x10) != 0;
    // The low byte names the kind to convert from and the byte above it the kind to convert to:
    // 0x2A is '*' and 0x2B is '+'. `count` goes in as the room in `text` and comes back as the
    // length of the digits.
    int64_t r = w->settings.numberConverter(uint64_t(k) | (real ? 0x2A00u : 0x2B00u), text, value, &count);
    if (r != 0) return fail(w, int(r));
    // The first byte of the result is the offset at which the digits start.
    const uint8_t *start = text + text[0];
    if (int e = TSTokenWriter::beginToken(w, real ? '*' : '+')) return e;
    return TSTokenWriter::putConvertedChars(w, s, b, 0, start, start + count, count, TSEncodingBytes);
}

// Kind, value and newline go out in a single emit: a value of 8 bytes makes 10 on the wire, and 16
// just fill the array. The token is whole by then, so the state goes straight back to 0 with
// nothing left to close.
int putNative(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *value, int k, int width) {
    uint8_t bytes[18];
    bytes[0] = uint8_t(k);
    std::memcpy(bytes + 1, value, size_t(width));
    bytes[width + 1] = '\n';
    if (int e = emit(w, s, b, bytes, width + 2)) return fail(w, e);
    w->text.state = 0;
    w->text.tokenKind = 0;
    return 0;
}

}  // namespace

// Tries three forms in turn: the number's own kind if the peer takes it, then the peer's kind for
// the same type if the conversion is exact, and last digits as text.
int TSTokenWriter::putNumber(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *value, int k) {
    k &= 0xFF;
    if (!TSIsBinaryKind(unsigned(k))) return fail(w, 5);
    int width = numberWidth(w, unsigned(k));
    if (width <= 0) return fail(w, 5);
    // The set is indexed by the low seven bits, so the top bit of the kind is dropped: 0xE2 is
    // looked up as 0x62.
    if (w->settings.tokenSet.has(unsigned(k) & 0x7F)) {
        int e = beginToken(w, k);
        if (e == 5 && w->text.state == 1) return putAsText(w, s, b, value, k);
        if (e) return e;
        return putNative(w, s, b, value, k, width);
    }
    // Goes from the local kind to a number type through the local row, then from that type to the
    // peer's kind through the peer row. A kind of 0 means the peer has no match, and the number
    // goes as text.
    int type = TSNumericFormatRow::typeOfToken(uint64_t(k), w->localFormatRow, 2);
    uint64_t peerKind = type == TSNumberTypeNone ? 0 : TSNumericFormatRow::tokenOfType(type, w->peerFormatRow, 2);
    if (peerKind && w->settings.tokenSet.has(unsigned(peerKind) & 0x7F) && w->settings.numberConverter) {
        int peerWidth = numberWidth(w, unsigned(peerKind));
        uint8_t converted[16];
        int64_t one = 1;
        // Only an exact conversion goes in binary; anything else as text.
        if (peerWidth > 0 &&
            w->settings.numberConverter(uint64_t(k) | peerKind << 8, converted, value, &one) == 0) {
            if (int e = beginToken(w, int(peerKind))) return e;
            return putNative(w, s, b, converted, int(peerKind), peerWidth);
        }
    }
    return putAsText(w, s, b, value, k);
}

int TSTokenWriter::putNumbers(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, const void *values, int k,
                              int64_t n) {
    if (n <= 0) return 0;
    k &= 0xFF;
    int width = numberWidth(w, unsigned(k));
    if (width <= 0) return fail(w, 5);
    const auto *p = static_cast<const uint8_t *>(values);
    // A run needs the feature itself, the kind among those sent in runs and the kind among those
    // the peer takes unchanged. If one is missing, the numbers go one by one through putNumber,
    // which can convert them.
    bool run = (w->settings.features & TSFeatureRuns) && w->settings.runKinds.has(unsigned(k) & 0x7F) &&
               w->settings.tokenSet.has(unsigned(k) & 0x7F);
    if (!run) {
        for (int64_t i = 0; i < n; ++i)
            if (int e = putNumber(w, s, b, p + i * width, k)) return e;
        return 0;
    }
    // A run is 'P' with the count, one kind byte for all values, the values back to back and one
    // newline. Three values of width 4 take 12 bytes after the kind byte.
    if (int e = beginToken(w, 'P')) return e;
    if (int e = putArgCount(w, s, b, n)) return e;
    if (int e = emitByte(w, s, b, uint8_t(k))) return fail(w, e);
    if (int e = emit(w, s, b, p, n * width)) return fail(w, e);
    if (int e = emitByte(w, s, b, '\n')) return fail(w, e);
    w->text.state = 0;
    w->text.tokenKind = 0;
    return 0;
}

int TSTokenWriter::putEndMarker(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b) {
    int64_t st = w->text.state;
    // The marker may not fall inside a token: one that is begun, short of payload or in the middle
    // of a conversion gives 21, and nothing is written.
    if (st == 1 || (st == 2 && w->text.payloadLeft != -1) || st > 32) return fail(w, 21);
    w->text.state = 0;
    setDeclared(w, -1);
    if (int e = emitByte(w, s, b, ']')) return fail(w, e);
    return 0;
}

int TSTokenWriter::flushStream(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b) {
    // Without this, the peer would not see a last empty token even though the stream had been
    // flushed.
    if (int e = emitPending(w, s, b)) return fail(w, e);
    if (int e = tstoken::flush(s, b)) return fail(w, e);
    return 0;
}

bool TSTokenWriter::writeLength(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, int64_t n, bool shortForm,
                                int *error) {
    // Writes a bare count with no kind byte, in the form the caller chooses. The token state and
    // errorCode are left alone; the outcome is in the return value and *error.
    uint8_t room[32];
    uint8_t *end = room + sizeof room;
    uint8_t *p = ts_format_count(uint64_t(n), shortForm, end);
    int e = emit(w, s, b, p, end - p);
    if (error) *error = e;
    return e == 0;
}

// --- copies from a reader ----------------------------------------------------------

namespace {

// Characters in converted text of a caller kind (a UTF-16 pair counts once).
int64_t charactersIn(const uint8_t *p, int64_t n, int kind) {
    switch (kind) {
    case TSEncodingUTF8: {
        int64_t count = 0;
        // Counts the bytes that are not continuation bytes, so a character of two bytes counts
        // once.
        for (int64_t i = 0; i < n; ++i) count += (p[i] & 0xC0) != 0x80;
        return count;
    }
    case TSEncodingUTF16: {
        int64_t count = 0;
        for (int64_t i = 0; i + 1 < n; i += 2) {
            uint16_t u;
            std::memcpy(&u, p + i, 2);
            // Skips the second half of each surrogate pair. The loop bound leaves out an odd last
            // byte.
            count += !(u >= 0xDC00 && u <= 0xDFFF);
        }
        return count;
    }
    case TSEncodingUCS2: return n / 2;
    case TSEncodingUTF32: return n / 4;
    case TSEncodingEscaped: {
        // Counted over the whole text, not to its first zero byte: a real
        // with a precision carries a zero between the number and its mark.
        // An invalid escape leaves the count to the codec, which refuses it.
        if (n == 0) return 0;
        const char *c = reinterpret_cast<const char *>(p);
        // Starting from -1, the count drops by one for each character, so three characters leave
        // -4, and ~(-4) is 3. No progress, or a stop short of the end, gives -1, which
        // putConvertedChars passes on as an unknown length.
        const int64_t left = TSSkipEscapedChars(&c, c + n, -1);
        return left == -1 || c != reinterpret_cast<const char *>(p) + n ? -1 : ~left;
    }
    default: return n;
    }
}

}  // namespace

int TSTokenWriter::copyText(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r,
                            device_kebab *rs, TSStreamCursor *rc) {
    // Asks the reader for an encoding among those the wire takes, or for any of them when none of
    // these bits is set.
    int kinds = (w->text.wireKinds & 0x7E) ? (w->text.wireKinds & 0x7E) : 0x7E;
    int64_t left = 0;
    uint8_t *none = nullptr;
    // The first call tells the size: the header's for bytes from 'B', else
    // that of the payload it gathered.
    int e = TSTokenReader::getConvertedChars(r, rs, rc, &left, &none, nullptr, &kinds, '?');
    if (e) return e;
    // Kept apart because `kinds` is handed to the reader again below, while the text must be
    // counted and put in the encoding chosen by the first call.
    int delivered = kinds;
    uint8_t *text = nullptr;
    int64_t n = 0;
    if ((e = TSTokenReader::getConvertedText(r, rs, rc, &kinds, &text, &n))) return e;
    int64_t units = charactersIn(text, n, delivered);
    e = putConvertedChars(w, s, b, 0, text, text + n, units, delivered);
    // The text came from the reader, so it goes back through the reader's allocator, whether or
    // not the put succeeded.
    r->free(r->allocatorData, text);
    return e;
}

int TSTokenWriter::copyBytes(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r,
                             device_kebab *rs, TSStreamCursor *rc) {
    int64_t n;
    if (int e = TSTokenReader::getPayloadLength(r, rs, rc, &n)) return e;
    if (int e = declareLength(w, n)) return e;
    // The payload moves in pieces: 2500 bytes go as 1024, 1024 and 452. Its length was declared
    // beforehand, so the last putBytes closes the token by itself.
    uint8_t piece[1024];
    while (n > 0) {
        int64_t got = 0;
        int64_t want = n < int64_t(sizeof piece) ? n : int64_t(sizeof piece);
        if (int e = TSTokenReader::getBytes(r, rs, rc, piece, want, &got)) return e;
        // A read that succeeds but brings no bytes would keep this loop turning for ever; it is
        // reported as 25, nothing readable now.
        if (got == 0) return TSTokenReader::setError(r, 25);
        if (int e = putBytes(w, s, b, piece, got)) return e;
        n -= got;
    }
    return 0;
}

namespace {

// A run of binary numbers the peer takes as they are moves byte for byte.
bool copyRun(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r, device_kebab *rs,
             TSStreamCursor *rc, unsigned k, int64_t *values, int *error) {
    *error = 0;
    // False means that nothing has been read or written, and the caller goes on number by number.
    // From beginToken on the answer is true, with any failure in *error.
    if (r->runCount < 1 || r->text.state != 1) return false;
    if (!(w->settings.features & TSFeatureRuns) || !w->settings.runKinds.has(k & 0x7F) ||
        !w->settings.tokenSet.has(k & 0x7F))
        return false;
    int width = ts_reader_binary_width(r, k);
    if (width <= 0) return false;
    int64_t n = r->runCount;
    if (int e = TSTokenWriter::beginToken(w, 'P')) return *error = e, true;
    if (int e = TSTokenWriter::putArgCount(w, s, b, n)) return *error = e, true;
    if (int e = emitByte(w, s, b, uint8_t(k))) return *error = fail(w, e), true;
    int64_t bytes = n * width;
    while (bytes > 0) {
        uint8_t *end = nullptr;
        int err = 0;
        uint8_t *area = TSTokenWriter::outputArea(w, s, b, &end, &err);
        if (!area) return *error = fail(w, err ? err : 8), true;
        int64_t room = end - area < bytes ? end - area : bytes;
        int ierr = 0;
        // The values are read straight into the output area. What arrived is committed even when
        // the read falls short, so the output matches the input already used up.
        int64_t got = moveInput(rs, rc, area, room, &ierr);
        commitOutput(s, b, area + got);
        bytes -= got;
        if (got < room) return *error = TSTokenReader::setError(r, ierr ? ierr : 25), true;
    }
    // Puts the reader where it would stand after the last number of the run, with all n taken off
    // the expressions owed, so that ts_reader_close_token can finish the token.
    r->exprsOwed = r->exprsOwed > n ? r->exprsOwed - n : 0;
    r->runCount = 1;
    r->text.state = 2;
    if (int e = ts_reader_close_token(r, rs, rc)) return *error = e, true;
    r->text.state = 0;
    if (int e = emitByte(w, s, b, '\n')) return *error = fail(w, e), true;
    w->text.state = 0;
    w->text.tokenKind = 0;
    *values = n;
    return true;
}

}  // namespace

int TSTokenWriter::transferExpressions(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r,
                                       device_kebab *rs, TSStreamCursor *rc, int64_t n) {
    // ts_transfer ends by returning whatever error is recorded in either object, so an old one
    // would make a good copy look failed.
    w->errorCode = 0;
    r->errorCode = 0;
    return ts_transfer(w, s, b, r, rs, rc, n, true);
}

// n whole expressions; with `runs`, a run of numbers inside them moves as a
// run when the writer sends that kind in runs.
int ts_transfer(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r, device_kebab *rs,
                TSStreamCursor *rc, int64_t n, bool runs) {
    using W = TSTokenWriter;
    // n is the number of expressions still owed, which replaces recursion. For f[x, y] with n = 1,
    // the 'F' token adds its 2 arguments and 1 for the head, then counts itself off: 1 + 3 - 1 =
    // 3, for f, x and y.
    while (n > 0) {
        // Numbers the peer takes in their own kind, back to back in the
        // input, go across as the bytes they are: reading them one by one
        // and writing each again gives the same bytes (a link copying to
        // itself writes into the buffer it reads, and goes the long way).
        unsigned nk = 0;
        int width = 0;
        // The short cut needs a writer between tokens, a kind the peer takes and the same width on
        // both sides, because the bytes are not looked at again.
        if (int64_t m = rc->base != b ? TSTokenReader::numberTokensInView(r, rc, n, &nk, &width) : 0;
            m > 0 && (w->text.state == 0 || (w->text.state == 2 && w->text.payloadLeft == -1)) &&
            w->settings.tokenSet.has(nk & 0x7F) && numberWidth(w, nk) == width) {
            if (int e = W::beginToken(w, int(nk))) return e;
            // Each number takes width + 2 bytes, for its kind and newline: three of width 8 are 30
            // bytes. The reader has not moved yet; passNumberTokens below takes it past them.
            if (int e = emit(w, s, b, rc->view, m * (width + 2))) return fail(w, e);
            w->text.state = 0;
            w->text.tokenKind = 0;
            TSTokenReader::passNumberTokens(r, rc, m, nk, width);
            if (n <= m) break;
            n -= m;
            continue;
        }
        int k = 0;
        if (int e = TSTokenReader::getRawKind(r, rs, rc, &k)) return e;
        int64_t done = 1;
        int e = 0;
        switch (k) {
        case '"': case '#': case '*': case '+':
            if (!(e = W::beginToken(w, k))) e = W::copyText(w, s, b, r, rs, rc);
            break;
        case 'F': {
            int64_t count;
            if ((e = TSTokenReader::getRawArgCount(r, rs, rc, &count))) break;
            if ((e = W::beginToken(w, 'F'))) break;
            if ((e = W::putArgCount(w, s, b, count))) break;
            n += count + 1;
            // Keeps a huge argument count in the input from running n towards overflow.
            if (n >= (int64_t(1) << 62)) e = TSTokenReader::setError(r, 2);
            break;
        }
        case 'A':
            e = W::transferArray(w, s, b, r, rs, rc);
            break;
        case 'S': case 'Y':
            // Without bit 0x80 in wireKinds, 'S' and 'Y' are converted and sent as ordinary text
            // under '"' and '#'. With it they keep their kind and their bytes.
            if (!(w->text.wireKinds & 0x80)) {
                if (!(e = W::beginToken(w, k == 'S' ? '"' : '#'))) e = W::copyText(w, s, b, r, rs, rc);
            } else if (!(e = W::beginToken(w, k))) {
                e = W::copyBytes(w, s, b, r, rs, rc);
            }
            break;
        case 'O': case 'Q': {
            int64_t count;
            if ((e = TSTokenReader::getRawArgCount(r, rs, rc, &count))) break;
            uint16_t code = 0;
            // The code follows the count as a number token of its own, so the reader is put back
            // between tokens before it is read.
            r->text.state = 0;
            if ((e = TSTokenReader::getNumber(r, rs, rc, &code, 0xE2))) break;
            if (w->codedTokens) {
                if (!(e = W::beginToken(w, k)) && !(e = W::putArgCount(w, s, b, count))) e = W::putNumber(w, s, b, &code, 0xE2);
                break;
            }
            // The writer may not send coded tokens, so the code is looked up on the reader's side
            // and its text is written out as a symbol or a string.
            uint8_t *text = nullptr;
            int64_t length = 0;
            if ((e = TSTokenReaderLookupCode(r, k, code, &text, &length))) break;
            if (!(e = W::beginToken(w, k == 'O' ? '#' : '"')))
                e = W::putConvertedChars(w, s, b, 0, text, text + length, charactersIn(text, length, TSEncodingUTF8),
                                      TSEncodingUTF8);
            r->free(r->allocatorData, text);
            break;
        }
        default:
            if (TSIsBinaryKind(unsigned(k))) {
                // A run longer than n would carry across expressions that were not asked for, so
                // it is taken apart instead. On success `done` holds the number of values moved.
                if (runs && r->runCount <= n && copyRun(w, s, b, r, rs, rc, unsigned(k), &done, &e)) break;
                done = 1;
                uint8_t value[32];
                if (!(e = TSTokenReader::getNumber(r, rs, rc, value, k))) e = W::putNumber(w, s, b, value, k);
            } else if ((k >= 0x30 && k <= 0x3F) || k == '.') {
                if (!(e = W::beginToken(w, k))) e = W::copyBytes(w, s, b, r, rs, rc);
            } else {
                e = TSTokenReader::setError(r, 999);
            }
        }
        // The writer's recorded error comes first, then the reader's, and the bare return value
        // last.
        if (e) return w->errorCode ? int(w->errorCode) : (r->errorCode ? int(r->errorCode) : e);
        if (n <= done) break;
        n -= done;
    }
    if (w->errorCode) return int(w->errorCode);
    return int(r->errorCode);
}

int TSTokenWriter::copyPendingInput(TSTokenWriter *w, device_kebab *s, TSChunkBuffer *b, TSTokenReader *r,
                                    device_kebab *rs, TSStreamCursor *rc, const TSChunkBufferPosition *position,
                                    const TSTokenReader *saved) {
    // The bytes are copied without being parsed, so both sides must stand at the same point of the
    // same token. A token complete on one side counts as equal to state 0 on the other and is
    // closed first; otherwise kind and payload left must match.
    int64_t rst = r->text.state, wst = w->text.state;
    if (rst != wst) {
        if (rst == 0 && wst == 2 && w->text.payloadLeft == -1) {
            closeToken(w);
        } else if (wst == 0 && rst == 2 && r->text.payloadLeft == -1) {
            r->text.state = 0;
        } else {
            return fail(w, 5);
        }
    } else if (rst != 0) {
        if (r->text.tokenKind != w->text.tokenKind) return fail(w, 5);
        if (rst == 2 && r->text.payloadLeft != w->text.payloadLeft) return fail(w, 5);
    }
    // Bytes pushed above the device input first, as they stand.
    TSStreamCursor::giveBackView(rc);
    while (rc->stack && rc->stack->top && (rc->stack->top->link || rc->stack->parent)) {
        int err = 0;
        int byte = takeInput(rs, rc, &err);
        if (byte < 0) break;
        // This byte came from the device input at the bottom, not from what was pushed above it.
        // It goes back, and transferInput below moves it with the rest.
        if (rc->current == rc->base) {
            ungetInput(rc, uint8_t(byte));
            break;
        }
        if (int e = emitByte(w, s, b, uint8_t(byte))) return fail(w, e);
    }
    TSStreamCursor::giveBackView(rc);
    // transferInput writes past emit, so an empty token still waiting must go out first.
    if (int e = emitPending(w, s, b)) return fail(w, e);
    if (int e = transferInput(s, b, rs, rc->base, position)) return fail(w, e);
    // The reader returns to the saved state, or to a fresh one. The writer then takes over its
    // token fields, so both again stand at the same place in a token.
    if (saved) TSTokenReader::restoreFrom(r, saved, r->allocate, r->free, r->allocatorData);
    else TSTokenReader::reset(r);
    w->text.state = r->text.state;
    w->text.tokenKind = r->text.tokenKind;
    w->text.payloadLeft = r->text.payloadLeft;
    w->text.tokenLayerWord = r->text.tokenLayerWord;
    w->text.charsLeft = r->text.charsLeft;
    return 0;
}

// --- accessors ------------------------------------------------------------------------

int TSTokenWriter::setError(TSTokenWriter *w, int code) { return fail(w, code); }
int TSTokenWriter::getError(const TSTokenWriter *w) { return w ? int(w->errorCode) : 0; }
TSTokenWriter *TSTokenWriter::asWriter(void *record) { return static_cast<TSTokenWriter *>(record); }
const TSNumericFormatRow *TSTokenWriter::getLocalFormatRow(const TSTokenWriter *w) { return w ? w->localFormatRow : nullptr; }
const TSNumericFormatRow *TSTokenWriter::getPeerFormatRow(const TSTokenWriter *w) { return w ? w->peerFormatRow : nullptr; }
// Keeps the pointer and not a copy, so the row must live as long as the writer uses it. putNumber
// reads both rows on each number it cannot send in its own kind.
int TSTokenWriter::setLocalFormatRow(TSTokenWriter *w, const TSNumericFormatRow *row) {
    if (!w) return 0;
    w->localFormatRow = row;
    return 1;
}
int TSTokenWriter::setPeerFormatRow(TSTokenWriter *w, const TSNumericFormatRow *row) {
    if (!w) return 0;
    w->peerFormatRow = row;
    return 1;
}
// When this is 0, ts_transfer writes coded symbols and strings out as text.
int TSTokenWriter::allowsCodedTokens(const TSTokenWriter *w) { return w ? w->codedTokens : 0; }
TSStringDictionary *TSTokenWriter::getSymbolDictionary(const TSTokenWriter *w) { return w ? w->symbolDictionary : nullptr; }
TSStringDictionary *TSTokenWriter::getStringDictionary(const TSTokenWriter *w) { return w ? w->stringDictionary : nullptr; }
