#include "TSPipeCondition.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "TSDescriptorSignal.h"
#include "TSException.h"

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

void TSPipeCondition::Signal() { TSWriteSignalByte(writeEnd); }

bool TSPipeCondition::WaitWithTimeout(std::int64_t microseconds) {
    return TSTakeSignalBytes(readEnd, microseconds);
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

bool TSPipeCondition::SignaledQ() { return TSDescriptorReadable(readEnd, 0); }
