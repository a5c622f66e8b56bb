/*
 * Reads CLOCK_MONOTONIC, either as a microsecond count or as an absolute deadline.
 */
#include "TSMonotonicClock.h"

std::int64_t TSMonotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

timespec TSMonotonicDeadline(std::int64_t microseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t seconds = microseconds / 1000000;
    long nanoseconds = now.tv_nsec + static_cast<long>(microseconds % 1000000) * 1000;
    // Both parts are below one second, so one carry suffices: 900,000,000 + 250,000,000 becomes
    // one second and 150,000,000 ns.
    if (nanoseconds >= 1000000000L) {
        nanoseconds -= 1000000000L;
        seconds += 1;
    }
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(seconds);
    deadline.tv_nsec = nanoseconds;
    return deadline;
}
