/*
 * Makes one TCP connection over the loopback address: one end listens on a port the system picks
 * and accepts, the other connects to that port. Both waits poll in short slices, so a yield
 * function can end them early. Listen comes before AcceptWithYield, and the caller has to carry
 * the port to the other end. Listen throws on failure, while accepting and connecting answer
 * false; the descriptors stay held until Close.
 */
#include "TSSHMConnectionPoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "TSDescriptorHelpers.h"
#include "TSException.h"
#include "TSMonotonicClock.h"
#include "TSDevice.h"
#include "TSDeviceParameters.h"
#include "TSYieldRecord.h"

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits for the events in 10 ms slices until the deadline, asking the yield
// function between slices; true when they came.
bool waitFor(int descriptor, short events, TSYieldFunction yield, void* cookie, std::int64_t microseconds) {
    const std::int64_t deadline = TSMonotonicMicroseconds() + microseconds;
    // A time of zero or less answers false without polling. An interrupted poll counts as an empty
    // slice.
    while (TSMonotonicMicroseconds() < deadline) {
        pollfd entry{descriptor, events, 0};
        int ready = ::poll(&entry, 1, 10);
        if (ready > 0)
            return (entry.revents & events) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
        if (TSCallYieldFunction(yield, cookie, nullptr) != 0)
            return false;
    }
    return false;
}

}  // namespace

void TSSHMConnectionPoint::Listen() {
    listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Port 0 lets the system choose a free port; getsockname then writes the real number into the
    // address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 1) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because the close calls in Close may overwrite errno.
        int error = errno;
        Close();
        TS_THROW("Unable to listen on the loopback connection point.", 4, error);
    }
    port = ntohs(address.sin_port);
}

bool TSSHMConnectionPoint::AcceptWithYield(TSYieldFunction yield, void* cookie, std::int64_t microseconds) {
    if (listening < 0 || !waitFor(listening, POLLIN, yield, cookie, microseconds))
        return false;
    // On Linux the accepted socket does not inherit the listener's nonblocking mode, so this end
    // blocks while the connecting end does not.
    connected = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    return connected >= 0;
}

bool TSSHMConnectionPoint::ConnectWithYield(std::uint16_t toPort, TSYieldFunction yield, void* cookie,
                                            std::int64_t microseconds) {
    connected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connected < 0)
        return false;
    sockaddr_in address = loopback(toPort);
    if (::connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS || !waitFor(connected, POLLOUT, yield, cookie, microseconds))
        return false;
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(connected, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

void TSSHMConnectionPoint::SetKeepAlive() {
    if (connected >= 0)
        (void)ts_set_keepalive(connected);
}

void TSSHMConnectionPoint::Close() {
    if (connected >= 0)
        ::close(connected);
    if (listening >= 0)
        ::close(listening);
    // With both at -1 a second Close does nothing, and AcceptWithYield answers false.
    connected = listening = -1;
}
