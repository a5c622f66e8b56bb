/*
 * Converts between a count of seconds and calendar fields with plain Gregorian arithmetic, and
 * reads the system clock for the current time. The seconds constructor finds the year by stepping
 * from the base year, then derives the day, month and time of day from what is left, using the
 * static helpers for year and month lengths. Week numbers and the way back to seconds work from
 * the stored fields alone.
 */
#include "TSDate.h"

#include <sys/time.h>

#include <cmath>

namespace {

// Entry 0 is a filler so that months index directly from 1; February holds 28 and daysInMonth
// supplies the leap day.
const int kDaysPerMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int kWeekdayOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
constexpr double kDay = 86400.0;
constexpr double kSecondsLimit = 3.0e12;

}  // namespace

bool TSDateComponents::isLeapYear(int year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

double TSDateComponents::daysInYear(int year) { return isLeapYear(year) ? 366.0 : 365.0; }

std::int64_t TSDateComponents::secondsInYear(int year) {
    return isLeapYear(year) ? 31622400 : 31536000;
}

// Counts from January 1 to January 1, negative when to is the earlier year: 2001 to 2000 gives
// -31622400, the length of 2000.
std::int64_t TSDateComponents::secondsBetweenYears(int from, int to) {
    if (from == to)
        return 0;
    int low = from < to ? from : to;
    int high = from < to ? to : from;
    std::int64_t total = 0;
    for (int year = low; year < high; ++year)
        total += secondsInYear(year);
    return from < to ? total : -total;
}

int TSDateComponents::daysInMonth(int month, int year) {
    return month == 2 && isLeapYear(year) ? 29 : kDaysPerMonth[month];
}

// Needs a month from 1 to 12; January gives 0, and March 2004 gives 31 + 29 = 60.
int TSDateComponents::daysBeforeMonth(int month, int year) {
    int days = 0;
    for (int m = 1; m < month; ++m)
        days += daysInMonth(m, year);
    return days;
}

TSDateComponents::TSDateComponents(int baseYear, double seconds) {
    // The year walk below takes one step per year: a value beyond about
    // 95,000 years, or no number at all, would keep it going for ever, so
    // such instants are held at the nearest end of that range.
    if (!(seconds == seconds))
        seconds = 0.0;
    else if (seconds > kSecondsLimit)
        seconds = kSecondsLimit;
    else if (seconds < -kSecondsLimit)
        seconds = -kSecondsLimit;
    int year;
    double days;
    double timeOfDay;
    // 99705600 seconds are 1154 whole days; taking off 365 for each of 2001, 2002 and 2003 leaves
    // 59, so the year is 2004 and DayOfYear 60.
    if (seconds >= 0) {
        days = std::floor(seconds / kDay);
        timeOfDay = seconds - days * kDay;
        year = baseYear;
        while (days >= daysInYear(year)) {
            days -= daysInYear(year);
            ++year;
        }
    } else {
        year = baseYear - 1;
        // Measuring from January 1 of an earlier year makes days and time count forward again: -1
        // plus the 31622400 seconds of 2000 is 31622399, which is day index 365 at 23:59:59.
        double rest = seconds + double(secondsInYear(year));
        while (rest < 0) {
            --year;
            rest += double(secondsInYear(year));
        }
        days = std::floor(rest / kDay);
        timeOfDay = rest - days * kDay;
    }
    // Rounding of a fraction just below midnight can land on 86,400 exactly.
    if (timeOfDay >= kDay)
        timeOfDay = std::nextafter(kDay, 0.0);
    if (timeOfDay < 0)
        timeOfDay = 0;

    Year = year;
    DayOfYear = static_cast<std::uint16_t>(days + 1);
    Hour = static_cast<std::uint16_t>(timeOfDay / 3600.0);
    Minute = static_cast<std::uint16_t>((timeOfDay - Hour * 3600.0) / 60.0);
    double rest = timeOfDay - Hour * 3600.0 - Minute * 60.0;
    Second = static_cast<std::uint16_t>(rest);
    SubSecond = rest - std::floor(rest);
    int month = 1;
    // The latest month with fewer days before it than DayOfYear holds the day. For day 60 of 2004,
    // March has 60 before it and fails; February has 31 and gives the 29th.
    for (int m = 12; m >= 1; --m) {
        if (daysBeforeMonth(m, year) < DayOfYear) {
            month = m;
            break;
        }
    }
    Month = static_cast<std::int16_t>(month);
    DayOfMonth = static_cast<std::uint16_t>(DayOfYear - daysBeforeMonth(month, year));
}

TSDateComponents::TSDateComponents(int year, int month, int dayOfMonth, int hour, int minute, int second)
    : Year(year),
      Month(static_cast<std::int16_t>(month)),
      DayOfMonth(static_cast<std::uint16_t>(dayOfMonth)),
      DayOfYear(static_cast<std::uint16_t>(dayOfMonth + daysBeforeMonth(month, year))),
      Hour(static_cast<std::uint16_t>(hour)),
      Minute(static_cast<std::uint16_t>(minute)),
      Second(static_cast<std::uint16_t>(second)),
      SubSecond(0.0) {}

int TSDateComponents::dayOfWeek() const {
    // January and February count with the year before, which puts the leap day at the end of the
    // counting year. 2001-01-01 gives 2000 + 500 - 20 + 5 + 0 + 1 = 2486, remainder 1, a Monday.
    int y = Year - (Month == 1 || Month == 2 ? 1 : 0);
    return (y + y / 4 - y / 100 + y / 400 + kWeekdayOffset[Month - 1] + DayOfMonth) % 7;
}

int TSDateComponents::weekOfMonth() const {
    int weekday = dayOfWeek();
    int day = DayOfMonth;
    // Each full seven days hold one Monday, and the leftover days add another if they reach back
    // to this week's. Monday the 31st gives 4, plus 1 because 3 >= 1. A Sunday ends its week and
    // adds none.
    return day / 7 + (weekday != 0 && day % 7 >= weekday ? 1 : 0);
}

int TSDateComponents::weekOfYear() const {
    int z = DayOfYear - 1;
    int weekday = dayOfWeek();
    // (weekday + 6) % 7 renumbers the days from Monday 0 to Sunday 6. Monday 2001-12-31 has z 364,
    // so (364 + 7 - 0) / 7 = 53.
    return (z + 7 - (weekday + 6) % 7) / 7;
}

std::int64_t TSDateComponents::secondsSinceYear(int referenceYear) const {
    return secondsBetweenYears(referenceYear, Year) + std::int64_t(DayOfYear - 1) * 86400 +
           std::int64_t(Hour) * 3600 + std::int64_t(Minute) * 60 + Second;
}

bool TSDateComponents::operator==(const TSDateComponents& o) const {
    return this == &o || (Year == o.Year && Month == o.Month && DayOfMonth == o.DayOfMonth &&
                          DayOfYear == o.DayOfYear && Hour == o.Hour && Minute == o.Minute &&
                          Second == o.Second && SubSecond == o.SubSecond);
}

bool TSDateComponents::operator<(const TSDateComponents& o) const {
    // DayOfYear is left out because year, month and day already settle it.
    if (Year != o.Year)
        return Year < o.Year;
    if (Month != o.Month)
        return Month < o.Month;
    if (DayOfMonth != o.DayOfMonth)
        return DayOfMonth < o.DayOfMonth;
    if (Hour != o.Hour)
        return Hour < o.Hour;
    if (Minute != o.Minute)
        return Minute < o.Minute;
    if (Second != o.Second)
        return Second < o.Second;
    return SubSecond < o.SubSecond;
}

bool TSDateComponents::operator>(const TSDateComponents& o) const { return !(*this < o) && !(*this == o); }

std::ostream& TSDateComponents::Dump(std::ostream& out) const {
    return out << "<TSDateComponents><Year>" << Year << "</Year><Month>" << Month << "</Month><DayOfMonth>"
               << DayOfMonth << "</DayOfMonth><DayOfYear>" << DayOfYear << "</DayOfYear><Hour>" << Hour
               << "</Hour><Minute>" << Minute << "</Minute><Second>" << Second << "</Second><SubSecond>"
               << SubSecond << "</SubSecond></TSDateComponents>";
}

double TSDate::now() {
    timeval clock{};
    struct timezone zone {};
    if (gettimeofday(&clock, &zone) != 0)
        return 0.0;
    double value = double(clock.tv_sec) + double(clock.tv_usec) / 1000000.0 - referenceDateOffset;
    if (zone.tz_dsttime != 0)
        value += 3600.0;
    // tz_minuteswest counts minutes west of Greenwich, hence the subtraction: 300 takes off 18,000
    // seconds.
    if (zone.tz_minuteswest != 0)
        value -= 60.0 * zone.tz_minuteswest;
    return value;
}

TSDate::TSDate() : seconds_(now()) {}

double TSDate::secondsSinceNow() const { return seconds_ - now(); }

std::ostream& TSDate::Dump(std::ostream& out) const {
    return out << "<TSDate>" << seconds_ << "</TSDate>";
}

std::ostream& operator<<(std::ostream& out, const TSDate& date) { return date.Dump(out); }
std::ostream& operator<<(std::ostream& out, const TSDateComponents& components) {
    return components.Dump(out);
}
