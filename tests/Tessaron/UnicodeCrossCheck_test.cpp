// 100,000 random strings, their encodings made by Python's codecs and ICU's
// uconv (unicode_cases.py): every whole-string conversion, counter, escape
// writer and reader must agree with them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TSEscape.h"
#include "TSException.h"
#include "TSUTF8String.h"
#include "TSUnicode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One generated string in every encoding the checks compare. `u16le`, `u16be` and `u32be` carry no
// byte-order mark, while `u16bom` and `u32bom` start with one and so are one unit longer. `valid`
// is false for a string with a lone surrogate, which still has its code points and escaped text.
struct Case {
    bool valid;
    std::vector<uint32_t> cps;
    Bytes utf8, u16bom, u16le, u16be, u32bom, u32be;
    std::string esc;
};

// Takes a 4-byte length in machine order, then that many bytes, and moves `at` past both: a length
// of 6 at offset 10 copies bytes 14 to 19 and leaves `at` at 20. On false `at` may already be past
// the length, so the caller has to give up rather than try again.
bool readField(const std::string &data, size_t &at, Bytes &out) {
    uint32_t n;
    if (at + 4 > data.size()) return false;
    // Fields follow each other without padding, so the length can sit at any offset; memcpy reads
    // it without needing alignment.
    std::memcpy(&n, data.data() + at, 4);
    at += 4;
    if (at + n > data.size()) return false;
    out.assign(data.begin() + int64_t(at), data.begin() + int64_t(at + n));
    at += n;
    return true;
}

// Runs the generator and parses its output. A failed or timed-out generator and a truncated record
// both give an empty vector, which the test's size check turns into a failure.
std::vector<Case> loadCases() {
    // The process id keeps test processes that run at the same time from writing to one another's
    // file.
    const std::string file = std::string(KS_BINARY_DIR) + "/unicode_cases_" + std::to_string(getpid()) + ".bin";
    const std::string cmd = "timeout 300 /usr/bin/python3 " + std::string(KS_SOURCE_DIR) +
                            "/tests/Tessaron/unicode_cases.py " + file;
    std::vector<Case> cases;
    if (std::system(cmd.c_str()) != 0) return cases;
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole file is in memory by now; removing it before the parsing means a malformed
    // record's early return leaves nothing behind.
    std::remove(file.c_str());
    size_t at = 0;
    while (at < data.size()) {
        Case c;
        // A record is one flag byte and then eight fields. `||` reads them from left to right,
        // each moving `at`, so this order must match the order the generator writes.
        c.valid = data[at++] == 1;
        Bytes cps, esc;
        if (!readField(data, at, cps) || !readField(data, at, c.utf8) || !readField(data, at, c.u16bom) ||
            !readField(data, at, c.u16le) || !readField(data, at, c.u16be) || !readField(data, at, c.u32bom) ||
            !readField(data, at, c.u32be) || !readField(data, at, esc))
            return {};
        c.cps.resize(cps.size() / 4);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!cps.empty()) std::memcpy(c.cps.data(), cps.data(), cps.size());
        c.esc.assign(esc.begin(), esc.end());
        cases.push_back(std::move(c));
    }
    return cases;
}

Bytes cat(std::initializer_list<uint8_t> head, const Bytes &tail) {
    Bytes b(head);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Only the view changes, no byte is swapped: on a little-endian machine U+0041 from `u16be` (00
// 41) reads as 0x4100. The pointer lasts as long as the vector's storage.
const uint16_t *u16(const Bytes &b) { return reinterpret_cast<const uint16_t *>(b.data()); }
const uint32_t *u32(const Bytes &b) { return reinterpret_cast<const uint32_t *>(b.data()); }

// UTF-16 or UTF-32 text to UTF-8 with a whole-string converter.
template <class F, class T>
std::pair<int, Bytes> toUTF8(F convert, const T *src, int64_t units, int64_t capacity) {
    // The spare byte keeps the buffer non-empty at capacity 0; the converter is told only of
    // `capacity`.
    Bytes out(size_t(capacity) + 1);
    int64_t written = 0;
    int r = convert(src, units, out.data(), capacity, &written);
    out.resize(size_t(written));
    return {r, out};
}

// Gives the writer exactly `room` bytes, the expected size in every call here. A nonzero return
// becomes a text that stands in for the output, so the caller's comparison fails.
template <class W, class In>
std::string escapeWith(W writer, const In *in, int64_t n, size_t room) {
    std::string buf(room, '\0');
    char *cur = buf.data();
    int64_t left = writer(in, n, &cur, buf.data() + room);
    if (left != 0) return "<" + std::to_string(left) + " not written>";
    return std::string(buf.data(), cur);
}

TEST(UnicodeCrossCheck, AgreesWithPythonCodecsAndUconv) {
    const std::vector<Case> cases = loadCases();
    ASSERT_EQ(cases.size(), 100000u) << "the case generator failed";
    int failures = 0;
    size_t index = 0;
    // Counts every mismatch but prints only the first 20, so a broken converter does not flood the
    // log. `index` is raised at the top of the loop, so the strings are numbered from 1.
    auto fail = [&](const std::string &what) {
        if (++failures <= 20) ADD_FAILURE() << "string " << index << ": " << what;
    };
    for (const Case &c : cases) {
        ++index;
        const int64_t n = int64_t(c.cps.size());
        const int64_t len8 = int64_t(c.utf8.size()), len16 = int64_t(c.u16le.size() / 2);
        bool bmp = true, eight = true;
        // U+0416 clears only `eight`, U+1F600 clears both, and an empty string leaves both true.
        // Lone surrogates lie below 0xFFFF, so they keep `bmp` and go through the UCS-2 writers
        // too.
        for (uint32_t cp : c.cps) bmp &= cp <= 0xFFFF, eight &= cp <= 0xFF;
        int64_t count = -1;

        // Escape writers and reader hold for every string, surrogates too.
        if (escapeWith(TSWriteEscapedUTF32String, c.cps.data(), n, c.esc.size()) != c.esc)
            fail("UTF-32 escape writer");
        if (TSEscapedSizeOfUTF32String(c.cps.data(), n) != int64_t(c.esc.size())) fail("UTF-32 escape size");
        if (bmp && escapeWith(TSWriteEscapedUCS2String, u16(c.u16le), len16, c.esc.size()) != c.esc)
            fail("UCS-2 escape writer");
        if (bmp && escapeWith(TSWriteEscapedBigEndianUCS2String, c.u16be.data(), len16, c.esc.size()) != c.esc)
            fail("big-endian UCS-2 escape writer");
        if (eight && n) {
            Bytes latin(c.cps.begin(), c.cps.end());
            if (escapeWith(TSWriteEscapedByteString, latin.data(), n, c.esc.size()) != c.esc)
                fail("byte-string escape writer");
        }
        {
            const char *p = c.esc.data(), *end = c.esc.data() + c.esc.size();
            std::vector<uint32_t> back;
            int64_t ch;
            while (p < end && (ch = TSNextEscapedChar(&p, end)) >= 0) back.push_back(uint32_t(ch));
            if (back != c.cps) fail("escape reader");
            const char *q = c.esc.c_str();
            // The skipper is expected to return the complement of the count: 3 code points must
            // come back as -4. No end pointer is passed, hence c_str() with its terminating zero.
            if (~TSSkipEscapedChars(&q, nullptr, -1) != n) fail("escape skipper count");
        }

        // Refusal shows in three ways: the counters return 0, the converters -1, and TSUTF8String
        // throws.
        if (!c.valid) {
            // A lone surrogate: every strict counter and conversion refuses.
            if (TSCountUnicodePointsInUTF8String(c.utf8.data(), len8, &count) != 0) fail("UTF-8 count accepted");
            if (TSCountUnicodePointsInUTF16String(u16(c.u16le), len16, &count, 0) != 0)
                fail("UTF-16 count accepted");
            if (TSCountUTF8SizeOfUTF32String(c.cps.data(), n, &count, 0) != 0) fail("UTF-32 size accepted");
            // No code point takes more than 4 bytes in UTF-8, so 4 * n is room enough and the -1
            // cannot come from a short destination, which also gives -1.
            if (toUTF8(TSConvertUTF16StringToUTF8String, u16(c.u16bom), len16 + 1, 4 * n).first != -1)
                fail("UTF-16 conversion accepted");
            if (toUTF8(TSConvertUTF32StringToUTF8String, u32(c.u32bom), n + 1, 4 * n).first != -1)
                fail("UTF-32 conversion accepted");
            bool threw = false;
            try {
                TSUTF8String::createFromUTF16(u16(c.u16bom), uint64_t(len16 + 1));
            } catch (const TSException &) {
                threw = true;
            }
            if (!threw) fail("TSUTF8String from UTF-16 accepted a lone surrogate");
            continue;
        }

        if (n == 0) continue;

        // Text to UTF-8 from every marked and unmarked form.
        const Bytes u16swapped = cat({0xFE, 0xFF}, c.u16be), u32swapped = cat({0, 0, 0xFE, 0xFF}, c.u32be);
        const std::pair<const Bytes *, const char *> forms16[] = {
            {&c.u16bom, "UTF-16 native mark"}, {&u16swapped, "UTF-16 swapped mark"}, {&c.u16be, "UTF-16 no mark"}};
        for (auto [b, what] : forms16) {
            if (b->empty()) continue;
            auto r = toUTF8(TSConvertUTF16StringToUTF8String, u16(*b), int64_t(b->size() / 2), len8);
            if (r.first != 1 || r.second != c.utf8) fail(what);
        }
        const std::pair<const Bytes *, const char *> forms32[] = {
            {&c.u32bom, "UTF-32 native mark"}, {&u32swapped, "UTF-32 swapped mark"}, {&c.u32be, "UTF-32 no mark"}};
        for (auto [b, what] : forms32) {
            if (b->empty()) continue;
            auto r = toUTF8(TSConvertUTF32StringToUTF8String, u32(*b), int64_t(b->size() / 4), len8);
            if (r.first != 1 || r.second != c.utf8) fail(what);
        }

        // UTF-8 to the other forms, each with the machine-order mark.
        Bytes out16(c.u16bom.size());
        if (TSConvertUTF8StringToUTF16String(c.utf8.data(), len8, reinterpret_cast<uint16_t *>(out16.data()),
                                             len16 + 1) != 1 ||
            out16 != c.u16bom)
            fail("UTF-8 to UTF-16");
        // "A" needs two units, the mark and the letter, so room for one must be refused. This call
        // reuses `out16`, so it has to come after the comparison above.
        if (TSConvertUTF8StringToUTF16String(c.utf8.data(), len8, reinterpret_cast<uint16_t *>(out16.data()),
                                             len16) != -1)
            fail("UTF-16 destination one unit short");
        Bytes out32(c.u32bom.size());
        if (TSConvertUTF8StringToUTF32String(c.utf8.data(), len8, reinterpret_cast<uint32_t *>(out32.data()), n + 1) !=
                1 ||
            out32 != c.u32bom)
            fail("UTF-8 to UTF-32");
        Bytes outUCS2(c.u16le.size());
        int ucs2 = TSConvertUTF8StringToUCS2String(c.utf8.data(), len8, reinterpret_cast<uint16_t *>(outUCS2.data()),
                                                   len16);
        // UCS-2 output has no mark, and a code point above U+FFFF must be refused rather than
        // split into a surrogate pair.
        if (bmp ? (ucs2 != 1 || outUCS2 != c.u16le) : ucs2 != -1) fail("UTF-8 to UCS-2");
        if (bmp && toUTF8(TSConvertUCS2StringToUTF8String, u16(c.u16le), len16, len8).second != c.utf8)
            fail("UCS-2 to UTF-8");

        // Counters.
        auto counted = [&](int r, int64_t want) { return r == 1 && count == want; };
        if (!counted(TSCountUnicodePointsInUTF8String(c.utf8.data(), len8, &count), n)) fail("UTF-8 code points");
        if (!counted(TSCountUnicodePointsInUTF16String(u16(c.u16le), len16, &count, 0), n))
            fail("UTF-16 code points");
        if (!counted(TSCountUnicodePointsInUTF16String(u16(c.u16be), len16, &count, 1), n))
            fail("UTF-16 swapped code points");
        if (!counted(TSCountUTF8SizeOfUTF16String(u16(c.u16le), len16, &count, 0), len8)) fail("UTF-8 size of UTF-16");
        if (!counted(TSCountUTF8SizeOfUTF32String(c.cps.data(), n, &count, 0), len8)) fail("UTF-8 size of UTF-32");
        if (!counted(TSCountUTF8SizeOfUTF32String(u32(c.u32be), n, &count, 1), len8))
            fail("UTF-8 size of swapped UTF-32");
        // Counters leave the mark out: `len16` here, against the `len16 + 1` units the conversion
        // writes.
        if (!counted(TSCountUTF16SizeOfUTF8String(c.utf8.data(), len8, &count), len16)) fail("UTF-16 size of UTF-8");
        if (!counted(TSCountUTF16SizeOfUTF32String(c.cps.data(), n, &count, 0), len16)) fail("UTF-16 size of UTF-32");
        int ucs2Size = TSCountUCS2SizeOfUTF8String(c.utf8.data(), len8, &count);
        if (bmp ? !counted(ucs2Size, len16) : ucs2Size != -1) fail("UCS-2 size of UTF-8");
        if (bmp && !counted(TSCountUTF8SizeofUCS2String(u16(c.u16le), len16, &count), len8)) fail("UTF-8 size of UCS-2");
        if (TSUTF8StringIsBasicPlane(c.utf8.data(), len8) != bmp) fail("basic-plane test");
        if (TSUTF8StringIsEightBit(c.utf8.data(), len8) != eight) fail("eight-bit test");

        // Escape writers over UTF-8 and UTF-16, and their counters.
        if (escapeWith(TSWriteEscapedUTF8String, c.utf8.data(), n, c.esc.size()) != c.esc) fail("UTF-8 escape writer");
        if (TSEscapedSizeOfUTF8String(c.utf8.data(), n) != int64_t(c.esc.size())) fail("UTF-8 escape size");
        if (escapeWith(TSWriteEscapedUTF16String, u16(c.u16le), n, c.esc.size()) != c.esc)
            fail("UTF-16 escape writer");
        if (TSEscapedSizeOfUTF16String(u16(c.u16le), n) != int64_t(c.esc.size())) fail("UTF-16 escape size");

        // The owned string type over the same text.
        auto fromBE = TSUTF8String::createFromUTF16(u16(c.u16be), uint64_t(len16));
        auto fromUTF32 = TSUTF8String::createFromUTF32(u32(c.u32bom), uint64_t(n + 1));
        auto fromUTF8 = TSUTF8String::createFromUTF8(c.utf8.data(), uint64_t(len8));
        if (!fromBE->isEqual(*fromUTF8) || !fromUTF32->isEqual(*fromUTF8) || fromUTF8->numberOfCharacters != uint64_t(n))
            fail("TSUTF8String forms disagree");
        // These sizes include the mark: "A" gives 4 bytes in UTF-16 and 8 in UTF-32.
        if (fromUTF8->utf16ByteSize() != c.u16bom.size() || fromUTF8->utf32ByteSize() != c.u32bom.size())
            fail("TSUTF8String sizes");
    }
    // Shows the full number of mismatches, including those past the 20 printed.
    EXPECT_EQ(failures, 0);
}

}  // namespace
