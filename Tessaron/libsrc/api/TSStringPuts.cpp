// Whole strings, symbols and function heads put in every text form.
// Symbols and heads pass through the link's replacement table first.
// Dictionary-coded tokens stay off: the plain tokens are what is sent.
#include "TSStringPuts.h"

#include <cstring>
#include <mutex>

#include "TSException.h"
#include "TSLinkIO.h"
#include "TSLinkLogMirror.h"
#include "TSStringDictionary.h"
#include "TSSymbolReplacement.h"
#include "TSUnicode.h"

namespace {

using Writer = TSTokenWriter;

bool countOf(const void* text, std::int64_t n, int encoding, std::int64_t* count) {
    *count = n;
    if (n == 0)
        return true;
    if (encoding == TSEncodingUTF8)
        return TSCountUnicodePointsInUTF8String(static_cast<const std::uint8_t*>(text), n, count) != 0;
    if (encoding == TSEncodingUTF16)
        return TSCountUnicodePointsInUTF16String(static_cast<const std::uint16_t*>(text), n, count,
                                                 TSUTF16LacksNativeBOM(text) ? 1 : 0) != 0;
    return true;
}

// UTF-32 text is read in machine order only after the native byte-order
// mark; without it every unit is read byte-swapped. Units that are no code
// points in that order would reach the peer as text no reader can decode.
bool convertible(const void* text, std::int64_t n, int encoding) {
    if (encoding != TSEncodingUTF32 || n == 0)
        return true;
    std::int64_t size = 0;
    return TSCountUTF8SizeOfUTF32String(static_cast<const std::uint32_t*>(text), n, &size,
                                        TSUTF32LacksNativeBOM(text) ? 1 : 0) != 0;
}

int unitWidth(int encoding) {
    return encoding == TSEncodingUTF32 ? 4 : (encoding == TSEncodingUCS2 || encoding == TSEncodingUTF16 ? 2 : 1);
}

bool badArgument(TSLINK link, const void* text, std::int64_t n) {
    if (text != nullptr && n >= 0)
        return false;
    if (link != nullptr && link->errorNumber() == kTSErrorNone)
        link->setError(kTSErrorBadArgument);
    return true;
}

void storeError(TSLINK link, int number) {
    if (link != nullptr && link->errorNumber() == kTSErrorNone)
        link->setError(number);
}

TSSmartPointer<TSUTF8String> utf8Of(const void* text, std::int64_t units, int encoding) {
    const auto n = static_cast<std::uint64_t>(units);
    switch (encoding) {
    case TSEncodingUTF8:
        return TSUTF8String::createFromUTF8(static_cast<const std::uint8_t*>(text), n);
    case TSEncodingUCS2:
        return TSUTF8String::createFromUCS2(static_cast<const std::uint16_t*>(text), n);
    case TSEncodingUTF16:
        return TSUTF8String::createFromUTF16(static_cast<const std::uint16_t*>(text), n);
    case TSEncodingUTF32:
        return TSUTF8String::createFromUTF32(static_cast<const std::uint32_t*>(text), n);
    default:
        return TSUTF8String::createFromBytes(static_cast<const std::uint8_t*>(text), n);
    }
}

// The coded alternative, asked on a link whose handshake agreed a dictionary
// of the kind (never on a loopback link). True with its result in *code when
// it was put; false when the plain token is to be written: the switch said
// no, the text has no UTF-8 form, or the coded put backed out.
bool putCodedInstead(TSLINK link, int kind, const void* text, std::int64_t units, int encoding, int* code) {
    const bool string = kind == '"';
    if ((string ? link->hasStringDictionary : link->hasSymbolDictionary) == 0)
        return false;
    if (link->stream == nullptr || link->stream->loopback != 0)
        return false;
    try {
        TSSmartPointer<TSUTF8String> value = utf8Of(text, units, encoding);
        TSStringDictionary* dictionary = (string ? link->stringDictionary : link->symbolDictionary).get();
        if (TSStringDictionaryPutEnabled(dictionary, value) == 0)
            return false;
        *code = string ? TSPutStringOptimized(link, value) : TSPutSymbolOptimized_(link, value);
        return true;
    } catch (const TSException&) {
        return false;
    }
}

// One text token of `kind`; the caller's lock is held.
int putTextToken(TSLINK link, int kind, const void* text, std::int64_t units, std::int64_t count, int encoding) {
    if (int code = 0; putCodedInstead(link, kind, text, units, encoding, &code))
        return code;
    if (int e = Writer::beginToken(link->writer, kind))
        return e;
    const auto* start = static_cast<const std::uint8_t*>(text);
    std::int64_t bytes = encoding == TSEncodingEscaped ? units : units * unitWidth(encoding);
    return Writer::putConvertedChars(TS_WRITER(link), 0, start, start + bytes, count, encoding);
}

// A coded token: the text's number in the dictionary (entered with 0 when
// new) as a 16-bit integer after the token's argument count 1.
int putCoded(TSLINK link, int kind, TSStringDictionary* dictionary, const TSSmartPointer<TSUTF8String>& text,
             const char* backOut) {
    if (!Writer::acceptsCodedKind(link->writer, kind) || dictionary == nullptr) {
        if (int e = link->errorNumber())
            return e;
        TS_THROW(backOut, 9, 0);
    }
    std::int16_t number;
    {
        std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
        number = static_cast<std::int16_t>(dictionary->numberForString(text));
    }
    if (int e = Writer::beginToken(link->writer, kind))
        return e;
    if (int e = Writer::putArgCount(TS_WRITER(link), 1))
        return e;
    return Writer::putNumber(TS_WRITER(link), &number, 226);
}

// A symbol token, its name rewritten by the replacement table when a pair
// applies; the rewritten copy is given back on every path.
int putSymbolToken(TSLINK link, const void* name, std::int64_t units, std::int64_t count, int encoding) {
    auto* table = static_cast<ts_replacement_table*>(link->symbolReplacement);
    std::int64_t size = encoding == TSEncodingEscaped ? units : units * unitWidth(encoding);
    std::int64_t newCount = count;
    void* rewritten = ts_replacement_rewrite(table, name, &size, &newCount, encoding, 0);
    if (rewritten == nullptr)
        return putTextToken(link, '#', name, units, count, encoding);
    std::int64_t newUnits = size / unitWidth(encoding);
    if (count < 0)
        newCount = -1;
    int e = putTextToken(link, '#', rewritten, newUnits, newCount, encoding);
    ts_replacement_release(table, rewritten);
    return e;
}

int putString(TSLINK link, const void* text, std::int64_t n, int encoding) {
    TS_LOG_MIRROR(link, ts_mirror, putString(ts_mirror, text, n, encoding));
    if (badArgument(link, text, n))
        return 0;
    std::int64_t count = n;
    if (encoding == TSEncodingEscaped) {
        // The codec counts escaped text as it converts it; an empty text
        // gives it nothing to count, so its count (0) is known here.
        count = n == 0 ? 0 : -1;
    } else if (!countOf(text, n, encoding, &count)) {
        storeError(link, kTSErrorBadCharacters);
        return 0;
    }
    if (!convertible(text, n, encoding)) {
        storeError(link, kTSErrorConvertTo);
        return 0;
    }
    return ts_writer_frame(link, true, [&] { return putTextToken(link, '"', text, n, count, encoding); });
}

int putSymbol(TSLINK link, const void* name, std::int64_t n, int encoding) {
    TS_LOG_MIRROR(link, ts_mirror, putSymbol(ts_mirror, name, n, encoding));
    if (badArgument(link, name, n))
        return 0;
    std::int64_t count = n;
    if (encoding == TSEncodingEscaped) {
        // The codec counts escaped text as it converts it; an empty text
        // gives it nothing to count, so its count (0) is known here.
        count = n == 0 ? 0 : -1;
    } else if (!countOf(name, n, encoding, &count)) {
        storeError(link, kTSErrorBadCharacters);
        return 0;
    }
    if (!convertible(name, n, encoding)) {
        storeError(link, kTSErrorConvertTo);
        return 0;
    }
    return ts_writer_frame(link, true, [&] { return putSymbolToken(link, name, n, count, encoding); });
}

// "List" as the head's encoding reads it. UTF-16 and UTF-32 text without
// the native byte-order mark is read byte-swapped, so their List is kept in
// big-endian bytes; UCS-2 is read in machine order.
const void* listName(int encoding) {
    static const std::uint8_t bytes[] = {'L', 'i', 's', 't'};
    static const std::uint16_t ucs2[] = {'L', 'i', 's', 't'};
    static const std::uint8_t utf16[] = {0, 'L', 0, 'i', 0, 's', 0, 't'};
    static const std::uint8_t utf32[] = {0, 0, 0, 'L', 0, 0, 0, 'i', 0, 0, 0, 's', 0, 0, 0, 't'};
    switch (encoding) {
    case TSEncodingUCS2:
        return ucs2;
    case TSEncodingUTF16:
        return utf16;
    case TSEncodingUTF32:
        return utf32;
    default:
        return bytes;
    }
}

int putHead(TSLINK link, const void* head, std::int64_t n, int argc, int encoding) {
    TS_LOG_MIRROR(link, ts_mirror, putHead(ts_mirror, head, n, argc, encoding));
    std::int64_t count = n;
    if (head == nullptr) {
        n = count = 4;
        head = listName(encoding);
        if (encoding == TSEncodingEscaped)
            count = -1;
    } else if (n < 0) {
        storeError(link, kTSErrorBadArgument);
        return 0;
    } else if (encoding == TSEncodingEscaped) {
        count = -1;
    } else if (encoding == TSEncodingUTF8 || encoding == TSEncodingUTF16) {
        // The writer takes characters, not units: a count of units would
        // leave a head with a surrogate pair waiting for one more character.
        if (!countOf(head, n, encoding, &count)) {
            storeError(link, kTSErrorConvertTo);
            return 0;
        }
    } else if (!convertible(head, n, encoding)) {
        storeError(link, kTSErrorConvertTo);
        return 0;
    }
    return ts_writer_frame(link, true, [&] {
        if (int e = Writer::putFunction(TS_WRITER(link), argc))
            return e;
        return putSymbolToken(link, head, n, count, encoding);
    });
}

}  // namespace

int TSPutStringOptimized(TSLINK link, const TSSmartPointer<TSUTF8String>& text) {
    return putCoded(link, 'Q', link->stringDictionary.get(), text, "Back out of TSPutStringOptimized");
}
int TSPutSymbolOptimized_(TSLINK link, const TSSmartPointer<TSUTF8String>& text) {
    return putCoded(link, 'O', link->symbolDictionary.get(), text, "Back out of TSPutSymbolOptimized_");
}

extern "C" {

int TSPutStringEscaped(TSLINK l, const char* s) {
    return putString(l, s, s == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(s)), TSEncodingEscaped);
}
int TSPutStringBytes(TSLINK l, const unsigned char* s, int n) { return putString(l, s, n, TSEncodingBytes); }
int TSPutStringUCS2(TSLINK l, const unsigned short* s, int n) { return putString(l, s, n, TSEncodingUCS2); }
int TSPutStringUTF8(TSLINK l, const unsigned char* s, int n) { return putString(l, s, n, TSEncodingUTF8); }
int TSPutStringUTF16(TSLINK l, const unsigned short* s, int n) { return putString(l, s, n, TSEncodingUTF16); }
int TSPutStringUTF32(TSLINK l, const unsigned int* s, int n) {
    if (n <= 0) {
        storeError(l, kTSErrorBadCharacters);
        return 0;
    }
    return putString(l, s, n, TSEncodingUTF32);
}

int TSPutSymbolEscaped(TSLINK l, const char* s) {
    return putSymbol(l, s, s == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(s)), TSEncodingEscaped);
}
int TSPutSymbolBytes(TSLINK l, const unsigned char* s, int n) { return putSymbol(l, s, n, TSEncodingBytes); }
int TSPutSymbolUCS2(TSLINK l, const unsigned short* s, int64_t n) { return putSymbol(l, s, n, TSEncodingUCS2); }
int TSPutSymbolUCS2Int(TSLINK l, const unsigned short* s, int n) { return putSymbol(l, s, n, TSEncodingUCS2); }
int TSPutSymbolUTF8(TSLINK l, const unsigned char* s, int n) { return putSymbol(l, s, n, TSEncodingUTF8); }
int TSPutSymbolUTF16(TSLINK l, const unsigned short* s, int n) { return putSymbol(l, s, n, TSEncodingUTF16); }
int TSPutSymbolUTF32(TSLINK l, const unsigned int* s, int n) { return putSymbol(l, s, n, TSEncodingUTF32); }

int TSPutFunctionHead(TSLINK l, const char* head, int argc) {
    return putHead(l, head, head == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(head)), argc,
                   TSEncodingEscaped);
}
int TSPutFunction(TSLINK l, const char* head, int argc) { return TSPutFunctionHead(l, head, argc); }
int TSPutFunctionHeadUCS2(TSLINK l, const unsigned short* head, int n, int argc) {
    return putHead(l, head, n, argc, TSEncodingUCS2);
}
int TSPutFunctionHeadUTF8(TSLINK l, const unsigned char* head, int n, int argc) {
    return putHead(l, head, n, argc, TSEncodingUTF8);
}
int TSPutFunctionHeadUTF16(TSLINK l, const unsigned short* head, int n, int argc) {
    return putHead(l, head, n, argc, TSEncodingUTF16);
}
int TSPutFunctionHeadUTF32(TSLINK l, const unsigned int* head, int n, int argc) {
    return putHead(l, head, n, argc, TSEncodingUTF32);
}

}  // extern "C"
