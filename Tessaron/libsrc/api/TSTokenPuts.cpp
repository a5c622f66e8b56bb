// The writing half at the level of single tokens: kinds, lengths, counts,
// payload bytes, numbers, real numbers given as text, text in pieces, the
// end of a packet and flushing; and the marks the reading half places.
#include <climits>
#include <cstring>
#include <vector>

#include "TSLinkIO.h"
#include "TSLinkLogMirror.h"
#include "TSLinkMark.h"
#include "TSMemoryPool.h"
#include "TSUnicode.h"

namespace {

using Writer = TSTokenWriter;

// Shared path of the fixed-type puts below and of TSPutNumberOfKind. The void pointer hides the
// type, so kind alone tells the writer how to read value, and the two must agree. The true handed
// to the frame is what the calls that open a new token pass; calls that go on with a token pass
// false.
int putNumber(TSLINK link, const void* value, int kind) {
    TS_LOG_MIRROR(link, ts_mirror, putNumber(ts_mirror, value, kind));
    return ts_writer_frame(link, true, [&] { return Writer::putNumber(TS_WRITER(link), value, kind); });
}

// The kernel's real form ("1.5`20*^3") as a C-readable number followed, when
// a precision was given, by a zero and the precision ("1.5e3\0`20").
// Works on a private copy of n units; gives the units to send. A text
// starting with '^' has nothing before its marker to rewrite and goes as is.
template <class Unit>
std::int64_t cRealForm(std::vector<Unit>& text, std::int64_t n) {
    // Only the run before the first unit of 0x20 or less counts as the number. A space, a control
    // character or a zero ends it, so the result can be shorter than n even when nothing is
    // rewritten.
    std::int64_t end = 0;
    while (end < n && text[static_cast<std::size_t>(end)] > 0x20)
        ++end;
    // s becomes the index where the mantissa stops, and -1 means no marker was met. In "1.5`20*^3"
    // the backquote gives s = 3; in "1.5*^3" the '^' at index 4 gives s = 3, the '*' before it.
    std::int64_t s = -1;
    for (std::int64_t i = 0; i < end; ++i) {
        Unit c = text[static_cast<std::size_t>(i)];
        // An 'e' met before either marker means the text is already in C form, so it goes out
        // unchanged: "1.5e3" returns 5.
        if (c == 'E' || c == 'e')
            return end;
        if (c == '^') {
            if (i == 0)
                return end;
            s = i - 1;
            break;
        }
        if (c == 0x60) {
            s = i;
            break;
        }
    }
    // A plain number such as "1.5" has no marker and needs no rewrite.
    if (s < 0)
        return end;
    const bool star = text[static_cast<std::size_t>(s)] != 0x60;
    std::vector<Unit> mantissa(text.begin(), text.begin() + s), precision, exponent;
    std::int64_t i = s;
    // The precision keeps its leading backquote, since copying starts at s itself. For "1.5`20*^3"
    // it collects "`20" and leaves i at 6, on the '*'.
    if (!star) {
        while (i < end && text[static_cast<std::size_t>(i)] != '*' && text[static_cast<std::size_t>(i)] != '^')
            precision.push_back(text[static_cast<std::size_t>(i++)]);
    }
    if (i < end && text[static_cast<std::size_t>(i)] == '*')
        ++i;
    bool hasExponent = i < end && text[static_cast<std::size_t>(i)] == '^';
    if (hasExponent)
        for (++i; i < end; ++i)
            exponent.push_back(text[static_cast<std::size_t>(i)]);
    // The parts are put together in a new order, exponent before precision. "1.5`20*^3" becomes
    // "1.5", "e3", a zero and "`20", which makes 9 units; "1.5*^3" becomes "1.5e3", 5 units.
    std::vector<Unit> out = mantissa;
    if (hasExponent) {
        out.push_back('e');
        out.insert(out.end(), exponent.begin(), exponent.end());
    }
    if (!precision.empty()) {
        out.push_back(0);
        out.insert(out.end(), precision.begin(), precision.end());
    }
    std::int64_t count = static_cast<std::int64_t>(out.size());
    // The result is at most one unit longer than the input, because 'e' takes the place of '^' and
    // only the zero is new. The caller must therefore pass a vector of at least n + 1 units; then
    // this resize only pads and cuts nothing that count covers.
    out.resize(text.size(), 0);
    text = out;
    return count;
}

// Counts units up to the zero, not bytes or characters. The text must be non-null and terminated,
// which is why the callers test for null first.
template <class Unit>
std::int64_t terminatedLength(const Unit* text) {
    std::int64_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Sends a real number given as text as one whole '*' token: copy, rewrite to C form, count
// characters, then write. n is in units of the template type. All checks come before the token is
// begun, so refused text leaves no half-written token behind.
template <class Unit>
int putRealText(TSLINK link, const Unit* text, std::int64_t n, int encoding) {
    if (text == nullptr || n < 0) {
        // An error is set only on a link that has none, so the first failure stays the one
        // reported.
        if (link != nullptr && link->errorNumber() == kTSErrorNone)
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    // The caller's text is never written: the rewrite works on a copy,
    // and a sized text is read no further than its length.
    std::vector<Unit> copy(text, text + n);
    // The spare unit is the room cRealForm needs for its zero: "1.5`20" has 6 units and becomes 7.
    // It also keeps the copy non-empty when n is 0, so the pointers taken from it below are real
    // ones.
    copy.push_back(0);
    // What the rewrite made is sent, for a sized text too: a precision
    // without an exponent moves one unit further on (behind the zero put in
    // front of its mark), and the caller's length would cut its last digit.
    std::int64_t sendUnits = cRealForm(copy, n);
    // One unit is one character unless the encoding is UTF-8 or UTF-16. Those two are counted
    // again, on the rewritten text, because the character count has to match what is sent and not
    // what the caller gave.
    std::int64_t characters = sendUnits;
    if (encoding == TSEncodingUTF8) {
        if (!TSCountUnicodePointsInUTF8String(reinterpret_cast<const std::uint8_t*>(copy.data()), sendUnits,
                                              &characters)) {
            if (link != nullptr && link->errorNumber() == kTSErrorNone)
                link->setError(kTSErrorBadCharacters);
            return 0;
        }
    } else if (encoding == TSEncodingUTF16) {
        const auto* units = reinterpret_cast<const std::uint16_t*>(copy.data());
        if (!TSCountUnicodePointsInUTF16String(units, sendUnits, &characters, TSUTF16LacksNativeBOM(units) ? 1 : 0)) {
            if (link != nullptr && link->errorNumber() == kTSErrorNone)
                link->setError(kTSErrorBadCharacters);
            return 0;
        }
    }
    const auto* start = reinterpret_cast<const std::uint8_t*>(copy.data());
    // The offset is added before the cast, so it is scaled by the unit size: 7 UTF-32 units end 28
    // bytes after the start.
    const auto* stop = reinterpret_cast<const std::uint8_t*>(copy.data() + sendUnits);
    return ts_writer_frame(link, true, [&] {
        if (int e = Writer::beginToken(link->writer, '*'))
            return e;
        // The 0 says that no characters follow, so this one call supplies the whole payload.
        return Writer::putConvertedChars(TS_WRITER(link), 0, start, stop, characters, encoding);
    });
}

// Sends one piece of a text whose remaining length is toCome. bytes and characters measure the
// same piece in two ways, and each caller works out both for its encoding.
int putPiece(TSLINK link, std::int64_t toCome, const void* text, std::int64_t bytes, std::int64_t characters,
             int encoding) {
    const auto* start = static_cast<const std::uint8_t*>(text);
    return ts_writer_frame(link, false, [&] {
        // With a null start the end is null as well, so no offset is added to a null pointer.
        return Writer::putConvertedChars(TS_WRITER(link), toCome, start, start == nullptr ? nullptr : start + bytes,
                                         characters, encoding);
    });
}

// Gives the code points in n units of UTF-8 or UTF-16 text; any encoding other than UTF-8 is read
// as UTF-16. On false the link holds an error and the caller must not send the piece.
bool countCharacters(TSLINK link, const void* text, std::int64_t n, int encoding, std::int64_t* characters) {
    *characters = 0;
    // An empty piece is valid even with a null pointer, so this test has to come before the null
    // test.
    if (n == 0)
        return true;
    bool ok = true;
    if (text == nullptr || n < 0)
        ok = false;
    else if (encoding == TSEncodingUTF8)
        ok = TSCountUnicodePointsInUTF8String(static_cast<const std::uint8_t*>(text), n, characters) != 0;
    else
        ok = TSCountUnicodePointsInUTF16String(static_cast<const std::uint16_t*>(text), n, characters,
                                               TSUTF16LacksNativeBOM(text) ? 1 : 0) != 0;
    if (!ok && link != nullptr && link->errorNumber() == kTSErrorNone)
        link->setError(kTSErrorBadCharacters);
    return ok;
}

// The kind bytes a token may begin with.
bool isTokenKind(int kind) {
    // The range test must come first, because strchr converts its argument to char: 0x141 would
    // otherwise be taken for 'A', 0x41.
    if (kind < 0 || kind > 0xFF)
        return false;
    if (kind >= 0x80 || (kind >= 0x30 && kind <= 0x3F))
        return true;
    // strchr also finds the terminating zero of the string, so kind 0 has to be excluded by hand.
    return std::strchr("FA\"#+*OQDPIRSY.", kind) != nullptr && kind != 0;
}

}  // namespace

extern "C" {

// Gives a new mark at the current reading position, or null when the link holds an error, memory
// runs out or the capture fails. The mark goes back through TSDisposeMark, which knows from
// mark->pool how it was made.
TSLinkMark* TSPlaceMark(TSLINK link) {
    if (link == nullptr || link->errorNumber() != kTSErrorNone)
        return nullptr;
    return TSGuarded(nullptr, static_cast<TSLinkMark*>(nullptr), [&]() -> TSLinkMark* {
        TSLinkLock hold(link);
        const bool loopback = link->stream != nullptr && link->stream->loopback != 0;
        TSLinkMark* mark = nullptr;
        if (loopback || link->pool.get() == nullptr) {
            mark = TSLinkMark::create();
        } else {
            // The object size is set once, by the first mark placed. Later calls find it non-zero
            // and leave it alone.
            if (link->pool->getBytesInEachObject() == 0)
                link->pool->setBytesInEachObject(sizeof(TSLinkMark));
            mark = TSLinkMark::createFromPool(link->pool.get());
        }
        if (mark == nullptr)
            return nullptr;
        if (TSLinkMark::capture(mark, &link->reader, &link->cursor) != 0) {
            // A mark that could not be captured goes back the way it came, to its pool or to the
            // heap; otherwise each failed call would leak one.
            if (mark->pool != nullptr)
                TSLinkMark::returnToPool(mark);
            else
                TSLinkMark::destroy(mark);
            return nullptr;
        }
        return mark;
    });
}

// Captures the current position in a mark the caller already has, without allocating. On failure
// the result is null, but the mark is still the caller's to dispose of.
TSLinkMark* TSSetMark(TSLINK link, TSLinkMark* mark) {
    if (link == nullptr || mark == nullptr || link->errorNumber() != kTSErrorNone)
        return nullptr;
    TSLinkLock hold(link);
    return TSLinkMark::capture(mark, &link->reader, &link->cursor) == 0 ? mark : nullptr;
}

// Works on a link that holds an error too: going back is how a reader
// recovers from what it met after the mark. Not on a link being closed,
// whose reader is gone.
TSLinkMark* TSRewindToMark(TSLINK link, TSLinkMark* mark, int n) {
    if (link == nullptr || mark == nullptr || link->closingRefuses())
        return nullptr;
    TSLinkLock hold(link);
    // Success hands back the same mark, so the result works as a yes or no.
    return TSTokenReader::seekMark(TS_READER(link), mark, n) == 0 ? mark : nullptr;
}
TSLinkMark* TSReturnToMark(TSLINK link, TSLinkMark* mark, int n) { return TSRewindToMark(link, mark, n); }

// Lets go of what the mark holds in the cursor but keeps the mark itself, which TSDisposeMark must
// still free. A link that holds an error is accepted, so cleaning up after a failure works.
void TSClearMark(TSLINK link, TSLinkMark* mark) {
    if (link == nullptr || mark == nullptr)
        return;
    TSLinkLock hold(link);
    TSLinkMark::release(&link->cursor, mark);
}

void TSDisposeMark(TSLINK link, TSLinkMark* mark) {
    if (link == nullptr || mark == nullptr)
        return;
    TSLinkLock hold(link);
    // The release reads the mark, so it must come before the mark is given back. The caller's
    // pointer is dead after this call.
    TSLinkMark::release(&link->cursor, mark);
    if (mark->pool != nullptr)
        TSLinkMark::returnToPool(mark);
    else
        TSLinkMark::destroy(mark);
}

int TSFlushOutput(TSLINK link) {
    TS_LOG_MIRROR(link, ts_mirror, TSFlushOutput(ts_mirror));
    return ts_writer_frame(link, false, [&] { return Writer::flushStream(TS_WRITER(link)); });
}
int TSEndPacket(TSLINK link) {
    TS_LOG_MIRROR(link, ts_mirror, TSEndPacket(ts_mirror));
    return ts_writer_frame(link, false, [&] { return Writer::putEndMarker(TS_WRITER(link)); });
}

int TSPutTokenKind(TSLINK link, int kind) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutTokenKind(ts_mirror, kind));
    // The kind is tested inside the frame, so a bad one is returned as an error code just as a
    // failed beginToken is. The cast gives both returns the same type, which the lambda needs.
    return ts_writer_frame(link, true, [&] {
        // A byte that opens no token would end the peer's reading with
        // inconsistent data; the end marker has TSEndPacket.
        if (!isTokenKind(kind))
            return static_cast<int>(kTSErrorBadToken);
        return Writer::beginToken(link->writer, kind);
    });
}
int TSPutKind(TSLINK link, int kind) { return TSPutTokenKind(link, kind); }
int TSPutTokenLength(TSLINK link, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutTokenLength(ts_mirror, n));
    return ts_writer_frame(link, false, [&] {
        if (int e = Writer::declareLength(link->writer, n))
            return e;
        // After a length of 0 no payload bytes are due, so the empty payload is put here and the
        // caller need not follow with TSPutTokenBytes.
        return n == 0 ? Writer::putBytes(TS_WRITER(link), "", 0) : 0;
    });
}
int TSPutArgCount(TSLINK link, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutArgCount(ts_mirror, n));
    return ts_writer_frame(link, false, [&] { return Writer::putArgCount(TS_WRITER(link), n); });
}
int TSPutFunctionToken(TSLINK link, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutFunctionToken(ts_mirror, n));
    return ts_writer_frame(link, true, [&] { return Writer::putFunction(TS_WRITER(link), n); });
}
int TSGetOwedBytes(TSLINK link, int* n) {
    if (n == nullptr) {
        if (link != nullptr && link->errorNumber() == kTSErrorNone)
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    *n = 0;
    // The writer counts in 64 bits and the caller gets an int, so a larger value is capped:
    // 3,000,000,000 owed bytes are reported as 2,147,483,647. On failure *n stays 0.
    std::int64_t owed = 0;
    int ok = ts_writer_frame(
        link, false, [&] { return Writer::getRemainingLength(link->writer, &owed); }, TSWriterCall::Query);
    if (ok)
        *n = owed > INT_MAX ? INT_MAX : static_cast<int>(owed);
    return ok;
}
int TSPutTokenBytes(TSLINK link, const unsigned char* bytes, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutTokenBytes(ts_mirror, bytes, n));
    // Null is refused only when bytes were promised; null with n of 0 goes on to the writer.
    if (bytes == nullptr && n > 0) {
        if (link != nullptr && link->errorNumber() == kTSErrorNone)
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    return ts_writer_frame(link, false, [&] { return Writer::putBytes(TS_WRITER(link), bytes, n); });
}

int TSPutNumberOfKind(TSLINK link, const void* value, int kind) {
    // Tested before putNumber, so neither the log mirror nor the writer is handed a null value.
    if (value == nullptr) {
        if (link != nullptr && link->errorNumber() == kTSErrorNone)
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    return putNumber(link, value, kind);
}
// In these wrappers the kind must fit the parameter's type: 161 for one byte, 228 for int, 230 for
// int64_t, 246 for double, 248 for TSReal128. The address of the parameter is good only until the
// wrapper returns, which is long enough for putNumber.
int TSPutInteger8(TSLINK link, unsigned char value) { return putNumber(link, &value, 161); }
int TSPutInteger(TSLINK link, int value) { return putNumber(link, &value, 228); }
int TSPutInteger32(TSLINK link, int value) { return putNumber(link, &value, 228); }
int TSPutInt(TSLINK link, int value) { return putNumber(link, &value, 228); }
int TSPutInt32(TSLINK link, int value) { return putNumber(link, &value, 228); }
int TSPutInt64(TSLINK link, int64_t value) { return putNumber(link, &value, 230); }
int TSPutInteger64(TSLINK link, int64_t value) { return putNumber(link, &value, 230); }
int TSPutReal(TSLINK link, double value) { return putNumber(link, &value, 246); }
// The parameter is a double, so the kind is 246 here and in TSPutFloat too. Kind 244, which the
// getters pair with float, would not match the eight bytes behind the pointer.
int TSPutReal32(TSLINK link, double value) { return putNumber(link, &value, 246); }
int TSPutReal64(TSLINK link, double value) { return putNumber(link, &value, 246); }
int TSPutDouble(TSLINK link, double value) { return putNumber(link, &value, 246); }
int TSPutFloat(TSLINK link, double value) { return putNumber(link, &value, 246); }
int TSPutReal128(TSLINK link, TSReal128 value) { return putNumber(link, &value, 248); }
int TSPutLongDouble(TSLINK link, TSReal128 value) { return putNumber(link, &value, 248); }

int TSPutRealText(TSLINK link, const char* text) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutRealText(ts_mirror, text));
    // Read as unsigned, since cRealForm stops at units of 0x20 or less. Where char is signed, a
    // byte of 0x80 or more would be negative and end the number early.
    auto* t = reinterpret_cast<const unsigned char*>(text);
    // Null gets length 0 so that terminatedLength is not run on it; putRealText then sets the
    // argument error.
    return putRealText(link, t, t == nullptr ? 0 : terminatedLength(t), TSEncodingEscaped);
}
int TSPutRealTextBytes(TSLINK link, const unsigned char* text) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutRealTextBytes(ts_mirror, text));
    return putRealText(link, text, text == nullptr ? 0 : terminatedLength(text), TSEncodingBytes);
}
int TSPutRealTextUCS2(TSLINK link, const unsigned short* text) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutRealTextUCS2(ts_mirror, text));
    return putRealText(link, text, text == nullptr ? 0 : terminatedLength(text), TSEncodingUCS2);
}
// n counts bytes and no terminator is needed. In the UTF-16 and UTF-32 forms below, n counts
// 16-bit and 32-bit units.
int TSPutRealTextUTF8(TSLINK link, const unsigned char* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutRealTextUTF8(ts_mirror, text, n));
    return putRealText(link, text, n, TSEncodingUTF8);
}
int TSPutRealTextUTF16(TSLINK link, const unsigned short* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutRealTextUTF16(ts_mirror, text, n));
    return putRealText(link, text, n, TSEncodingUTF16);
}
int TSPutRealTextUTF32(TSLINK link, const unsigned int* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutRealTextUTF32(ts_mirror, text, n));
    return putRealText(link, text, n, TSEncodingUTF32);
}

int TSPutUCS2Characters(TSLINK link, int toCome, const unsigned short* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutUCS2Characters(ts_mirror, toCome, text, n));
    // Each UCS-2 unit is two bytes and one character. n is widened before it is doubled, because
    // an int product would overflow above 1,073,741,823.
    return putPiece(link, toCome, text, std::int64_t(n) * 2, n, TSEncodingUCS2);
}
int TSPutUTF8Characters(TSLINK link, int toCome, const unsigned char* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutUTF8Characters(ts_mirror, toCome, text, n));
    std::int64_t characters;
    // A piece that fails the count is refused before the frame is entered, so none of it is sent.
    // For good text the two measures differ: the bytes C3 A9 41 are 3 bytes but 2 characters.
    if (!countCharacters(link, text, n, TSEncodingUTF8, &characters))
        return 0;
    return putPiece(link, toCome, text, n, characters, TSEncodingUTF8);
}
int TSPutUTF16Characters(TSLINK link, int toCome, const unsigned short* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutUTF16Characters(ts_mirror, toCome, text, n));
    std::int64_t characters;
    if (!countCharacters(link, text, n, TSEncodingUTF16, &characters))
        return 0;
    // Three measures meet here: a letter and a surrogate pair are 3 units, 6 bytes and 2
    // characters.
    return putPiece(link, toCome, text, std::int64_t(n) * 2, characters, TSEncodingUTF16);
}
int TSPutUTF32Characters(TSLINK link, int toCome, const unsigned int* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutUTF32Characters(ts_mirror, toCome, text, n));
    return putPiece(link, toCome, text, std::int64_t(n) * 4, n, TSEncodingUTF32);
}
int TSPutByteCharacters(TSLINK link, int64_t toCome, const unsigned char* text, int64_t n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutByteCharacters(ts_mirror, toCome, text, n));
    return putPiece(link, toCome, text, n, n, TSEncodingBytes);
}
// n counts the bytes of the escaped text and characters what they stand for. Nothing here derives
// one from the other, so the caller must supply both.
int TSPutEscapedCharacters(TSLINK link, int64_t toCome, const unsigned char* text, int64_t n, int64_t characters) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutEscapedCharacters(ts_mirror, toCome, text, n, characters));
    return putPiece(link, toCome, text, n, characters, TSEncodingEscaped);
}
int TSPutEscapedBytes(TSLINK link, const unsigned char* text, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutEscapedBytes(ts_mirror, text, n));
    return putPiece(link, 0, text, n, 0, TSEncodingEscaped);
}
int TSPutEscapedSize(TSLINK link, int64_t count, int64_t size) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutEscapedSize(ts_mirror, count, size));
    // Announces the characters and bytes later pieces supply; there is no
    // text here, so nothing is read from it.
    (void)size;
    // Only count reaches the writer; size is used by the log mirror alone.
    return ts_writer_frame(link, false, [&] { return Writer::declareCharCount(link->writer, count); });
}
int TSPutEscapedByteCount(TSLINK link, int n) {
    TS_LOG_MIRROR(link, ts_mirror, TSPutEscapedByteCount(ts_mirror, n));
    return ts_writer_frame(link, false, [&] {
        // No text is passed. The end pointer carries the number n, so that its distance from the
        // null start is the byte count: n = 12 gives an end of 12. It is not an address and must
        // not be read through; the two -1 values stand where the other calls pass real counts.
        return Writer::putConvertedChars(TS_WRITER(link), -1, nullptr,
                                         reinterpret_cast<const std::uint8_t*>(static_cast<std::intptr_t>(n)), -1,
                                         TSEncodingEscaped);
    });
}

}  // extern "C"
