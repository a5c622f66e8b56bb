#include "TSTCPConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TSDescriptorHelpers.h"
#include "TSLinkSigpipe.h"
#include "TSMonotonicClock.h"
#include "TSTCPText.h"

void ts_tcp_prepare_yield_record(ts_tcp_connection* connection, std::int64_t kind) {
    TSYieldRecordInit(&connection->yieldRecord, kind);
    TSYieldRecordSetTimeout(&connection->yieldRecord, kind == kTSTCPWaitWrite ? 18 : 12);
}

namespace {

// Link error numbers of the open.
enum : int {
    kOpenOK = 0,
    kOpenFailed = -1,
    kOpenNoMemory = 8,
    kOpenNoWorld = 32,
    kOpenBadMode = 35,
    kOpenPortInUse = 40,
    kOpenBadName = 42,
    kOpenBadHost = 43,
};

constexpr std::uint64_t kModeListen = 2;
constexpr std::uint64_t kModeConnect = 4;
constexpr long kHighestPort = 65535;

// Waits for the events of any of the entries (their revents tell which),
// with the link's yield function and its pace. 1 ready, 0 deadline passed
// (deadline 0: none), -1 the yield function backed out, -2 the poll failed.
int waitForAny(ts_tcp_connection* connection, pollfd* entries, int count, std::int64_t deadline, std::int64_t kind) {
    ts_tcp_prepare_yield_record(connection, kind);
    const bool yielding = connection->yieldFunction != nullptr;
    const int slice = !yielding ? 300 : (connection->forceYield ? 50 : 1);
    return ts_wait_paced(entries, count, slice, deadline, connection->yieldFunction, connection->yieldCookie,
                         &connection->yieldRecord, &connection->yieldPace);
}

int waitFor(ts_tcp_connection* connection, int descriptor, short events, std::int64_t deadline, std::int64_t kind) {
    pollfd entry{descriptor, events, 0};
    return waitForAny(connection, &entry, 1, deadline, kind);
}

int makeSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void closeDescriptor(int* descriptor) {
    if (*descriptor >= 0)
        (void)::close(*descriptor);
    *descriptor = -1;
}

// Closes a data connection so that what was written still reaches the peer.
// A socket closed with unread input (the peer's acknowledgements of our last
// chunks) sends a reset instead of its end, and the reset throws away what
// is still queued here (the end of the connection, held back behind a chunk
// in flight) and ends the peer's reading with an error. So the end goes out
// first, behind the data, and the close waits until the peer's system has
// taken all of it (nothing is left to send or unconfirmed), reading and
// dropping what the peer sends meanwhile, for at most
// kTSTCPLingerMicroseconds. Once the peer holds our bytes and our end, a
// later reset costs it nothing: they stay readable.
void lingeringClose(int* descriptor) {
    if (*descriptor >= 0 && ::shutdown(*descriptor, SHUT_WR) == 0) {
        const std::int64_t deadline = TSMonotonicMicroseconds() + kTSTCPLingerMicroseconds;
        char dropped[1024];
        for (;;) {
            int queued = 0;
            if (::ioctl(*descriptor, SIOCOUTQ, &queued) != 0 || queued == 0)
                break;
            const std::int64_t left = deadline - TSMonotonicMicroseconds();
            if (left <= 0)
                break;
            pollfd entry{*descriptor, POLLIN, 0};
            // Short slices: what is awaited is the peer's acknowledgement,
            // which wakes no poll.
            int ready = ::poll(&entry, 1, 1);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0)
                continue;
            ssize_t got = ::recv(*descriptor, dropped, sizeof dropped, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                break;
        }
    }
    closeDescriptor(descriptor);
}

// A local-only listener serves peers on this host: the loopback network, or
// the address the connection arrived at (a peer on this host that connected
// to one of our own addresses).
bool localPeer(int descriptor, const sockaddr_in& peer) {
    if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127)
        return true;
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &length) != 0 || own.sin_family != AF_INET)
        return false;
    return own.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Takes one connection that waits on a listening socket. With `from` given,
// only a connection from that address is taken; others are closed. The
// descriptor, -1 when there was none to take or it was refused, -2 when
// accepting failed.
int acceptWaiting(int listener, const in_addr* from, bool localOnly, sockaddr_in* peer) {
    socklen_t length = sizeof *peer;
    int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(peer), &length, SOCK_CLOEXEC);
    if (accepted < 0)
        return errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE || errno == ENFILE
                   ? -1
                   : -2;
    if (peer->sin_family != AF_INET || (from != nullptr && peer->sin_addr.s_addr != from->s_addr) ||
        (localOnly && !localPeer(accepted, *peer))) {
        (void)::close(accepted);
        return -1;
    }
    return accepted;
}

// Accepts one connection on a listening socket (see acceptWaiting). The
// descriptor, or -1 (deadline, failure), -2 (backed out).
int acceptOne(ts_tcp_connection* connection, int listener, std::int64_t deadline, const in_addr* from,
              bool localOnly, sockaddr_in* peer) {
    for (;;) {
        int ready = waitFor(connection, listener, POLLIN, deadline, kTSTCPWaitConnect);
        if (ready == -1)
            return -2;
        if (ready != 1)
            return -1;
        int accepted = acceptWaiting(listener, from, localOnly, peer);
        if (accepted == -2)
            return -1;
        if (accepted >= 0)
            return accepted;
    }
}

void emptyMessageHandler(void*, int, int) {}

int watchReader(void* key, std::uint64_t* code, std::uint64_t* argument) {
    return ts_tcp_read_message(static_cast<ts_tcp_connection*>(key), code, argument) == 1 ? 1 : 0;
}

// What both sides do once the connection stands.
void connectionReady(ts_tcp_connection* connection) {
    (void)ts_enable_sigio(connection->messageDescriptor, connection->dataDescriptor);
    if (connection->messageHandler == nullptr) {
        connection->messageHandler = &emptyMessageHandler;
        connection->messageCookie = nullptr;
    }
    connection->state = 1;
    connection->everConnected = 1;
    ts_tcp_watch_messages(connection);
    TSIgnoreSigpipeForLinks();
    closeDescriptor(&connection->listenDescriptor);
}

bool dottedText(const char* text) {
    if (text[0] == '\0')
        return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (!(*p == '.' || (*p >= '0' && *p <= '9')))
            return false;
    return true;
}

// The IPv4 address of a host name or dotted text, network order; false when
// there is none.
bool resolve(const char* host, in_addr* address) {
    if (dottedText(host))
        return ::inet_pton(AF_INET, host, address) == 1 && address->s_addr != 0;
    bool found = false;
    ts_tcp_resolver_lock();
    hostent* entry = ts_gethostbyname(host);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list != nullptr &&
        entry->h_addr_list[0] != nullptr) {
        std::memcpy(address, entry->h_addr_list[0], 4);
        found = address->s_addr != 0;
    }
    ts_tcp_resolver_unlock();
    return found;
}

// Connects a socket, finishing a connect that a signal interrupted. true
// when connected.
bool connectTo(int descriptor, const sockaddr_in& address) {
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINTR && errno != EINPROGRESS)
        return false;
    for (;;) {
        pollfd entry{descriptor, POLLOUT, 0};
        int ready = ::poll(&entry, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1)
            return false;
        int failure = 0;
        socklen_t length = sizeof failure;
        return ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
    }
}

// A port text: all digits, 1 to 65535 (0 too when `zeroAllowed`); -1 else.
long portNumber(const char* text, bool zeroAllowed) {
    if (text[0] == '\0')
        return zeroAllowed ? 0 : -1;
    const char* list[] = {text};
    if (ts_all_decimal_strings(1, list, 0) != 1)
        return -1;
    long port = ts_parse_decimal(text);
    if (port > kHighestPort || (port == 0 && !zeroAllowed))
        return -1;
    return port;
}

} // namespace

namespace {

// A bound IPv4 stream socket with address reuse and close-on-exec for a port
// text (all digits; empty for a system-chosen port); its port into *port.
int bindSocket(const char* text, int* descriptor, std::uint16_t* port) {
    *descriptor = -1;
    long wanted = portNumber(text, true);
    if (wanted < 0)
        return kOpenBadName;
    int made = makeSocket();
    if (made < 0)
        return kOpenFailed;
    if (ts_set_reuseaddr(made) != 0) {
        (void)::close(made);
        return kOpenFailed;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(std::uint16_t(wanted));
    if (::bind(made, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int failure = errno;
        (void)::close(made);
        // Without a port of the caller's there is nothing wrong with the name.
        if (text[0] == '\0')
            return kOpenFailed;
        return failure == EADDRINUSE ? kOpenPortInUse : kOpenBadName;
    }
    socklen_t length = sizeof address;
    if (::getsockname(made, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        (void)::close(made);
        return kOpenFailed;
    }
    *port = ntohs(address.sin_port);
    *descriptor = made;
    return kOpenOK;
}

} // namespace

int ts_tcp_listen_socket(ts_tcp_connection* connection, const char* portText, int* descriptor) {
    int result = bindSocket(portText != nullptr ? portText : "", descriptor, &connection->localPort);
    if (result != kOpenOK)
        return result;
    connection->peerPort = 0;
    connection->peerAddress = 0;
    connection->peerHostName[0] = '\0';
    connection->yieldFunction = nullptr;
    connection->yieldCookie = nullptr;
    connection->messageHandler = nullptr;
    connection->messageCookie = nullptr;
    return kOpenOK;
}

int ts_tcp_open(ts_tcp_world* world, std::uint64_t mode, const char* name, const char* location,
                std::uint64_t options, ts_tcp_connection** made) {
    *made = nullptr;
    const char* linkName = name != nullptr ? name : "";
    if (mode == 0)
        mode = linkName[0] != '\0' ? kModeConnect : kModeListen;
    if ((mode & (kModeListen | kModeConnect)) == 0)
        return kOpenBadMode;
    if (world == nullptr || ts_tcp_local_host_name(world) != 1)
        return kOpenNoWorld;
    auto* connection = static_cast<ts_tcp_connection*>(world->allocate(sizeof(ts_tcp_connection)));
    if (connection == nullptr)
        return kOpenNoMemory;
    std::memset(connection, 0, sizeof *connection);
    connection->dataDescriptor = -1;
    connection->messageDescriptor = -1;
    connection->listenDescriptor = -1;
    connection->world = world;
    connection->forceYield = (options & 512) != 0 ? 1 : 0;
    connection->presetDescriptor = -1;
    TSYieldRecordPrepare(&connection->yieldRecord);

    int result = kOpenOK;
    if ((mode & kModeListen) != 0) {
        connection->acceptAnyPeer = (options & 3) != 1 ? 1 : 0;
        int descriptor = -1;
        result = ts_tcp_listen_socket(connection, linkName, &descriptor);
        if (result == kOpenOK && ::listen(descriptor, 1) != 0) {
            (void)::close(descriptor);
            result = kOpenFailed;
        }
        if (result == kOpenOK) {
            connection->dataDescriptor = descriptor;
            connection->listenDescriptor = descriptor;
            std::snprintf(connection->linkName, sizeof connection->linkName, "%u@%s",
                          unsigned(connection->localPort), world->hostName);
            connection->listening = 1;
        }
    } else {
        char portText[kTSTCPHostNameSize];
        char host[kTSTCPHostNameSize];
        result = ts_tcp_split_link_name(linkName, location, portText, sizeof portText, host, sizeof host);
        long port = result == kOpenOK ? portNumber(portText, false) : -1;
        if (result == kOpenOK && port < 0)
            result = kOpenBadName;
        int descriptor = -1;
        if (result == kOpenOK)
            result = ts_tcp_listen_socket(connection, "", &descriptor);
        if (result == kOpenOK) {
            connection->dataDescriptor = descriptor;
            connection->peerPort = std::uint16_t(port);
            (void)ts_copy_text(connection->peerHostName, sizeof connection->peerHostName,
                               host[0] != '\0' ? host : world->hostName);
            std::snprintf(connection->linkName, sizeof connection->linkName, "%u@%s",
                          unsigned(connection->peerPort), connection->peerHostName);
            connection->listening = 0;
        }
    }
    if (result != kOpenOK) {
        closeDescriptor(&connection->dataDescriptor);
        world->release(connection);
        return result;
    }
    *made = connection;
    return kOpenOK;
}

int ts_tcp_send(ts_tcp_connection* connection, int descriptor, const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        ssize_t put = ::send(descriptor, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            done += std::size_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = waitFor(connection, descriptor, POLLOUT, 0, kTSTCPWaitWrite);
            if (ready == -1)
                return -1;
            if (ready != 1)
                return 0;
            continue;
        }
        return 0;
    }
    return 1;
}

int ts_tcp_read_word(ts_tcp_connection* connection, char* word, const char* enders, char* ender) {
    const std::int64_t deadline = connection->setUpDeadline != 0
                                      ? connection->setUpDeadline
                                      : TSMonotonicMicroseconds() + kTSTCPHandshakeMicroseconds;
    std::size_t used = 0;
    word[0] = '\0';
    for (;;) {
        int ready = waitFor(connection, connection->dataDescriptor, POLLIN, deadline, kTSTCPWaitRead);
        if (ready == -1)
            return -1;
        if (ready != 1)
            return 0;
        char c = 0;
        ssize_t got = ::recv(connection->dataDescriptor, &c, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            return 0;
        if (c != '\0' && std::strchr(enders, c) != nullptr) {
            word[used] = '\0';
            *ender = c;
            return 1;
        }
        if (used + 1 >= kTSTCPWordSize)
            return 0;
        word[used++] = c;
    }
}

int ts_tcp_read_request(ts_tcp_connection* connection, int* wantsMessages) {
    *wantsMessages = 0;
    char word[kTSTCPWordSize];
    for (char ender = ','; ender != 'Y';) {
        int read = ts_tcp_read_word(connection, word, "Y,", &ender);
        if (read != 1)
            return read;
        if (std::strcmp(word, "need_msg_port") == 0)
            *wantsMessages = 1;
    }
    return 1;
}

int ts_tcp_read_answer(ts_tcp_connection* connection, long* messagePort) {
    *messagePort = 0;
    char word[kTSTCPWordSize];
    char ender = 0;
    int read = ts_tcp_read_word(connection, word, "Y,", &ender);
    if (read != 1)
        return read;
    if (std::strlen(word) < 9)
        return 0;
    for (;;) {
        if (std::strncmp(word, "msg_port=", 9) == 0) {
            *messagePort = portNumber(word + 9, true);
            if (*messagePort < 0) {
                *messagePort = 0;
                return 0;
            }
        }
        if (ender != ',')
            return 1;
        read = ts_tcp_read_word(connection, word, "Y,", &ender);
        if (read != 1)
            return read;
    }
}

namespace {

// The listening side's handshake once a connection was accepted.
int acceptedHandshake(ts_tcp_connection* connection, const sockaddr_in& peer);

// Connections a listening link took that have not said anything yet. A
// peer that connects and stays silent must not keep the next one out, so
// the link watches them all and gives the handshake to the first that
// speaks. Each may stay silent for kTSTCPHandshakeMicroseconds; when more
// come than fit, the oldest is dropped.
constexpr int kMostSilentPeers = 16;

struct SilentPeer {
    int descriptor;
    sockaddr_in address;
    std::int64_t since;
};

struct SilentPeers {
    SilentPeer peers[kMostSilentPeers];
    int count = 0;

    SilentPeer take(int at) {
        SilentPeer taken = peers[at];
        for (int i = at + 1; i < count; ++i)
            peers[i - 1] = peers[i];
        --count;
        return taken;
    }
    void drop(int at) { (void)::close(take(at).descriptor); }
    void add(int descriptor, const sockaddr_in& address) {
        if (count == kMostSilentPeers)
            drop(0);
        peers[count++] = {descriptor, address, TSMonotonicMicroseconds()};
    }
    // Drops those silent for too long; the time the oldest left runs out
    // (0: none waits).
    std::int64_t expire() {
        const std::int64_t now = TSMonotonicMicroseconds();
        while (count > 0 && peers[0].since + kTSTCPHandshakeMicroseconds <= now)
            drop(0);
        return count > 0 ? peers[0].since + kTSTCPHandshakeMicroseconds : 0;
    }
    ~SilentPeers() {
        while (count > 0)
            drop(count - 1);
    }
};

// A handshake result of one peer: it spoke and then stalled past its time,
// or left without a word. It is dropped and the link takes the next one.
constexpr int kTSTCPPeerDropped = -1;

// The handshake with a peer that has spoken. It has kTSTCPHandshakeMicroseconds
// for its request and its message connection.
int handshakeWith(ts_tcp_connection* connection, const SilentPeer& peer) {
    char first = 0;
    ssize_t peeked = ::recv(peer.descriptor, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0 && !(peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        (void)::close(peer.descriptor);
        return kTSTCPPeerDropped;
    }
    connection->dataDescriptor = peer.descriptor;
    connection->peerHostName[0] = '\0';
    if (connection->acceptAnyPeer) {
        ts_tcp_resolver_lock();
        hostent* entry = ts_gethostbyaddr(&peer.address.sin_addr, sizeof peer.address.sin_addr, AF_INET);
        if (entry != nullptr && entry->h_name != nullptr)
            (void)ts_copy_text(connection->peerHostName, sizeof connection->peerHostName, entry->h_name);
        ts_tcp_resolver_unlock();
    }
    connection->peerPort = ntohs(peer.address.sin_port);
    connection->peerAddress = ntohl(peer.address.sin_addr.s_addr);
    (void)ts_set_keepalive(peer.descriptor);
    connection->setUpDeadline = TSMonotonicMicroseconds() + kTSTCPHandshakeMicroseconds;
    int result = acceptedHandshake(connection, peer.address);
    const bool late = TSMonotonicMicroseconds() >= connection->setUpDeadline;
    connection->setUpDeadline = 0;
    if (result != kTSTCPConnected) {
        ts_tcp_drop_peer(connection);
        if (result == kTSTCPHandshakeFailed && late)
            return kTSTCPPeerDropped;
    }
    return result;
}

} // namespace

// A back-out drops the connections taken so far and leaves the device
// listening, so that the next connect waits for a peer afresh.
int ts_tcp_accept_link(ts_tcp_connection* connection) {
    const int listener = connection->listenDescriptor >= 0 ? connection->listenDescriptor
                                                           : connection->dataDescriptor;
    if (listener < 0)
        return kTSTCPHandshakeFailed;
    connection->listenDescriptor = listener;
    SilentPeers silent;
    for (;;) {
        const std::int64_t deadline = silent.expire();
        pollfd entries[1 + kMostSilentPeers];
        entries[0] = {listener, POLLIN, 0};
        for (int i = 0; i < silent.count; ++i)
            entries[1 + i] = {silent.peers[i].descriptor, POLLIN, 0};
        const int count = 1 + silent.count;
        int ready = waitForAny(connection, entries, count, deadline, kTSTCPWaitConnect);
        if (ready == -1)
            return kTSTCPBackedOut;
        if (ready == -2)
            return kTSTCPHandshakeFailed;
        if (ready == 0)
            continue;
        // The first to speak, in the order they came.
        int speaker = 1;
        while (speaker < count && entries[speaker].revents == 0)
            ++speaker;
        if (speaker < count) {
            int result = handshakeWith(connection, silent.take(speaker - 1));
            if (result != kTSTCPPeerDropped)
                return result;
            continue;
        }
        if (entries[0].revents != 0) {
            sockaddr_in address{};
            int accepted = acceptWaiting(listener, nullptr, connection->acceptAnyPeer == 0, &address);
            if (accepted == -2)
                return kTSTCPHandshakeFailed;
            if (accepted >= 0)
                silent.add(accepted, address);
        }
    }
}

void ts_tcp_drop_peer(ts_tcp_connection* connection) {
    (void)ts_unwatch_descriptor(connection);
    closeDescriptor(&connection->messageDescriptor);
    if (connection->dataDescriptor != connection->listenDescriptor)
        closeDescriptor(&connection->dataDescriptor);
    connection->dataDescriptor = connection->listenDescriptor;
    connection->state = -1;
}

namespace {

int acceptedHandshake(ts_tcp_connection* connection, const sockaddr_in& peer) {
    const int accepted = connection->dataDescriptor;

    int wantsMessages = 0;
    int request = ts_tcp_read_request(connection, &wantsMessages);
    if (request != 1)
        return request == -1 ? kTSTCPBackedOut : kTSTCPHandshakeFailed;
    if (!wantsMessages) {
        int sent = ts_tcp_send(connection, accepted, "Y", 1);
        if (sent != 1)
            return sent == -1 ? kTSTCPBackedOut : kTSTCPHandshakeFailed;
    } else {
        int messageListener = -1;
        std::uint16_t messagePort = 0;
        if (bindSocket("", &messageListener, &messagePort) != kOpenOK)
            return kTSTCPHandshakeFailed;
        if (::listen(messageListener, 1) != 0) {
            (void)::close(messageListener);
            return kTSTCPHandshakeFailed;
        }
        char answer[32];
        int size = std::snprintf(answer, sizeof answer, "msg_port=%uY", unsigned(messagePort));
        int sent = ts_tcp_send(connection, accepted, answer, std::size_t(size));
        if (sent != 1) {
            (void)::close(messageListener);
            return sent == -1 ? kTSTCPBackedOut : kTSTCPHandshakeFailed;
        }
        // Only the peer of the data connection may add the message connection.
        sockaddr_in messagePeer{};
        int message = acceptOne(connection, messageListener, connection->setUpDeadline, &peer.sin_addr, false,
                                &messagePeer);
        (void)::close(messageListener);
        if (message == -2)
            return kTSTCPBackedOut;
        if (message < 0)
            return kTSTCPHandshakeFailed;
        connection->messageDescriptor = message;
        (void)ts_set_keepalive(message);
    }
    connectionReady(connection);
    return kTSTCPConnected;
}

} // namespace

int ts_tcp_connect_link(ts_tcp_connection* connection) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!resolve(connection->peerHostName, &address.sin_addr))
        return kTSTCPUnresolvable;
    address.sin_port = htons(connection->peerPort);
    connection->peerAddress = ntohl(address.sin_addr.s_addr);
    if (!connectTo(connection->dataDescriptor, address))
        return kTSTCPRefused;
    (void)ts_set_keepalive(connection->dataDescriptor);

    static const char request[] = "need_msg_portY";
    int sent = ts_tcp_send(connection, connection->dataDescriptor, request, sizeof request - 1);
    if (sent != 1)
        return sent == -1 ? kTSTCPBackedOut : kTSTCPHandshakeFailed;

    long messagePort = 0;
    int answer = ts_tcp_read_answer(connection, &messagePort);
    if (answer != 1)
        return answer == -1 ? kTSTCPBackedOut : kTSTCPHandshakeFailed;
    if (messagePort != 0) {
        int message = makeSocket();
        sockaddr_in messageAddress = address;
        messageAddress.sin_port = htons(std::uint16_t(messagePort));
        if (message >= 0 && connectTo(message, messageAddress)) {
            connection->messageDescriptor = message;
            (void)ts_set_keepalive(message);
        } else if (message >= 0) {
            (void)::close(message);
        }
    }
    connectionReady(connection);
    return kTSTCPConnected;
}

int ts_tcp_write_message(ts_tcp_connection* connection, std::uint64_t code, std::uint64_t argument) {
    if (!connection->everConnected)
        return -2;
    if (connection->messageDescriptor >= 0) {
        const std::uint32_t words[2] = {htonl(std::uint32_t(code)), htonl(std::uint32_t(argument))};
        return ts_tcp_send(connection, connection->messageDescriptor, words, sizeof words) == 1 ? 1 : 0;
    }
    if (code < 1 || code > 255 || argument != 0 || connection->dataDescriptor < 0)
        return 0;
    const unsigned char byte = static_cast<unsigned char>(code);
    for (;;) {
        ssize_t put = ::send(connection->dataDescriptor, &byte, 1, MSG_OOB | MSG_NOSIGNAL);
        if (put == 1)
            return 1;
        if (!(put < 0 && errno == EINTR))
            return 0;
    }
}

int ts_tcp_message_wait(ts_tcp_connection* connection) {
    if (!connection->everConnected)
        return -2;
    if (connection->messageDescriptor >= 0)
        return ts_wait_descriptors(connection->messageDescriptor, -1, -1, 1);
    if (connection->dataDescriptor < 0)
        return -1;
    // Urgent data shows as POLLPRI only.
    for (int tries = 0; tries < 10; ++tries) {
        pollfd entry{connection->dataDescriptor, POLLPRI, 0};
        int ready = ::poll(&entry, 1, 0);
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
    return -1;
}

int ts_tcp_read_message(ts_tcp_connection* connection, std::uint64_t* code, std::uint64_t* argument) {
    if (connection == nullptr || !connection->everConnected)
        return -2;
    if (ts_tcp_message_wait(connection) <= 0)
        return 0;
    if (connection->messageDescriptor < 0) {
        unsigned char byte = 0;
        ssize_t got = ::recv(connection->dataDescriptor, &byte, 1, MSG_OOB);
        if (got == 0)
            connection->state = 0;
        if (got != 1)
            return 0;
        *code = byte;
        *argument = 0;
        return byte != 0 ? 1 : 0;
    }
    if (ts_read_int_pair(connection->messageDescriptor, code, argument) != 1) {
        connection->state = 0;
        return 0;
    }
    return 1;
}

void ts_tcp_watch_messages(ts_tcp_connection* connection) {
    if (connection->state != 1)
        return;
    (void)ts_watch_descriptor(connection, &watchReader, connection->messageHandler, connection->messageCookie,
                              connection->messageDescriptor,
                              connection->messageDescriptor < 0 ? connection->dataDescriptor : -1);
}

void ts_tcp_close(ts_tcp_connection* connection) {
    if (connection == nullptr)
        return;
    (void)ts_unwatch_descriptor(connection);
    connection->messageHandler = nullptr;
    connection->messageCookie = nullptr;
    if (connection->listenDescriptor == connection->dataDescriptor)
        connection->listenDescriptor = -1;
    closeDescriptor(&connection->listenDescriptor);
    lingeringClose(&connection->dataDescriptor);
    closeDescriptor(&connection->messageDescriptor);
    TSFreeFunction release = connection->world != nullptr ? connection->world->release : nullptr;
    if (release != nullptr)
        release(connection);
}
