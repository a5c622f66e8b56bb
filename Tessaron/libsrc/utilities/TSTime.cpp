/*
 * Does arithmetic and comparison on times kept as whole seconds plus a microsecond part below
 * 1,000,000. Sums and differences work on the integers with a carry or borrow, while products and
 * quotients go through double and setFromSeconds. Overloads taking a plain number read it as
 * microseconds and convert it with fromCount first.
 */
#include "TSTime.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "TSException.h"

TSTime::TSTime() { setToNow(); }

// 2500000 becomes 2 seconds and 500000 microseconds.
TSTime::TSTime(unsigned long microseconds)
    : seconds_(microseconds / 1000000), microseconds_(microseconds % 1000000) {}

void TSTime::setToNow() {
    timeval now{};
    if (gettimeofday(&now, nullptr) < 0)
        TS_THROW("Gettimeofday error.", 4, errno);
    seconds_ = static_cast<std::uint64_t>(now.tv_sec);
    microseconds_ = static_cast<std::uint64_t>(now.tv_usec);
}

int TSTime::sleepMicroseconds(std::uint64_t microseconds) {
    timeval pause{};
    pause.tv_sec = static_cast<time_t>(microseconds / 1000000);
    pause.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    // An interrupted pause is not resumed; the caller sees -1 and decides.
    return select(0, nullptr, nullptr, nullptr, &pause);
}

bool TSTime::operator==(const TSTime& o) const {
    return seconds_ == o.seconds_ && microseconds_ == o.microseconds_;
}
bool TSTime::operator<(const TSTime& o) const {
    return seconds_ < o.seconds_ || (seconds_ == o.seconds_ && microseconds_ < o.microseconds_);
}
bool TSTime::operator<=(const TSTime& o) const { return !(o < *this); }
bool TSTime::operator>=(const TSTime& o) const { return !(*this < o); }
bool TSTime::operator>(const TSTime& o) const { return o < *this; }
bool TSTime::operator==(std::uint64_t count) const { return *this == fromCount(count); }
bool TSTime::operator<(std::uint64_t count) const { return *this < fromCount(count); }
bool TSTime::operator<=(std::uint64_t count) const { return *this <= fromCount(count); }
bool TSTime::operator>=(std::uint64_t count) const { return *this >= fromCount(count); }
bool TSTime::operator>(std::uint64_t count) const { return *this > fromCount(count); }

TSTime& TSTime::operator+=(const TSTime& o) {
    // Both parts are below 1,000,000, so one carry is enough: 1:700000 plus 2:600000 gives
    // 1300000, which becomes 4:300000.
    std::uint64_t micro = microseconds_ + o.microseconds_;
    std::uint64_t carry = 0;
    if (micro >= 1000000) {
        micro -= 1000000;
        carry = 1;
    }
    seconds_ = seconds_ + o.seconds_ + carry;
    microseconds_ = micro;
    return *this;
}

TSTime& TSTime::operator+=(std::uint64_t count) { return *this += fromCount(count); }

TSTime& TSTime::operator-=(const TSTime& o) {
    // Tested before any field changes, so a refused subtraction leaves the value intact and the
    // unsigned fields cannot wrap.
    if (*this < o)
        TS_THROW("Negative time values not allowed.", 22, 0);
    if (microseconds_ >= o.microseconds_) {
        seconds_ -= o.seconds_;
        microseconds_ -= o.microseconds_;
    } else {
        // Borrows one second, which is there because this time is not smaller: 5:200000 minus
        // 2:700000 gives 2:500000.
        seconds_ = seconds_ - o.seconds_ - 1;
        microseconds_ = microseconds_ + 1000000 - o.microseconds_;
    }
    return *this;
}

TSTime& TSTime::operator-=(std::uint64_t count) { return *this -= fromCount(count); }

void TSTime::setFromSeconds(double value) {
    // Results beyond the fields' range (or not a number, from a division by
    // zero) saturate instead of invoking undefined conversions.
    constexpr double limit = 18446744073709551615.0;
    // Written as a negation so that not-a-number, which fails every comparison, also lands here:
    // zero divided by zero gives zero.
    if (!(value > 0)) {
        seconds_ = 0;
        microseconds_ = 0;
        return;
    }
    // Catches infinity too, so a positive time divided by zero becomes the largest value.
    if (value >= limit) {
        seconds_ = std::numeric_limits<std::uint64_t>::max();
        microseconds_ = 999999;
        return;
    }
    double whole = std::trunc(value);
    seconds_ = static_cast<std::uint64_t>(whole);
    // The fraction is cut off, not rounded, to whole microseconds.
    std::uint64_t micro = static_cast<std::uint64_t>((value - whole) * 1000000.0);
    microseconds_ = micro > 999999 ? 999999 : micro;
}

TSTime& TSTime::operator*=(const TSTime& o) {
    setFromSeconds(inSeconds() * o.inSeconds());
    return *this;
}
// The count is microseconds here as well: multiplying by 2000000 doubles the time, multiplying by
// 2 scales it by 0.000002.
TSTime& TSTime::operator*=(std::uint64_t count) { return *this *= fromCount(count); }
TSTime& TSTime::operator/=(const TSTime& o) {
    setFromSeconds(inSeconds() / o.inSeconds());
    return *this;
}
TSTime& TSTime::operator/=(std::uint64_t count) { return *this /= fromCount(count); }

TSTime& TSTime::operator++() {
    if (++microseconds_ == 1000000) {
        microseconds_ = 0;
        ++seconds_;
    }
    return *this;
}

// Borrows across the second: 2:0 becomes 1:999999.
TSTime& TSTime::operator--() {
    if (microseconds_ > 0) {
        --microseconds_;
    } else if (seconds_ > 0) {
        --seconds_;
        microseconds_ = 999999;
    } else {
        TS_THROW("Negative time values not allowed.", 22, 0);
    }
    return *this;
}

// One second and five microseconds print as 1:5 and a space, so the text is not a decimal
// fraction.
std::ostream& TSTime::print(std::ostream& out) const {
    return out << seconds_ << ':' << microseconds_ << ' ';
}

std::ostream& operator<<(std::ostream& out, const TSTime& time) { return time.print(out); }
