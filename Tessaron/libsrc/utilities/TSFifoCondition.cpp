#include "TSFifoCondition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "TSException.h"
#include "TSPollSet.h"
#include "TSSyncObjectNameRecord.h"
#include "TSThreadModule.h"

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

bool writable(int descriptor) {
    TSPollSet set(descriptor, 1);
    return set.wait(0) && set.isReadyFor(descriptor, 1);
}

}  // namespace

TSFifoCondition::TSFifoCondition(const TSString& name, bool openExisting)
    : objectName(name), openedExisting(openExisting) {
    TSCheckSyncObjectDirectory();
    fifoPath = TSSyncObjectPath(name);
    const bool created = !openExisting;
    if (created && ::mkfifo(fifoPath.c_str(), 0600) != 0)
        TS_THROW("Mkfifo error.", 4, errno);
    auto fail = [&](const char* message, int error) {
        if (readEnd >= 0)
            ::close(readEnd);
        if (writeEnd >= 0)
            ::close(writeEnd);
        if (created)
            ::unlink(fifoPath.c_str());
        TS_THROW(message, 4, error);
    };
    readEnd = ::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (readEnd < 0)
        fail("Open error.", errno);
    struct stat status {};
    if (::fstat(readEnd, &status) != 0)
        fail("Open error.", errno);
    // Opening "an existing FIFO" that is a plain file would give a condition
    // that is always signalled.
    if (!S_ISFIFO(status.st_mode))
        fail("Open error.", EINVAL);
    // Our own read end is open, so this neither blocks nor fails with ENXIO;
    // non-blocking, so a signaller never sleeps on a full FIFO.
    writeEnd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (writeEnd < 0)
        fail("Open error.", errno);
    if (created)
        (void)::fchmod(readEnd, 0600);  // whatever the umask let through
    try {
        TSSmartPointer<TSSyncObjectNameRecordManager> records =
            TSSyncObjectNameRecordManager::sharedManager();
        if (!records.isEmpty())
            records->addRecordForName(name, TSSyncObjectFifoCondition);
    } catch (const TSException&) {
        // A broken record directory never stops the condition from working.
    }
}

TSFifoCondition::~TSFifoCondition() {
    ::close(readEnd);
    ::close(writeEnd);
    if (!openedExisting)
        ::unlink(fifoPath.c_str());
    try {
        TSSmartPointer<TSSyncObjectNameRecordManager> records =
            TSSyncObjectNameRecordManager::sharedManager();
        if (!records.isEmpty())
            records->queueRemoval(objectName, TSSyncObjectFifoCondition);
    } catch (...) {
        // Nothing escapes a destructor.
    }
}

void TSFifoCondition::Signal() {
    if (!writable(writeEnd))
        return;  // full: already signalled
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

bool TSFifoCondition::WaitWithTimeout(std::int64_t microseconds) {
    const bool limited = microseconds >= 0;
    const std::int64_t deadline = limited ? monotonicMicroseconds() + microseconds : 0;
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
        // Another waiter took the byte first: wait on for the time that is left.
        if (limited) {
            left = deadline - monotonicMicroseconds();
            if (left <= 0)
                return false;
        }
    }
}

void TSFifoCondition::Reset() {
    if (!readable(readEnd, 0))
        return;
    char bytes[256];
    (void)!::read(readEnd, bytes, sizeof bytes);
}

bool TSFifoCondition::SignaledQ() { return readable(readEnd, 0); }
