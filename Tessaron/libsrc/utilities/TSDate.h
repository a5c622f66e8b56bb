/*
 * Declares a time value held as one double and a calendar breakdown computed from it. TSDate
 * compares and calculates directly on the double; asking it for a calendar field builds a
 * TSDateComponents from the base year and the seconds, reads that field and drops the rest. No
 * method turns the breakdown straight back into a TSDate, but secondsSinceYear with the base year
 * gives the whole seconds to construct one from.
 */
#pragma once
// TSDate: a point in time as double seconds since the reference date
// 2001-01-01 00:00:00 (of the clock's local time). TSDateComponents: its
// calendar view in the proleptic Gregorian calendar.

#include <cstdint>
#include <ostream>

#include "TSObject.h"

class TSDateComponents : public TSObject {
public:
    // The calendar fields of the instant `seconds` after 00:00:00 on January 1
    // of baseYear (negative seconds count backwards).
    // Example: TSDateComponents c(2001, 99705600.0);  // 2004-02-29 00:00:00
    TSDateComponents(int baseYear, double seconds);
    // Those fields, SubSecond 0; month 1 to 12.
    TSDateComponents(int year, int month, int dayOfMonth, int hour, int minute, int second);
    TSDateComponents(const TSDateComponents&) = default;
    TSDateComponents& operator=(const TSDateComponents&) = default;
    ~TSDateComponents() override = default;

    std::int32_t year() const { return Year; }
    std::int16_t month() const { return Month; }
    std::uint16_t dayOfMonth() const { return DayOfMonth; }
    std::uint16_t dayOfYear() const { return DayOfYear; }
    std::uint16_t hour() const { return Hour; }
    std::uint16_t minute() const { return Minute; }
    std::uint16_t second() const { return Second; }
    double subSecond() const { return SubSecond; }

    // 0 Sunday to 6 Saturday (years from 1 on).
    int dayOfWeek() const;
    // Mondays among days 1 to DayOfMonth (0 to 5).
    int weekOfMonth() const;
    // strftime's %W: weeks start on Monday, days before the first Monday are week 0.
    int weekOfYear() const;
    // Whole seconds from 00:00:00 on January 1 of referenceYear; SubSecond not counted.
    std::int64_t secondsSinceYear(int referenceYear) const;

    bool operator==(const TSDateComponents& other) const;
    bool operator!=(const TSDateComponents& other) const { return !(*this == other); }
    bool operator<(const TSDateComponents& other) const;
    // Built from operator< and operator==, so a change to the fields those two compare carries
    // over to this one.
    bool operator>(const TSDateComponents& other) const;

    static bool isLeapYear(int year);
    static double daysInYear(int year);
    static std::int64_t secondsInYear(int year);
    static std::int64_t secondsBetweenYears(int from, int to);
    // Keeps the fraction: 129600 seconds are 1.5 days.
    static double daysFromSeconds(double seconds) { return seconds / 86400.0; }
    static int daysInMonth(int month, int year);
    static int daysBeforeMonth(int month, int year);

    std::ostream& Dump(std::ostream& out) const;

private:
    // There are no setters: outside assignment, the constructors alone fill these fields. Both
    // keep DayOfYear in step with Month and DayOfMonth, which the ordering relies on.
    std::int32_t Year = 0;
    std::int16_t Month = 1;
    std::uint16_t DayOfMonth = 1;
    std::uint16_t DayOfYear = 1;
    std::uint16_t Hour = 0;
    std::uint16_t Minute = 0;
    std::uint16_t Second = 0;
    // The part of a second beyond Second, from 0 up to but not including 1.
    double SubSecond = 0.0;
};

class TSDate : public TSObject {
public:
    // Seconds from the start of 1970 to the start of 2001: 11,323 days of 86,400.
    static constexpr double referenceDateOffset = 978307200.0;
    // January 1 of year 1, which lies 730,485 days before the reference date.
    static constexpr double distantPastSeconds = -63113904000.0;
    // January 1 of year 6001, 1,460,970 days after the reference date. Both far ends are well
    // within the range that the components constructor accepts without clamping.
    static constexpr double distantFutureSeconds = 126227808000.0;
    // Must stay the year of the reference date, because components() counts seconds_ from its
    // January 1.
    static constexpr int baseYear = 2001;

    // The current date; a failing clock gives the reference date.
    TSDate();
    TSDate(const TSDate&) = default;
    explicit TSDate(double secondsSinceReferenceDate) : seconds_(secondsSinceReferenceDate) {}
    // A negative secondsLater gives an earlier date.
    TSDate(const TSDate& date, double secondsLater) : seconds_(date.seconds_ + secondsLater) {}
    ~TSDate() override = default;

    static TSDate currentDate() { return TSDate(); }
    // Example: TSDate deadline = TSDate::dateFromNow(2.5);
    static TSDate dateFromNow(double seconds) { return TSDate(TSDate(), seconds); }
    static TSDate dateWithSecondsSinceReferenceDate(double seconds) { return TSDate(seconds); }
    static TSDate dateWithSecondsSince1970(double seconds) {
        return TSDate(seconds - referenceDateOffset);
    }
    static TSDate distantPast() { return TSDate(distantPastSeconds); }
    static TSDate distantFuture() { return TSDate(distantFutureSeconds); }

    double secondsSinceReferenceDate() const { return seconds_; }
    double secondsSince1970() const { return seconds_ + referenceDateOffset; }
    double secondsSinceDate(const TSDate& other) const { return seconds_ - other.seconds_; }
    // Positive for a date still ahead, negative once it has passed; the clock is read again on
    // each call.
    double secondsSinceNow() const;
    // On a tie, both this and laterDate return a copy of the date they are called on.
    TSDate earlierDate(const TSDate& other) const { return other.seconds_ < seconds_ ? other : *this; }
    TSDate laterDate(const TSDate& other) const { return other.seconds_ > seconds_ ? other : *this; }
    TSDate dateByAddingSeconds(double seconds) const { return TSDate(seconds_ + seconds); }

    // Subtracting a date gives a number of seconds, while subtracting a number gives a shifted
    // date. The constructor from double is explicit, so a plain number is not silently taken for a
    // date here.
    double operator-(const TSDate& other) const { return secondsSinceDate(other); }
    TSDate operator+(double seconds) const { return TSDate(seconds_ + seconds); }
    TSDate operator-(double seconds) const { return TSDate(seconds_ - seconds); }
    TSDate& operator+=(double seconds) {
        seconds_ += seconds;
        return *this;
    }
    TSDate& operator-=(double seconds) {
        seconds_ -= seconds;
        return *this;
    }
    // A step is one second, for the prefix and postfix forms alike.
    TSDate& operator++() { return *this += 1.0; }
    TSDate& operator--() { return *this -= 1.0; }
    TSDate operator++(int) {
        TSDate before(*this);
        ++*this;
        return before;
    }
    TSDate operator--(int) {
        TSDate before(*this);
        --*this;
        return before;
    }
    TSDate& operator=(const TSDate& other) {
        if (this != &other)
            seconds_ = other.seconds_;
        return *this;
    }

    // The address test makes a date equal to itself even when it holds NaN, which a bare double
    // comparison would deny. The other comparisons use the same shortcut, so they agree with this
    // one for a date against itself.
    bool operator==(const TSDate& o) const { return this == &o || seconds_ == o.seconds_; }
    bool operator!=(const TSDate& o) const { return !(*this == o); }
    bool operator<(const TSDate& o) const { return this != &o && seconds_ < o.seconds_; }
    bool operator<=(const TSDate& o) const { return this == &o || seconds_ <= o.seconds_; }
    bool operator>=(const TSDate& o) const { return this == &o || seconds_ >= o.seconds_; }
    bool operator>(const TSDate& o) const { return this != &o && seconds_ > o.seconds_; }

    // Walks the years anew on each call, as do the field accessors below. Where several fields of
    // one date are needed, call this once and read them from the result.
    TSDateComponents components() const { return TSDateComponents(baseYear, seconds_); }
    int year() const { return components().year(); }
    int month() const { return components().month(); }
    int dayOfMonth() const { return components().dayOfMonth(); }
    int hour() const { return components().hour(); }
    int minute() const { return components().minute(); }
    int second() const { return components().second(); }
    int dayOfWeek() const { return components().dayOfWeek(); }
    // Morning runs from midnight to just before noon; noon itself counts as afternoon.
    bool isMorning() const { return hour() < 12; }
    bool isAfternoon() const { return hour() >= 12; }

    static bool isLeapYear(int year) { return TSDateComponents::isLeapYear(year); }
    static double daysInYear(int year) { return TSDateComponents::daysInYear(year); }
    static double daysFromSeconds(double seconds) { return seconds / 86400.0; }

    std::ostream& Dump(std::ostream& out) const;

private:
    static double now();

    // Resolution falls with distance from the reference date: near distantFuture, neighbouring
    // doubles are about 15 microseconds apart.
    double seconds_;
};

std::ostream& operator<<(std::ostream& out, const TSDate& date);
std::ostream& operator<<(std::ostream& out, const TSDateComponents& components);
