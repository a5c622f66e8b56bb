/*
 * Checks the calendar arithmetic with hand-worked edge instants, week numbers, ordering, the
 * TSDate operators and the stream output, then with ten thousand random instants. The fixed tests
 * compare against expected values in place. The random one writes inputs and results as text lines
 * and passes them to a Python script, whose answer must be OK.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "../../../tests/Tessaron/FoundationPython.h"
#include "TSDate.h"

namespace {

// The brace lists in the tables depend on this member order.
struct Fields {
    int year, month, day, dayOfYear, hour, minute, second;
};

// The label names the failing case, since EXPECT checks carry on after a mismatch and the same
// lines serve each row.
void expectFields(const TSDateComponents& c, const Fields& f, const std::string& label) {
    EXPECT_EQ(c.year(), f.year) << label;
    EXPECT_EQ(c.month(), f.month) << label;
    EXPECT_EQ(c.dayOfMonth(), f.day) << label;
    EXPECT_EQ(c.dayOfYear(), f.dayOfYear) << label;
    EXPECT_EQ(c.hour(), f.hour) << label;
    EXPECT_EQ(c.minute(), f.minute) << label;
    EXPECT_EQ(c.second(), f.second) << label;
}

}  // namespace

TEST(TSDateComponents, CalendarFieldsAtTheEdges) {
    struct Case {
        double seconds;
        Fields fields;
    };
    // The rows take both sides of the reference date, a leap day and the two far ends. -129600 is
    // a day and a half before 2001, so it falls at noon on December 30, day 365 of the 366 in
    // 2000.
    const Case cases[] = {
        {0, {2001, 1, 1, 1, 0, 0, 0}},
        {31535999, {2001, 12, 31, 365, 23, 59, 59}},
        {99705600, {2004, 2, 29, 60, 0, 0, 0}},
        {-1, {2000, 12, 31, 366, 23, 59, 59}},
        {-129600, {2000, 12, 30, 365, 12, 0, 0}},
        {TSDate::distantPastSeconds, {1, 1, 1, 1, 0, 0, 0}},
        {TSDate::distantFutureSeconds, {6001, 1, 1, 1, 0, 0, 0}},
    };
    for (const auto& one : cases) {
        TSDateComponents c(2001, one.seconds);
        expectFields(c, one.fields, std::to_string(one.seconds));
        EXPECT_EQ(c.subSecond(), 0.0);
    }
    TSDateComponents start(2001, 0.0);
    EXPECT_EQ(start.dayOfWeek(), 1);
    EXPECT_EQ(start.weekOfYear(), 1);
    EXPECT_EQ(start.weekOfMonth(), 1);
    EXPECT_TRUE(TSDateComponents::isLeapYear(2000));
    EXPECT_FALSE(TSDateComponents::isLeapYear(2100));
}

TEST(TSDateComponents, WeeksAndOrdering) {
    struct Case {
        int year, month, day, weekday, weekOfYear, weekOfMonth;
    };
    // 2006 opens on a Sunday, so its week 1 starts on the 2nd; 2001 opens on a Monday, which is
    // how its last day reaches week 53.
    const Case cases[] = {
        {2006, 1, 1, 0, 0, 0}, {2006, 1, 2, 1, 1, 1}, {2002, 1, 1, 2, 0, 0},
        {2002, 1, 7, 1, 1, 1}, {2001, 12, 31, 1, 53, 5},
    };
    for (const auto& one : cases) {
        TSDateComponents c(one.year, one.month, one.day, 0, 0, 0);
        EXPECT_EQ(c.dayOfWeek(), one.weekday) << one.year << "-" << one.month << "-" << one.day;
        EXPECT_EQ(c.weekOfYear(), one.weekOfYear) << one.year << "-" << one.month << "-" << one.day;
        EXPECT_EQ(c.weekOfMonth(), one.weekOfMonth) << one.year << "-" << one.month << "-" << one.day;
    }
    TSDateComponents newYear(2001, 1, 1, 0, 0, 0);
    EXPECT_EQ(newYear.secondsSinceYear(2001), 0);
    EXPECT_EQ(newYear.secondsSinceYear(2000), 31622400);
    // The day and time add up to 31622399 seconds, one less than the length of 2000.
    EXPECT_EQ(TSDateComponents(2000, 12, 31, 23, 59, 59).secondsSinceYear(2001), -1);

    // Both fractions are exact in binary and only SubSecond differs, so the last step of operator<
    // decides.
    TSDateComponents a(2001, 10.25), b(2001, 10.5);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(a > a);
}

TEST(TSDate, ValuesComparisonsAndDump) {
    TSDate date(100.0);
    EXPECT_TRUE(date >= date);
    EXPECT_TRUE(date == date);
    TSDate same(100.0);
    EXPECT_EQ(date.earlierDate(same).secondsSinceReferenceDate(), 100.0);
    EXPECT_EQ(date.earlierDate(TSDate(50.0)).secondsSinceReferenceDate(), 50.0);
    EXPECT_EQ(date.laterDate(TSDate(200.0)).secondsSinceReferenceDate(), 200.0);
    EXPECT_EQ((date + 5.0) - date, 5.0);
    TSDate moved = date++;
    EXPECT_EQ(moved.secondsSinceReferenceDate(), 100.0);
    EXPECT_EQ(date.secondsSinceReferenceDate(), 101.0);
    EXPECT_EQ(TSDate::dateWithSecondsSince1970(978307200.0).secondsSinceReferenceDate(), 0.0);

    std::ostringstream out;
    // The stream's default six significant digits shorten 818894655.12 to 8.18895e+08.
    out << TSDate(818894655.12) << TSDateComponents(2001, 0.0);
    EXPECT_EQ(out.str(),
              "<TSDate>8.18895e+08</TSDate><TSDateComponents><Year>2001</Year><Month>1</Month>"
              "<DayOfMonth>1</DayOfMonth><DayOfYear>1</DayOfYear><Hour>0</Hour><Minute>0</Minute>"
              "<Second>0</Second><SubSecond>0</SubSecond></TSDateComponents>");

    // The current date lies between two clock readings taken around it.
    double before = TSDate::dateWithSecondsSince1970(double(time(nullptr))).secondsSinceReferenceDate();
    double now = TSDate::currentDate().secondsSinceReferenceDate();
    // time() drops the fraction, so the clock may already be almost a second past before; the
    // upper bound leaves another second for delay.
    EXPECT_GE(now, before - 1.0);
    EXPECT_LE(now, before + 2.0);
}

TEST(TSDate, RandomInstantsAgreeWithPythonDatetime) {
    std::mt19937_64 random(20260101);
    // The distribution includes both ends, so taking off 1 keeps the largest instant, with its
    // fraction, inside year 6000.
    std::uniform_int_distribution<long long> whole(static_cast<long long>(TSDate::distantPastSeconds),
                                                   static_cast<long long>(TSDate::distantFutureSeconds) - 1);
    // Fractions stay clear of the next second, where a double's last bits
    // could round either way at these magnitudes.
    std::uniform_int_distribution<int> micro(0, 990000);
    std::ostringstream lines;
    // 17 significant digits carry a double through text without loss.
    lines.precision(17);
    for (int i = 0; i < 10000; ++i) {
        long long s = whole(random);
        // One instant in four is a whole second, so a zero fraction is covered too.
        int u = i % 4 == 0 ? 0 : micro(random);
        TSDateComponents c(2001, double(s) + u / 1e6);
        lines << s << ' ' << u << ' ' << c.year() << ' ' << c.month() << ' ' << c.dayOfMonth() << ' '
              << c.dayOfYear() << ' ' << c.hour() << ' ' << c.minute() << ' ' << c.second() << ' '
              << c.subSecond() << ' ' << c.dayOfWeek() << ' ' << c.weekOfYear() << ' '
              << c.weekOfMonth() << '\n';
    }
    EXPECT_EQ(foundation_test::runPythonCheck("check_dates.py", lines.str()), "OK");
}
