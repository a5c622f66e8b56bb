/*
 * Checks the text helpers against tables of inputs and expected results, with separate calls for
 * null arguments and exact size limits. The table loops stream the input into the failure message,
 * so a failing row can be told from its neighbours. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "TSTCPText.h"

namespace {

struct DecimalCase {
    std::vector<const char*> texts;
    // The result when a null or empty text is met before any bad one: {"1", ""} with 5 gives 5,
    // while {"1", "x"} gives 0 whatever this holds.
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
    // A missing array with a non-zero count gives the fallback too, like a missing text.
    EXPECT_EQ(ts_all_decimal_strings(2, nullptr, 4), 4);
}

} // namespace

namespace {

TEST(TCPText, ParseIntAndDecimal)
{
    struct Case {
        const char* text;
        long value;
        // Leading white space and the sign count as well: six blanks and "-17" make 9. A text
        // without digits consumes nothing, so "-" gives 0.
        int stop;  // characters consumed
        long decimal;
    } cases[] = {
        {"42", 42, 2, 42},
        {" \t\n\v\f\r-17x", -17, 9, -17},
        {"+8", 8, 2, 8},
        {"-", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"99999999999999999999999", LONG_MAX, 23, LONG_MAX},
        {"-99999999999999999999999z", LONG_MIN, 24, LONG_MIN},
        {"12 34", 12, 2, 12},
    };
    for (const Case& c : cases) {
        const char* stop = nullptr;
        EXPECT_EQ(ts_parse_int(c.text, &stop), c.value) << c.text;
        EXPECT_EQ(stop - c.text, c.stop) << c.text;
        EXPECT_EQ(ts_parse_decimal(c.text), c.decimal) << c.text;
    }
    // Both pointers may be null: no text reads as 0, and the stop position is optional.
    EXPECT_EQ(ts_parse_int(nullptr, nullptr), 0);
}

TEST(TCPText, CopyAndFind)
{
    // No NUL is there at first, so the comparison below holds only if the copy writes its own;
    // "abc" with its NUL fills all four bytes.
    char field[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ts_copy_text(field, sizeof field, "abc"), 1);
    EXPECT_STREQ(field, "abc");
    EXPECT_EQ(ts_copy_text(field, sizeof field, "abcd"), 0);
    // The refused copy has also wiped the "abc" left by the call before.
    EXPECT_STREQ(field, "");
    EXPECT_EQ(ts_copy_text(field, sizeof field, nullptr), 0);
    EXPECT_EQ(ts_copy_text(nullptr, 4, "a"), 0);

    const char* text = "my.localhost.localdomain";
    // The result points into the searched text itself, here just past "my.", so addresses are
    // compared and not contents.
    EXPECT_EQ(ts_find_text(text, "localhost.localdomain"), text + 3);
    EXPECT_EQ(ts_find_text(text, ""), text);
    EXPECT_EQ(ts_find_text(text, "eth0"), nullptr);
    EXPECT_EQ(ts_find_text(nullptr, "a"), nullptr);
}

TEST(TCPText, SplitLinkName)
{
    struct Case {
        const char* name;
        const char* location;
        int result;
        const char* port;
        const char* host;
    } cases[] = {
        {"5000", "example.org", 0, "5000", "example.org"},
        {"5000@example.org", "", 0, "5000", "example.org"},
        {"5000@a", "b", 0, "5000@a", "b"},  // the location wins: the last "@" splits
        {"5000", "", 0, "5000", ""},
        {"5000", nullptr, 0, "5000", ""},
        {"", "", 0, "", ""},
        {"@h", "", 0, "", "h"},
    };
    for (const Case& c : cases) {
        char port[133], host[101];
        EXPECT_EQ(ts_tcp_split_link_name(c.name, c.location, port, sizeof port, host, sizeof host), c.result)
            << c.name;
        EXPECT_STREQ(port, c.port) << c.name;
        EXPECT_STREQ(host, c.host) << c.name;
    }
    // Fixed fields: 132 characters joined at most, 100 for the host.
    char port[133], host[101];
    // 127 digits, "@" and "host" make 132 characters, which with the NUL fill the 133-byte joined
    // buffer; one digit more gives 42.
    std::string longest(127, '1');
    EXPECT_EQ(ts_tcp_split_link_name(longest.c_str(), "host", port, sizeof port, host, sizeof host), 0);
    EXPECT_EQ(ts_tcp_split_link_name((longest + "1").c_str(), "host", port, sizeof port, host, sizeof host), 42);
    EXPECT_EQ(ts_tcp_split_link_name("1", std::string(100, 'h').c_str(), port, sizeof port, host, sizeof host), 0);
    EXPECT_EQ(ts_tcp_split_link_name("1", std::string(101, 'h').c_str(), port, sizeof port, host, sizeof host), 43);
    // The port array is larger, but the capacity passed is what counts: six digits and a NUL need
    // 7 bytes.
    EXPECT_EQ(ts_tcp_split_link_name("123456", "", port, 6, host, sizeof host), 42);
}

} // namespace
