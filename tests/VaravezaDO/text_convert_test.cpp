/*
 * Checks the text conversions of the line editor against results worked out elsewhere: the C
 * library's iconv for UTF-8 and UTF-16, and hand-written tables for escapes, prompts, widths and
 * coordinates. One list of code points feeds the iconv tests; its raw bytes go to iconv as
 * UTF-32LE, and the functions under test must give the same text. Malformed input is expected to
 * give an empty result.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <string>

#include "term_types.h"
#include "text_convert.h"

namespace text_convert_test {
using namespace Term;

namespace {

// Converts with the C library's iconv, which we did not write.
std::string iconv_convert(const char* from, const char* to, const std::string& in)
{
    // iconv_open takes the target encoding first, the reverse of this function's parameters.
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // One iconv call must be enough, so the buffer is oversized: a 4-byte cell becomes at most 4
    // bytes of UTF-8 or UTF-16.
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    EXPECT_NE(r, static_cast<size_t>(-1));
    // iconv lowers dst_left by what it wrote, so the difference is the length of the result.
    out.resize(out.size() - dst_left);
    return out;
}

std::string as_utf32le(const cells_t& cells)
{
    std::string bytes(cells.size() * 4, '\0');
    // Copies the cells as they lie in memory, which is UTF-32LE on a little-endian host.
    std::memcpy(bytes.data(), cells.data(), bytes.size());
    return bytes;
}

// Holds both sides of the UTF-8 length steps: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000.
const cells_t sample = {'a', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFD, 0xFFFF,
                        0x10000, 0x1F600, 0x10FFFF, '\\', 0x6F22};

}  // namespace

TEST(TextConvert, Utf8AgreesWithIconvBothWays)
{
    const std::string expected = iconv_convert("UTF-32LE", "UTF-8", as_utf32le(sample));
    EXPECT_EQ(utf8_encode(sample), expected);
    EXPECT_EQ(utf8_decode(expected), sample);
}

TEST(TextConvert, Utf16UnitsAgreeWithIconv)
{
    const std::string utf16 = iconv_convert("UTF-32LE", "UTF-16LE", as_utf32le(sample));
    std::vector<uint32_t> expected;
    // Low byte first. A code point above 0xFFFF takes two entries: 0x1F600 gives 0xD83D, 0xDE00.
    for (size_t i = 0; i + 1 < utf16.size(); i += 2)
        expected.push_back(static_cast<unsigned char>(utf16[i]) | (static_cast<unsigned char>(utf16[i + 1]) << 8));
    EXPECT_EQ(cells_to_utf16(sample), expected);
}

TEST(TextConvert, MalformedOrUnencodableTextGivesEmpty)
{
    struct {
        const char* bytes;
        cells_t want;
    } cases[] = {
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"ab\xC3", {}},       // cut short at the end
        {"\x80" "ab", {}},    // continuation byte in a lead position
        {"\xF8\x80\x80\x80\x80", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_decode(c.bytes), c.want) << c.bytes;
    EXPECT_EQ(utf8_encode(cells_t{0xE9 | 0x1000000}), "\xC3\xA9");  // the changed mark is dropped
    // One cell past 0x10FFFF empties the whole result, the valid 'a' included.
    EXPECT_EQ(utf8_encode(cells_t{'a', 0x110000}), "");
}

TEST(TextConvert, EscapedLineSurvivesTheLinkEscapes)
{
    struct {
        cells_t line;
        const char* want;
    } cases[] = {
        {{'a', 0xE9}, "a\\:00E9"},
        {{'\\', 'n'}, "\\\\n"},  // a typed backslash is not the start of an escape
        {{0x1F600}, "\\|01F600"},
        {{0x10FFFF, 'x'}, "\\|10FFFFx"},
        {{'f', '[', 'a', 10, 'b', ']'}, "f[a\nb]"},
        {{0xFFFF, 0x100}, "\\:FFFF\\:0100"},
        {{'a', 0, 'b'}, "a\\:0000b"},  // a NUL (from a binary history line) would end the C string
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_line(c.line), c.want);
    EXPECT_EQ(hex_digit(9), '9');
    EXPECT_EQ(hex_digit(10), 'A');
    // A value past 15 gives a space, not a wrong digit.
    EXPECT_EQ(hex_digit(16), ' ');
}

TEST(TextConvert, PromptIsUtf8WhenValidElseBytes)
{
    EXPECT_EQ(prompt_to_cells("\xC3\xA9> "), (cells_t{0xE9, '>', ' '}));
    // 0xE9 would need continuation bytes and '>' is none, so the bytes are taken one by one as
    // cells.
    EXPECT_EQ(prompt_to_cells("\xE9> "), (cells_t{0xE9, '>', ' '}));
    EXPECT_EQ(prompt_to_cells(nullptr), cells_t{});
}

TEST(TextConvert, DisplayWidths)
{
    EXPECT_EQ(display_width('a'), 1);
    EXPECT_EQ(display_width(0xE9), 1);
    EXPECT_EQ(display_width(0x6F22), 2);   // CJK ideograph
    EXPECT_EQ(display_width(0x1F600), 2);  // emoji
}

TEST(TextConvert, CoordNeedsExactlyTwoValues)
{
    EXPECT_EQ(coord({3, 4}), coord(3, 4));
    // The number of values in the braces is found wrong at run time, by an exception.
    try {
        coord c({1, 2, 3});
        FAIL() << "three values were accepted";
    } catch (const Error& e) {
        ASSERT_EQ(e.messages.size(), 1u);
        EXPECT_EQ(e.messages[0], "coord");
    }
}
}  // namespace text_convert_test
