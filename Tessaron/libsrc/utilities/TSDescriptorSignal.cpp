/*
 * Signals and waits through bytes in a descriptor. The wait alternates a poll with a read, since a
 * successful poll does not guarantee that the bytes are still there when the read runs. Both loops
 * retry after an interrupted call, and failures leave as exceptions.
 */
#include "TSDescriptorSignal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "TSException.h"
#include "TSMonotonicClock.h"
#include "TSPollSet.h"

bool TSDescriptorReadable(int descriptor, std::int64_t microseconds) {
    TSPollSet set(descriptor, 0);
    return set.wait(microseconds);
}

void TSWriteSignalByte(int writeEnd) {
    const char byte = '1';
    for (;;) {
        ssize_t written = ::write(writeEnd, &byte, 1);
        // EAGAIN counts as success: a full pipe already holds bytes that will wake a waiter.
        if (written == 1 || (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return;
        if (written < 0 && errno == EINTR)
            continue;
        TS_THROW("Write error.", 4, errno);
    }
}

bool TSTakeSignalBytes(int readEnd, std::int64_t microseconds) {
    const bool limited = microseconds != -1;
    // A time left below zero still polls once (one millisecond); the longest
    // time-outs saturate instead of overflowing the deadline.
    const std::int64_t span = microseconds > 0 ? microseconds : 0;
    const std::int64_t now = limited ? TSMonotonicMicroseconds() : 0;
    const std::int64_t deadline = span > INT64_MAX - now ? INT64_MAX : now + span;
    std::int64_t left = microseconds;
    for (;;) {
        if (!TSDescriptorReadable(readEnd, left))
            return false;
        char bytes[256];
        ssize_t count = ::read(readEnd, bytes, sizeof bytes);
        if (count > 0)
            return true;
        // At end of file a poll reports ready at once, so looping on would spin instead of
        // waiting.
        if (count == 0)
            TS_THROW("File descriptor condition detected read of 0 during auto reset.", 17, 0);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            TS_THROW("File descriptor condition detected unrecoverable error during auto reset.",
                     17, errno);
        // Another waiter took the signal: not ours, so wait on.
        if (limited) {
            // Measured against the fixed deadline, so lost races cannot stretch the wait: of
            // 500000 microseconds, 200000 spent leave 300000. Without a limit, left stays -1.
            left = deadline - TSMonotonicMicroseconds();
            if (left <= 0)
                return false;
        }
    }
}
