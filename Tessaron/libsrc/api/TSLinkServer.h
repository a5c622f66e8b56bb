#pragma once
// TSLinkServer: many peers open TCP/IP links to one listening port. Each peer
// makes two connections, a data and a message connection, and starts each
// with a 55-byte connection message naming the link and the connection's
// role:
//     "id=" + 36-character identifier + " " + "connection=data" (or "=mesg")
// When both roles of one identifier have arrived, the server opens a
// listening TCPIP link over the pair and queues it; the application takes it
// from the queue (waitForLink) or receives it through its callback.
//
// Two threads: the end-point thread accepts, reads the connection messages of
// every pending connection together (each within 5 s; at most
// kMaxPendingMessages at once, a newcomer to a full set takes the place of
// the one that waited longest) and pairs them; the link thread hands queued
// links to the callback. A half pair is dropped
// when its connection ends, or after 10 s; at most kMaxHalfPairs wait at
// once, and a newcomer to a full table takes the place of the oldest.
//
// There is no authentication: anyone who reaches the port and speaks the
// connection message gets a link. The default address is the host's
// preferred one, which is often reachable from outside the host.
//
// Failures of construction are TSException: those of the interface
// container, the address and the socket, "Unable to allocate network end
// point." (5), and 59 for an address already in use.

#include <cstdint>

#include "TSEndPoint.h"
#include "TSObject.h"
#include "TSStdAllocator.h"
#include "TSString.h"
#include "TSThread.h"
#include "TSThreadSync.h"
#include "tessaron.h"

class TSLinkServer : public TSThreadableObject {
public:
    using Callback = TSLinkServerCallback;

    // One link of which one role has arrived. Copies share the end points'
    // sockets; destroying one closes nothing by itself.
    class TSConnection : public TSObject {
    public:
        TSConnection() = default;
        TSConnection(const TSConnection&) = default;
        TSConnection& operator=(const TSConnection&) = default;
        ~TSConnection() override = default;

        TSEndPoint dataEndPoint;
        TSEndPoint messageEndPoint;
        bool dataConnected = false;
        bool messageConnected = false;
        // When the first role arrived (monotonic microseconds).
        std::int64_t arrived = 0;
    };

    // The fixed limits of the accepting side.
    static constexpr std::size_t kMessageBytes = 55;
    static constexpr std::int64_t kMessageDeadline = 5000000;   // microseconds
    static constexpr std::int64_t kHalfPairLifetime = 10000000; // microseconds
    static constexpr std::size_t kMaxHalfPairs = 512;
    static constexpr std::size_t kMaxPendingMessages = 256;

    // Listens on the port at the interface text: "" is every address of the
    // protocol, anything else a host name or address text.
    // Example: TSLinkServer server(env, 0, "127.0.0.1", false, nullptr);
    TSLinkServer(TSENV environment, unsigned short port, const TSString& interfaceText, bool useIPv6,
                 Callback callback);
    // Listens on the port at the host's preferred address.
    TSLinkServer(TSENV environment, unsigned short port, bool useIPv6, Callback callback);
    // The same on a port the system chooses.
    TSLinkServer(TSENV environment, bool useIPv6, Callback callback);
    // Stops both threads, then closes the queued links, the half pairs and
    // the connections still sending their message.
    ~TSLinkServer() override;
    TSLinkServer(const TSLinkServer&) = delete;
    TSLinkServer& operator=(const TSLinkServer&) = delete;

    // Blocks until a link is queued and takes the first one.
    TSLINK waitForLink();
    // Stores the callback and wakes the link thread, which hands it every
    // queued link. It runs on the link thread with the queue locked: it must
    // not call waitForLink or setCallback on this server.
    void setCallback(Callback callback);
    bool linkReadyQ();
    // The DNS name of the listening address when one is found, else its
    // numeric text.
    TSString interfaceName() const;
    // The listening port in host order.
    unsigned short port() const;

    void* userData = nullptr;

    int runThread() override;       // the end-point thread
    int runSecondThread() override; // the link thread

private:
    struct Pending {
        TSEndPoint endPoint;
        char bytes[kMessageBytes];
        std::size_t have = 0;
        std::int64_t deadline = 0;
    };

    void construct(const TSIPAddress& address, int protocol, Callback callback);
    void startThreads();
    void acceptOne();
    // Reads what the connection has sent; true once it is finished with
    // (paired, queued or closed).
    bool readMessage(Pending& pending);
    void takeMessage(TSEndPoint& accepted, const char* bytes);
    void completePair(const TSString& identifier, TSConnection& entry);
    using HalfPairs = TSMap<TSString, TSConnection>;
    HalfPairs::iterator oldestHalfPair();
    HalfPairs::iterator dropHalfPair(HalfPairs::iterator entry);
    void dropClosedHalfPairs();
    void dropExpired(std::int64_t now);

    TSEndPoint* endPoint = nullptr;
    HalfPairs connections;
    TSList<TSLINK> readyLinks;
    TSList<Pending> pending;
    TSThreadSync* endPointSync = nullptr;
    TSThreadSync* linkSync = nullptr;
    Callback callback = nullptr;
    TSENV environment = nullptr;
    // Accepting waits until then after a descriptor shortage.
    std::int64_t acceptPausedUntil = 0;
};

// The connection message's checks: "id" at 0, "connection" at 40, "data" or
// "mesg" at 51, and no NUL byte anywhere. Gives 'd', 'm', or 0 when invalid.
char TSLinkServerMessageKind(const char* bytes, std::size_t length);
