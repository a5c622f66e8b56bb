#pragma once
// TSEndPoint: one side of a network connection, an address together with a
// socket. Listening binds the socket to the address, connecting connects it
// there, accepting turns the listener into the connection (in place) or
// hands the connection out as a new end point. Copies share the socket.
//
// TSEndPointSet: end points kept under their sockets, to wait for the first
// one with input.
//
// Failures: "Ip protocol not recognized." (3) from the constructor, code 14
// for yielding reads and writes on datagram end points; everything else is
// the socket's or the address's exception, passed on unchanged.

#include <cstddef>
#include <cstdint>

#include "TSIPAddress.h"
#include "TSSocket.h"

class TSEndPoint : public TSObject {
public:
    TSEndPoint();
    TSEndPoint(const TSEndPoint& other);
    // Protocol 1 IPv4, 2 IPv6, 3 local, 4 netlink; socket type 2 datagram,
    // anything else stream. A new, unbound socket.
    // Example: TSEndPoint listener(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    TSEndPoint(int protocol, int socketType, const TSIPAddress& address);
    TSEndPoint(const TSSocket& socket, const TSIPAddress& address);
    TSEndPoint& operator=(const TSEndPoint& other) {
        Assign(other);
        return *this;
    }
    ~TSEndPoint() override;

    virtual void Assign(const TSEndPoint& other);
    // Binds to the address and listens with a backlog of 256.
    virtual int Listen();
    // New end points belong to the caller.
    virtual TSEndPoint* AcceptEndPoint();
    virtual TSEndPoint* AcceptEndPointWithYield(TSYieldFunction yield, void* cookie);
    virtual TSEndPoint* AcceptEndPointWithTimeout(double seconds);
    // In place: the descriptor number now names the accepted connection.
    virtual void Accept();
    virtual void AcceptWithYield(TSYieldFunction yield, void* cookie);
    virtual void AcceptWithTimeout(double seconds);
    virtual TSEndPoint* Duplicate();
    virtual void AssignFrom(const TSEndPoint& other);
    virtual void Connect();
    // Leaves the socket non-blocking.
    virtual void ConnectWithYield(TSYieldFunction yield, void* cookie);
    virtual ssize_t Write(const void* data, std::size_t length);
    virtual ssize_t WriteWithYield(const void* data, std::size_t length, TSYieldFunction yield, void* cookie);
    virtual ssize_t Read(void* buffer, std::size_t length);
    virtual ssize_t ReadWithYield(void* buffer, std::size_t length, TSYieldFunction yield, void* cookie);
    // 0 SO_REUSEADDR, 1 SO_KEEPALIVE, 2 SO_BROADCAST, 3 SO_DEBUG, 4 SO_DONTROUTE,
    // 5 SO_OOBINLINE, 6 SO_REUSEPORT, 8 close-on-exec, 10 async (SIGIO),
    // 11 async off, 12 non-blocking; other numbers do nothing.
    virtual int SetOption(int option);
    int SetSocketOption(int option) { return SetOption(option); }
    virtual TSSocket Socket() const;
    virtual TSIPAddress& Address();
    const TSIPAddress& Address() const { return address; }
    virtual int Protocol() const;
    virtual int SocketType() const;
    // The port the socket is bound to, in host order.
    virtual unsigned short LocalPort() const;
    // Sets the end point's address port (the socket is left alone).
    virtual void SetPort(unsigned short port);
    // Closes the descriptor for every copy; safe on a closed socket.
    virtual void Close();
    virtual bool HasDataQ() const;
    virtual bool HasDataQWithTimeout(std::int64_t microseconds) const;
    virtual bool WritableQ() const;
    virtual bool WritableQWithTimeout(std::int64_t microseconds) const;
    virtual bool ReadyQ() const;
    virtual bool ReadyQWithTimeout(std::int64_t microseconds) const;
    virtual std::ostream& Dump(std::ostream& out) const;

    bool operator==(const TSEndPoint& other) const;
    bool operator!=(const TSEndPoint& other) const { return !(*this == other); }
    bool operator<(const TSEndPoint& other) const;

private:
    bool isDatagram() const;
    TSEndPoint* endPointFrom(const TSSocket& socket, TSIPAddress* peer);

    TSIPAddress address;
    TSSocket socket;
};

std::ostream& operator<<(std::ostream& out, const TSEndPoint& endPoint);

class TSEndPointSet : public TSObject {
public:
    TSEndPointSet() = default;
    ~TSEndPointSet() override = default;

    void add(const TSEndPoint& endPoint);
    void remove(const TSEndPoint& endPoint);
    void clear();
    bool isReady(const TSEndPoint& endPoint) const;
    std::size_t size() const { return endPoints.size(); }
    bool HasDataQWithTimeout(std::int64_t microseconds);
    void rebuildSocketSet();
    // The first member with input; an empty set throws (code 7).
    TSEndPoint& waitForReadyEndPoint();

private:
    TSSocketSet socketSet;
    TSMap<TSSocket, TSEndPoint> endPoints;
};
