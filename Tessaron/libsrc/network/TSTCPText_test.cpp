/*
 * Runs the decimal-list check over a table of texts, fallback and expected result, then once with
 * no list at all.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TSTCPText.h"

namespace {

struct DecimalCase {
    std::vector<const char*> texts;
    int fallback;
    int expected;
};

TEST(TCPText, AllDecimalStrings)
{
    const DecimalCase cases[] = {
        {{"0", "1", "3", "4"}, 0, 1},
        {{"10", "0012"}, 7, 1},
        {{"1", "x"}, 1, 0},
        {{"1", "-2"}, 1, 0},
        {{" 1"}, 1, 0},
        {{"1", ""}, 0, 0},
        {{"1", ""}, 5, 5},
        {{"1", nullptr}, 9, 9},
        {{"a", nullptr}, 9, 0},   // the first bad text decides
        {{}, 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ts_all_decimal_strings(static_cast<int>(c.texts.size()), c.texts.data(), c.fallback),
                  c.expected)
            << "case with " << c.texts.size() << " texts, fallback " << c.fallback;
    }
    // With no list but a count of 2 the answer is the fallback; the empty row above has a count of
    // 0 and gives 1.
    EXPECT_EQ(ts_all_decimal_strings(2, nullptr, 4), 4);
}

} // namespace
