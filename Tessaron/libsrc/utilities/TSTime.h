#pragma once
// TSTime: an exact time value of whole seconds and microseconds, used both as
// a reading of the system clock (since 1970-01-01 00:00:00 UTC) and as a
// duration. The microseconds stay below 1,000,000 after every operation.

#include <cstdint>
#include <ostream>

#include "TSObject.h"

class TSTime : public TSObject {
public:
    // The clock now (gettimeofday); a failing clock throws "Gettimeofday
    // error." (code 4, errno).
    TSTime();
    TSTime(const TSTime&) = default;
    TSTime& operator=(const TSTime&) = default;
    // A count of microseconds.
    explicit TSTime(unsigned long microseconds);
    ~TSTime() override = default;

    void setToNow();
    std::uint64_t seconds() const { return seconds_; }
    std::uint64_t microseconds() const { return microseconds_; }
    std::uint64_t inMicroseconds() const { return seconds_ * 1000000 + microseconds_; }

    // Blocks the calling thread with select() on no descriptors; returns
    // select's result (-1 when a signal cut the pause short).
    // Example: TSTime::sleepMicroseconds(1000);
    static int sleepMicroseconds(std::uint64_t microseconds);

    bool operator==(const TSTime& other) const;
    bool operator<(const TSTime& other) const;
    bool operator<=(const TSTime& other) const;
    bool operator>=(const TSTime& other) const;
    bool operator>(const TSTime& other) const;
    bool operator==(std::uint64_t count) const;
    bool operator<(std::uint64_t count) const;
    bool operator<=(std::uint64_t count) const;
    bool operator>=(std::uint64_t count) const;
    bool operator>(std::uint64_t count) const;

    TSTime& operator+=(const TSTime& other);
    TSTime& operator+=(std::uint64_t count);
    // A result below zero throws "Negative time values not allowed." (code 22)
    // and leaves this time unchanged.
    TSTime& operator-=(const TSTime& other);
    TSTime& operator-=(std::uint64_t count);
    // Products and quotients of the two values taken as seconds.
    TSTime& operator*=(const TSTime& other);
    TSTime& operator*=(std::uint64_t count);
    TSTime& operator/=(const TSTime& other);
    TSTime& operator/=(std::uint64_t count);
    TSTime& operator++();
    // At zero throws "Negative time values not allowed." (code 22).
    TSTime& operator--();

    // "<seconds>:<microseconds> " without padding.
    std::ostream& print(std::ostream& out) const;

private:
    TSTime(std::uint64_t seconds, std::uint64_t microseconds, int) : seconds_(seconds), microseconds_(microseconds) {}
    static TSTime fromCount(std::uint64_t count) { return TSTime(count / 1000000, count % 1000000, 0); }
    double inSeconds() const { return double(seconds_) + double(microseconds_) / 1000000.0; }
    void setFromSeconds(double value);

    std::uint64_t seconds_ = 0;
    std::uint64_t microseconds_ = 0;
};

std::ostream& operator<<(std::ostream& out, const TSTime& time);
