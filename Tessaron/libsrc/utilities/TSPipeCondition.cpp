#include "TSPipeCondition.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "TSException.h"
#include "TSPollSet.h"

namespace {

std::int64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool readable(int descriptor, std::int64_t microseconds) {
    TSPollSet set(descriptor, 0);
    return set.wait(microseconds);
}

}  // namespace

TSPipeCondition::TSPipeCondition() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        TS_THROW("Pipe error.", 4, errno);
    readEnd = ends[0];
    writeEnd = ends[1];
    // Both ends non-blocking: a waiter must never sleep in read(), and a
    // signaller must never sleep on a pipe that is full (already signalled).
    if (::fcntl(readEnd, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(writeEnd, F_SETFL, O_NONBLOCK) != 0) {
        int error = errno;
        ::close(readEnd);
        ::close(writeEnd);
        TS_THROW("Fcntl error.", 4, error);
    }
}

TSPipeCondition::~TSPipeCondition() {
    ::close(readEnd);
    ::close(writeEnd);
}

void TSPipeCondition::Signal() {
    const char byte = '1';
    for (;;) {
        ssize_t written = ::write(writeEnd, &byte, 1);
        if (written == 1 || (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return;
        if (written < 0 && errno == EINTR)
            continue;
        TS_THROW("Write error.", 4, errno);
    }
}

bool TSPipeCondition::WaitWithTimeout(std::int64_t microseconds) {
    bool limited = microseconds >= 0;
    std::int64_t deadline = limited ? monotonicMicroseconds() + microseconds : 0;
    std::int64_t left = microseconds;
    for (;;) {
        if (!readable(readEnd, limited ? left : -1))
            return false;
        char bytes[256];
        ssize_t count = ::read(readEnd, bytes, sizeof bytes);
        if (count > 0)
            return true;
        if (count == 0)
            TS_THROW("File descriptor condition detected read of 0 during auto reset.", 17, 0);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            TS_THROW("File descriptor condition detected unrecoverable error during auto reset.",
                     17, errno);
        // Another waiter took the signal: not ours, so wait on.
        if (limited) {
            left = deadline - monotonicMicroseconds();
            if (left <= 0)
                return false;
        }
    }
}

void TSPipeCondition::Reset() {
    char bytes[256];
    for (;;) {
        ssize_t count = ::read(readEnd, bytes, sizeof bytes);
        if (count > 0 || (count < 0 && errno == EINTR))
            continue;
        return;  // empty (EAGAIN) or broken: nothing more to drain
    }
}

bool TSPipeCondition::SignaledQ() { return readable(readEnd, 0); }
