/*
 * Checks the text TSDateFormatter gives for dates, from fixed examples to a bulk comparison with
 * Python. The helpers at and format carry the examples: one turns calendar fields into seconds
 * after the start of 2001, the other runs such seconds through a fresh formatter. The remaining
 * tests cover dates outside any calendar, the counting of symbol states, and 5000 random dates
 * whose texts a Python script judges.
 */
#include "TSDateFormatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "../../../tests/Tessaron/FoundationPython.h"

namespace {

// Seconds after the reference date of a calendar instant (no time zone).
double at(int year, int month, int day, int hour, int minute, int second, double fraction = 0.0) {
    return double(TSDateComponents(year, month, day, hour, minute, second).secondsSinceYear(2001)) + fraction;
}

std::string format(const char* pattern, double seconds) {
    return TSDateFormatter(pattern).stringFromDate(TSDate(seconds)).c_str();
}

TEST(TSDateFormatter, PatternTable) {
    // The fraction 0.1234567 tells cutting from rounding: SSSS gives 1234, where rounding would
    // give 1235.
    const double stamp = at(2026, 12, 13, 22, 44, 15, 0.1234567);
    // For M, G and W a run longer than the longest form gives no text, hence the lone points in
    // those rows; letters that name no field, as in YuzZF, are copied.
    struct Case {
        const char* pattern;
        double seconds;
        const char* text;
    } cases[] = {
        {"yyyy-MM-dd hh:mm:ss.SSSS", stamp, "2026-12-13 10:44:15.1234"},
        {"", stamp, ""},
        {"MM-dd-yyyy", at(2026, 12, 13, 0, 0, 0), "12-13-2026"},
        {"hh", at(2026, 1, 1, 0, 5, 0), "12"},
        {"hh", at(2026, 1, 1, 12, 5, 0), "12"},
        {"hh", at(2026, 1, 1, 13, 5, 0), "01"},
        {"SSSS", at(2026, 1, 1, 0, 0, 0, 0.0625), "0625"},
        {"y|yy|yyyyy", stamp, "2026|26|02026"},
        {"MMM|MMMM|MMMMM|MMMMMM.", at(2026, 9, 3, 0, 0, 0), "Sept|September|S|."},
        {"EEE", at(2026, 9, 3, 0, 0, 0), "Thurs"},
        {"Q|QQ", at(2026, 3, 1, 0, 0, 0), "01|01"},
        {"QQQ", at(2026, 5, 1, 0, 0, 0), "Q2"},
        {"QQQQ", at(2026, 12, 1, 0, 0, 0), "4th quarter"},
        {"G|GGGG|GGGGG|GGGGGG.", stamp, "AD|Anno Domini|A|."},
        {"'a't'", at(2026, 1, 1, 15, 0, 0), "'PM't'"},
        {"ML", at(2026, 7, 1, 0, 0, 0), "0707"},
        {"WW.", stamp, "."},
        {"yy-yy", stamp, "26-26"},
        {"Ee", at(2026, 12, 13, 0, 0, 0), "SunSun"},
        {"k|kk|K", at(2026, 1, 1, 23, 0, 0), "24|24|11"},
        {"k", at(2026, 1, 1, 0, 0, 0), "1"},
        {"YuzZF", stamp, "YuzZF"},
        // Runs of S beyond nine go on in zeros.
        {"SSSSSSSSSSSS", at(2026, 1, 1, 0, 0, 0, 0.5), "500000000000"},
        // Years up to 0: a minus sign before the padded value, and BC.
        {"G yyyy y", at(0, 6, 1, 0, 0, 0), "BC -0000 -0"},
        {"yyyy yy", at(-44, 3, 15, 0, 0, 0), "-0044 -44"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.pattern, c.seconds), c.text) << c.pattern;
}

TEST(TSDateFormatter, NonFiniteAndHugeDatesEnd) {
    // These used to keep the calendar walk going for ever.
    for (double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
        std::string text = format("yyyy-MM-dd", seconds);
        EXPECT_FALSE(text.empty());
    }
}

TEST(TSDateFormatter, StatesAndDumps) {
    std::ostringstream out;
    out << TSDateFormatter::timeStampFormatter();
    EXPECT_EQ(out.str(), "<TSDateFormatter><Format>yyyy-MM-dd hh:mm:ss.SSSS</Format></TSDateFormatter>");
    EXPECT_EQ(TSDateFormatter().format(), "MM-dd-yyyy");
    TSMonthState* month = TSMonthState::create();
    ++*month;
    // The postfix form returns the base class by value, so old keeps the count from before, 2, and
    // dumps under the base name, while month goes on to 3.
    TSDateSymbolState old = (*month)++;
    EXPECT_EQ(old.Count, 2);
    std::ostringstream dump;
    dump << *month << old;
    EXPECT_EQ(dump.str(), "<TSMonthState><Count>3</Count></TSMonthState>"
                          "<TSDateSymbolState><Count>2</Count></TSDateSymbolState>");
    delete month;
}

TEST(TSDateFormatter, AgreesWithPythonOverTheWholeRange) {
    std::string patterns;
    // Lengths 1 to 6 for 19 letters and 1 to 12 for S, 126 runs in all.
    std::vector<std::string> runs;
    for (char letter : std::string("GyQqMLWwdDEeahHKkmsS"))
        for (int n = 1; n <= (letter == 'S' ? 12 : 6); ++n)
            runs.emplace_back(static_cast<std::size_t>(n), letter);
    std::mt19937_64 random(26);
    // Years 1 to 9999, the range of Python's datetime.
    std::uniform_int_distribution<long long> wholes(-63113904000LL, 252423993599LL);
    // Steps of 1/1024 are exact in binary, and the whole seconds need at most 38 bits, so the sum
    // fits a double without rounding and Python can work out the same instant from the two
    // integers.
    std::uniform_int_distribution<int> ks(0, 1023);
    std::string input;
    for (int i = 0; i < 5000; ++i) {
        long long whole = wholes(random);
        int k = ks(random);
        TSDate date(double(whole) + k / 1024.0);
        // One line per date, separated by tabs: whole seconds, 1024ths, then the text of each run
        // in the order of runs.
        input += std::to_string(whole) + "\t" + std::to_string(k);
        for (const std::string& run : runs)
            input += "\t" + std::string(TSDateFormatter(run.c_str()).stringFromDate(date).c_str());
        input += "\n";
    }
    EXPECT_EQ(foundation_test::runPythonCheck("check_date_formats.py", input), "OK");
}

}  // namespace
