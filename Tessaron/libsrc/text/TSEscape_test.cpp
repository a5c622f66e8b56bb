/*
 * Checks the escape writers, then the decoder and the skipper. Writer results are judged by the
 * bytes up to the moved cursor together with the count of characters left, mostly through
 * writeWith, which also watches for writes past the end. The reader tests run tables of inputs
 * with the expected value and the distance the cursor moved, because a failed read has to leave it
 * in place.
 */
#include "TSEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes with the bounded writer into a buffer of `room` bytes.
template <class In, class W>
std::pair<std::string, int64_t> writeWith(W writer, const In *in, int64_t n, size_t room) {
    // One byte more than the writer is told about; it must still be '#' afterwards.
    std::vector<char> buf(room + 1, '#');
    char *cur = buf.data();
    int64_t left = writer(in, n, &cur, buf.data() + room);
    EXPECT_EQ(buf[room], '#') << "wrote past the end";
    // Only what the moved cursor covers is returned, so bytes stored without moving it do not
    // show.
    return {std::string(buf.data(), cur), left};
}

TEST(Escape, ByteStringWriterAndCounter) {
    const uint8_t in[] = {0x41, 0x5C, 0x0A, 0xE9, 0x7F};
    auto [out, left] = writeWith(TSWriteEscapedByteString, in, 5, 64);
    EXPECT_EQ(out, "A\\\\\\012\\351\\177");
    EXPECT_EQ(left, 0);
    // 1 for A, 2 for the backslash and 4 for each of the other three.
    EXPECT_EQ(TSEscapedSizeOfByteString(in, 5), 15);
    // The chosen newline is written as \n; a line feed still as octal.
    const uint8_t cr[] = {0x0D, 0x0A, 0x7F};
    char buf[32];
    char *cur = buf;
    // Called directly, since writeWith has no newline argument to pass on. The total is 2 + 4 + 4
    // = 10.
    EXPECT_EQ(TSWriteEscapedByteStringWithNewline(cr, 3, &cur, buf + 32, 0x0D), 0);
    EXPECT_EQ(std::string(buf, cur), "\\n\\012\\177");
    EXPECT_EQ(TSEscapedSizeOfByteStringWithNewline(cr, 3, 0x0D), 10);
}

TEST(Escape, CodePointFormsAtTheirBoundaries) {
    struct Case { uint32_t c; const char *out; };
    // Values on both sides of each change of form: 0xFF is the last octal one, 0x100 the first
    // with four hex digits, 0x10000 the first with six.
    const Case cases[] = {{0xFF, "\\377"},          {0x100, "\\:0100"},      {0xFFFF, "\\:FFFF"},
                          {0x10000, "\\|010000"},   {0x10FFFF, "\\|10FFFF"}, {'\\', "\\\\"},
                          {' ', " "},               {'~', "~"},              {0x1F, "\\037"}};
    for (const Case &k : cases) {
        auto [out, left] = writeWith(TSWriteEscapedUTF32String, &k.c, 1, 16);
        EXPECT_EQ(out, k.out);
        EXPECT_EQ(TSEscapedSizeOfUTF32String(&k.c, 1), int64_t(std::string(k.out).size()));
        // Eight bytes are just enough for the longest form.
        char buf[8];
        char *cur = buf;
        EXPECT_EQ(TSEscapeCodePoint(k.c, &cur), int(std::string(k.out).size()));
        EXPECT_EQ(std::string(buf, cur), k.out);
    }
    const uint32_t tooBig = 0x110000;
    EXPECT_EQ(TSEscapedSizeOfUTF32String(&tooBig, 1), 0);
    char buf[16], *cur = buf;
    // The sizer answers 0 for this value, the writer 1: one character was not written.
    EXPECT_EQ(TSWriteEscapedUTF32String(&tooBig, 1, &cur, buf + 16), 1);
    EXPECT_EQ(cur, buf);
}

TEST(Escape, SurrogatesPerSourceForm) {
    const uint16_t pair[] = {0xD83D, 0xDE00};
    // n counts characters: the same two units are one character in UTF-16 and two in UCS-2.
    EXPECT_EQ(writeWith(TSWriteEscapedUTF16String, pair, 1, 32).first, "\\|01F600");
    EXPECT_EQ(writeWith(TSWriteEscapedUCS2String, pair, 2, 32).first, "\\:D83D\\:DE00");
    // Two bytes a character, high byte first: D8 3D is 0xD83D and 00 41 is A.
    const uint8_t be[] = {0xD8, 0x3D, 0x00, 0x41};
    EXPECT_EQ(writeWith(TSWriteEscapedBigEndianUCS2String, be, 2, 32).first, "\\:D83DA");
    // A UTF-16 text must start with a character; a lone high surrogate is
    // written as itself.
    EXPECT_EQ(TSEscapedSizeOfUTF16String(pair + 1, 1), 1);
    const uint16_t loneHigh[] = {0xD800, 'a'};
    EXPECT_EQ(writeWith(TSWriteEscapedUTF16String, loneHigh, 2, 32).first, "\\:D800a");
}

TEST(Escape, BoundedWriterNeverSplitsAnEscape) {
    const uint16_t u = 0x100;
    // The escape of 0x100 has 6 bytes, so 5 and 6 are the two sides of the limit.
    auto five = writeWith(TSWriteEscapedUCS2String, &u, 1, 5);
    EXPECT_EQ(five.first, "");
    EXPECT_EQ(five.second, 1);
    auto six = writeWith(TSWriteEscapedUCS2String, &u, 1, 6);
    EXPECT_EQ(six.first, "\\:0100");
    EXPECT_EQ(six.second, 0);
    // The UTF-32 writer keeps the cursor when it cannot finish.
    const uint32_t two[] = {'a', 0x100};
    char buf[4], *cur = buf;
    // The a fits in the 4 bytes but 0x100 does not, so one character is left and the cursor still
    // points at the start.
    EXPECT_EQ(TSWriteEscapedUTF32String(two, 2, &cur, buf + 4), 1);
    EXPECT_EQ(cur, buf);
    // The UTF-8 writer stops at an invalid sequence after the whole escapes.
    const uint8_t bad[] = {'a', 0xC3, 0x41};
    // C3 announces a second byte and 0x41 cannot be one, so the second of the two characters
    // fails.
    auto stop = writeWith(TSWriteEscapedUTF8String, bad, 2, 16);
    EXPECT_EQ(stop.first, "a");
    EXPECT_EQ(stop.second, 1);
    EXPECT_EQ(TSEscapedSizeOfUTF8String(bad, 2), 0);
    const uint8_t cont[] = {0x80};
    // The text starts with a continuation byte, so n comes back before anything further is read;
    // that is why a count of 3 works with a one-byte array.
    EXPECT_EQ(TSEscapedSizeOfUTF8String(cont, 3), 3);
}

TEST(Escape, WriteOrCountStoresTheSizeWithoutAnEnd) {
    const uint8_t in[] = {'a', 0xC3, 0xA9};
    char *slot = nullptr;
    // Two characters in three bytes: a takes 1 byte and \351 takes 4, so the slot holds 5.
    EXPECT_EQ(TSEscapeUTF8String(in, 2, &slot, nullptr), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slot), 5u);
}

TEST(Escape, DecoderForms) {
    // advance is the distance from the start of the text; it is 0 for the failing rows.
    struct Case { std::string in; int64_t value; ptrdiff_t advance; };
    const Case cases[] = {
        {"\\:00e9", 0xE9, 6},   {"\\x41Z", 0x41, 4},  {"\\q", -1, 0},     {"\\[Alpha]x", -2, 8},
        {"\\\nA", 'A', 3},      {"\\\n", -1, 0},      {"\\12", -1, 0},    {"\\12x", 10, 3},
        {"\\1234", 83, 4},      {"\\.4a", 0x4A, 4},   {"\\t", 9, 2},      {"\\|10FFFF", 0x10FFFF, 8},
        {"\\x", -1, 0},         {"\\xZ", 0, 2},       {"\\", -1, 0},      {"", -1, 0},
        {"\\:12", -1, 0},       {"\\[abc", -1, 0},
    };
    for (const Case &k : cases) {
        const char *p = k.in.data();
        // An explicit end makes the cut cases exact: "\12" fails but "\12x" gives 10.
        EXPECT_EQ(TSNextEscapedChar(&p, k.in.data() + k.in.size()), k.value) << k.in;
        EXPECT_EQ(p - k.in.data(), k.advance) << k.in;
        EXPECT_EQ(TSPeekEscapedChar(k.in.data(), k.in.data() + k.in.size()), k.value) << k.in;
    }
    // Without an end only 10 bytes (up to a NUL) are looked at.
    const char *longHex = "\\x00000000041";
    // The first ten bytes stop in the middle of the hex digits, so the number is not known to be
    // finished.
    EXPECT_EQ(TSNextEscapedChar(&longHex, nullptr), -1);
    int64_t offset = 1;
    // Offset 1 is the backslash; the four bytes of \101, octal for 65, take it to 5.
    EXPECT_EQ(TSNextEscapedCharAt("a\\101b", &offset, -1), 'A');
    EXPECT_EQ(offset, 5);
}

TEST(Escape, DecoderCombinesOnlyRealPairs) {
    struct Case { std::string in; bool more; int64_t value; ptrdiff_t advance; int combined; };
    const Case cases[] = {
        {"\\:D83D\\:DE00", false, 0x1F600, 12, 1},
        {"\\:D83D\\", true, -1, 0, 0},
        {"\\:D83D\\", false, 0xD83D, 6, 0},
        {"\\:D83D\\:0041", false, 0xD83D, 6, 0},  // not a low surrogate
        {"\\:D83D\\|00DE00", false, 0xD83D, 6, 0},  // not a \: escape
        {"\\:DE00\\:D83D", false, 0xDE00, 6, 0},
    };
    for (const Case &k : cases) {
        const char *p = k.in.data();
        // A start value the decoder does not store shows whether the flag was really written.
        int combined = -1;
        EXPECT_EQ(TSDecodeEscapedChar(&p, k.in.data() + k.in.size(), k.more, true, &combined), k.value) << k.in;
        EXPECT_EQ(p - k.in.data(), k.advance) << k.in;
        // Where no character is given, the flag is not checked.
        if (k.value >= 0) {
            EXPECT_EQ(combined, k.combined) << k.in;
        }
    }
    const std::string pair = "\\:D83D\\:DE00";
    const char *p = pair.data();
    // Without combining, the same text gives its first half alone.
    EXPECT_EQ(TSNextEscapedChar(&p, pair.data() + pair.size()), 0xD83D);
}

TEST(Escape, Skipper) {
    // result is n minus the characters passed: three passed with n = -1 gives -4. stop is where
    // the cursor ends up.
    struct Case { std::string in; int64_t n; int64_t result; ptrdiff_t stop; };
    const Case cases[] = {
        {"a\\:0041b", -1, -4, 8},  {"a\\qb", -1, -1, 0},   {"ab\\:00", -1, -3, 2},
        {"abc", 2, 0, 2},          {"a\\\nb", 5, 3, 4},    {"\\12", -1, -1, 0},
        {"\\123", -1, -2, 4},      {"", 3, 3, 0},          {"\\[x]\\x41!", -1, -4, 9},
    };
    for (const Case &k : cases) {
        const char *p = k.in.c_str();
        // "a\qb" and "\12" both give -1, the first for an invalid escape, the second because
        // nothing was passed; the cursor stays at 0 in both.
        EXPECT_EQ(TSSkipEscapedChars(&p, nullptr, k.n), k.result) << k.in;
        EXPECT_EQ(p - k.in.c_str(), k.stop) << k.in;
    }
}

}  // namespace
