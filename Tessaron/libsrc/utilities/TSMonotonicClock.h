#pragma once
// The monotonic clock of the library's waits: deadlines that setting the
// system clock neither cuts short nor stretches.

#include <time.h>

#include <cstdint>

// Microseconds of the monotonic clock since an arbitrary start.
std::int64_t TSMonotonicMicroseconds();

// The monotonic instant the given number of microseconds (0 or more) from
// now, for pthread_cond_timedwait on a condition set to CLOCK_MONOTONIC.
// Example: timespec deadline = TSMonotonicDeadline(250000);
timespec TSMonotonicDeadline(std::int64_t microseconds);
