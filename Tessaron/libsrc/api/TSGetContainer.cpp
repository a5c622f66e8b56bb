#include "TSGetContainer.h"

#include <algorithm>
#include <cstring>

#include "TSDeviceStream.h"
#include "TSLinkErrors.h"
#include "TSSymbolReplacement.h"
#include "TSTextCodec.h"
#include "TSTokenReader.h"
#include "TSUTF8String.h"
#include "TSUnicode.h"

namespace {

// Room kept behind every text: two zero units of the widest form, one unit
// the real-number rewrite may add, and a byte-order mark put in front.
constexpr std::int64_t kTail = 16;

template <class Unit>
std::int64_t unitsUpToControl(const Unit* text, std::int64_t units) {
    std::int64_t i = 0;
    while (i < units && text[i] > 32)
        ++i;
    return i;
}

// The units of a C exponent's digits, or of a precision mark's part: up to
// the first space or control.
template <class Unit>
std::int64_t partEnd(const Unit* text, std::int64_t from, std::int64_t units) {
    while (from < units && text[from] > 32)
        ++from;
    return from;
}

// Writes "*^" and the exponent's digits [from, from + n) at `at` (from >=
// at - 1: the digits move at most one unit on).
template <class Unit>
void kernelExponent(Unit* text, std::int64_t at, std::int64_t from, std::int64_t n) {
    std::memmove(text + at + 2, text + from, static_cast<std::size_t>(n) * sizeof(Unit));
    text[at] = '*';
    text[at + 1] = '^';
}

// A real's text "mantissa[Eexp][ `prec]" in the kernel's form
// "mantissa[`prec]*^exp"; gives the new length (at most one unit longer).
// The text is rewritten where it lies: the mantissa, which holds nearly all
// of a long real, never moves, and only the short parts behind it do.
template <class Unit>
std::int64_t kernelRealForm(Unit* text, std::int64_t units) {
    std::int64_t i = 0;
    while (i < units && text[i] != 'E' && text[i] != 'e' && text[i] != '^' && text[i] != '`' && text[i] > 32)
        ++i;
    if (i < units && text[i] == '`') {
        // A precision part may still be followed by a C exponent.
        std::int64_t e = i;
        while (e < units && text[e] > 32 && text[e] != 'E' && text[e] != 'e' && text[e] != '^')
            ++e;
        if (e >= units || (text[e] != 'E' && text[e] != 'e'))
            return unitsUpToControl(text, units);
        const std::int64_t digits = partEnd(text, e + 1, units) - (e + 1);
        kernelExponent(text, e, e + 1, digits);
        return e + 2 + digits;
    }
    if (i < units && text[i] == '^')
        return unitsUpToControl(text, units);
    const bool exponent = i < units && (text[i] == 'E' || text[i] == 'e');
    const std::int64_t j = exponent ? partEnd(text, i + 1, units) : i;
    // A precision mark behind one space or control: "1.5E3\0`20".
    const bool precision = j + 1 < units && text[j] <= 32 && text[j + 1] == '`';
    const std::int64_t k = precision ? partEnd(text, j + 1, units) : j;
    if (!exponent) {
        if (precision)
            std::memmove(text + i, text + j + 1, static_cast<std::size_t>(k - j - 1) * sizeof(Unit));
        return precision ? i + (k - j - 1) : i;
    }
    // [E exp sep `prec] becomes [`prec E exp sep], then [`prec *^ exp].
    std::int64_t at = i;
    if (precision) {
        std::rotate(text + i, text + j + 1, text + k);
        at += k - j - 1;
    }
    kernelExponent(text, at, at + 1, j - i - 1);
    return at + 2 + (j - i - 1);
}

std::int64_t rewriteNumberText(std::uint8_t* data, std::int64_t bytes, int form, bool kernelForm) {
    switch (ts_unit_width(form)) {
    case 2: {
        auto* units = reinterpret_cast<std::uint16_t*>(data);
        std::int64_t n = bytes / 2, skip = n > 0 && units[0] == 0xFEFF ? 1 : 0;
        return 2 * (skip + (kernelForm ? kernelRealForm(units + skip, n - skip) : unitsUpToControl(units + skip, n - skip)));
    }
    case 4: {
        auto* units = reinterpret_cast<std::uint32_t*>(data);
        std::int64_t n = bytes / 4, skip = n > 0 && units[0] == 0xFEFF ? 1 : 0;
        return 4 * (skip + (kernelForm ? kernelRealForm(units + skip, n - skip) : unitsUpToControl(units + skip, n - skip)));
    }
    default:
        return kernelForm ? kernelRealForm(data, bytes) : unitsUpToControl(data, bytes);
    }
}

}  // namespace

int ts_unit_width(int form) {
    switch (form) {
    case TSEncodingUCS2:
    case TSEncodingUTF16:
        return 2;
    case TSEncodingUTF32:
        return 4;
    default:
        return 1;
    }
}

std::int64_t ts_count_characters(const std::uint8_t* data, std::int64_t bytes, int form) {
    std::int64_t count = 0;
    switch (form) {
    case TSEncodingUTF8:
        return TSCountUnicodePointsInUTF8String(data, bytes, &count) ? count : -1;
    case TSEncodingUTF16: {
        auto* units = reinterpret_cast<const std::uint16_t*>(data);
        std::int64_t n = bytes / 2;
        if (!TSCountUnicodePointsInUTF16String(units, n, &count, 0))
            return -1;
        return n > 0 && units[0] == 0xFEFF ? count - 1 : count;
    }
    case TSEncodingUTF32: {
        std::int64_t n = bytes / 4;
        return n > 0 && reinterpret_cast<const std::uint32_t*>(data)[0] == 0xFEFF ? n - 1 : n;
    }
    default:
        return bytes / ts_unit_width(form);
    }
}

TSGetContainer::TSGetContainer(TSLINK link)
    : allocator(&link->linkSet->pair),
      blocks(&link->blockCache),
      reader(&link->reader),
      stream(link->stream),
      cursor(&link->cursor),
      replacements(static_cast<ts_replacement_table*>(link->symbolReplacement)),
      symbolDictionary(link->symbolDictionary),
      stringDictionary(link->stringDictionary) {}

void TSGetContainer::release(TSAtomText* text) {
    blocks->give(allocator, text->data);
    text->data = nullptr;
    text->bytes = 0;
}

int TSGetContainer::readCoded(int rawKind, int form, int substitute, TSAtomText* out, int missingCode,
                              int notHeldCode) {
    std::int64_t count = 0;
    if (int e = TSTokenReader::getRawArgCount(reader, stream, cursor, &count))
        return e;
    if (count != 1)
        return kTSErrorInconsistentData;
    std::uint16_t code = 0;
    if (int e = TSTokenReader::getNumber(reader, stream, cursor, &code, 226))
        return e;
    std::uint8_t* utf8 = nullptr;
    std::int64_t length = 0;
    if (TSTokenReaderLookupCode(reader, rawKind, code, &utf8, &length) != 0)
        return missingCode;
    TSSmartPointer<TSUTF8String> text = TSUTF8String::createFromUTF8(utf8, static_cast<std::uint64_t>(length));
    reader->free(reader->allocatorData, utf8);
    std::uint64_t bytes = 0;
    bool held = true;
    switch (form) {
    case TSEncodingUCS2:
        held = text->isBasicPlane();
        bytes = held ? text->ucs2ByteSize() : 0;
        break;
    case TSEncodingUTF16:
        bytes = text->utf16ByteSize();
        break;
    case TSEncodingUTF32:
        bytes = text->utf32ByteSize();
        break;
    case TSEncodingEscaped:
        held = text->isASCII();
        bytes = text->numberOfCharacters;
        break;
    case TSEncodingBytes:
        held = text->isEightBit() || substitute != 0;
        bytes = text->numberOfCharacters;
        break;
    default:
        bytes = text->lengthOfBytes;
        break;
    }
    if (!held)
        return notHeldCode;
    auto* block = static_cast<std::uint8_t*>(allocator->allocateWithSize(bytes + kTail));
    if (block == nullptr)
        return kTSErrorMemory;
    switch (form) {
    case TSEncodingUCS2:
        text->convertToUCS2(reinterpret_cast<std::uint16_t*>(block), bytes / 2);
        break;
    case TSEncodingUTF16:
        text->convertToUTF16(reinterpret_cast<std::uint16_t*>(block), bytes / 2);
        break;
    case TSEncodingUTF32:
        text->convertToUTF32(reinterpret_cast<std::uint32_t*>(block), bytes / 4);
        break;
    case TSEncodingEscaped:
    case TSEncodingBytes: {
        const std::uint8_t* p = text->theBytes;
        std::int64_t left = static_cast<std::int64_t>(text->lengthOfBytes);
        for (std::uint64_t i = 0; i < bytes; ++i) {
            std::uint32_t c = 0;
            TSNextUTF8CodePoint(&p, &left, &c);
            block[i] = static_cast<std::uint8_t>(c > 255 ? substitute : c);
        }
        break;
    }
    default:
        text->copyBytes(block, bytes);
        break;
    }
    std::memset(block + bytes, 0, kTail);
    out->data = block;
    out->bytes = static_cast<std::int64_t>(bytes);
    return 0;
}

namespace {

// A block lent to the reader goes straight back to the allocator: the link's
// block cache may be gone by the time the reader lets it go.
void releaseLent(void* pair, void* block) {
    static_cast<const TSAllocatorPair*>(pair)->deallocateWithSize(block);
}

std::int64_t blockSize(const std::uint8_t* block) { return static_cast<std::int64_t>(TSAllocatorPair::usableSize(block)); }

}  // namespace

int TSGetContainer::readPlain(int form, int substitute, TSAtomText* out) {
    // The first call only asks for the size (known from the token's header
    // when the delivery is the payload's own bytes, bounded when it is
    // their conversion); the next ones convert or copy straight into the
    // block that is handed out.
    std::int64_t left = 0;
    int kinds = form;
    const int width = ts_unit_width(form);
    // UTF-16 and UTF-32 texts begin with the native byte-order mark, which
    // the reader writes in front of the text it delivers.
    const bool marked = form == TSEncodingUTF16 || form == TSEncodingUTF32;
    auto* pair = const_cast<TSAllocatorPair*>(allocator);
    std::uint8_t* cur = nullptr;
    // A read of this kind that paused in its copy left its block with the
    // reader: the copy goes on in it where it stopped.
    auto* block = static_cast<std::uint8_t*>(TSTextReaderTakeBack(&reader->text, form, &cur));
    std::int64_t size = 0;
    if (block != nullptr) {
        size = TSTokenReader::getConvertedLength(reader);
    } else {
        std::uint8_t* none = nullptr;
        // Told that the block will be lent, the reader may take the
        // straight road for a text it converts too.
        const TSTokenReader::Lend sizing{nullptr, releaseLent, pair, form};
        if (int e = TSTokenReader::getConvertedChars(reader, stream, cursor, &left, &none, nullptr, &kinds, substitute,
                                                     &sizing))
            return e;
        size = TSTokenReader::getConvertedLength(reader);
        if (reader->text.state == 2 && reader->text.payloadLeft == -1)
            size = 0;
        if (size < 0)
            size = 0;
        const auto whole = static_cast<std::size_t>(size + kTail);
        const std::int64_t first = TSTokenReader::firstRoom(reader, cursor, size);
        if (first < size) {
            // Only declared, and not all come: a block kept from earlier
            // texts may take it whole, else the block holds what has come
            // and grows as the rest comes.
            block = static_cast<std::uint8_t*>(blocks->takeKept(allocator, whole));
            if (block == nullptr)
                block = static_cast<std::uint8_t*>(blocks->take(allocator, static_cast<std::size_t>(first + kTail)));
        } else {
            block = static_cast<std::uint8_t*>(blocks->take(allocator, whole));
        }
        if (block == nullptr)
            return kTSErrorMemory;
        cur = block;
    }
    // Set when a call stopped short of the block's end: the next character
    // needs more room than is left.
    bool full = false;
    while (cur - block < size) {
        // The text may fill the block up to the room kept behind it.
        const std::int64_t room = blockSize(block) - kTail - (cur - block);
        if (room <= 0 || full) {
            // Full while more of the text is owed: the block grows by the
            // one step of the cache. What failed to grow stays lent, so that
            // the retry goes on where the copy stopped.
            const std::int64_t used = cur - block;
            const auto want = static_cast<std::int64_t>(TSBlockCache::grownSize(
                static_cast<std::size_t>(blockSize(block)), static_cast<std::size_t>(size + kTail)));
            auto* grown = want > blockSize(block) ? static_cast<std::uint8_t*>(blocks->grow(
                                                        allocator, block, static_cast<std::size_t>(used),
                                                        static_cast<std::size_t>(want)))
                                                  : nullptr;
            if (grown == nullptr) {
                if (!TSTextReaderLend(&reader->text, cur, block, releaseLent, pair, form))
                    blocks->give(allocator, block);
                return want > blockSize(block) ? kTSErrorMemory : kTSErrorUnknown;
            }
            block = grown;
            cur = block + used;
            full = false;
            continue;
        }
        std::uint8_t* end = cur + std::min(room, size - (cur - block));
        const TSTokenReader::Lend lend{block, releaseLent, pair, form};
        int e = TSTokenReader::getConvertedChars(reader, stream, cursor, &left, &cur, end, &kinds, substitute, &lend);
        if (e != 0) {
            if (reader->text.lentBlock != block)
                blocks->give(allocator, block);
            return e;
        }
        if (left <= 0)
            break;
        full = cur < end;
    }
    std::int64_t bytes = cur - block;
    if (marked) {
        bool hasMark = bytes >= width && (width == 2 ? reinterpret_cast<std::uint16_t*>(block)[0] == 0xFEFF
                                                      : reinterpret_cast<std::uint32_t*>(block)[0] == 0xFEFF);
        if (!hasMark) {
            // An empty text comes without one.
            std::memmove(block + width, block, static_cast<std::size_t>(bytes));
            if (width == 2)
                reinterpret_cast<std::uint16_t*>(block)[0] = 0xFEFF;
            else
                reinterpret_cast<std::uint32_t*>(block)[0] = 0xFEFF;
            bytes += width;
        }
    }
    std::memset(block + bytes, 0, static_cast<std::size_t>(kTail - (marked ? width : 0)));
    out->data = block;
    out->bytes = bytes;
    return 0;
}

int TSGetContainer::readText(int form, int substitute, bool rewriteReal, TSAtomText* out) {
    int raw = 0;
    if (int e = TSTokenReader::getRawKind(reader, stream, cursor, &raw))
        return e;
    if (raw == 'Q') {
        int missing = form == TSEncodingBytes || form == TSEncodingEscaped ? kTSErrorInconsistentData : kTSErrorBadString;
        int notHeld = form == TSEncodingUCS2 ? kTSErrorInconsistentData : kTSErrorBadString;
        return readCoded(raw, form, substitute, out, missing, notHeld);
    }
    if (raw == '#' || raw == 'O' || raw == 'Y')
        return readSymbol(form, substitute, out);
    int kind = 0;
    if (int e = TSTokenReader::normalizeKind(reader, raw, &kind))
        return e;
    if (form == TSEncodingEscaped && kind == 'F')
        return kTSErrorGetSequence;
    if (int e = readPlain(form, substitute, out))
        return e;
    if (rewriteReal && kind == '*') {
        out->bytes = rewriteNumberText(out->data, out->bytes, form, true);
    } else if (!rewriteReal && (kind == '*' || kind == '+') &&
               (form == TSEncodingUCS2 || form == TSEncodingBytes || form == TSEncodingEscaped)) {
        out->bytes = rewriteNumberText(out->data, out->bytes, form, false);
    }
    std::memset(out->data + out->bytes, 0, 8);
    return 0;
}

int TSGetContainer::readSymbol(int form, int substitute, TSAtomText* out) {
    int raw = 0;
    if (int e = TSTokenReader::getRawKind(reader, stream, cursor, &raw))
        return e;
    int code;
    if (raw == 'O') {
        int missing = form == TSEncodingBytes || form == TSEncodingEscaped ? kTSErrorInconsistentData : kTSErrorBadSymbol;
        int notHeld = form == TSEncodingUCS2 ? kTSErrorInconsistentData : kTSErrorBadSymbol;
        code = readCoded(raw, form, substitute, out, missing, notHeld);
    } else if (raw == '#' || raw == 'Y') {
        code = readPlain(form, substitute, out);
    } else {
        return kTSErrorGetSequence;
    }
    if (code != 0)
        return code;
    if (int e = ts_replacement_apply(replacements, allocator, form, 1, &out->data, &out->bytes)) {
        release(out);
        return e;
    }
    return 0;
}

int TSGetContainer::readFunctionHead(int form, int substitute, std::int64_t* count, TSAtomText* out) {
    int kind = 0;
    if (int e = TSTokenReader::getKind(reader, stream, cursor, &kind))
        return e;
    if (kind != 'F')
        return kTSErrorGetSequence;
    if (int e = TSTokenReader::getArgCount(reader, stream, cursor, count))
        return e;
    int raw = 0;
    if (int e = TSTokenReader::readNextKind(reader, stream, cursor, &raw))
        return e;
    return readSymbol(form, substitute, out);
}
