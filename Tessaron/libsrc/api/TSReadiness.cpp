// Whether a read would proceed now, and waiting until one of several links
// can be read. Each device type offers a descriptor that becomes readable
// when input arrives; the wait polls them all. The descriptors of loopback
// streams and in-process devices only signal that something happened: they
// are drained and the link is asked again.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "TSEnvironment.h"
#include "TSLinkIO.h"
#include "TSReadyParallelEnv.h"

namespace {

constexpr std::int64_t kLoopbackType = 5;
constexpr std::int64_t kIntraProcessType = 15;
constexpr int kStackLinks = 20;

// The descriptor selector of a device type; 0 for a type not in the table.
unsigned descriptorSelector(std::int64_t type) {
    switch (type) {
    case 1: return 0x80000100u;
    case 2:
    case 12: return 0x80000200u;
    case kLoopbackType: return 0x80000500u;
    case 14: return 0x80000E00u;
    case kIntraProcessType: return 0x80000F00u;
    default: return 0;
    }
}

bool deviceType(TSLINK link, std::int64_t* type) {
    long size = sizeof *type;
    return TSDeviceInformation(link, 0x80000000u, type, &size) == 1 && size == sizeof *type;
}

// Time-out in milliseconds: -1 none; a wait below one millisecond still waits one.
int timeoutMilliseconds(long seconds, long microseconds) {
    if (seconds == -1 && microseconds == -1)
        return -1;
    std::int64_t total = static_cast<std::int64_t>(seconds) * 1000000 + microseconds;
    if (total < 0)
        return 0;
    std::int64_t ms = total / 1000;
    if (ms == 0 && seconds == 0 && microseconds >= 1 && microseconds <= 999)
        ms = 1;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Empties a signalling descriptor: false on a failure other than "nothing there".
bool drain(int descriptor) {
    char scratch[256];
    ssize_t n = read(descriptor, scratch, sizeof scratch);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

int wait(TSENV environment, TSLINK* links, int n, long seconds, long microseconds) {
    if (n == 0)
        return -3;
    if (environment == nullptr || environment->ready == nullptr || links == nullptr || n < 0)
        return -1;
    // Poll records of this call only: the stack for common sizes.
    pollfd local[kStackLinks];
    std::int32_t localDescriptors[kStackLinks];
    std::vector<pollfd> heap;
    std::vector<std::int32_t> heapDescriptors;
    pollfd* records = local;
    std::int32_t* descriptors = localDescriptors;
    if (n > kStackLinks) {
        try {
            heap.resize(static_cast<std::size_t>(n));
            heapDescriptors.resize(static_cast<std::size_t>(n));
        } catch (...) {
            return -1;
        }
        records = heap.data();
        descriptors = heapDescriptors.data();
    }
    for (int i = 0; i < n; ++i) {
        TSLINK link = links[i];
        if (link == nullptr)
            return -1;
        // A request just put is on its way before its answer is awaited.
        TSFlushOutput(link);
        if (TSHasPendingInput(link) == 1)
            return i;
        std::int64_t type = 0;
        if (!deviceType(link, &type))
            return -1;
        unsigned selector = descriptorSelector(type);
        if (selector == 0)
            return -1;
        std::int32_t descriptor = -1;
        long size = sizeof descriptor;
        if (TSDeviceInformation(link, selector, &descriptor, &size) != 1 || descriptor < 0)
            return -1;
        descriptors[i] = descriptor;
        records[i] = pollfd{descriptor, POLLIN, 0};
    }
    if (!environment->ready->record(descriptors, n))
        return -1;

    const int timeout = timeoutMilliseconds(seconds, microseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    bool first = true;
    for (;;) {
        // The first poll waits the whole time; after an interruption or an
        // empty wake-up only the time left (rounded up), never more.
        int left = timeout;
        if (timeout > 0 && !first) {
            auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            left = remaining.count() > 0 ? static_cast<int>((remaining.count() + 999) / 1000) : 0;
        }
        first = false;
        for (int i = 0; i < n; ++i)
            records[i].revents = 0;
        int ready = poll(records, static_cast<nfds_t>(n), left);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            return -2;
        int chosen = -1;
        for (int i = 0; i < n && chosen < 0; ++i) {
            if (records[i].revents & POLLIN)
                chosen = i;
            else if (records[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                return i;
        }
        if (chosen < 0)
            return -1;
        std::int64_t type = 0;
        if (!deviceType(links[chosen], &type))
            return chosen;
        if (type != kLoopbackType && type != kIntraProcessType)
            return chosen;
        if (!drain(records[chosen].fd))
            return -1;
        if (type == kLoopbackType || TSHasPendingInput(links[chosen]) == 1)
            return chosen;
        // An empty wake-up: wait again, for the time left only.
    }
}

}  // namespace

extern "C" {

int TSHasPendingInput(TSLINK link) {
    if (link == nullptr)
        return 0;
    return TSGuarded(nullptr, 1, [&]() -> int {
        TSLinkLock hold(link);
        int error = link->errorNumber();
        if (error == kTSErrorConnectionLost)
            return -1;
        if (error == kTSErrorDeferred) {
            device_kebab* stream = link->stream;
            if (stream == nullptr)
                return 0;
            if (stream->loopback != 0)
                return 1;
            if (stream->device.isEmpty())
                return 0;
            std::int64_t deviceError = 0;
            bool readyNow = stream->device->ConnectReadyQ(&deviceError);
            if (deviceError != 0)
                return -1;
            return readyNow ? 1 : 0;
        }
        // Another error stays: the next read meets it.
        if (error != kTSErrorNone && error != kTSErrorPeerClosed)
            return 1;
        if (link->stream == nullptr)
            return 0;
        int code = TSTokenReader::skipEndMarkers(TS_READER(link));
        if (code == kTSErrorNothingToRead) {
            // Nothing buffered: a stream that failed (peer gone) is news too.
            int streamError = link->cursor.lastError;
            if (streamError != kTSErrorNone && streamError != kTSErrorAborted) {
                link->setError(streamError);
                return 1;
            }
            link->setError(kTSErrorNone);
            return 0;
        }
        link->setError(code);
        return 1;
    });
}

int TSPollLinks(TSENV environment, TSLINK* links, int n, long seconds, long microseconds) {
    return TSGuarded(nullptr, -1, [&] { return wait(environment, links, n, seconds, microseconds); });
}

int TSWaitForInput(TSLINK link) {
    if (link == nullptr)
        return 2;
    TSLINK one[1] = {link};
    return TSPollLinks(TSLinkEnvironment(link), one, 1, -1, -1) == 0 ? 1 : 2;
}

int TSWaitForInputWithCallback(TSLINK link, int (*function)(TSLINK)) {
    if (link == nullptr)
        return 2;
    TSLINK one[1] = {link};
    TSENV environment = TSLinkEnvironment(link);
    for (;;) {
        int result = TSPollLinks(environment, one, 1, 0, 50000);
        if (result == 0)
            return 1;
        if (result != -2)
            return 2;
        if (function != nullptr && function(link) == 1)
            return 4;
    }
}

}  // extern "C"
