/*
 * Pins the numeric format tables and the converter that works from a packed request number. The
 * table tests look rows up directly; the map test ties the two halves together, because the
 * converter reports a row name that the map must then find. In the conversion tests the count
 * travels by pointer: it goes in as an element count or as room in bytes and comes back as what
 * was done, so it is set again before it is reused with another meaning.
 */
#include "TSConvertNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "TSMemoryHooks.h"
#include "TSNumericFormatMap.h"
#include "TSNumericFormats.h"

namespace {

// Source token in the low byte, destination in the next: req(228, 226) is 228 + 226 * 256 = 58084.
// A bare token such as 230 is therefore a request with destination 0.
uint64_t req(unsigned s, unsigned d) { return s | (d << 8); }

TEST(NumericFormats, TableLookups) {
    const TSNumericFormatRow *local = TSLocalNumericFormatRow();
    const TSNumericFormatRow *row1 = &TSBuiltinNumericFormatTable[0];
    // The names count rows from one, the table from zero.
    const TSNumericFormatRow *row11 = &TSBuiltinNumericFormatTable[10];
    EXPECT_EQ(TSNumericFormatRow::typeOfToken(230, local, 2), 4);
    EXPECT_EQ(TSNumericFormatRow::typeOfToken(228, local, 2), 2);
    EXPECT_EQ(TSNumericFormatRow::typeOfToken(248, local, 2), 7);
    EXPECT_EQ(TSNumericFormatRow::typeOfToken(161, local, 2), 9);
    EXPECT_EQ(TSNumericFormatRow::typeOfToken(162, local, 2), 30);
    // Token 230 gave 4 with a last argument of 2; with 3 it gives 30, so that argument takes part
    // in the match.
    EXPECT_EQ(TSNumericFormatRow::typeOfToken(230, local, 3), 30);
    EXPECT_EQ(TSNumericFormatRow::tokenOfType(4, row1, 2), 197u);
    EXPECT_EQ(TSNumericFormatRow::tokenOfType(8, row1, 2), 164u);
    EXPECT_EQ(TSNumericFormatRow::tokenOfType(10, row1, 2), 0u);
    EXPECT_EQ(TSNumericFormatRow::tokenOfType(7, row11, 1), 246u);
    EXPECT_EQ(TSNumericFormatRow::tokenOfType(7, row11, 2), 216u);
    EXPECT_EQ(TSNumericFormatRow::tokenOfType(4, local, 0), 0u);
    for (int i = 0; i < TSBuiltinNumericFormatRowCount; ++i)
        EXPECT_EQ(TSNumericFormatRow::tokenOfType(9, &TSBuiltinNumericFormatTable[i], 1), 161u);
    // The row count leaves out one closing entry with a null name, so the table must stay one
    // entry longer than the count.
    EXPECT_EQ(TSBuiltinNumericFormatTable[TSBuiltinNumericFormatRowCount].name, nullptr);
    // Ties index 40 to one name; inserting or reordering rows before it breaks this check.
    EXPECT_STREQ(TSBuiltinNumericFormatTable[40].name, "Sep 13 1996, 13:46:34");
}

TEST(NumericFormats, MapFindsTheLocalRowByTheConverterName) {
    EXPECT_EQ(TSNumericFormatMap::create(TSHookMalloc, nullptr), nullptr);
    TSNumericFormatMap *map = TSNumericFormatMap::create(TSHookMalloc, TSHookFree);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->rows.size(), size_t(TSBuiltinNumericFormatRowCount)) << "row names are unique";
    char name[64];
    uint64_t set[2];
    int64_t n = sizeof name;
    // Request 0 fills in the name of the row in use; n goes in as the room of the buffer.
    TSConvertNumbers(0, name, set, &n);
    EXPECT_EQ(TSNumericFormatMap::lookup(map, name), TSLocalNumericFormatRow());
    EXPECT_EQ(TSNumericFormatMap::lookup(map, "no such row"), nullptr);
    TSNumericFormatMap::destroy(map);
}

TEST(ConvertNumbers, InformationAndWidths) {
    // Starting with ones shows that the call clears bits as well as setting them.
    uint64_t set[2] = {~0ull, ~0ull};
    char name[64];
    int64_t count = 64;
    EXPECT_EQ(TSConvertNumbers(0, name, set, &count), 0);
    uint64_t expect[2] = {0, 0};
    // Bit 98 falls in word 98 / 64 = 1 at position 98 % 64 = 34.
    for (int bit : {33, 98, 100, 102, 116, 118, 120}) expect[bit / 64] |= 1ull << (bit % 64);
    EXPECT_EQ(set[0], expect[0]);
    EXPECT_EQ(set[1], expect[1]);
    EXPECT_EQ(count, int64_t(strlen(TSLocalNumericFormatRow()->name)));
    EXPECT_STREQ(name, TSLocalNumericFormatRow()->name);
    char tiny[3];
    count = 3;
    TSConvertNumbers(0, tiny, set, &count);
    // Three bytes hold two letters and the NUL: a shortened name is still terminated. The explicit
    // length keeps the NUL in the comparison.
    EXPECT_EQ(std::string(tiny, 3), std::string(TSLocalNumericFormatRow()->name, 2) + '\0');
    // With no destination and null pointers the result is the width of the token in bytes, or 0
    // for 100.
    EXPECT_EQ(TSConvertNumbers(230, nullptr, nullptr, nullptr), 8);
    EXPECT_EQ(TSConvertNumbers(216, nullptr, nullptr, nullptr), 10);
    EXPECT_EQ(TSConvertNumbers(100, nullptr, nullptr, nullptr), 0);
}

TEST(ConvertNumbers, ArraysStopAtTheFirstValueThatDoesNotFit) {
    const int32_t in[] = {1, 70000, 3};
    int16_t out[3];
    int64_t n = 3;
    // 70000 is above the int16_t limit of 32767, so the call gives 7 and n drops to 1, the number
    // of elements finished before it.
    EXPECT_EQ(TSConvertNumbers(req(228, 226), out, in, &n), 7);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out[0], 1);
    const int32_t two[] = {0x01020304, 0x0A0B0C0D};
    uint8_t swapped[8];
    n = 2;
    // 164 puts the high byte first: 0x01020304, stored as 04 03 02 01 on a little-endian machine,
    // comes out as 01 02 03 04.
    EXPECT_EQ(TSConvertNumbers(req(228, 164), swapped, two, &n), 0);
    EXPECT_EQ(n, 2);
    const uint8_t expect[] = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(memcmp(swapped, expect, 8), 0);
    n = 1;
    EXPECT_EQ(TSConvertNumbers(req(230, 164), swapped, two, &n), -1);
    EXPECT_EQ(TSConvertNumbers(req(164, 228), swapped, two, &n), -1);
    n = -1;
    EXPECT_EQ(TSConvertNumbers(req(228, 230), swapped, two, &n), -1) << "negative counts are refused";
}

TEST(ConvertNumbers, BinaryToText) {
    uint8_t out[128];
    double tenth = 0.1;
    int64_t n = 128;
    ASSERT_EQ(TSConvertNumbers(req(246, '*'), out, &tenth, &n), 0);
    EXPECT_EQ(out[0], 1);
    // The text follows a leading byte that n does not count: n is 19 here, with the 17 significant
    // digits that identify a double.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 1), size_t(n)), "0.10000000000000001");
    double inf = INFINITY;
    n = 128;
    ASSERT_EQ(TSConvertNumbers(req(246, '*'), out, &inf, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 1), size_t(n)), "INF");
    int64_t minus42 = -42;
    n = 64;
    ASSERT_EQ(TSConvertNumbers(req(230, '+'), out, &minus42, &n), 0);
    // The '+' form fills the buffer from its end, and the first byte tells where the text starts:
    // 60 + 3 characters + NUL = 64.
    EXPECT_EQ(out[0], 60);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 60), 4), std::string("-42\0", 4));
    int64_t big = INT64_MIN;
    n = 20;  // too small for 20 digits, a sign and the two extra bytes
    EXPECT_EQ(TSConvertNumbers(req(230, '+'), out, &big, &n), 7);
}

TEST(ConvertNumbers, ExponentRewrite) {
    struct Case { const char *in, *out; };
    const Case cases[] = {{"1.5*^3", "1.5E3"}, {"2.5`10*^2", "2.5E2"}, {"1.5*^-3 x", "1.5E-3"}, {"42", "42"}};
    for (const Case &k : cases) {
        // The result belongs to the caller and goes back through ts_scratch_free. The precision
        // mark `10 and the text after the exponent are dropped.
        char *r = ts_rewrite_real_exponent(k.in, int64_t(strlen(k.in)));
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, k.out);
        ts_scratch_free(r);
    }
    EXPECT_EQ(ts_compare_word3("INF", "inf"), 0);
    EXPECT_NE(ts_compare_word3("in", "inf"), 0);
}

}  // namespace
