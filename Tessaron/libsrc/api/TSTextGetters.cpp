// Strings, symbols and function heads in every text form, their dispose
// functions and the head tests.
#include <climits>
#include <cstring>

#include "TSGetContainer.h"
#include "TSLinkIO.h"
#include "TSLinkMark.h"
#include "TSUTF8String.h"
#include "TSUnicode.h"

namespace {

// Caps counts for the int interfaces: 3000000000 becomes 2147483647. Negative values are not
// capped.
int toInt(std::int64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

// Runs read(container, &text) in the getter frame; on success hands the
// block to *result and the counts of `form` to the count arguments.
template <class Unit, class Read>
int getText(TSLINK link, const Unit** result, int form, int* units, int* characters, Read read) {
    // Refused before the reader frame is entered, so nothing is read from the link.
    if (result == nullptr) {
        if (link != nullptr && ts_link_usable(link))
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    return ts_reader_frame(link, [&] {
        TSGetContainer container(link);
        TSAtomText text;
        if (int e = read(container, &text))
            return e;
        *result = reinterpret_cast<const Unit*>(text.data);
        // Both counts are optional. Units come from the byte size, so 12 bytes of UTF-16 are 6
        // units, while characters are counted separately because a surrogate pair or a multi-byte
        // sequence is one character in several units.
        if (units != nullptr)
            *units = toInt(text.bytes / ts_unit_width(form));
        if (characters != nullptr)
            *characters = toInt(ts_count_characters(text.data, text.bytes, form));
        return 0;
    });
}

// The atom flag is handed on to the container: the TSGetAtomText functions pass true, the
// TSGetString functions false. The substitution argument comes from the caller only in the byte
// forms; the others pass 0.
template <class Unit>
int getString(TSLINK link, const Unit** result, int form, int* units, int* characters, int substitute, bool atom) {
    return getText(link, result, form, units, characters, [&](TSGetContainer& c, TSAtomText* text) {
        return c.readText(form, substitute, atom, text);
    });
}

template <class Unit>
int getSymbol(TSLINK link, const Unit** result, int form, int* units, int* characters, int substitute) {
    return getText(link, result, form, units, characters,
                   [&](TSGetContainer& c, TSAtomText* text) { return c.readSymbol(form, substitute, text); });
}

// The head is set to null up front, so a failed call never leaves an old pointer there. The
// argument count is written only on success and otherwise keeps the caller's value.
template <class Unit>
int getHead(TSLINK link, const Unit** head, int form, int* length, int* count) {
    if (head != nullptr)
        *head = nullptr;
    // Declared outside the lambda because it is filled inside the reader frame and used after the
    // frame has ended.
    std::int64_t arguments = 0;
    int ok = getText(link, head, form, length, nullptr, [&](TSGetContainer& c, TSAtomText* text) {
        return c.readFunctionHead(form, 0, &arguments, text);
    });
    if (ok && count != nullptr)
        *count = toInt(arguments);
    return ok;
}

// All the dispose functions end here, whatever the text form, because the cache takes an untyped
// block. The link's lock and cache are used, so the link must still exist when its texts are given
// back.
void dispose(TSLINK link, const void* text) {
    if (link == nullptr || text == nullptr)
        return;
    TSLinkLock hold(link);
    link->blockCache.give(&link->linkSet->pair, const_cast<void*>(text));
}

// The UTF-8 text of a caller's name in `form`; null for a count that does
// not fit the form or text that cannot be read.
TSSmartPointer<TSUTF8String> callerText(const void* text, std::int64_t n, int form) {
    switch (form) {
    case TSEncodingUCS2:
        return TSUTF8String::createFromUCS2(static_cast<const std::uint16_t*>(text), static_cast<std::uint64_t>(n));
    case TSEncodingUTF8:
        return TSUTF8String::createFromUTF8(static_cast<const std::uint8_t*>(text), static_cast<std::uint64_t>(n));
    case TSEncodingUTF16:
        return TSUTF8String::createFromUTF16(static_cast<const std::uint16_t*>(text), static_cast<std::uint64_t>(n));
    case TSEncodingUTF32:
        return TSUTF8String::createFromUTF32(static_cast<const std::uint32_t*>(text), static_cast<std::uint64_t>(n));
    // Escaped text lands here too and is taken byte by byte, with its escapes left as written.
    // Comparisons hold because both sides are passed through this function in the same form.
    default:
        return TSUTF8String::createFromBytes(static_cast<const std::uint8_t*>(text), static_cast<std::uint64_t>(n));
    }
}

// Runs test() between a mark and its disposal: on any failure the reading
// position goes back to the mark. 1, or 0 with the code in the link.
template <class Test>
int withMark(TSLINK link, Test test) {
    if (link == nullptr || !ts_link_usable(link))
        return 0;
    int code;
    {
        TSLinkLock hold(link);
        TSLinkMark* mark = TSPlaceMark(link);
        if (mark == nullptr) {
            link->setError(kTSErrorUnknown);
            return 0;
        }
        // The code is kept in a variable outside the lock's scope, so the position is restored and
        // the mark disposed of before the error is stored.
        code = TSGuardedError(test);
        // Rewinding needs the mark, so it has to come before the disposal.
        if (code != 0)
            TSRewindToMark(link, mark, 0);
        TSDisposeMark(link, mark);
    }
    if (code != 0) {
        link->setError(code);
        return 0;
    }
    return 1;
}

// The characters of `units` units of `form` from the start of a buffer the
// codec filled: what a partial read reports as written.
std::int64_t producedCharacters(const std::uint8_t* data, std::int64_t units, int form) {
    // Gives -1 when the units do not form whole characters. Three UTF-8 bytes holding one two-byte
    // character and one ASCII letter give 2; forms other than UTF-8 and UTF-16 report their units
    // unchanged.
    std::int64_t count = 0;
    if (form == TSEncodingUTF8)
        return TSCountUnicodePointsInUTF8String(data, units, &count) ? count : -1;
    if (form == TSEncodingUTF16)
        return TSCountUnicodePointsInUTF16String(reinterpret_cast<const std::uint16_t*>(data), units, &count, 0)
                   ? count
                   : -1;
    return units;
}

// One partial read of the current text into the caller's buffer of
// `capacity` units of `form`. A coded token goes whole or not at all (55
// when it does not fit, nothing consumed); without a buffer it only tells
// its length. Any other text goes as far as the buffer reaches, and the
// next call goes on from there; 0 remaining and 0 written once it is done.
int partialRead(TSLINK link, int form, std::int64_t* remaining, void* buffer, std::int64_t capacity,
                std::int64_t* written) {
    // Both counts are required, even for a call that asks just for the length. A null buffer or a
    // capacity of 0 is allowed and means such a call.
    if (remaining == nullptr || written == nullptr || capacity < 0) {
        if (link != nullptr && ts_link_usable(link))
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    *remaining = 0;
    *written = 0;
    // Both results are already 0 here, so a caller that ignores the return value does not read
    // stale counts.
    if (link == nullptr || !ts_link_usable(link))
        return 0;
    const bool room = buffer != nullptr && capacity > 0;
    int code;
    {
        TSLinkLock hold(link);
        TSLinkMark* mark = TSPlaceMark(link);
        if (mark == nullptr) {
            link->setError(kTSErrorUnknown);
            return 0;
        }
        // Set where a coded token was read but must stay in the stream. It is separate from the
        // code because a length query goes back and still succeeds.
        bool rewind = false;
        code = TSGuardedError([&]() -> int {
            TSGetContainer container(link);
            TSTokenReader* reader = container.reader;
            // Checked before the kind is asked for, so that a call after the end reports 0 and 0
            // instead of moving on to the next token.
            if (reader->text.state == 2 && reader->text.payloadLeft == -1 && reader->text.charsLeft == 0)
                return 0;  // this text is done
            int raw = 0;
            if (int e = TSTokenReader::getRawKind(reader, container.stream, container.cursor, &raw))
                return e;
            const int width = ts_unit_width(form);
            // These kinds carry a dictionary number in place of the text, so there are no
            // characters in the stream to take piece by piece; the container delivers the text as
            // one block.
            if (raw == 'Q' || raw == 'O') {
                // Coded text asked for in escaped form is read in the byte form instead.
                int coded = form == TSEncodingEscaped ? TSEncodingBytes : form;
                TSAtomText text;
                if (int e = container.readCodedWhole(raw, coded, &text))
                    return e;
                std::int64_t characters = ts_count_characters(text.data, text.bytes, coded);
                std::int64_t units = text.bytes / width;
                // Capacity is in units, not characters or bytes: a text of 10 units fits a
                // capacity of 10, while 8 gives the too-small error with both counts left at 0. In
                // either refusal the block is released first and the token stays unread.
                if (!room || units > capacity) {
                    container.release(&text);
                    rewind = true;
                    if (!room) {
                        *remaining = characters;
                        return 0;
                    }
                    return kTSErrorBufferTooSmall;
                }
                // The check above keeps units within capacity, so the copy fits the buffer. No
                // terminator is added; the caller has to go by the count.
                std::memcpy(buffer, text.data, static_cast<std::size_t>(text.bytes));
                container.release(&text);
                *written = characters;
                return 0;
            }
            auto* start = static_cast<std::uint8_t*>(buffer);
            // Without room both pointers are null, so the reader has nowhere to write and just the
            // remaining length is of use.
            std::uint8_t* cur = room ? start : nullptr;
            std::uint8_t* end = room ? start + capacity * width : nullptr;
            int kinds = form;
            std::int64_t left = 0;
            if (int e = TSTokenReader::getConvertedChars(reader, container.stream, container.cursor, &left, &cur, end,
                                                         &kinds, '?'))
                return e;
            *remaining = left < 0 ? 0 : left;
            if (room) {
                // The reader moves cur past what it wrote, so the distance from start is the
                // number of bytes produced. Six bytes of UTF-16 are 3 units, and with one
                // surrogate pair among them 2 characters.
                std::int64_t produced = producedCharacters(start, (cur - start) / width, form);
                if (produced < 0)
                    return kTSErrorConvertFrom;
                *written = produced;
            }
            return 0;
        });
        // Unlike withMark, this follows the flag and not the code: an error while reading plain
        // text does not move the position back.
        if (rewind)
            TSRewindToMark(link, mark, 0);
        TSDisposeMark(link, mark);
    }
    if (code != 0) {
        link->setError(code);
        return 0;
    }
    return 1;
}

// Runs the 64-bit read with local counts and narrows them. A null count pointer is passed on as
// null so that partialRead refuses it, and a count the caller did supply is written even on
// failure, as 0 if nothing was stored.
template <class Unit>
int partialReadInt(TSLINK link, int form, int* remaining, Unit* buffer, int capacity, int* written) {
    std::int64_t left = 0, done = 0;
    int ok = partialRead(link, form, remaining == nullptr ? nullptr : &left, buffer, capacity,
                         written == nullptr ? nullptr : &done);
    if (remaining != nullptr)
        *remaining = toInt(left);
    if (written != nullptr)
        *written = toInt(done);
    return ok;
}

// Compares the next atom (symbol when `symbol`) with the caller's text.
int testAtom(TSLINK link, const void* text, std::int64_t n, int form, bool symbol) {
    // A length of 0 with a non-null pointer is valid and matches an empty text.
    if (text == nullptr || n < 0) {
        if (link != nullptr && ts_link_usable(link))
            link->setError(kTSErrorBadArgument);
        return 0;
    }
    // A mismatch is returned as an error code, so withMark puts the position back and the same
    // atom can be read or tested again; after a match it stays consumed.
    return withMark(link, [&] {
        TSGetContainer container(link);
        TSAtomText got;
        int readForm = form == TSEncodingEscaped ? TSEncodingEscaped : form;
        int e = symbol ? container.readSymbol(readForm, 0, &got) : container.readText(readForm, 0, false, &got);
        if (e != 0)
            return e;
        // The atom was read in the caller's own form, so both sides go through the same conversion
        // before they are compared. The second string must be built before the block behind it is
        // released.
        TSSmartPointer<TSUTF8String> mine = callerText(text, n, form);
        TSSmartPointer<TSUTF8String> theirs = callerText(got.data, got.bytes / ts_unit_width(form), form);
        container.release(&got);
        return mine->isEqual(*theirs) ? 0 : static_cast<int>(kTSErrorGetSequence);
    });
}

// The head test: a function whose head is `name` (in `form`) and, when
// wanted >= 0, whose argument count is that.
int matchHead(TSGetContainer& container, const void* name, std::int64_t n, int form, std::int64_t wanted,
              std::int64_t* count) {
    // The actual argument count reaches *count as soon as the head is read, so callers get it even
    // when the count or the name then fails to match.
    TSAtomText head;
    if (int e = container.readFunctionHead(form == TSEncodingEscaped ? TSEncodingEscaped : form, 0, count, &head))
        return e;
    int result = 0;
    // A wrong count settles the result, and the names are then not compared. A negative wanted
    // accepts any count.
    if (wanted >= 0 && *count != wanted)
        result = kTSErrorGetSequence;
    // A null name accepts any head, which leaves just the count to be tested.
    if (result == 0 && name != nullptr) {
        TSSmartPointer<TSUTF8String> mine = callerText(name, n, form);
        TSSmartPointer<TSUTF8String> theirs = callerText(head.data, head.bytes / ts_unit_width(form), form);
        if (!mine->isEqual(*theirs))
            result = kTSErrorGetSequence;
    }
    // Reached on a match and on a mismatch, because the head text is not handed to the caller in
    // either case.
    container.release(&head);
    return result;
}

int matchHeadMarked(TSLINK link, const void* name, std::int64_t n, int form, int* count, bool countGiven) {
    // Without a count to test, wanted is -1. With one, a positive value is taken as it is, while
    // zero, a negative value or a null pointer asks for no arguments: *count = -3 becomes 0.
    std::int64_t wanted = countGiven && count != nullptr && *count > 0 ? *count : (countGiven ? 0 : -1);
    if (countGiven && count == nullptr)
        wanted = 0;
    std::int64_t actual = 0;
    int ok = withMark(link, [&] {
        TSGetContainer container(link);
        return matchHead(container, name, n, form, wanted, &actual);
    });
    // Written on failure as well: testing for 2 arguments against a head with 3 returns 0 and
    // leaves 3 in *count. It is 0 when no head could be read.
    if (count != nullptr && link != nullptr)
        *count = toInt(actual);
    return ok;
}

}  // namespace

extern "C" {

int TSGetStringUCS2(TSLINK l, const unsigned short** s, int* n) {
    return getString(l, s, TSEncodingUCS2, n, nullptr, 0, false);
}
int TSGetStringUTF8(TSLINK l, const unsigned char** s, int* bytes, int* characters) {
    return getString(l, s, TSEncodingUTF8, bytes, characters, 0, false);
}
int TSGetStringUTF16(TSLINK l, const unsigned short** s, int* units, int* characters) {
    return getString(l, s, TSEncodingUTF16, units, characters, 0, false);
}
int TSGetStringUTF32(TSLINK l, const unsigned int** s, int* units) {
    return getString(l, s, TSEncodingUTF32, units, nullptr, 0, false);
}
// The substitution value is passed through to the container, since a character may have no
// single-byte form.
int TSGetStringBytes(TSLINK l, const unsigned char** s, int* n, int substitution) {
    return getString(l, s, TSEncodingBytes, n, nullptr, substitution, false);
}
int TSGetStringEscaped(TSLINK l, const char** s) { return getString(l, s, TSEncodingEscaped, nullptr, nullptr, 0, false); }
int TSGetAtomTextUCS2(TSLINK l, const unsigned short** s, int* n) {
    return getString(l, s, TSEncodingUCS2, n, nullptr, 0, true);
}
int TSGetAtomTextUTF8(TSLINK l, const unsigned char** s, int* bytes, int* characters) {
    return getString(l, s, TSEncodingUTF8, bytes, characters, 0, true);
}
int TSGetAtomTextUTF16(TSLINK l, const unsigned short** s, int* units, int* characters) {
    return getString(l, s, TSEncodingUTF16, units, characters, 0, true);
}
int TSGetAtomTextUTF32(TSLINK l, const unsigned int** s, int* units) {
    return getString(l, s, TSEncodingUTF32, units, nullptr, 0, true);
}
int TSGetAtomTextBytes(TSLINK l, const unsigned char** s, int* n, int substitution) {
    return getString(l, s, TSEncodingBytes, n, nullptr, substitution, true);
}

int TSGetAtomString(TSLINK link, const char** text) {
    if (link == nullptr)
        return 0;
    // One hold across the kind and the getter, so no other thread's read
    // comes between them (the link lock is recursive).
    TSLinkLock hold(link);
    // The kind decides which getter runs. Kind 0 means there is nothing to read, and the call
    // fails without touching *text.
    int kind = TSPeekTokenKind(link);
    if (kind == 0)
        return 0;
    // This kind goes through the byte getter because that one reads with the atom flag set, while
    // the escaped string getter does not. The length is dropped.
    if (kind == '*')
        return TSGetAtomTextBytes(link, reinterpret_cast<const unsigned char**>(text), nullptr, 0);
    if (kind == '#')
        return TSGetSymbolEscaped(link, text);
    return TSGetStringEscaped(link, text);
}

// The text form in the name matters only for the pointer type; strings, symbols and function heads
// are given back in the same way.
void TSDisposeStringUCS2(TSLINK l, const unsigned short* s) { dispose(l, s); }
void TSDisposeStringUTF8(TSLINK l, const unsigned char* s) { dispose(l, s); }
void TSDisposeStringUTF16(TSLINK l, const unsigned short* s) { dispose(l, s); }
void TSDisposeStringUTF32(TSLINK l, const unsigned int* s) { dispose(l, s); }
void TSDisposeStringBytes(TSLINK l, const unsigned char* s) { dispose(l, s); }
void TSDisposeStringEscaped(TSLINK l, const char* s) { dispose(l, s); }
void TSDisposeSymbolUCS2(TSLINK l, const unsigned short* s) { dispose(l, s); }
void TSDisposeSymbolUTF8(TSLINK l, const unsigned char* s) { dispose(l, s); }
void TSDisposeSymbolUTF16(TSLINK l, const unsigned short* s) { dispose(l, s); }
void TSDisposeSymbolUTF32(TSLINK l, const unsigned int* s) { dispose(l, s); }
void TSDisposeSymbolBytes(TSLINK l, const unsigned char* s) { dispose(l, s); }
void TSDisposeSymbolEscaped(TSLINK l, const char* s) { dispose(l, s); }

// Symbols follow the same path as strings except that the container's symbol reader is used. Just
// the UTF-8 and UTF-16 getters offer a character count besides the units.
int TSGetSymbolUCS2(TSLINK l, const unsigned short** s, int* n) { return getSymbol(l, s, TSEncodingUCS2, n, nullptr, 0); }
int TSGetSymbolUTF8(TSLINK l, const unsigned char** s, int* bytes, int* characters) {
    return getSymbol(l, s, TSEncodingUTF8, bytes, characters, 0);
}
int TSGetSymbolUTF16(TSLINK l, const unsigned short** s, int* units, int* characters) {
    return getSymbol(l, s, TSEncodingUTF16, units, characters, 0);
}
int TSGetSymbolUTF32(TSLINK l, const unsigned int** s, int* units) {
    return getSymbol(l, s, TSEncodingUTF32, units, nullptr, 0);
}
int TSGetSymbolBytes(TSLINK l, const unsigned char** s, int* n, int substitution) {
    return getSymbol(l, s, TSEncodingBytes, n, nullptr, substitution);
}
int TSGetSymbolEscaped(TSLINK l, const char** s) { return getSymbol(l, s, TSEncodingEscaped, nullptr, nullptr, 0); }

// There is no length argument, so the caller has to find the end of the escaped head from the text
// itself.
int TSGetFunctionHead(TSLINK l, const char** head, int* count) {
    if (head != nullptr)
        *head = nullptr;
    return getHead(l, head, TSEncodingEscaped, nullptr, count);
}
int TSGetFunctionHeadUCS2(TSLINK l, const unsigned short** head, int* length, int* count) {
    return getHead(l, head, TSEncodingUCS2, length, count);
}
int TSGetFunctionHeadUTF8(TSLINK l, const unsigned char** head, int* length, int* count) {
    return getHead(l, head, TSEncodingUTF8, length, count);
}
int TSGetFunctionHeadUTF16(TSLINK l, const unsigned short** head, int* length, int* count) {
    return getHead(l, head, TSEncodingUTF16, length, count);
}
int TSGetFunctionHeadUTF32(TSLINK l, const unsigned int** head, int* length, int* count) {
    return getHead(l, head, TSEncodingUTF32, length, count);
}

// The escaped and byte forms take 64-bit counts and go to partialRead directly; the four Unicode
// forms take int counts and pass through partialReadInt, where larger values are capped.
int TSGetCharactersEscaped(TSLINK l, int64_t* remaining, char* buffer, int64_t length, int64_t* written) {
    return partialRead(l, TSEncodingEscaped, remaining, buffer, length, written);
}
int TSGetCharactersBytes(TSLINK l, int64_t* remaining, unsigned char* buffer, int64_t length, int64_t* written) {
    return partialRead(l, TSEncodingBytes, remaining, buffer, length, written);
}
int TSGetCharactersUCS2(TSLINK l, int* remaining, unsigned short* buffer, int length, int* written) {
    return partialReadInt(l, TSEncodingUCS2, remaining, buffer, length, written);
}
int TSGetCharactersUTF8(TSLINK l, int* remaining, unsigned char* buffer, int length, int* written) {
    return partialReadInt(l, TSEncodingUTF8, remaining, buffer, length, written);
}
int TSGetCharactersUTF16(TSLINK l, int* remaining, unsigned short* buffer, int length, int* written) {
    return partialReadInt(l, TSEncodingUTF16, remaining, buffer, length, written);
}
int TSGetCharactersUTF32(TSLINK l, int* remaining, unsigned int* buffer, int length, int* written) {
    return partialReadInt(l, TSEncodingUTF32, remaining, buffer, length, written);
}

// The length is taken only from a non-null string; null goes on with length 0 and is refused by
// testAtom. The other forms take their length in units of the form, not in bytes.
int TSTestString(TSLINK l, const char* s) {
    return testAtom(l, s, s == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(s)), TSEncodingEscaped, false);
}
int TSTestStringUCS2(TSLINK l, const unsigned short* s, int n) { return testAtom(l, s, n, TSEncodingUCS2, false); }
int TSTestStringUTF8(TSLINK l, const unsigned char* s, int n) { return testAtom(l, s, n, TSEncodingUTF8, false); }
int TSTestStringUTF16(TSLINK l, const unsigned short* s, int n) { return testAtom(l, s, n, TSEncodingUTF16, false); }
int TSTestStringUTF32(TSLINK l, const unsigned int* s, int n) { return testAtom(l, s, n, TSEncodingUTF32, false); }
int TSTestSymbol(TSLINK l, const char* s) {
    return testAtom(l, s, s == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(s)), TSEncodingEscaped, true);
}
int TSTestSymbolUCS2(TSLINK l, const unsigned short* s, int n) { return testAtom(l, s, n, TSEncodingUCS2, true); }
int TSTestSymbolUTF8(TSLINK l, const unsigned char* s, int n) { return testAtom(l, s, n, TSEncodingUTF8, true); }
int TSTestSymbolUTF16(TSLINK l, const unsigned short* s, int n) { return testAtom(l, s, n, TSEncodingUTF16, true); }
int TSTestSymbolUTF32(TSLINK l, const unsigned int* s, int n) { return testAtom(l, s, n, TSEncodingUTF32, true); }

// Runs in a reader frame without placing a mark here, whereas TSMatchHead goes back to its mark on
// a mismatch. The argument count is not tested and just reported.
int TSCheckHead(TSLINK link, const char* name, long* count) {
    std::int64_t actual = 0;
    int ok = ts_reader_frame(link, [&] {
        TSGetContainer container(link);
        return matchHead(container, name, name ? static_cast<std::int64_t>(std::strlen(name)) : 0, TSEncodingEscaped,
                         -1, &actual);
    });
    if (count != nullptr && link != nullptr)
        *count = static_cast<long>(actual);
    return ok;
}

// Here a negative *count accepts any number of arguments, whereas TSMatchHeadAndCount reads it as
// 0. A null pointer asks for 0 arguments in both.
int TSCheckHeadAndCount(TSLINK link, const char* name, long* count) {
    std::int64_t wanted = count == nullptr ? 0 : *count;
    std::int64_t actual = 0;
    int ok = ts_reader_frame(link, [&] {
        TSGetContainer container(link);
        return matchHead(container, name, name ? static_cast<std::int64_t>(std::strlen(name)) : 0, TSEncodingEscaped,
                         wanted < 0 ? -1 : wanted, &actual);
    });
    // The wanted count is overwritten by the actual one, on a mismatch too, so it has to be set
    // again before each call.
    if (count != nullptr && link != nullptr)
        *count = static_cast<long>(actual);
    return ok;
}

// *count is output only here; its value on entry does not affect the match.
int TSMatchHead(TSLINK l, const char* name, int* count) {
    return matchHeadMarked(l, name, name ? static_cast<std::int64_t>(std::strlen(name)) : 0, TSEncodingEscaped, count,
                           false);
}
// *count is input and output. After a failed test for 2 against a head with 3 arguments it holds
// 3, so repeating the call without resetting it would test for 3.
int TSMatchHeadAndCount(TSLINK l, const char* name, int* count) {
    return matchHeadMarked(l, name, name ? static_cast<std::int64_t>(std::strlen(name)) : 0, TSEncodingEscaped, count,
                           true);
}
// The length counts units of the form. It has no effect when the name is null, since any head is
// then accepted.
int TSMatchHeadUCS2(TSLINK l, const unsigned short* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUCS2, count, false);
}
int TSMatchHeadUTF8(TSLINK l, const unsigned char* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUTF8, count, false);
}
int TSMatchHeadUTF16(TSLINK l, const unsigned short* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUTF16, count, false);
}
int TSMatchHeadUTF32(TSLINK l, const unsigned int* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUTF32, count, false);
}
int TSMatchHeadAndCountUCS2(TSLINK l, const unsigned short* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUCS2, count, true);
}
int TSMatchHeadAndCountUTF8(TSLINK l, const unsigned char* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUTF8, count, true);
}
int TSMatchHeadAndCountUTF16(TSLINK l, const unsigned short* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUTF16, count, true);
}
int TSMatchHeadAndCountUTF32(TSLINK l, const unsigned int* s, int n, int* count) {
    return matchHeadMarked(l, s, n, TSEncodingUTF32, count, true);
}

}  // extern "C"
