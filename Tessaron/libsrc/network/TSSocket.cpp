/*
 * Wraps a POSIX socket descriptor, and sets of them, in objects that turn most failures into
 * exceptions. The state sits in a core object that holds the descriptor, its family and type, and
 * a closed flag; operations fetch it through checks that throw when it is absent, closed or of the
 * wrong kind. The plain calls go straight to the system, while the yield and time-out variants
 * alternate short polls with a question to the caller or a look at a deadline. Sends are the
 * exception to throwing: they hand a failed call back as -1 with errno set.
 */
#include "TSSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "TSException.h"
#include "TSIPAddress.h"
#include "TSMonotonicClock.h"

namespace {

const char* const noCore = "Socket core does not exist.";
const char* const closedMessage = "Socket is closed.";

int protocolOfFamily(int family) {
    // The library's IP protocol number for each address family.
    static const int table[16] = {3, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 4};
    // The table starts at family 1: AF_INET is 2 and gives table[1], which is 1; AF_INET6 is 10
    // and gives table[9], which is 2. Families outside 1 to 16 give 0.
    return family >= 1 && family <= 16 ? table[family - 1] : 0;
}

int libraryType(int type) {
    // The flags sit above the low four bits, so SOCK_STREAM | SOCK_CLOEXEC still comes out as 1.
    int base = type & 0xf;  // without SOCK_NONBLOCK / SOCK_CLOEXEC
    return base >= 1 && base <= 3 ? base : 0;
}

// One poll() on one descriptor for the given events. A signal does not end
// the wait early: it goes on with the time that is left (SIGIO may land on
// any thread). Returns the reported events, 0 on time-out.
short pollOne(int descriptor, short events, std::int64_t microseconds) {
    pollfd entry{descriptor, events, 0};
    // Fixed once before the loop, so repeated signals cannot stretch the total wait.
    std::int64_t deadline = TSMonotonicMicroseconds() + microseconds;
    int timeout = TSPollSet::pollTimeout(microseconds);
    for (;;) {
        int count = ::poll(&entry, 1, timeout);
        if (count > 0)
            return entry.revents;
        if (count == 0 || errno != EINTR)
            return 0;
        // A negative wait has no deadline to count down to and is simply started again with the
        // same time-out.
        if (microseconds >= 0) {
            std::int64_t left = deadline - TSMonotonicMicroseconds();
            if (left <= 0)
                return 0;
            // poll() counts whole milliseconds, so a rest of 300 microseconds is raised to 1000
            // and does not become a poll without any wait.
            timeout = TSPollSet::pollTimeout(left < 1000 ? 1000 : left);
        }
    }
}

bool isAgain(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Microseconds from a time-out in seconds, truncated.
std::int64_t microsecondsOf(double seconds) {
    // Written as a negation so that NaN gives 0 as well, as do zero and negative times.
    if (!(seconds > 0))
        return 0;
    double us = std::trunc(seconds * 1000000.0);
    // The cap keeps the conversion within 64 bits and leaves room to add the clock's value for a
    // deadline. Below it 2.5 seconds gives 2500000.
    return us > 9.0e15 ? std::int64_t(9.0e15) : std::int64_t(us);
}

// The time a deadline loop waits in one cycle: its per-cycle wait, but never
// past the deadline.
std::int64_t cycleWait(std::int64_t perCycle, std::int64_t deadline) {
    // With a cycle of 5000000 and 1200000 left the wait is 1200000; once the deadline has passed
    // it is 0, which makes the poll a mere look.
    std::int64_t left = deadline - TSMonotonicMicroseconds();
    if (left < 0)
        left = 0;
    return perCycle < left ? perCycle : left;
}

} // namespace

TSSocketCore::TSSocketCore() = default;

TSSocketCore::TSSocketCore(int descriptor, int family, int socketType, int protocolNumber)
    : descriptor(descriptor), socketType(libraryType(socketType)), protocol(protocolOfFamily(family)),
      family(family), protocolNumber(protocolNumber), closed(false) {
    // A protocol number of 1 or 2 goes before the type: a raw socket (type 3) with protocol 1 gets
    // transport 1, and a stream socket with protocol 6 gets 1 from its type. The member is named
    // through this because the parameter of the same name still carries the flags.
    if (protocolNumber == 1 || protocolNumber == 2)
        transport = protocolNumber;
    else if (this->socketType == 1 || this->socketType == 2)
        transport = this->socketType;
    else
        transport = 0;
}

TSSocketCore::~TSSocketCore() {
    // An explicit close has already given the number back, and the system may have handed it out
    // again, so closing twice could hit a stranger's descriptor.
    if (!closed && descriptor != -1)
        ::close(descriptor);
}

TSSocket::TSSocket() : core_(new TSSocketCore()) {}

// Close-on-exec from the start: a program the process launches (a kernel)
// must not hold a link's connection point or connection.
TSSocket::TSSocket(int family, int type, int protocolNumber)
    : core_(new TSSocketCore(::socket(family, type | SOCK_CLOEXEC, protocolNumber), family, type, protocolNumber)) {}

// Takes ownership of a descriptor that is already open: the core closes it on destruction.
TSSocket::TSSocket(int descriptor, int family, int type, int protocolNumber)
    : core_(new TSSocketCore(descriptor, family, type, protocolNumber)) {}

TSSocket::~TSSocket() = default;

TSSocketCore& TSSocket::core() const {
    if (!core_)
        TS_THROW(noCore, 7, 0);
    return *core_;
}

// For calls that need a live descriptor. The plain getters use core() instead, so they still
// answer after close().
TSSocketCore& TSSocket::openCore() const {
    TSSocketCore& c = core();
    if (c.closed)
        TS_THROW(closedMessage, 7, 0);
    return c;
}

TSSocketCore& TSSocket::streamCore(const char* kindMessage) const {
    TSSocketCore& c = core();
    // The kind is tested before the closed flag, so a closed datagram socket reports code 30 and
    // not 7.
    if (c.socketType != TSSocketStream)
        TS_THROW(kindMessage, 30, 0);
    if (c.closed)
        TS_THROW(closedMessage, 7, 0);
    return c;
}

int TSSocket::socketType() const { return core().socketType; }
int TSSocket::protocol() const { return core().protocol; }
int TSSocket::transport() const { return core().transport; }
int TSSocket::descriptor() const { return core().descriptor; }
int TSSocket::family() const { return core().family; }
bool TSSocket::isClosed() const { return core().closed; }

void TSSocket::bind(const TSAddress* address) {
    if (address == nullptr)
        TS_THROW("Argument TSAddress * cannot be NULL.", 3, 0);
    bind(*address);
}

void TSSocket::bind(const TSAddress& address) {
    TSSocketCore& c = openCore();
    if (::bind(c.descriptor, address.SocketAddress(), address.SocketAddressLength()) != 0) {
        // Saved at once, since later calls may change errno. An address in use gets its own code,
        // 28, so a caller can tell it from other failures and try another one.
        int error = errno;
        if (error == EADDRINUSE)
            TS_THROW("Bind error.", 28, 0);
        TS_THROW("Bind error.", 18, error);
    }
}

void TSSocket::connect(const TSAddress& address) {
    TSSocketCore& c = openCore();
    if (::connect(c.descriptor, address.SocketAddress(), address.SocketAddressLength()) != 0)
        TS_THROW("Connect error.", 18, errno);
}

int TSSocket::listen(int backlog) {
    TSSocketCore& c = openCore();
    int result = ::listen(c.descriptor, backlog);
    if (result != 0)
        TS_THROW("Listen error.", 18, errno);
    return result;
}

// Accepts one connection for the blocking and the waiting callers. The empty flag is written only
// when retryWhenEmpty is set, which is why accept() may pass null for it; a waiting caller must
// pass a valid pointer initialised to false.
TSSocket TSSocket::acceptNow(TSSocketCore& c, TSIPAddress** peer, bool retryWhenEmpty, bool* empty) {
    sockaddr_storage from{};
    for (;;) {
        // Set anew on each try, because accept4() overwrites it with the size of the peer's
        // address.
        socklen_t length = sizeof from;
        int descriptor = ::accept4(c.descriptor, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            // Wrapped before the peer address is allocated, so an exception there still closes the
            // new descriptor. Family, type and protocol number come from the listening socket.
            TSSocket accepted(descriptor, c.family, c.socketType, c.protocolNumber);
            // The caller owns the address. It is set only on success, so after an exception or an
            // empty result the pointer is as it was.
            if (peer != nullptr)
                *peer = new TSIPAddress(reinterpret_cast<const sockaddr*>(&from));
            return accepted;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        // A waiting loop whose connection went away (or was taken by another
        // thread) goes back to waiting instead of failing.
        if (retryWhenEmpty && (isAgain(error) || error == ECONNABORTED)) {
            *empty = true;
            return TSSocket();
        }
        TS_THROW("Accept error.", 18, error);
    }
}

TSSocket TSSocket::accept(TSIPAddress** peer) {
    TSSocketCore& c = openCore();
    return acceptNow(c, peer, false, nullptr);
}

ssize_t TSSocket::read(void* buffer, std::size_t length) {
    TSSocketCore& c = streamCore("Socket is not a stream socket, address required for Read().");
    for (;;) {
        ssize_t count = ::read(c.descriptor, buffer, length);
        // A count of 0 is returned like any other; for a non-empty buffer it means that the peer
        // has ended the stream.
        if (count >= 0)
            return count;
        if (errno != EINTR)
            TS_THROW("Read error.", 4, errno);
    }
}

ssize_t TSSocket::receiveFrom(TSIPAddress** sender, void* buffer, std::size_t length, int flags) {
    TSSocketCore& c = openCore();
    // A stream has no sender per message: the call becomes a plain read, the flags are not used
    // and the sender pointer is left untouched.
    if (c.socketType == TSSocketStream)
        return read(buffer, length);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t count;
    do
        count = ::recvfrom(c.descriptor, buffer, length, flags, reinterpret_cast<sockaddr*>(&from), &fromLength);
    while (count < 0 && errno == EINTR);
    if (count < 0)
        TS_THROW("Recvfrom error.", 18, errno);
    // The new address belongs to the caller, who can pass null when the sender does not matter.
    if (sender != nullptr)
        *sender = new TSIPAddress(reinterpret_cast<const sockaddr*>(&from));
    return count;
}

ssize_t TSSocket::receiveMessage(msghdr* message, int flags) {
    // Uses core() and not openCore() so that the wrong kind of socket is reported before a closed
    // one, as in streamCore().
    TSSocketCore& c = core();
    if (c.socketType == TSSocketStream)
        TS_THROW("Socket is a stream socket. Message writing not supported.", 30, 0);
    if (c.closed)
        TS_THROW(closedMessage, 7, 0);
    ssize_t count;
    do
        count = ::recvmsg(c.descriptor, message, flags);
    while (count < 0 && errno == EINTR);
    if (count < 0)
        TS_THROW("Recvmsg error.", 18, errno);
    return count;
}

namespace {

// Socket writes never raise SIGPIPE: a peer that went away is a -1 with
// EPIPE for the caller, not the end of the process.
ssize_t sendBytes(int descriptor, const void* data, std::size_t length, int flags) {
    ssize_t count = ::send(descriptor, data, length, flags | MSG_NOSIGNAL);
    // The object can also wrap a descriptor that is no socket, such as a pipe. send() refuses that
    // with ENOTSOCK, and a plain write() takes over.
    if (count < 0 && errno == ENOTSOCK)
        count = ::write(descriptor, data, length);
    return count;
}

} // namespace

ssize_t TSSocket::write(const void* data, std::size_t length) {
    TSSocketCore& c = streamCore("Socket is not a stream socket, address required for Write().");
    // Unlike read() this does not throw when the system call fails: the caller gets -1 with errno,
    // and must also expect a count smaller than the length.
    return sendBytes(c.descriptor, data, length, 0);
}

ssize_t TSSocket::sendTo(const TSAddress* address, const void* data, std::size_t length, int flags) {
    if (address == nullptr)
        TS_THROW("Argument 1 cannot be a NULL pointer.", 3, 0);
    return sendTo(*address, data, length, flags);
}

ssize_t TSSocket::sendTo(const TSAddress& address, const void* data, std::size_t length, int flags) {
    TSSocketCore& c = openCore();
    // A connected stream already knows its peer, so the address and the flags play no part here.
    if (c.socketType == TSSocketStream)
        return write(data, length);
    return ::sendto(c.descriptor, data, length, flags | MSG_NOSIGNAL, address.SocketAddress(),
                    address.SocketAddressLength());
}

ssize_t TSSocket::sendMessage(const msghdr* message, int flags) {
    TSSocketCore& c = core();
    if (c.socketType == TSSocketStream)
        TS_THROW("Socket is a stream socket.  Message writing not supported.", 30, 0);
    if (c.closed)
        TS_THROW(closedMessage, 7, 0);
    return ::sendmsg(c.descriptor, message, flags | MSG_NOSIGNAL);
}

// The length goes in as the room at value and comes out as the size the system filled in, which is
// also the return value.
int TSSocket::getOption(int level, int name, void* value, socklen_t* length) {
    TSSocketCore& c = openCore();
    if (::getsockopt(c.descriptor, level, name, value, length) != 0)
        TS_THROW("Getsockopt error.", 18, errno);
    return int(*length);
}

int TSSocket::setOption(int level, int name, const void* value, socklen_t length) {
    TSSocketCore& c = openCore();
    if (::setsockopt(c.descriptor, level, name, value, length) != 0)
        TS_THROW("Setsockopt error.", 18, errno);
    return 0;
}

int TSSocket::setCloseOnExec() {
    TSSocketCore& c = openCore();
    // The present flags are read first, since F_SETFD replaces the whole set.
    int flags = ::fcntl(c.descriptor, F_GETFD);
    return ::fcntl(c.descriptor, F_SETFD, flags | FD_CLOEXEC);
}

int TSSocket::setNonBlocking() {
    TSSocketCore& c = openCore();
    // F_SETFL replaces all status flags, so the new one is added to those already set.
    int flags = ::fcntl(c.descriptor, F_GETFL);
    if (flags < 0)
        TS_THROW("Fcntl get error.", 4, errno);
    if (::fcntl(c.descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        TS_THROW("Fcntl set non-blocking error.", 4, errno);
    return 0;
}

int TSSocket::setAsync() {
    TSSocketCore& c = openCore();
    // The owner is set before O_ASYNC is switched on, so the first SIGIO already has this process
    // as its target.
    if (::fcntl(c.descriptor, F_SETOWN, ::getpid()) < 0)
        TS_THROW("Fcntl F_SETOWN error.", 4, errno);
    int flags = ::fcntl(c.descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(c.descriptor, F_SETFL, flags | O_ASYNC) < 0)
        TS_THROW("Fcntl F_SETFL error.", 4, errno);
    return 0;
}

int TSSocket::clearAsync() {
    TSSocketCore& c = openCore();
    int flags = ::fcntl(c.descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(c.descriptor, F_SETFL, flags & ~O_ASYNC) < 0)
        TS_THROW("Fcntl F_SETFL error.", 4, errno);
    return 0;
}

void TSSocket::shutdown(int how) {
    TSSocketCore& c = openCore();
    // 0, 1 and 2 are SHUT_RD, SHUT_WR and SHUT_RDWR; any other value is ignored without an error,
    // though a closed socket has thrown by then.
    if (how < 0 || how > 2)
        return;
    if (::shutdown(c.descriptor, how) != 0)
        TS_THROW("Shutdown error.", 18, errno);
}

void TSSocket::close() {
    // Closing again, or closing a socket that never had a descriptor, does nothing, so clean-up
    // code need not ask first.
    if (!core_ || core_->descriptor == -1 || core_->closed)
        return;
    ::close(core_->descriptor);
    core_->closed = true;
}

// The copy has its own descriptor and core and is closed on its own. Both descriptors still refer
// to one open socket, so status flags such as O_NONBLOCK are common to them, and a shutdown() on
// one affects the other.
TSSocket TSSocket::duplicate() const {
    TSSocketCore& c = openCore();
    int copy = ::fcntl(c.descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        TS_THROW("Dup error.", 4, errno);
    return TSSocket(copy, c.family, c.socketType, c.protocolNumber);
}

bool TSSocket::redirectFrom(const TSSocket& other) {
    TSSocketCore& c = openCore();
    TSSocketCore& from = other.core();
    // dup3() fails with EINVAL when both numbers are the same, so that case is answered here.
    if (from.descriptor == c.descriptor)
        return true;
    int result;
    // This object keeps its descriptor number, which now refers to the other's socket; what it
    // referred to before is closed by the same call. The family and type kept in this core do not
    // change.
    do
        result = ::dup3(from.descriptor, c.descriptor, O_CLOEXEC);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        TS_THROW("Dup2 error.", 4, errno);
    return result == c.descriptor;
}

TSIPAddress* TSSocket::localAddress() const {
    TSSocketCore& c = openCore();
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(c.descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        TS_THROW("Getsockname error.", 18, errno);
    // The caller owns the returned address.
    return new TSIPAddress(reinterpret_cast<const sockaddr*>(&local));
}

void TSSocket::localSocketAddress(TSAddress& into) const {
    TSSocketCore& c = openCore();
    // Goes in as the room available in the caller's address object; its bytes are filled in place,
    // so nothing is allocated.
    socklen_t length = TSAddress::storageSize;
    if (::getsockname(c.descriptor, into.SocketAddress(), &length) != 0)
        TS_THROW("Getsockname error.", 18, errno);
}

bool TSSocket::waitForInput(std::int64_t microseconds, bool watchErrors) const {
    TSPollSet set(core().descriptor, watchErrors ? 2 : 0);
    return set.wait(microseconds);
}

bool TSSocket::hasData(std::int64_t microseconds) const { return waitForInput(microseconds, false); }

bool TSSocket::isWritable(std::int64_t microseconds) const {
    // Output only: a socket whose send buffer is full is not writable even
    // when unread input waits, so a write loop cannot spin on it.
    short events = pollOne(core().descriptor, POLLOUT, microseconds);
    // Error and hang-up count as writable, so that the caller goes on to a write that reports the
    // failure and does not wait for room that will never come.
    return (events & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void TSSocket::connectWithYield(const TSAddress& address, TSYieldFunction yield, void* cookie) {
    TSSocketCore& c = core();
    // Must come before connect(), which would otherwise block and never reach the yield function.
    // It also does the check for a closed socket, and the socket stays non-blocking after the
    // return.
    setNonBlocking();
    if (::connect(c.descriptor, address.SocketAddress(), address.SocketAddressLength()) == 0)
        return;
    // An interrupted connect() goes on in the background like one in progress.
    if (errno != EINPROGRESS && errno != EINTR)
        TS_THROW("Connect error.", 18, errno);
    // With a yield function the cycles are short, so the caller can back
    // out soon, but not zero, so a connect that never completes does not spin.
    const std::int64_t perCycle = yield != nullptr ? 20000 : 300000;
    for (;;) {
        short events = pollOne(c.descriptor, POLLIN | POLLOUT, perCycle);
        if (events != 0) {
            // A failed connect wakes the poll just as a completed one does; only SO_ERROR tells
            // them apart. Reading it also clears it, so the value is kept for the exception.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(c.descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                TS_THROW("Getsockopt error.", 18, errno);
            if (error == 0)
                return;
            TS_THROW("Connect error.", 18, error);
        }
        if (TSYieldAsksToBackOut(yield, cookie))
            TS_THROW("Backing out of Connect.", 9, 0);
    }
}

// Waits in cycles of one millisecond and asks the yield function only after a cycle without input.
// A connection that was gone by the time of the accept leads straight back to waiting.
TSSocket TSSocket::acceptWithYield(TSIPAddress** peer, TSYieldFunction yield, void* cookie) {
    TSSocketCore& c = core();
    for (;;) {
        if (waitForInput(1000, false)) {
            bool empty = false;
            TSSocket accepted = acceptNow(c, peer, true, &empty);
            if (!empty)
                return accepted;
        } else if (TSYieldAsksToBackOut(yield, cookie)) {
            TS_THROW("Backing out of Accept", 9, 0);
        }
    }
}

TSSocket TSSocket::acceptWithTimeout(TSIPAddress** peer, double seconds) {
    TSSocketCore& c = core();
    const std::int64_t perCycle = microsecondsOf(seconds);
    // The time-out serves as the length of one cycle and as the total, so normally one wait covers
    // it all; later cycles, after a lost connection, get only what is left.
    const std::int64_t deadline = TSMonotonicMicroseconds() + perCycle;
    for (;;) {
        if (waitForInput(cycleWait(perCycle, deadline), false)) {
            bool empty = false;
            TSSocket accepted = acceptNow(c, peer, true, &empty);
            if (!empty)
                return accepted;
        }
        // Tested after the attempt, so a time-out of 0 still accepts a connection that is already
        // pending before it gives up.
        if (TSMonotonicMicroseconds() >= deadline)
            TS_THROW("Backing out of Accept", 9, 0);
    }
}

ssize_t TSSocket::receiveFromWithYield(TSIPAddress** sender, void* buffer, std::size_t length, int flags,
                                       TSYieldFunction yield, void* cookie) {
    // Called for its check alone: the wait below goes through core() and would not notice a closed
    // socket by itself.
    openCore();
    while (!waitForInput(1000, false))
        if (TSYieldAsksToBackOut(yield, cookie))
            TS_THROW("Backing out of Read.", 9, 0);
    return receiveFrom(sender, buffer, length, flags);
}

ssize_t TSSocket::readWithYield(void* buffer, std::size_t length, TSYieldFunction yield, void* cookie) {
    TSSocketCore& c = streamCore("Socket is not a stream socket, address required for Read().");
    // Read first and wait only when nothing is there: a ready socket costs
    // one call. Every "nothing there" (also after a wake-up whose data
    // another thread took) goes back to a wait that asks the yield function.
    bool watchErrors = true;
    for (;;) {
        // MSG_DONTWAIT applies to this one call, so the socket's own blocking mode does not matter
        // and is not changed.
        ssize_t count = ::recv(c.descriptor, buffer, length, MSG_DONTWAIT);
        if (count >= 0)
            return count;
        int error = errno;
        if (error == EINTR)
            continue;
        if (!isAgain(error))
            TS_THROW("Read error.", 4, error);
        // The yield function is asked after each 300 milliseconds without input, which is about
        // how long a request to back out can go unnoticed.
        while (!waitForInput(300000, watchErrors))
            if (TSYieldAsksToBackOut(yield, cookie))
                TS_THROW("Backing out of Read.", 9, 0);
        // Only the first wait watches for errors; once a wake-up has been followed by another try,
        // later waits look for input alone.
        watchErrors = false;
    }
}

// The address parameter has no name because it is never set; a caller must not expect a sender
// from it.
ssize_t TSSocket::readWithTimeout(TSIPAddress**, void* buffer, std::size_t length, double seconds) {
    TSSocketCore& c = streamCore("Socket is not a stream socket, address required for Read().");
    const std::int64_t perCycle = microsecondsOf(seconds);
    const std::int64_t deadline = TSMonotonicMicroseconds() + perCycle;
    bool watchErrors = true;
    for (;;) {
        ssize_t count = ::recv(c.descriptor, buffer, length, MSG_DONTWAIT);
        if (count >= 0)
            return count;
        int error = errno;
        if (error == EINTR)
            continue;
        if (!isAgain(error))
            TS_THROW("Read error.", 4, error);
        // Each wait gets what remains of the total: with 2 seconds allowed and a wake-up without
        // data after 1.5, the next wait is at most 500000 microseconds. With 0 seconds, data
        // already there has been returned above before this can throw.
        while (!waitForInput(cycleWait(perCycle, deadline), watchErrors))
            if (TSMonotonicMicroseconds() >= deadline)
                TS_THROW("Backing out of Read.", 9, 0);
        watchErrors = false;
    }
}

ssize_t TSSocket::writeWithYield(const void* data, std::size_t length, TSYieldFunction yield, void* cookie) {
    TSSocketCore& c = streamCore("Socket is not a stream socket, address required for Write().");
    // One write of what fits now; the caller writes the rest. It never blocks
    // past a cycle, so the yield function keeps its say.
    for (;;) {
        ssize_t count = sendBytes(c.descriptor, data, length, MSG_DONTWAIT);
        if (count >= 0)
            return count;
        int error = errno;
        if (error == EINTR)
            continue;
        // Errors other than a full buffer go back as -1 with errno still set, as from write();
        // exceptions are kept for a bad poll state and for backing out.
        if (!isAgain(error))
            return count;
        for (;;) {
            short events = pollOne(c.descriptor, POLLOUT, 300000);
            // Tested before the error bits: when both are reported the next send is tried, and its
            // errno says more than the general exception below.
            if (events & POLLOUT)
                break;
            if (events & (POLLERR | POLLHUP | POLLNVAL))
                TS_THROW("Socket is in exception condition.", 31, 0);
            if (TSYieldAsksToBackOut(yield, cookie))
                TS_THROW("Backing out of Write.", 9, 0);
        }
    }
}

bool TSSocket::operator==(const TSSocket& other) const {
    if (this == &other)
        return true;
    // Equality means the same descriptor number, not the same peer or address. Two sockets without
    // a core are not equal unless they are the same object.
    return core_ && other.core_ && core_->descriptor == other.core_->descriptor;
}

bool TSSocket::operator<(const TSSocket& other) const {
    // A socket without a core sorts before those that have one, and two such sockets are not less
    // than each other, which keeps the order strict.
    if (!core_)
        return bool(other.core_);
    if (!other.core_)
        return false;
    return core_->descriptor < other.core_->descriptor;
}

std::ostream& TSSocket::Dump(std::ostream& out) const {
    // The protocol attribute shows the number given to socket(), not the library's number that
    // protocol() returns.
    if (core_)
        out << "<TSSocket family=\"" << core_->family << "\" sockettype=\"" << core_->socketType
            << "\" protocol=\"" << core_->protocolNumber << "\">" << core_->descriptor << "</TSSocket>";
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSSocket& socket) { return socket.Dump(out); }

void TSSocketSet::add(const TSSocket& socket) {
    int descriptor = socket.descriptor();
    // The maximum only grows here; -1 stands for no descriptor seen so far.
    if (maxDescriptor_ == -1 || descriptor > maxDescriptor_)
        maxDescriptor_ = descriptor;
    sockets.emplace(descriptor, socket);
}

// Looks the entry up by descriptor number, so remove a socket before its number can change hands.
void TSSocketSet::remove(const TSSocket& socket) { sockets.erase(socket.descriptor()); }

void TSSocketSet::clear() {
    pollSet.clear();
    sockets.clear();
}

// Answers from the poll set as the last wait() built it; a socket added since then is not in it
// until the next wait.
bool TSSocketSet::isReady(const TSSocket& socket) const { return pollSet.isReady(socket.descriptor()); }

void TSSocketSet::rebuildPollSet() {
    // Built from nothing before each wait, so additions and removals since the last one take
    // effect without being tracked separately.
    pollSet.clear();
    for (const auto& entry : sockets)
        pollSet.addDescriptor(entry.first);
}

bool TSSocketSet::wait(std::int64_t microseconds) {
    rebuildPollSet();
    return pollSet.wait(microseconds);
}

TSSocket TSSocketSet::waitForReadySocket() {
    // Without this check an empty set would have no descriptor to become ready and the loop below
    // could not end.
    if (sockets.empty())
        TS_THROW("Socket set is empty.", 7, 0);
    // There is no time-out and no yield function: the half-second cycles repeat until a wait
    // reports something.
    while (!wait(500000)) {
    }
    // Returns the first ready socket in the container's order, one per call; others that are ready
    // are left for later calls.
    for (const auto& entry : sockets)
        if (pollSet.isReady(entry.first))
            return entry.second;
    // Reached when the wait reported success but no single entry shows as ready; the set is not
    // empty, so a first entry exists.
    return sockets.begin()->second;
}
