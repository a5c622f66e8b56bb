#pragma once
// TSSocket: the link library's handle on one system socket. Every socket
// system call of the network transports goes through it. Copies share one
// TSSocketCore, which owns the descriptor and closes it exactly once.
//
// The waiting operations poll in cycles and ask the caller's yield function
// (a true answer backs out with code 9) or test a deadline. Failures are
// TSException: 3 missing argument, 4 read/dup/dup2/fcntl, 7 no core or closed,
// 9 backed out, 14 unsupported, 18 other socket calls (errno in the errno
// field), 28 bind to an address in use, 30 stream/datagram used the wrong
// way, 31 error condition while a write waits.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>

#include "TSCallbackHandlers.h"
#include "TSObject.h"
#include "TSPollSet.h"
#include "TSStdAllocator.h"

class TSAddress;
class TSIPAddress;

// Socket types as the library numbers them.
enum : int { TSSocketStream = 1, TSSocketDatagram = 2, TSSocketRaw = 3 };

// Asks the yield function whether to back out (a non-zero low byte); no
// function means go on waiting.
inline bool TSYieldAsksToBackOut(TSYieldFunction yield, void* cookie) {
    return yield != nullptr && (yield(cookie, nullptr) & 0xff) != 0;
}

class TSSocketCore : public TSObject {
public:
    // The empty core: no descriptor, already closed.
    TSSocketCore();
    TSSocketCore(int descriptor, int family, int socketType, int protocolNumber);
    TSSocketCore(const TSSocketCore&) = delete;
    TSSocketCore& operator=(const TSSocketCore&) = delete;
    ~TSSocketCore() override;

    std::int32_t descriptor = -1;
    std::int32_t socketType = 3;
    std::int32_t protocol = 2;
    std::int32_t transport = 1;
    std::int32_t family = 0;
    std::int32_t protocolNumber = 0;
    bool closed = true;
};

class TSSocket : public TSObject {
public:
    // The empty socket: every call that needs an open socket says "Socket is closed.".
    TSSocket();
    // socket(family, type, protocol); a failing socket() leaves descriptor -1.
    TSSocket(int family, int type, int protocolNumber);
    // Adopts the descriptor (closes it when the last copy goes).
    TSSocket(int descriptor, int family, int type, int protocolNumber);
    TSSocket(const TSSocket&) = default;
    TSSocket& operator=(const TSSocket&) = default;
    ~TSSocket() override;

    int socketType() const;
    int protocol() const;
    int transport() const;
    int descriptor() const;
    int family() const;
    bool isClosed() const;

    void bind(const TSAddress& address);
    void bind(const TSAddress* address);
    void connect(const TSAddress& address);
    int listen(int backlog);
    // The new connection; *peer (when given) receives a new address the caller owns.
    TSSocket accept(TSIPAddress** peer = nullptr);
    ssize_t read(void* buffer, std::size_t length);
    ssize_t receiveFrom(TSIPAddress** sender, void* buffer, std::size_t length, int flags);
    ssize_t receiveMessage(msghdr* message, int flags);
    // The write and send calls report as the system does: a count, or -1 with errno.
    ssize_t write(const void* data, std::size_t length);
    ssize_t sendTo(const TSAddress& address, const void* data, std::size_t length, int flags);
    ssize_t sendTo(const TSAddress* address, const void* data, std::size_t length, int flags);
    ssize_t sendMessage(const msghdr* message, int flags);
    int getOption(int level, int name, void* value, socklen_t* length);
    int setOption(int level, int name, const void* value, socklen_t length);
    int setCloseOnExec();
    int setNonBlocking();
    int setAsync();
    int clearAsync();
    void shutdown(int how);
    // Closes the descriptor for every copy; never fails, safe to repeat.
    void close();
    TSSocket duplicate() const;
    // This descriptor number now refers to the other socket's connection.
    bool redirectFrom(const TSSocket& other);
    // A new address the caller owns.
    TSIPAddress* localAddress() const;
    // getsockname() of any family into the given address.
    void localSocketAddress(TSAddress& into) const;

    bool hasData() const { return hasData(0); }
    bool hasData(std::int64_t microseconds) const;
    bool readyQ() const { return hasData(0); }
    bool readyQ(std::int64_t microseconds) const { return hasData(microseconds); }
    // Writable, or in an error or hang-up state: unread input does not count.
    bool isWritable() const { return isWritable(0); }
    bool isWritable(std::int64_t microseconds) const;

    void connectWithYield(const TSAddress& address, TSYieldFunction yield, void* cookie);
    TSSocket acceptWithYield(TSIPAddress** peer, TSYieldFunction yield, void* cookie);
    TSSocket acceptWithTimeout(TSIPAddress** peer, double seconds);
    ssize_t readWithYield(void* buffer, std::size_t length, TSYieldFunction yield, void* cookie);
    ssize_t readWithTimeout(TSIPAddress** unused, void* buffer, std::size_t length, double seconds);
    ssize_t receiveFromWithYield(TSIPAddress** sender, void* buffer, std::size_t length, int flags,
                                 TSYieldFunction yield, void* cookie);
    ssize_t writeWithYield(const void* data, std::size_t length, TSYieldFunction yield, void* cookie);

    bool operator==(const TSSocket& other) const;
    bool operator!=(const TSSocket& other) const { return !(*this == other); }
    bool operator<(const TSSocket& other) const;

    std::ostream& Dump(std::ostream& out) const;

private:
    TSSocketCore& core() const;
    TSSocketCore& openCore() const;
    TSSocketCore& streamCore(const char* kindMessage) const;
    TSSocket acceptNow(TSSocketCore& open, TSIPAddress** peer, bool retryWhenEmpty, bool* empty);
    // Waits for input (or, watching errors, an error state); true when ready.
    bool waitForInput(std::int64_t microseconds, bool watchErrors) const;

    std::shared_ptr<TSSocketCore> core_;
};

std::ostream& operator<<(std::ostream& out, const TSSocket& socket);

class TSSocketSet : public TSObject {
public:
    TSSocketSet() = default;
    ~TSSocketSet() override = default;

    void add(const TSSocket& socket);
    void remove(const TSSocket& socket);
    void clear();
    bool isReady(const TSSocket& socket) const;
    int maxDescriptor() const { return maxDescriptor_; }
    std::size_t size() const { return sockets.size(); }
    bool wait(std::int64_t microseconds);
    void rebuildPollSet();
    // Waits until a member has input and returns it (sharing its core). An
    // empty set throws "Socket set is empty." (code 7) rather than wait for ever.
    TSSocket waitForReadySocket();

private:
    TSPollSet pollSet;
    int maxDescriptor_ = -1;
    TSMap<int, TSSocket> sockets;
};
