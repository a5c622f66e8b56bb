// Whole strings, symbols and function heads put in every text form.
// Symbols and heads pass through the link's replacement table first.
// Dictionary-coded tokens stay off: the plain tokens are what is sent.
#include <cstring>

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

// One text token of `kind`; the caller's lock is held.
int putTextToken(TSLINK link, int kind, const void* text, std::int64_t units, std::int64_t count, int encoding) {
    if (int e = Writer::beginToken(link->writer, kind))
        return e;
    const auto* start = static_cast<const std::uint8_t*>(text);
    std::int64_t bytes = encoding == TSEncodingEscaped ? units : units * unitWidth(encoding);
    return Writer::putConvertedChars(TS_WRITER(link), 0, start, start + bytes, count, encoding);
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
    return ts_writer_frame(link, true, [&] { return putSymbolToken(link, name, n, count, encoding); });
}

template <class Unit>
const Unit* listName() {
    static const Unit name[] = {'L', 'i', 's', 't', 0};
    return name;
}

int putHead(TSLINK link, const void* head, std::int64_t n, int argc, int encoding) {
    TS_LOG_MIRROR(link, ts_mirror, putHead(ts_mirror, head, n, argc, encoding));
    std::int64_t count = n;
    if (head == nullptr) {
        n = count = 4;
        switch (unitWidth(encoding)) {
        case 2:
            head = listName<std::uint16_t>();
            break;
        case 4:
            head = listName<std::uint32_t>();
            break;
        default:
            head = listName<std::uint8_t>();
            break;
        }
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
    }
    return ts_writer_frame(link, true, [&] {
        if (int e = Writer::putFunction(TS_WRITER(link), argc))
            return e;
        return putSymbolToken(link, head, n, count, encoding);
    });
}

}  // namespace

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
