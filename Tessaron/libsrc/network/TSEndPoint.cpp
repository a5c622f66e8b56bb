/*
 * Pairs a socket with an IP address and picks the socket call that suits the socket's type. Listen
 * binds to the stored address and Connect goes to it; the AcceptEndPoint forms return a new end
 * point that the caller must delete, while the Accept forms redirect this one's own socket to the
 * accepted connection. Stream sockets use plain reads and writes, datagram and raw ones exchange
 * messages with addresses. TSEndPointSet keeps end points by socket and loads them into its socket
 * set anew before each wait.
 */
#include "TSEndPoint.h"

#include <memory>

#include "TSException.h"

namespace {

int familyOfProtocol(int protocol) {
    switch (protocol) {
    case TSIPProtocolIPv4: return AF_INET;
    case TSIPProtocolIPv6: return AF_INET6;
    case TSIPProtocolLocal: return AF_UNIX;
    case TSIPProtocolNetlink: return AF_NETLINK;
    default: TS_THROW("Ip protocol not recognized.", 3, 0);
    }
}

} // namespace

TSEndPoint::TSEndPoint() = default;

TSEndPoint::TSEndPoint(const TSEndPoint& other) : TSObject(other), address(other.address), socket(other.socket) {}

// Any socketType other than TSSocketDatagram makes a stream socket. An unknown protocol throws
// from familyOfProtocol before a socket is made.
TSEndPoint::TSEndPoint(int protocol, int socketType, const TSIPAddress& address)
    : address(address),
      socket(familyOfProtocol(protocol), socketType == TSSocketDatagram ? SOCK_DGRAM : SOCK_STREAM, 0) {}

TSEndPoint::TSEndPoint(const TSSocket& socket, const TSIPAddress& address) : address(address), socket(socket) {}

TSEndPoint::~TSEndPoint() = default;

bool TSEndPoint::isDatagram() const {
    int type = socket.socketType();
    return type == TSSocketDatagram || type == TSSocketRaw;
}

void TSEndPoint::Assign(const TSEndPoint& other) {
    if (this == &other)
        return;
    address = other.address;
    socket = other.socket;
}

int TSEndPoint::Listen() {
    socket.bind(address);
    return socket.listen(256);
}

// Takes over peer and frees it, even if making the end point throws. A null peer gives a default
// address.
TSEndPoint* TSEndPoint::endPointFrom(const TSSocket& from, TSIPAddress* peer) {
    std::unique_ptr<TSIPAddress> owned(peer);
    return new TSEndPoint(from, owned ? *owned : TSIPAddress());
}

TSEndPoint* TSEndPoint::AcceptEndPoint() {
    TSIPAddress* peer = nullptr;
    // A datagram socket has no connection to accept: the new end point gets this same socket, with
    // the sender as its address.
    if (isDatagram()) {
        socket.receiveFrom(&peer, nullptr, 0, 0);
        return endPointFrom(socket, peer);
    }
    TSSocket accepted = socket.accept(&peer);
    return endPointFrom(accepted, peer);
}

TSEndPoint* TSEndPoint::AcceptEndPointWithYield(TSYieldFunction yield, void* cookie) {
    TSIPAddress* peer = nullptr;
    if (isDatagram()) {
        socket.receiveFromWithYield(&peer, nullptr, 0, 0, yield, cookie);
        return endPointFrom(socket, peer);
    }
    TSSocket accepted = socket.acceptWithYield(&peer, yield, cookie);
    return endPointFrom(accepted, peer);
}

TSEndPoint* TSEndPoint::AcceptEndPointWithTimeout(double seconds) {
    if (isDatagram()) {
        // Unlike the other two forms, this one does not learn the sender, so the new end point
        // repeats this one's address.
        socket.readWithTimeout(nullptr, nullptr, 0, seconds);
        return new TSEndPoint(socket, address);
    }
    TSIPAddress* peer = nullptr;
    TSSocket accepted = socket.acceptWithTimeout(&peer, seconds);
    return endPointFrom(accepted, peer);
}

void TSEndPoint::Accept() {
    if (isDatagram()) {
        TSIPAddress* sender = nullptr;
        socket.receiveFrom(&sender, nullptr, 0, 0);
        delete sender;
        return;
    }
    // The peer's address is not asked for, and the stored address stays as it was.
    TSSocket accepted = socket.accept();
    socket.redirectFrom(accepted);
}

void TSEndPoint::AcceptWithYield(TSYieldFunction yield, void* cookie) {
    if (isDatagram()) {
        TSIPAddress* sender = nullptr;
        socket.receiveFromWithYield(&sender, nullptr, 0, 0, yield, cookie);
        delete sender;
        return;
    }
    TSSocket accepted = socket.acceptWithYield(nullptr, yield, cookie);
    socket.redirectFrom(accepted);
}

void TSEndPoint::AcceptWithTimeout(double seconds) {
    if (isDatagram()) {
        socket.readWithTimeout(nullptr, nullptr, 0, seconds);
        return;
    }
    TSSocket accepted = socket.acceptWithTimeout(nullptr, seconds);
    socket.redirectFrom(accepted);
}

TSEndPoint* TSEndPoint::Duplicate() { return new TSEndPoint(socket.duplicate(), address); }

// Differs from Assign in the socket: Assign uses the socket's assignment, this redirects the
// existing one.
void TSEndPoint::AssignFrom(const TSEndPoint& other) {
    if (this == &other)
        return;
    address = other.address;
    socket.redirectFrom(other.socket);
}

void TSEndPoint::Connect() { socket.connect(address); }

void TSEndPoint::ConnectWithYield(TSYieldFunction yield, void* cookie) {
    socket.connectWithYield(address, yield, cookie);
}

// Without a connection each message needs a target, so datagram and raw sockets send to the stored
// address. Other types write nothing and return 0.
ssize_t TSEndPoint::Write(const void* data, std::size_t length) {
    int type = socket.socketType();
    if (type == TSSocketStream)
        return socket.write(data, length);
    if (type == TSSocketDatagram || type == TSSocketRaw)
        return socket.sendTo(address, data, length, 0);
    return 0;
}

ssize_t TSEndPoint::WriteWithYield(const void* data, std::size_t length, TSYieldFunction yield, void* cookie) {
    int type = socket.socketType();
    if (type == TSSocketStream)
        return socket.writeWithYield(data, length, yield, cookie);
    if (type == TSSocketDatagram || type == TSSocketRaw)
        TS_THROW("Socket type does not supported handling non-blocked write.", 14, 0);
    return 0;
}

ssize_t TSEndPoint::Read(void* buffer, std::size_t length) {
    int type = socket.socketType();
    if (type == TSSocketStream)
        return socket.read(buffer, length);
    // The sender is dropped and the stored address is left alone, so a Write after this Read still
    // goes to the old target, not back to the sender.
    if (type == TSSocketDatagram || type == TSSocketRaw) {
        TSIPAddress* sender = nullptr;
        ssize_t count = socket.receiveFrom(&sender, buffer, length, 0);
        delete sender;
        return count;
    }
    return 0;
}

ssize_t TSEndPoint::ReadWithYield(void* buffer, std::size_t length, TSYieldFunction yield, void* cookie) {
    int type = socket.socketType();
    if (type == TSSocketStream)
        return socket.readWithYield(buffer, length, yield, cookie);
    if (type == TSSocketDatagram || type == TSSocketRaw)
        TS_THROW("Socket type does not support handling non-blocked read.", 14, 0);
    return 0;
}

// Options 0 to 6 index the table and are only ever switched on: 2 sets SO_BROADCAST, 6 sets
// SO_REUSEPORT. The order of the table is therefore part of the interface. Numbers without a case,
// such as 7 and 9, change nothing and return 0.
int TSEndPoint::SetOption(int option) {
    static const int flags[7] = {SO_REUSEADDR, SO_KEEPALIVE, SO_BROADCAST, SO_DEBUG,
                                 SO_DONTROUTE, SO_OOBINLINE, SO_REUSEPORT};
    if (option >= 0 && option <= 6) {
        int on = 1;
        return socket.setOption(SOL_SOCKET, flags[option], &on, sizeof on);
    }
    switch (option) {
    case 8: return socket.setCloseOnExec();
    case 10: return socket.setAsync();
    case 11: return socket.clearAsync();
    case 12: return socket.setNonBlocking();
    default: return 0;
    }
}

TSSocket TSEndPoint::Socket() const { return socket; }
TSIPAddress& TSEndPoint::Address() { return address; }
int TSEndPoint::Protocol() const { return socket.protocol(); }
int TSEndPoint::SocketType() const { return socket.transport(); }

// Asks the socket rather than the stored address: after binding to port 0, this is how to learn
// the port the system chose.
unsigned short TSEndPoint::LocalPort() const {
    std::unique_ptr<TSIPAddress> local(socket.localAddress());
    return local->port();
}

// Changes the stored address only; a socket already bound or connected keeps its port until Listen
// or Connect is called with the new one.
void TSEndPoint::SetPort(unsigned short port) { address.setPort(port); }

void TSEndPoint::Close() { socket.close(); }

bool TSEndPoint::HasDataQ() const { return socket.hasData(); }
bool TSEndPoint::HasDataQWithTimeout(std::int64_t microseconds) const { return socket.hasData(microseconds); }
bool TSEndPoint::WritableQ() const { return socket.isWritable(); }
bool TSEndPoint::WritableQWithTimeout(std::int64_t microseconds) const { return socket.isWritable(microseconds); }
bool TSEndPoint::ReadyQ() const { return socket.readyQ(); }
bool TSEndPoint::ReadyQWithTimeout(std::int64_t microseconds) const { return socket.readyQ(microseconds); }

std::ostream& TSEndPoint::Dump(std::ostream& out) const {
    out << "<TSEndPoint><Socket>" << socket << "</Socket><Address>";
    address.Dump(out);
    return out << "</Address></TSEndPoint>";
}

bool TSEndPoint::operator==(const TSEndPoint& other) const {
    return this == &other || (socket == other.socket && address == other.address);
}

// Orders by socket alone, while == compares the address too. Two end points with one socket and
// different addresses are thus unequal, yet neither is less than the other.
bool TSEndPoint::operator<(const TSEndPoint& other) const {
    return *this != other && socket < other.socket;
}

std::ostream& operator<<(std::ostream& out, const TSEndPoint& endPoint) { return endPoint.Dump(out); }

// emplace keeps an existing entry: adding a second end point with the same socket but another
// address changes nothing. To replace one, remove it first.
void TSEndPointSet::add(const TSEndPoint& endPoint) { endPoints.emplace(endPoint.Socket(), endPoint); }

void TSEndPointSet::remove(const TSEndPoint& endPoint) { endPoints.erase(endPoint.Socket()); }

void TSEndPointSet::clear() {
    socketSet.clear();
    endPoints.clear();
}

// Answers from the socket set as the last wait left it; an end point added since then is not in
// that set yet.
bool TSEndPointSet::isReady(const TSEndPoint& endPoint) const { return socketSet.isReady(endPoint.Socket()); }

// add and remove touch only the map, so the socket set must be refilled before each wait to match
// it.
void TSEndPointSet::rebuildSocketSet() {
    socketSet.clear();
    for (const auto& entry : endPoints)
        socketSet.add(entry.first);
    socketSet.rebuildPollSet();
}

bool TSEndPointSet::HasDataQWithTimeout(std::int64_t microseconds) {
    rebuildSocketSet();
    return socketSet.wait(microseconds);
}

TSEndPoint& TSEndPointSet::waitForReadyEndPoint() {
    rebuildSocketSet();
    TSSocket ready = socketSet.waitForReadySocket();
    // The reference points into the map, so it holds only until that end point is removed or the
    // set is cleared. The lookup relies on the ready socket being one of the keys just loaded; for
    // an unknown key, [] would insert a default end point.
    return endPoints[ready];
}
