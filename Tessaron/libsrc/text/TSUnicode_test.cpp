/*
 * Pins down the library's UTF-8, UTF-16 and UTF-32 functions with small tables of boundary values
 * and malformed input. The step functions take the addresses of a cursor and of a remaining count
 * and move both past what they read, so a caller loops until the count is 0. Most output counts
 * are written through a pointer, and in several functions that same integer carries the buffer's
 * capacity on the way in. Failure is 0 in some functions and -1 in others, and the expectations
 * fix which. The last test feeds random input to the whole-string converters and compares them
 * with loops over the step functions.
 */
#include "TSUnicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Takes ints so the tables can list hex literals without casts. Each value is narrowed to one
// byte, so keep them within 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

TEST(Unicode, EncodeUTF8LengthsAtEveryBoundary) {
    struct Case { uint32_t c; int result, count; };
    // Each neighbouring pair straddles a change: 0x7F still fits one byte and 0x80 needs two,
    // 0x7FF needs two and 0x800 three, 0xFFFF three and 0x10000 four. The surrogate range 0xD800
    // to 0xDFFF and everything above 0x10FFFF must give 0.
    const Case cases[] = {{0x7F, 1, 1},   {0x80, 1, 2},     {0x7FF, 1, 2},    {0x800, 1, 3},
                          {0xD7FF, 1, 3}, {0xD800, 0, 0},   {0xDFFF, 0, 0},   {0xE000, 1, 3},
                          {0xFFFF, 1, 3}, {0x10000, 1, 4},  {0x10FFFF, 1, 4}, {0x110000, 0, 0}};
    for (const Case &k : cases) {
        uint8_t out[4];
        int n = 0;
        EXPECT_EQ(ts_utf8_encode(k.c, out, &n), k.result) << std::hex << k.c;
        if (k.result) {
            EXPECT_EQ(n, k.count) << std::hex << k.c;
            // Decoding the bytes just written must give the code point back, which checks their
            // values and not only their number.
            EXPECT_EQ(ts_utf8_decode(out, n), k.c);
        }
    }
    uint8_t out[4];
    // Here the integer is read as the capacity on entry, unlike n above, which starts at 0 and is
    // only an output. 'A' would need one byte, yet a capacity of 3 is still refused.
    int small = 3;
    EXPECT_EQ(TSEncodeUTF8('A', out, &small), 0) << "capacity below 4 is refused";
}

TEST(Unicode, StrictAcceptanceTable) {
    struct Case { std::vector<uint8_t> held; uint8_t next; bool accepted; };
    // The second byte's range depends on the lead: after 0xE0 it starts at 0xA0 (lower is
    // overlong), after 0xED it ends at 0x9F (higher is a surrogate), after 0xF0 it starts at 0x90,
    // and after 0xF4 it ends at 0x8F (higher passes 0x10FFFF). 0xC3 0xA9 is already a whole
    // character, so a further continuation byte is refused.
    const Case cases[] = {
        {{}, 0x41, true},          {{}, 0xC1, false},         {{}, 0xF5, false},
        {{}, 0x80, false},         {{0xE0}, 0x9F, false},     {{0xE0}, 0xA0, true},
        {{0xED}, 0xA0, false},     {{0xED}, 0x9F, true},      {{0xF0}, 0x8F, false},
        {{0xF0}, 0x90, true},      {{0xF4}, 0x90, false},     {{0xF4}, 0x8F, true},
        {{0xE1, 0x80}, 0x80, true}, {{0xC3, 0xA9}, 0x80, false}, {{0xF1, 0x80, 0x80}, 0xBF, true},
    };
    for (const Case &k : cases) {
        TSCodeUnits rec{};
        rec.form = TSFormUTF8;
        // The record starts with a count of 0 and takes the held bytes in order; the next byte is
        // judged against them and is not stored here.
        for (uint8_t b : k.held) rec.units[rec.count++] = b;
        EXPECT_EQ(TSCodeUnits::acceptsUTF8Byte(&rec, k.next), k.accepted)
            << "held " << k.held.size() << " next " << std::hex << int(k.next);
    }
}

TEST(Unicode, LenientScanDropsStrayBytes) {
    struct Case { std::vector<uint8_t> in; std::vector<uint8_t> out; };
    // A lead byte without its continuation is dropped like any stray one: in 0xC3 0x41 the 0xC3
    // goes and 0x41 is delivered. One call must skip the strays and return the character after
    // them.
    const Case cases[] = {
        {bytes({0x80, 0x41}), bytes({0x41})},
        {bytes({0xC3, 0x41}), bytes({0x41})},
        {bytes({0xFF, 0xC3, 0xA9}), bytes({0xC3, 0xA9})},
        {bytes({0xE0, 0x80, 0x80}), bytes({0xE0, 0x80, 0x80})},  // overlong passes the scan
    };
    for (const Case &k : cases) {
        const uint8_t *p = k.in.data();
        int64_t left = int64_t(k.in.size());
        uint8_t out[4];
        // Goes in as the room in out and comes back as the number of bytes written, so it is set
        // again for each case.
        int cap = 4;
        ASSERT_EQ(TSNextUTF8Character(&p, &left, out, &cap), 1);
        EXPECT_EQ(std::vector<uint8_t>(out, out + cap), k.out);
        EXPECT_EQ(left, 0);
    }
    const uint8_t cut[] = {0x41, 0xC3};
    // Starts at the 0xC3, whose continuation byte would lie past the end of the array; left is 1
    // so that the scan stops there.
    const uint8_t *p = cut + 1;
    int64_t left = 1;
    uint8_t out[4];
    int cap = 4;
    EXPECT_EQ(TSNextUTF8Character(&p, &left, out, &cap), 0) << "a cut character is the end of text";
}

TEST(Unicode, SurrogatePairsMustBeHighThenLow) {
    // A pair, then 'A': the pair's value, then 'A'.
    const uint16_t good[] = {0xD83D, 0xDE00, 0x41};
    const uint16_t *p = good;
    int64_t left = 3;
    uint32_t c = 0;
    ASSERT_EQ(TSNextUTF16CodePoint(&p, &left, &c, 0), 1);
    // The pair's value is 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) = 0x10000 +
    // 0xF400 + 0x200 = 0x1F600.
    EXPECT_EQ(c, 0x1F600u);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(p, good + 2);
    ASSERT_EQ(TSNextUTF16CodePoint(&p, &left, &c, 0), 1);
    EXPECT_EQ(c, 0x41u);
    EXPECT_EQ(left, 0);

    // Lone and reversed surrogates are errors, never another character.
    const std::vector<std::vector<uint16_t>> bad = {
        {0xDE00, 0xD83D}, {0xD83D, 0x41}, {0xDC00}, {0xD800, 0xD800, 0xDC00}};
    // The last entry holds a valid pair after a lone high surrogate; the step must still fail at
    // the first unit and not skip ahead to the pair. The three functions report the same input
    // differently: the step and the converter give -1, the counter 0.
    for (const auto &units : bad) {
        const uint16_t *q = units.data();
        int64_t n = int64_t(units.size());
        EXPECT_EQ(TSNextUTF16CodePoint(&q, &n, &c, 0), -1);
        EXPECT_EQ(q, units.data()) << "cursor stays on failure";
        int64_t count = 99;
        EXPECT_EQ(TSCountUnicodePointsInUTF16String(units.data(), int64_t(units.size()), &count, 0), 0);
        std::vector<uint8_t> out(16);
        // Text without a mark is read as big-endian. The mark in machine order makes the converter
        // see these units as they stand, so the failure comes from the surrogates and not from
        // swapped bytes.
        std::vector<uint16_t> withBom = {0xFEFF};
        withBom.insert(withBom.end(), units.begin(), units.end());
        EXPECT_EQ(TSConvertUTF16StringToUTF8String(withBom.data(), int64_t(withBom.size()), out.data(), 16), -1);
    }
    TSCodeUnits rec{};
    rec.form = TSFormUTF16;
    // Low before high is the reversed order. The record functions signal it by a value outside the
    // Unicode range and by a 0 result.
    rec.setUnit16(0, 0xDC00);
    rec.setUnit16(1, 0xD800);
    rec.count = 2;
    EXPECT_EQ(TSCodeUnits::pairToCodePoint(&rec), 0xFFFFFFFFu);
    uint8_t out[4];
    int cap = 4;
    EXPECT_EQ(TSCodeUnits::toUTF8(&rec, 2, out, &cap), 0);
}

TEST(Unicode, CodePointCountRejectsMalformedUTF8) {
    struct Case { std::vector<uint8_t> in; int result; int64_t count; };
    // Characters are counted, not bytes: the five bytes 0xF0 0x9F 0x98 0x80 0x41 are two code
    // points. Unlike the lenient scan, the counter refuses overlong forms and stray bytes
    // outright.
    const Case cases[] = {
        {bytes({0x61, 0xC3, 0xA9}), 1, 2},
        {bytes({}), 1, 0},
        {bytes({0xF0, 0x9F, 0x98, 0x80, 0x41}), 1, 2},
        {bytes({0xC3}), 0, 0},                    // cut
        {bytes({0x80}), 0, 0},                    // stray continuation
        {bytes({0xC0, 0x80}), 0, 0},              // overlong
        {bytes({0xED, 0xA0, 0x80}), 0, 0},        // encoded surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), 0, 0},  // above 0x10FFFF
        {bytes({0xFF}), 0, 0},
    };
    for (const Case &k : cases) {
        int64_t count = -1;
        uint8_t dummy = 0;
        // data() of an empty vector may be null. The dummy address keeps the empty case a test of
        // length 0 and not of a null pointer.
        const uint8_t *text = k.in.empty() ? &dummy : k.in.data();
        EXPECT_EQ(TSCountUnicodePointsInUTF8String(text, int64_t(k.in.size()), &count), k.result);
        if (k.result) {
            EXPECT_EQ(count, k.count);
        }
    }
}

TEST(Unicode, SizeCountersAndTheirFailures) {
    int64_t n = 0;
    // 0xE000 is the first value after the surrogates and takes three bytes; 0xDFFF is the last
    // surrogate and has no UTF-8 form.
    const uint16_t e000 = 0xE000, dfff = 0xDFFF;
    EXPECT_EQ(TSCountUTF8SizeofUCS2String(&e000, 1, &n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(TSCountUTF8SizeofUCS2String(&dfff, 1, &n), 0);
    const uint8_t emoji[] = {0xF0, 0x9F, 0x98, 0x80};
    // UCS-2 has one unit for each character, so a character above 0xFFFF cannot be sized and gives
    // -1, while UTF-16 holds it in two units.
    EXPECT_EQ(TSCountUCS2SizeOfUTF8String(emoji, 4, &n), -1);
    EXPECT_EQ(TSCountUTF16SizeOfUTF8String(emoji, 4, &n), 1);
    EXPECT_EQ(n, 2);
    const uint8_t f8[] = {0x41, 0xF8};
    EXPECT_EQ(TSCountUTF16SizeOfUTF8String(f8, 2, &n), 0);
    const uint32_t big = 0x110000, sur = 0xD800;
    EXPECT_EQ(TSCountUTF8SizeOfUTF32String(&big, 1, &n, 0), 0);
    EXPECT_EQ(TSCountUTF16SizeOfUTF32String(&sur, 1, &n, 0), 0);
    EXPECT_EQ(TSCountUTF16SizeOfUTF32String(&big, 1, &n, 0), 1);
    EXPECT_EQ(n, 1);
    const uint8_t latin[] = {0x41, 0xE9, 0xFF};
    EXPECT_EQ(TSCountUTF8SizeOf8BitString(latin, 3, &n), 1);
    // 0x41 takes one byte in UTF-8, 0xE9 and 0xFF two each: 1 + 2 + 2 = 5.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(TSCountUTF8SizeOf8BitString(latin, -1, &n), 0) << "negative lengths are refused";
    // The array holds three bytes, so the length has to be refused before any text is read.
    EXPECT_EQ(TSCountUTF8SizeOf8BitString(latin, TSMaxUnicodeTextLength + 1, &n), 0);
    EXPECT_EQ(TSCountUTF8SizeOf8BitString(nullptr, 1, &n), 0);
}

TEST(Unicode, WholeStringUTF16ByteOrders) {
    struct Case { std::vector<uint8_t> in; std::string out; int result; };
    // Input is given as bytes so that the order in memory is exact. The "machine order" and
    // "swapped" remarks hold on a little-endian machine, where 0xFF 0xFE reads as the unit 0xFEFF.
    // The mark itself never reaches the output.
    const Case cases[] = {
        {bytes({0x00, 0x41}), "A", 1},                // no mark: big-endian
        {bytes({0xFF, 0xFE, 0x41, 0x00}), "A", 1},    // machine order
        {bytes({0xFE, 0xFF, 0x00, 0x41}), "A", 1},    // swapped
        {bytes({0xFF, 0xFE}), "", 1},                 // only a mark
        {bytes({0xD8, 0x3D, 0xDE, 0x00}), "\xF0\x9F\x98\x80", 1},
    };
    for (const Case &k : cases) {
        uint8_t out[16] = {};
        // Starts at -1 so that the case with only a mark shows that the converter really stores 0.
        int64_t written = -1;
        EXPECT_EQ(TSConvertUTF16StringToUTF8String(reinterpret_cast<const uint16_t *>(k.in.data()),
                                                   int64_t(k.in.size() / 2), out, 16, &written),
                  k.result);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size_t(written)), k.out);
    }
}

TEST(Unicode, UTF8ToUTF16WritesMarkFirstAndChecksRoom) {
    const uint8_t a[] = {'A'};
    uint16_t out[2] = {};
    // One character needs two units here, the mark and 'A', so room for one is a failure.
    EXPECT_EQ(TSConvertUTF8StringToUTF16String(a, 1, out, 1), -1);
    EXPECT_EQ(TSConvertUTF8StringToUTF16String(a, 1, out, 2), 1);
    EXPECT_EQ(out[0], 0xFEFF);
    EXPECT_EQ(out[1], 'A');
    // An empty input gives 0, neither the success value nor the -1 for lack of room.
    EXPECT_EQ(TSConvertUTF8StringToUTF16String(a, 0, out, 2), 0);
    // A 4-byte form above 0x10FFFF passes the scan but has no UTF-16 form.
    const uint8_t tooBig[] = {0xF4, 0x90, 0x80, 0x80};
    uint16_t wide[4];
    EXPECT_EQ(TSConvertUTF8StringToUTF16String(tooBig, 4, wide, 4), -1);
}

TEST(Unicode, WholeStringTests) {
    // 0xEF 0xBF 0xBF is U+FFFF, the last character of the basic plane, and 0xF0 0x90 0x80 0x80 is
    // U+10000, the first beyond it. The explicit length 3 keeps the embedded zero in the string.
    const std::string ffff = "a\xEF\xBF\xBF", above = "a\xF0\x90\x80\x80", zero("a\0b", 3);
    const auto u = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
    EXPECT_TRUE(TSUTF8StringIsBasicPlane(u(ffff), int64_t(ffff.size())));
    EXPECT_FALSE(TSUTF8StringIsBasicPlane(u(above), int64_t(above.size())));
    // A zero byte fails the ASCII test but passes the eight-bit one, so the two tests differ in
    // more than their upper limit.
    EXPECT_FALSE(TSUTF8StringIsASCII(u(zero), 3));
    EXPECT_TRUE(TSUTF8StringIsEightBit(u(zero), 3));
    const std::string e9 = "\xC3\xA9", cut = "a\xC3";
    // 0xC3 0xA9 is U+00E9, which fits eight bits but not seven; the test looks at the character's
    // value and not at its two bytes.
    EXPECT_TRUE(TSUTF8StringIsEightBit(u(e9), 2));
    EXPECT_FALSE(TSUTF8StringIsASCII(u(e9), 2));
    EXPECT_FALSE(TSUTF8StringIsEightBit(u(cut), 2));
}

TEST(Unicode, CompareAndFind) {
    const uint8_t ab[] = {'a', 'b'}, ac[] = {'a', 'c'};
    // The last argument limits how much is compared. Asking for 3 when both strings hold 2 gives
    // -2, as does a null string; -1, 0 and 1 are the ordering, and a limit of 0 makes different
    // strings equal.
    EXPECT_EQ(TSCompareUTF8Strings(ab, 2, ab, 2, 3), -2);
    EXPECT_EQ(TSCompareUTF8Strings(ab, 2, ab, 2, 2), 0);
    EXPECT_EQ(TSCompareUTF8Strings(ab, 2, ac, 2, 2), -1);
    EXPECT_EQ(TSCompareUTF8Strings(ac, 2, ab, 2, 2), 1);
    EXPECT_EQ(TSCompareUTF8Strings(ab, 2, ac, 2, 0), 0);
    EXPECT_EQ(TSCompareUTF8Strings(nullptr, 2, ac, 2, 1), -2);

    const uint8_t text[] = {0xC3, 0xA9, 'b', 'c'}, pat[] = {'b'};
    // The result points into the searched text. The first character takes two bytes, so 'b' is
    // found at text + 2.
    EXPECT_EQ(TSFindInUnicodeString(text, 4, 4, pat, 1, 1, 0, TSFormUTF8), text + 2);
    const uint8_t none[] = {'z'};
    EXPECT_EQ(TSFindInUnicodeString(text, 4, 4, none, 1, 1, 0, TSFormUTF8), nullptr);

    const uint16_t t16[] = {0xD83D, 0xDE00, 'x', 'y'}, p16[] = {'x', 'y'};
    EXPECT_EQ(TSFindInUnicodeString(t16, 8, 4, p16, 4, 2, 0, TSFormUTF16), t16 + 2);
    const uint32_t t32[] = {1, 2, 3, 4}, p32[] = {3, 4};
    EXPECT_EQ(TSFindInUnicodeString(t32, 16, 4, p32, 2, 2, 0, TSFormUTF32), t32 + 2);
    const uint32_t p32tail[] = {4, 5};
    EXPECT_EQ(TSFindInUnicodeString(t32, 16, 4, p32tail, 2, 2, 0, TSFormUTF32), nullptr)
        << "a match cut by the end of the text is no match";
}

}  // namespace

namespace {

// The whole-string converters take well-formed characters in one pass; on
// any bytes they must agree with the per-character steps they stand for.
TEST(Unicode, WholeStringConvertersMatchTheCharacterSteps) {
    // The fixed seed gives the same sequence on each run, so the round number in a failure message
    // identifies the input.
    std::mt19937 rng(99);
    // Lead bytes, continuation bytes at the range limits and bytes that are never valid; drawing
    // only from these makes short strings hit nearly valid sequences often.
    const uint8_t alphabet[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xC3, 0xDF, 0xE0, 0xED, 0xEF,
                                0xF0, 0xF4, 0xF5, 0xF8, 0xFF, 0xA0, 0x9F, 0x8F, 0x90};
    for (int round = 0; round < 20000; ++round) {
        // One to twelve bytes, never none: the converter answers 0 for empty input, where the loop
        // below would leave 1.
        std::vector<uint8_t> in(rng() % 12 + 1);
        for (auto &b : in) b = alphabet[rng() % sizeof alphabet];
        // Per character.
        std::vector<uint16_t> want = {0xFEFF};
        const uint8_t *p = in.data();
        int64_t left = int64_t(in.size());
        int stepResult = 1;
        while (left > 0) {
            uint16_t u[2];
            int n = 2;
            // The step tells a cut character (0) from an error, but the converter gives -1 for
            // both, so the two are folded together.
            if (TSNextUTF8CharacterAsUTF16(&p, &left, u, &n) != 1) {
                stepResult = -1;
                break;
            }
            want.insert(want.end(), u, u + n);
        }
        // No UTF-8 character yields more UTF-16 units than it has bytes, so with the mark this is
        // always enough and lack of room cannot cause a mismatch.
        std::vector<uint16_t> got(in.size() + 2);
        int64_t written = 0;
        int r = TSConvertUTF8StringToUTF16String(in.data(), int64_t(in.size()), got.data(), int64_t(got.size()),
                                                 &written);
        // Cut to the units reported as written, so on failure the output before the bad character
        // is compared too.
        got.resize(size_t(written));
        ASSERT_EQ(r, stepResult) << "round " << round;
        ASSERT_EQ(got, want) << "round " << round;

        // And back: UTF-16 units (with surrogates) to UTF-8.
        std::vector<uint16_t> units(rng() % 6 + 1);
        const uint16_t pool[] = {0x41, 0xE9, 0x7FF, 0x800, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF, 0xFEFF};
        for (auto &u : units) u = pool[rng() % (sizeof pool / 2)];
        units.insert(units.begin(), 0xFEFF);
        std::vector<uint8_t> want8;
        // The steps start after the mark, which only the converter interprets.
        const uint16_t *q = units.data() + 1;
        int64_t qleft = int64_t(units.size()) - 1;
        stepResult = 1;
        while (qleft > 0) {
            uint8_t b[4];
            int n = 4;
            if (TSNextUTF16CharacterAsUTF8(&q, &qleft, b, &n, 0) != 1) {
                stepResult = -1;
                break;
            }
            want8.insert(want8.end(), b, b + n);
        }
        // A single unit gives at most three bytes and a pair four, so four bytes for each unit
        // always suffice.
        std::vector<uint8_t> got8(4 * units.size());
        r = TSConvertUTF16StringToUTF8String(units.data(), int64_t(units.size()), got8.data(), int64_t(got8.size()),
                                             &written);
        got8.resize(size_t(written));
        ASSERT_EQ(r, stepResult) << "round " << round;
        ASSERT_EQ(got8, want8) << "round " << round;
    }
}

}  // namespace
