#pragma once
// Expressions read piecewise by a reader whose yield function backs out: the
// items the transport conformance suite sends (numeric arrays packed and
// nested, as runs and as single tokens, texts and token bytes), the values
// they carry, and the reader that takes them in small pieces (or copies or
// skips them whole), clears each back-out and makes the same call again. Shared by the suite (which sends)
// and tsconformpeer's "pieces" role (which reads).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessaron.h"

namespace pieces {

enum class Form {
    Packed,        // 'A' with its shape, the elements as runs
    NestedRuns,    // List[...] of runs
    NestedTokens,  // List[...] of one token a number (the public puts)
    Text,          // a string of Latin-1 characters, read as characters
    Wide,          // a string of characters beyond the BMP, read as characters
    RawBytes,      // a string whose token bytes are read raw, 613 a call
    RawWhole,      // the same, each call asking for all the payload left
};

// What the reader does with an item.
enum class Use {
    Get,   // reads it with the getters
    Copy,  // copies it to a loopback link with TSCopyExpression, then reads it there
    Skip,  // skips it with TSCopyExpression(NULL, ...); the next item shows where that left the link
};

struct Item {
    const char* name;
    Form form;
    int sentKind;  // the numbers' kind on the wire; for texts, the encoding read
    int readKind;  // the kind the reader asks for
    std::int64_t rows, columns;  // a rows x columns array (rows 0: a list)
    Use use = Use::Get;
};

// Encodings of the partial readers.
enum Encoding { Escaped = 1, Bytes, UCS2, UTF8, UTF16, UTF32 };

inline const std::vector<Item>& items() {
    static const std::vector<Item> all = {
        {"packed int8", Form::Packed, 161, 161, 3, 1511},
        {"packed int16", Form::Packed, 226, 226, 0, 5011},
        {"packed int32", Form::Packed, 228, 228, 7, 719},
        {"packed int64", Form::Packed, 230, 230, 0, 5011},
        {"packed real32", Form::Packed, 244, 244, 0, 5011},
        {"packed real64", Form::Packed, 246, 246, 2, 2503},
        {"packed real128", Form::Packed, 248, 248, 0, 2251},
        {"packed int32 as real64", Form::Packed, 228, 246, 0, 5011},
        {"packed int16 as int64", Form::Packed, 226, 230, 5, 1003},
        {"nested runs real64", Form::NestedRuns, 246, 246, 3, 1511},
        {"nested runs int32 as real128", Form::NestedRuns, 228, 248, 0, 2251},
        {"nested tokens real64", Form::NestedTokens, 246, 246, 0, 5011},
        {"nested tokens int32", Form::NestedTokens, 228, 228, 0, 5011},
        {"nested tokens int64 as real64", Form::NestedTokens, 230, 246, 0, 3001},
        {"text escaped", Form::Text, Escaped, 0, 0, 40009},
        {"text bytes", Form::Text, Bytes, 0, 0, 40009},
        {"text ucs2", Form::Text, UCS2, 0, 0, 40009},
        {"text utf8", Form::Text, UTF8, 0, 0, 40009},
        {"text utf16", Form::Text, UTF16, 0, 0, 40009},
        {"text utf32", Form::Text, UTF32, 0, 0, 40009},
        {"wide utf8", Form::Wide, UTF8, 0, 0, 30011},
        {"wide utf16", Form::Wide, UTF16, 0, 0, 30011},
        {"wide utf32", Form::Wide, UTF32, 0, 0, 30011},
        {"raw bytes", Form::RawBytes, 0, 0, 0, 40009},
        // Its four pieces end where the call's 256 KiB steps do: the first
        // holds 262144 payload bytes (3 name the text form).
        {"raw bytes whole", Form::RawWhole, 0, 0, 0, 1048561},
        {"copy nested tokens int32", Form::NestedTokens, 228, 228, 0, 100000, Use::Copy},
        {"copy packed real64", Form::Packed, 246, 246, 2, 2503, Use::Copy},
        {"copy text utf8", Form::Text, UTF8, 0, 0, 40009, Use::Copy},
        {"skip nested tokens int32", Form::NestedTokens, 228, 228, 0, 100000, Use::Skip},
        {"skip text bytes", Form::Text, Bytes, 0, 0, 40009, Use::Skip},
        {"after the skips", Form::Packed, 228, 228, 7, 719},
    };
    return all;
}

inline std::int64_t elements(const Item& item) { return item.rows > 0 ? item.rows * item.columns : item.columns; }

inline int width(int kind) {
    switch (kind) {
    case 161: return 1;
    case 226: return 2;
    case 228: case 244: return 4;
    case 230: case 246: return 8;
    default: return 16;
    }
}

// The i-th element of an item, as an exact integer or real.
inline std::int64_t integerAt(int kind, std::int64_t i) {
    const std::uint64_t mixed = std::uint64_t(i + 1) * 0x9E3779B97F4A7C15ull;
    switch (kind) {
    case 161: return std::int8_t(mixed >> 56);
    case 226: return std::int16_t(mixed >> 48);
    case 228: return std::int32_t(mixed >> 32);
    default: return std::int64_t(mixed >> 12) - (std::int64_t(1) << 51);  // exact as a real64 too
    }
}
inline double realAt(std::int64_t i) { return double(i) * 1.25 - 7.0 + 1.0 / 1024; }

// The element's bytes in `kind`, from the item's sent kind.
inline void valueAs(int sentKind, std::int64_t i, int kind, unsigned char* out) {
    const bool real = sentKind == 244 || sentKind == 246 || sentKind == 248;
    const std::int64_t n = real ? 0 : integerAt(sentKind, i);
    const double r = sentKind == 244 ? double(float(realAt(i))) : realAt(i);
    switch (kind) {
    case 161: { std::int8_t v = std::int8_t(n); std::memcpy(out, &v, 1); break; }
    case 226: { std::int16_t v = std::int16_t(n); std::memcpy(out, &v, 2); break; }
    case 228: { std::int32_t v = std::int32_t(n); std::memcpy(out, &v, 4); break; }
    case 230: { std::int64_t v = n; std::memcpy(out, &v, 8); break; }
    case 244: { float v = real ? float(r) : float(n); std::memcpy(out, &v, 4); break; }
    case 246: { double v = real ? r : double(n); std::memcpy(out, &v, 8); break; }
    default: { TSReal128 v = real ? TSReal128(r) : TSReal128(n); std::memset(out, 0, 16); std::memcpy(out, &v, sizeof v); break; }
    }
}

// The characters of a text item: Latin-1 letters and signs (ASCII only for
// the escaped form and raw bytes), or characters beyond the BMP.
inline std::vector<std::uint32_t> characters(const Item& item) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(item.columns));
    std::minstd_rand random(unsigned(item.columns + item.sentKind + int(item.form)));
    const bool ascii = item.form == Form::RawBytes || item.form == Form::RawWhole || item.sentKind == Escaped;
    for (auto& c : out) {
        if (item.form == Form::Wide)
            c = 0x1F300 + random() % 0x200;
        else
            c = ascii ? 0x41 + random() % 26 : 0x41 + random() % 0xBF;
    }
    return out;
}

// Counts of one reading.
struct Outcome {
    std::int64_t wrong = 0;       // slots, units or bytes unlike what was sent
    std::int64_t backedOut = 0;   // calls that backed out and were made again
    std::int64_t failures = 0;    // calls that failed for another reason
    std::int64_t askedOut = 0;    // of which the cursor, count, buffer or destination moved anyway
    int lastError = 0;
};

// The reader's yield function: backs out at every ask (mode 1), at about
// one in three (mode 2, seeded) or at every seventh (mode 3).
inline std::atomic<int> backOutMode{1};
inline std::atomic<long> answered{0};
inline std::mutex drawLock;
inline std::minstd_rand draw(69);
inline int backOutYield(void*, TSYieldRecord*) {
    bool out = backOutMode == 1;
    if (backOutMode == 3) {
        static std::atomic<long> asks{0};
        out = ++asks % 7 == 0;
    } else if (!out) {
        std::lock_guard<std::mutex> hold(drawLock);
        out = draw() % 3 == 0;
    }
    answered += out ? 1 : 0;
    return out ? 1 : 0;
}

// A caller backed out does something else before it tries again; without
// it an in-process reader would spin on a core until the bytes come.
inline void takeABreath() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

// Makes call() until it succeeds: a back-out (52, or 25) is cleared and the
// same call made again, as the header says. False on another failure.
template <class Call>
bool again(TSLINK link, Outcome* o, Call call) {
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (call() != 1) {
        const int e = TSGetErrorCode(link);
        if ((e != 52 && e != 25) || std::chrono::steady_clock::now() > stop || TSRecoverFromError(link) != 1) {
            o->lastError = e;
            ++o->failures;
            return false;
        }
        ++o->backedOut;
        takeABreath();
    }
    return true;
}

inline void readNumbers(TSLINK link, const Item& item, Outcome* o) {
    TSArrayCursor cursor;
    if (!again(link, o, [&] { return TSGetArrayShape(link, &cursor) != 0 ? 1 : 0; }))
        return;
    const std::int64_t n = elements(item);
    const int w = width(item.readKind);
    if (cursor.elementsLeft != n || cursor.rank != (item.rows > 0 ? 2 : 1)) {
        o->wrong += n;
        return;
    }
    std::vector<unsigned char> got(static_cast<std::size_t>(n * w), 0xA5);
    std::int64_t at = 0, call = 0;
    while (at < n) {
        const long want = long(std::min<std::int64_t>(777, n - at));
        unsigned char* into = got.data() + at * w;
        const bool counted = ++call % 3 == 0;
        for (;;) {
            const std::int64_t before = cursor.elementsLeft;
            long count = want;
            const int ok = counted ? TSGetArrayNumbersCounted(link, nullptr, &cursor, into, &count, item.readKind)
                                   : TSGetArrayNumbers(link, &cursor, into, want, item.readKind);
            if (ok == 1) {
                if (cursor.elementsLeft != before - want || (counted && count != want))
                    ++o->askedOut;
                break;
            }
            const int e = TSGetErrorCode(link);
            // A call that failed has read nothing: its cursor and count say so.
            if (cursor.elementsLeft != before || (counted && count != 0))
                ++o->askedOut;
            if ((e != 52 && e != 25) || TSRecoverFromError(link) != 1) {
                o->lastError = e;
                ++o->failures;
                o->wrong += n - at;
                return;
            }
            ++o->backedOut;
            takeABreath();
        }
        at += want;
    }
    unsigned char expected[16];
    for (std::int64_t i = 0; i < n; ++i) {
        valueAs(item.sentKind, i, item.readKind, expected);
        if (std::memcmp(expected, got.data() + i * w, std::size_t(w)) != 0)
            ++o->wrong;
    }
}

// The code points of a piece of units of `form`.
inline void decode(int form, const unsigned char* piece, std::int64_t units, std::vector<std::uint32_t>* out) {
    if (form == UTF8) {
        for (std::int64_t i = 0; i < units;) {
            unsigned c = piece[i];
            int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            std::uint32_t v = more == 0 ? c : c & (0x3F >> more);
            for (int k = 1; k <= more && i + k < units; ++k)
                v = (v << 6) | (piece[i + k] & 0x3F);
            out->push_back(v);
            i += more + 1;
        }
    } else if (form == UTF16 || form == UCS2) {
        const auto* u = reinterpret_cast<const std::uint16_t*>(piece);
        for (std::int64_t i = 0; i < units; ++i) {
            std::uint32_t v = u[i];
            if (form == UTF16 && v >= 0xD800 && v < 0xDC00 && i + 1 < units)
                v = 0x10000 + ((v - 0xD800) << 10) + (u[++i] - 0xDC00);
            out->push_back(v);
        }
    } else if (form == UTF32) {
        const auto* u = reinterpret_cast<const std::uint32_t*>(piece);
        out->insert(out->end(), u, u + units);
    } else {
        out->insert(out->end(), piece, piece + units);
    }
}

inline int unitWidth(int form) { return form == UTF32 ? 4 : (form == UTF16 || form == UCS2) ? 2 : 1; }

// Units of `form` that the first `written` characters of a piece fill.
inline std::int64_t unitsOf(int form, const unsigned char* piece, std::int64_t written, std::int64_t capacity) {
    if (form != UTF8 && form != UTF16)
        return written;
    std::int64_t i = 0;
    for (std::int64_t c = 0; c < written && i < capacity; ++c) {
        if (form == UTF8) {
            unsigned b = piece[i];
            i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        } else {
            std::uint16_t u;
            std::memcpy(&u, piece + 2 * i, 2);
            i += u >= 0xD800 && u < 0xDC00 ? 2 : 1;
        }
    }
    return i;
}

inline bool partialCall(TSLINK link, int form, std::int64_t* left, unsigned char* piece, std::int64_t capacity,
                        std::int64_t* written) {
    int l = 0, w = 0, ok = 0;
    switch (form) {
    case Escaped: return TSGetCharactersEscaped(link, left, reinterpret_cast<char*>(piece), capacity, written) == 1;
    case Bytes: return TSGetCharactersBytes(link, left, piece, capacity, written) == 1;
    case UCS2: ok = TSGetCharactersUCS2(link, &l, reinterpret_cast<unsigned short*>(piece), int(capacity), &w); break;
    case UTF8: ok = TSGetCharactersUTF8(link, &l, piece, int(capacity), &w); break;
    case UTF16: ok = TSGetCharactersUTF16(link, &l, reinterpret_cast<unsigned short*>(piece), int(capacity), &w); break;
    default: ok = TSGetCharactersUTF32(link, &l, reinterpret_cast<unsigned int*>(piece), int(capacity), &w); break;
    }
    *left = l;
    *written = w;
    return ok == 1;
}

inline void readText(TSLINK link, const Item& item, Outcome* o) {
    const int form = item.sentKind;
    const std::vector<std::uint32_t> sent = characters(item);
    std::vector<std::uint32_t> got;
    const std::int64_t capacity = 61;  // units a call
    alignas(8) unsigned char piece[61 * 4];
    for (;;) {
        std::int64_t left = 0, written = 0;
        if (!again(link, o, [&] { return partialCall(link, form, &left, piece, capacity, &written) ? 1 : 0; })) {
            o->wrong += std::int64_t(sent.size());
            return;
        }
        if (left == 0 && written == 0)
            break;
        decode(form, piece, unitsOf(form, piece, written, capacity), &got);
    }
    if (!got.empty() && got.front() == 0xFEFF && (form == UTF16 || form == UTF32))
        got.erase(got.begin());
    const std::size_t common = std::min(sent.size(), got.size());
    for (std::size_t i = 0; i < common; ++i)
        o->wrong += sent[i] != got[i] ? 1 : 0;
    o->wrong += std::int64_t(std::max(sent.size(), got.size()) - common);
}

inline void readRaw(TSLINK link, const Item& item, Outcome* o) {
    const std::vector<std::uint32_t> sent = characters(item);
    if (!again(link, o, [&] { return TSNextRawTokenKind(link) != 0 ? 1 : 0; })) {
        o->wrong += std::int64_t(sent.size());
        return;
    }
    std::string got;
    std::vector<unsigned char> piece(613);
    for (;;) {
        int length = 0;
        if (!again(link, o, [&] { return TSGetPayloadLength(link, &length); }))
            break;
        if (length == 0)
            break;
        if (item.form == Form::RawWhole)
            piece.resize(std::size_t(length));
        // A call that failed has taken nothing: the bytes it was given are
        // still as they were.
        std::fill(piece.begin(), piece.end(), 0xA5);
        int taken = 0;
        if (!again(link, o, [&] {
                const int ok = TSGetRawData(link, piece.data(), int(piece.size()), &taken);
                if (ok != 1 && (taken != 0 || std::count(piece.begin(), piece.end(), 0xA5) != std::ptrdiff_t(piece.size())))
                    ++o->askedOut;
                return ok;
            }))
            break;
        got.append(reinterpret_cast<const char*>(piece.data()), std::size_t(taken));
    }
    // The payload of an ASCII string ends with its characters (after the
    // few bytes that name its text form).
    std::string text(sent.begin(), sent.end());
    if (got.size() > text.size() && got.size() <= text.size() + 8)
        got.erase(0, got.size() - text.size());
    const std::size_t common = std::min(text.size(), got.size());
    for (std::size_t i = 0; i < common; ++i)
        o->wrong += text[i] != got[i] ? 1 : 0;
    o->wrong += std::int64_t(std::max(text.size(), got.size()) - common);
}

inline void readItem(TSLINK link, const Item& item, Outcome* o) {
    if (item.form == Form::Text || item.form == Form::Wide) {
        if (again(link, o, [&] { return TSNextTokenKind(link) != 0 ? 1 : 0; }))
            readText(link, item, o);
    } else if (item.form == Form::RawBytes || item.form == Form::RawWhole) {
        readRaw(link, item, o);
    } else {
        readNumbers(link, item, o);
    }
}

// Copies the item with TSCopyExpression, clearing each back-out and making
// the same call again, to a loopback link that then reads it (a copy backed
// out has placed nothing there, so the link reads one whole copy); or skips
// it so.
inline void copyItem(TSLINK link, const Item& item, Outcome* o) {
    int error = 0;
    TSLINK destination = item.use == Use::Copy ? TSOpenLoopbackLink(TSLinkEnvironment(link), &error) : nullptr;
    if (item.use == Use::Copy && destination == nullptr) {
        o->lastError = error;
        ++o->failures;
        return;
    }
    const bool copied = again(link, o, [&] {
        const int ok = TSCopyExpression(destination, link);
        if (ok != 1 && destination != nullptr && TSGetErrorCode(destination) != 0)
            ++o->askedOut;
        return ok;
    });
    if (!copied) {
        o->wrong += elements(item);
    } else if (destination != nullptr) {
        if (TSFlushOutput(destination) == 1)
            readItem(destination, item, o);
        else
            ++o->failures;
    }
    if (destination != nullptr)
        TSCloseLink(destination);
}

// Reads the items, sent one after another at the top level; one line an item.
template <class Say>
void readAll(TSLINK link, Say say, Outcome* total) {
    (void)TSSetDeviceYieldFunction(link, &backOutYield);
    for (const Item& item : items()) {
        Outcome o;
        if (item.use == Use::Get)
            readItem(link, item, &o);
        else
            copyItem(link, item, &o);
        say("PIECE " + std::string(item.name) + ": wrong " + std::to_string(o.wrong) + ", backed out " +
            std::to_string(o.backedOut) + ", failed " + std::to_string(o.failures) + " (error " +
            std::to_string(o.lastError) + "), moved by a failed call " + std::to_string(o.askedOut));
        total->wrong += o.wrong;
        total->backedOut += o.backedOut;
        total->failures += o.failures;
        total->askedOut += o.askedOut;
    }
}

}  // namespace pieces
