/*
 * Turns a date into text by following a pattern of letters. The pattern is read byte by byte: a
 * run of one known letter builds a state object that counts the run, and any other byte is copied
 * through. When the run ends, the state formats the date's fields, using its count to choose
 * between number, padded number, short name, long name or initial. The small helpers at the top do
 * the padding and name lookup for all the states.
 */
#include "TSDateFormatter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Both day tables start at Sunday because dayOfWeekOf returns 0 for Sunday. The short names run
// from three to five letters, so output built from them has no fixed width.
const char* const kShortDays[7] = {"Sun", "Mon", "Tues", "Wed", "Thurs", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "April", "May", "Jun",
                                      "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// value in decimal with at least `width` digits; a negative value keeps its
// sign in front of the zeros ("-0042").
TSString padded(long long value, int width) {
    bool negative = value < 0;
    // Negating after the cast to unsigned keeps the most negative long long well defined, where
    // -value would overflow.
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    TSString digits;
    // The body runs once even for 0, so zero gives "0" and not an empty string.
    do {
        digits.insert(digits.begin(), char('0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    while (static_cast<int>(digits.size()) < width)
        digits.insert(digits.begin(), '0');
    if (negative)
        digits.insert(digits.begin(), '-');
    return digits;
}

TSString plain(long long value) { return padded(value, 1); }

// One character before a text. Built by appending: GCC 12 at -O2 warns
// falsely (-Wrestrict) on a literal added to a temporary string.
TSString prefixed(char first, const TSString& rest) {
    TSString text(1, first);
    text += rest;
    return text;
}

// Runs of 2 pad to two digits; every other length writes the number as is.
TSString twoOrPlain(long long value, int count) { return count == 2 ? padded(value, 2) : plain(value); }

// Name lookups guarded against fields out of range (a clamped date).
const char* nameAt(const char* const* table, int size, int index) {
    return index >= 0 && index < size ? table[index] : "";
}

// Picks the form of a name by run length: 3 short, 4 long, 5 the first letter of the long name.
// Runs of 1 or 2 give the short name only when shortFromOne is set; every other length gives an
// empty string.
TSString namedForm(const char* shortName, const char* longName, int count, bool shortFromOne) {
    if (count == 4)
        return longName;
    // An out-of-range field arrives here as "", and taking one character of that would put the
    // terminating zero byte into the text.
    if (count == 5)
        return TSString(longName, longName[0] != '\0' ? 1 : 0);
    if (count == 3 || (shortFromOne && count < 3))
        return shortName;
    return TSString();
}

int dayOfWeekOf(const TSDateComponents& c) {
    // Days counted from a known Monday (2001-01-01), so years below 1 work too.
    std::int64_t days = c.secondsSinceYear(2001);
    // Rounds down instead of toward zero, so moments before 2001 fall on the right day. One second
    // before the start gives -((1 + 86399) / 86400) = -1, the day before.
    days = days >= 0 ? days / 86400 : -((-days + 86399) / 86400);
    // Day 0 is a Monday, which is index 1 in the name tables, hence the added 1. The remainder can
    // be negative for early dates, so 7 is added back: days = -3 gives -2, then 5, a Friday.
    long long weekday = (1 + days) % 7;
    return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

}  // namespace

TSDateSymbolState* TSDateSymbolState::create() { return new TSDateSymbolState; }

TSString TSDateSymbolState::Format(const TSDateComponents&) const { return TSString(); }

// Shared by every kind's Dump; name becomes the enclosing tag, so the output shows which kind was
// dumped.
std::ostream& TSDateSymbolState::dumpAs(std::ostream& out, const char* name) const {
    return out << '<' << name << "><Count>" << Count << "</Count></" << name << '>';
}

std::ostream& TSDateSymbolState::Dump(std::ostream& out) const { return dumpAs(out, "TSDateSymbolState"); }

std::ostream& operator<<(std::ostream& out, const TSDateSymbolState& state) { return state.Dump(out); }

// Defines the members that differ between kinds only by class name; #Kind turns that name into the
// dump tag. Format is not covered, so a kind added to the list also needs its own definition
// below.
#define TS_DATE_STATE_COMMON(Kind)                                                                  \
    Kind* Kind::create() { return new Kind; }                                                       \
    std::ostream& Kind::Dump(std::ostream& out) const { return dumpAs(out, #Kind); }               \
    std::ostream& operator<<(std::ostream& out, const Kind& state) { return state.Dump(out); }

TS_DATE_STATE_COMMON(TSEraState)
TS_DATE_STATE_COMMON(TSYearState)
TS_DATE_STATE_COMMON(TSQuarterState)
TS_DATE_STATE_COMMON(TSMonthState)
TS_DATE_STATE_COMMON(TSWeekOfYearState)
TS_DATE_STATE_COMMON(TSWeekOfMonthState)
TS_DATE_STATE_COMMON(TSDayOfMonthState)
TS_DATE_STATE_COMMON(TSDayOfYearState)
TS_DATE_STATE_COMMON(TSDayOfWeekState)
TS_DATE_STATE_COMMON(TSPeriodState)
TS_DATE_STATE_COMMON(TSStandardHourState)
TS_DATE_STATE_COMMON(TSMilitaryHourState)
TS_DATE_STATE_COMMON(TSNonStandardHourState)
TS_DATE_STATE_COMMON(TSNonStandardMilitaryHourState)
TS_DATE_STATE_COMMON(TSMinuteState)
TS_DATE_STATE_COMMON(TSStandardSecondState)
TS_DATE_STATE_COMMON(TSFractionalSecondState)

#undef TS_DATE_STATE_COMMON

TSString TSEraState::Format(const TSDateComponents& c) const {
    // Year 0 counts as BC.
    bool ad = c.year() > 0;
    if (Count <= 3)
        return ad ? "AD" : "BC";
    if (Count == 4)
        return ad ? "Anno Domini" : "Before Christ";
    if (Count == 5)
        return ad ? "A" : "B";
    return TSString();
}

TSString TSYearState::Format(const TSDateComponents& c) const {
    long long year = c.year();
    if (Count == 2) {
        // Years up to 0 keep their sign: "-" and the two low digits.
        long long low = std::llabs(year) % 1000 % 100;
        return year <= 0 ? prefixed('-', padded(low, 2)) : padded(low, 2);
    }
    // The sign is put on by hand because padded gives 0 none. The width covers digits only, so
    // year -44 with a run of 4 becomes "-0044".
    if (year <= 0)
        return prefixed('-', padded(-year, Count == 1 ? 1 : Count));
    return Count == 1 ? plain(year) : padded(year, Count);
}

TSString TSQuarterState::Format(const TSDateComponents& c) const {
    // Integer division groups the months by three: May gives (5 - 1) / 3 + 1 = 2.
    int quarter = (c.month() - 1) / 3 + 1;
    if (Count <= 2)
        return padded(quarter, 2);
    if (Count == 3)
        return prefixed('Q', plain(quarter));
    if (Count == 4) {
        // Indexed by the quarter itself, so entry 0 is just a filler. Each suffix carries the
        // space before the next word, as in "2nd quarter".
        static const char* const kSuffix[5] = {"th ", "st ", "nd ", "rd ", "th "};
        return plain(quarter) + nameAt(kSuffix, 5, quarter) + "quarter";
    }
    return TSString();
}

TSString TSMonthState::Format(const TSDateComponents& c) const {
    // A single letter pads as well, so May is "05" for runs of 1 and 2 alike.
    if (Count <= 2)
        return padded(c.month(), 2);
    int index = c.month() - 1;
    return namedForm(nameAt(kShortMonths, 12, index), nameAt(kLongMonths, 12, index), Count, false);
}

TSString TSWeekOfMonthState::Format(const TSDateComponents& c) const {
    return Count == 1 ? plain(c.weekOfMonth()) : TSString();
}

TSString TSWeekOfYearState::Format(const TSDateComponents& c) const { return twoOrPlain(c.weekOfYear(), Count); }

TSString TSDayOfMonthState::Format(const TSDateComponents& c) const { return twoOrPlain(c.dayOfMonth(), Count); }

TSString TSDayOfYearState::Format(const TSDateComponents& c) const {
    if (Count == 3)
        return padded(c.dayOfYear(), 3);
    return twoOrPlain(c.dayOfYear(), Count);
}

TSString TSDayOfWeekState::Format(const TSDateComponents& c) const {
    int day = dayOfWeekOf(c);
    return namedForm(nameAt(kShortDays, 7, day), nameAt(kLongDays, 7, day), Count, true);
}

TSString TSPeriodState::Format(const TSDateComponents& c) const { return c.hour() < 12 ? "AM" : "PM"; }

TSString TSStandardHourState::Format(const TSDateComponents& c) const {
    // Twelve-hour clock from 1 to 12: hour 0 shows as 12, 12 stays, and 13 becomes 1.
    int hour = c.hour();
    if (hour == 0)
        hour = 12;
    else if (hour >= 13)
        hour -= 12;
    return twoOrPlain(hour, Count);
}

TSString TSMilitaryHourState::Format(const TSDateComponents& c) const { return twoOrPlain(c.hour(), Count); }

TSString TSNonStandardHourState::Format(const TSDateComponents& c) const {
    int hour = c.hour();
    // Twelve-hour clock from 0 to 11, so both midnight and noon show as 0.
    return twoOrPlain(hour < 12 ? hour : hour - 12, Count);
}

TSString TSNonStandardMilitaryHourState::Format(const TSDateComponents& c) const {
    return twoOrPlain(c.hour() + 1, Count);
}

TSString TSMinuteState::Format(const TSDateComponents& c) const { return twoOrPlain(c.minute(), Count); }

TSString TSStandardSecondState::Format(const TSDateComponents& c) const { return twoOrPlain(c.second(), Count); }

TSString TSFractionalSecondState::Format(const TSDateComponents& c) const {
    // Nine digits is all a double's fraction holds; longer runs go on in zeros.
    int digits = Count < 9 ? Count : 9;
    double scale = 1.0;
    for (int i = 0; i < digits; ++i)
        scale *= 10.0;
    double fraction = c.subSecond();
    // Written as a negated test so that NaN, which fails every comparison, also becomes 0.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    // Cuts off instead of rounding, so 0.999 with two digits gives "99" and not a three-digit
    // "100". Leading zeros come from padded: 0.0426 with three digits gives 42, then "042".
    double scaled = std::floor(fraction * scale);
    // A fraction of 1.0 or more is held at all nines, which keeps the text at the requested number
    // of digits.
    if (scaled >= scale)
        scaled = scale - 1.0;
    TSString text = padded(static_cast<long long>(scaled), digits);
    if (Count > 9)
        text.append(static_cast<std::size_t>(Count - 9), '0');
    return text;
}

namespace {

// The state kind of a pattern letter, or -1 for any other byte.
int letterIndex(char letter) {
    static const char kLetters[] = "GyQqMLWwdDEeahHKkmsS";
    for (int i = 0; kLetters[i] != '\0'; ++i)
        if (kLetters[i] == letter)
            return i;
    return -1;
}

// Expects a letter that letterIndex accepts. 'S' has no case of its own and lands in the default,
// so a letter added to kLetters without a case here would print fractional seconds. The caller
// owns the returned object.
TSDateSymbolState* stateForLetter(char letter) {
    switch (letter) {
    case 'G': return TSEraState::create();
    case 'y': return TSYearState::create();
    case 'Q':
    case 'q': return TSQuarterState::create();
    case 'M':
    case 'L': return TSMonthState::create();
    case 'W': return TSWeekOfMonthState::create();
    case 'w': return TSWeekOfYearState::create();
    case 'd': return TSDayOfMonthState::create();
    case 'D': return TSDayOfYearState::create();
    case 'E':
    case 'e': return TSDayOfWeekState::create();
    case 'a': return TSPeriodState::create();
    case 'h': return TSStandardHourState::create();
    case 'H': return TSMilitaryHourState::create();
    case 'K': return TSNonStandardHourState::create();
    case 'k': return TSNonStandardMilitaryHourState::create();
    case 'm': return TSMinuteState::create();
    case 's': return TSStandardSecondState::create();
    default: return TSFractionalSecondState::create();
    }
}

}  // namespace

TSString TSDateFormatter::stringFromDate(const TSDate& date) const {
    const TSDateComponents fields = date.components();
    TSStringStream out;
    std::unique_ptr<TSDateSymbolState> pending;
    int pendingLetter = -1;  // the letter whose run is pending: the flag belongs to the letter
    // Writes the pending run, if there is one, and clears both variables together. If
    // pendingLetter kept its value, the second d in "d-d" would be taken for a continued run and
    // increment an empty pointer.
    auto flush = [&] {
        if (pending) {
            out << pending->Format(fields);
            pending.reset();
        }
        pendingLetter = -1;
    };
    for (char byte : TSString(pattern.c_str())) {
        // Runs are compared by letter index, not by state kind, so "Qq" is two runs of one
        // although both letters build a quarter state.
        int letter = letterIndex(byte);
        if (letter >= 0 && letter == pendingLetter) {
            ++*pending;
        } else if (letter >= 0) {
            flush();
            pending.reset(stateForLetter(byte));
            pendingLetter = letter;
        } else {
            // The run must be written before the literal byte to keep the pattern's order. Quote
            // marks have no special meaning here and are copied like other bytes, and so are the
            // bytes of multi-byte characters.
            flush();
            out << byte;
        }
    }
    // A run at the end of the pattern has no following byte to close it, so without this call
    // "yyyy-MM" would lose its month.
    flush();
    return out.str();
}

std::ostream& TSDateFormatter::Dump(std::ostream& out) const {
    return out << "<TSDateFormatter><Format>" << pattern << "</Format></TSDateFormatter>";
}

std::ostream& operator<<(std::ostream& out, const TSDateFormatter& formatter) { return formatter.Dump(out); }
