/*
 * Checks the text value through its factories: counts, byte-order marks, refused input, sizes,
 * conversions, order and output. Failures are compared by exact message through thrown, so a test
 * pins down which step refused the input and not just that one did. The 16-bit inputs and their
 * expected results suit a little-endian machine.
 */
#include "TSUTF8String.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TSException.h"

namespace {

// The length is passed along, so zero bytes inside the text would survive.
std::string text(const TSSmartPointer<TSUTF8String> &s) {
    return std::string(reinterpret_cast<const char *>(s->theBytes), size_t(s->lengthOfBytes));
}

// Runs f and gives the TSException's message and code ("" and 0 when none).
template <class F>
std::pair<std::string, int> thrown(F f) {
    // Exceptions of other types are not caught and fail the running test.
    try {
        f();
    } catch (const TSException &e) {
        return {std::string(e.message().c_str()), e.code()};
    }
    return {"", 0};
}

TEST(UTF8String, CountsPerSourceForm) {
    auto abc = TSUTF8String::createFromCString("abc");
    EXPECT_EQ(abc->lengthOfBytes, 3u);
    EXPECT_EQ(abc->numberOfCharacters, 3u);
    const uint8_t e9[] = {0xC3, 0xA9};
    auto utf8 = TSUTF8String::createFromUTF8(e9, 2);
    EXPECT_EQ(utf8->lengthOfBytes, 2u);
    EXPECT_EQ(utf8->numberOfCharacters, 1u);
    // The same two bytes without decoding: each byte counts as a character.
    auto raw = TSUTF8String::createFromBytes(e9, 2);
    EXPECT_EQ(raw->numberOfCharacters, 2u);
    auto empty = TSUTF8String::createFromCString("");
    // An empty text allocates nothing.
    EXPECT_EQ(empty->theBytes, nullptr);
    EXPECT_EQ(empty->numberOfCharacters, 0u);
}

TEST(UTF8String, FromUTF16HonoursMarks) {
    const uint16_t onlyMark = 0xFEFF;
    EXPECT_EQ(TSUTF8String::createFromUTF16(&onlyMark, 1)->lengthOfBytes, 0u);
    // FF FE marks little-endian units; the mark itself does not show up in the result.
    const uint8_t native[] = {0xFF, 0xFE, 'A', 0};
    EXPECT_EQ(text(TSUTF8String::createFromUTF16(reinterpret_cast<const uint16_t *>(native), 2)), "A");
    // Without a mark the bytes are read big-endian, so 00 41 00 42 is "AB".
    const uint8_t noMark[] = {0, 'A', 0, 'B'};
    EXPECT_EQ(text(TSUTF8String::createFromUTF16(reinterpret_cast<const uint16_t *>(noMark), 2)), "AB");
    // In the first text D800 is followed by 'b': the size count gives 1 + 4 + 1 = 6 and passes,
    // then the conversion stops at the lone unit. In the second, DC00 counts as 0 bytes and the
    // size check throws the same message.
    const uint16_t lone[] = {0xFEFF, 'a', 0xD800, 'b'}, loneLow[] = {0xFEFF, 0xDC00};
    EXPECT_EQ(thrown([&] { TSUTF8String::createFromUTF16(lone, 4); }).first,
              "Unicode conversion error in UTF-16 constructor.");
    EXPECT_EQ(thrown([&] { TSUTF8String::createFromUTF16(loneLow, 2); }).first,
              "Unicode conversion error in UTF-16 constructor.")
        << "a lone low surrogate counts as no bytes but is no empty string";
}

TEST(UTF8String, ConstructorFailures) {
    const uint16_t d800 = 0xD800, e000 = 0xE000;
    // UCS-2 has no pairs, so the size count refuses the surrogate itself and its message is
    // expected, not that of the conversion.
    EXPECT_EQ(thrown([&] { TSUTF8String::createFromUCS2(&d800, 1); }),
              std::make_pair(std::string("Unknown error in TSCountUTF8SizeofUCS2String."), 1));
    // 0xE000 is the first value after the surrogates and encodes as EE 80 80.
    EXPECT_EQ(TSUTF8String::createFromUCS2(&e000, 1)->lengthOfBytes, 3u);
    // 0x110000 lies one above the last code point, so no UTF-8 size exists for it.
    const uint32_t big[] = {0xFEFF, 0x110000};
    EXPECT_EQ(thrown([&] { TSUTF8String::createFromUTF32(big, 2); }).first,
              "Unknown error in TSCountUTF8SizeOfUTF32String.");
    // C0 80 is a two-byte spelling of zero; the strict count refuses C0 as a first byte.
    const uint8_t overlong[] = {0xC0, 0x80};
    EXPECT_EQ(thrown([&] { TSUTF8String::createFromUTF8(overlong, 2); }).first,
              "Unknown error in TSCountUnicodePointsInUTF8String.");
}

TEST(UTF8String, SizesAndConversions) {
    auto a = TSUTF8String::createFromCString("A");
    EXPECT_EQ(a->ucs2ByteSize(), 2u);
    EXPECT_EQ(a->utf16ByteSize(), 4u);
    EXPECT_EQ(a->utf32ByteSize(), 8u);
    // One character each of one, two and four bytes: x, U+00E9 and U+1F600. The last has no UCS-2
    // form and needs a surrogate pair in UTF-16.
    const uint8_t mixed[] = {'x', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80};
    auto m = TSUTF8String::createFromUTF8(mixed, sizeof mixed);
    EXPECT_EQ(thrown([&] { (void)m->ucs2ByteSize(); }).first,
              "UTF-8 string contains codes that will not convert to UCS2.");
    EXPECT_FALSE(m->isBasicPlane());
    // The mark, two single units and one pair make 5 units, or 10 bytes.
    std::vector<uint16_t> u16(m->utf16ByteSize() / 2);
    m->convertToUTF16(u16.data(), u16.size());
    EXPECT_EQ(u16, (std::vector<uint16_t>{0xFEFF, 'x', 0xE9, 0xD83D, 0xDE00}));
    std::vector<uint32_t> u32(m->utf32ByteSize() / 4);
    m->convertToUTF32(u32.data(), u32.size());
    EXPECT_EQ(u32, (std::vector<uint32_t>{0xFEFF, 'x', 0xE9, 0x1F600}));
    // With 4 units, the mark, x and E9 leave room for one, too little for the pair.
    EXPECT_EQ(thrown([&] { m->convertToUTF16(u16.data(), u16.size() - 1); }).first,
              "Conversion error in TSConvertUTF8StringToUTF16String.");
    auto empty = TSUTF8String::createEmpty();
    EXPECT_EQ(thrown([&] { empty->convertToUCS2(u16.data(), u16.size()); }).first,
              "Conversion error in TSConvertUTF8StringToUCS2String.");
    uint8_t buf[8];
    // One byte short of the true length: the code is 3, as for other bad lengths.
    EXPECT_EQ(thrown([&] { m->copyBytes(buf, sizeof mixed - 1); }).second, 3);
    m->copyBytes(buf, sizeof mixed);
    EXPECT_EQ(0, memcmp(buf, mixed, sizeof mixed));
}

TEST(UTF8String, AsciiTestAndPlainString) {
    // The ASCII test starts at code point 1, so the zero byte in the middle fails it.
    const uint8_t withZero[] = {'a', 0, 'b'};
    auto z = TSUTF8String::createFromUTF8(withZero, 3);
    EXPECT_FALSE(z->isASCII());
    EXPECT_EQ(thrown([&] { (void)z->convertToSTLString(); }).first,
              "convertToSTLString cannot convert to ASCII encoding.");
    EXPECT_EQ(thrown([&] { (void)TSUTF8String::createEmpty()->convertToSTLString(); }).first,
              "convertToSTLString cannot convert to ASCII encoding.");
    EXPECT_EQ(TSUTF8String::createFromCString("hello")->convertToSTLString(), "hello");
}

TEST(UTF8String, OrderEqualityAndDump) {
    auto b = TSUTF8String::createFromCString("b"), ab = TSUTF8String::createFromCString("ab"),
         ac = TSUTF8String::createFromCString("ac"), ab2 = TSUTF8String::createFromCString("ab");
    // Fewer bytes sort first, whatever the letters are.
    EXPECT_TRUE(*b < *ab);
    EXPECT_TRUE(*ab < *ac);
    EXPECT_FALSE(*ab < *ab2);
    EXPECT_FALSE(*ab2 < *ab);
    EXPECT_TRUE(ab->isEqual(*ab2));
    EXPECT_TRUE(*ab != *ac);
    // Same bytes, different counts: not equal.
    const uint8_t e9[] = {0xC3, 0xA9};
    EXPECT_FALSE(TSUTF8String::createFromUTF8(e9, 2)->isEqual(*TSUTF8String::createFromBytes(e9, 2)));
    // The set orders its holders by the text they point to, not by address, so the one-byte text
    // comes first.
    std::set<TSSmartPointer<TSUTF8String>> ordered{ac, b, ab};
    EXPECT_EQ(text(*ordered.begin()), "b");

    std::ostringstream out;
    out << *TSUTF8String::createEmpty() << *ab;
    EXPECT_EQ(out.str(),
              "<TSUTF8String><theBytes></theBytes><lengthOfBytes>0</lengthOfBytes><numberOfCharacters>0"
              "</numberOfCharacters></TSUTF8String>"
              "<TSUTF8String><theBytes>ab</theBytes><lengthOfBytes>2</lengthOfBytes><numberOfCharacters>2"
              "</numberOfCharacters></TSUTF8String>");
}

}  // namespace
