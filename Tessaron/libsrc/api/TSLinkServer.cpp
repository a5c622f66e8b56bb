#include "TSLinkServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <thread>

#include "TSException.h"
#include "TSLinuxInterfaceContainer.h"
#include "TSMonotonicClock.h"
#include "TSMutex.h"
#include "TSNetworkInspector.h"
#include "TSPollSet.h"

namespace {

constexpr int kStream = 1;
// The accept wait, which also bounds how long destruction waits for the
// end-point thread.
constexpr std::int64_t kAcceptWait = 200000;
// How long accepting rests after the process ran out of descriptors or
// buffers, so that the thread does not spin while the shortage lasts.
constexpr std::int64_t kAcceptBackOff = 100000;

bool transientAcceptError(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

void closeQuietly(TSEndPoint& endPoint) {
    try {
        endPoint.Close();
    } catch (const TSException&) {
    }
}

TSIPAddress preferredAddress(int protocol, unsigned short port, int* chosenProtocol) {
    std::unique_ptr<TSInterfaceContainer> container(TSLinuxInterfaceContainer::create());
    TSNetworkInspector inspector;
    TSNetworkInspector::Result result = inspector.preferredAddress(*container, protocol == TSIPProtocolIPv6);
    *chosenProtocol = result.protocol;
    return TSIPAddress(result.host, result.protocol, port);
}

} // namespace

char TSLinkServerMessageKind(const char* bytes, std::size_t length) {
    if (length != TSLinkServer::kMessageBytes || std::memchr(bytes, '\0', length) != nullptr)
        return 0;
    if (std::memcmp(bytes, "id", 2) != 0 || std::memcmp(bytes + 40, "connection", 10) != 0)
        return 0;
    if (std::memcmp(bytes + 51, "data", 4) == 0)
        return 'd';
    if (std::memcmp(bytes + 51, "mesg", 4) == 0)
        return 'm';
    return 0;
}

TSLinkServer::TSLinkServer(TSENV environment, unsigned short port, const TSString& interfaceText, bool useIPv6,
                           Callback callback)
    : environment(environment) {
    int protocol = useIPv6 ? TSIPProtocolIPv6 : TSIPProtocolIPv4;
    construct(interfaceText.empty() ? TSIPAddress::anyAddressWithPort(port, protocol)
                                    : TSIPAddress(interfaceText, protocol, port),
              protocol, callback);
}

TSLinkServer::TSLinkServer(TSENV environment, unsigned short port, bool useIPv6, Callback callback)
    : environment(environment) {
    int protocol = TSIPProtocolIPv4;
    TSIPAddress address = preferredAddress(useIPv6 ? TSIPProtocolIPv6 : TSIPProtocolIPv4, port, &protocol);
    construct(address, protocol, callback);
}

TSLinkServer::TSLinkServer(TSENV environment, bool useIPv6, Callback callback)
    : TSLinkServer(environment, 0, useIPv6, callback) {}

void TSLinkServer::construct(const TSIPAddress& address, int protocol, Callback callback) {
    // Owned through smart holders until every step succeeded: a constructor
    // that throws runs no destructor.
    std::unique_ptr<TSThreadSync> endPointThread(new TSThreadSync());
    std::unique_ptr<TSThreadSync> linkThread(new TSThreadSync());
    std::unique_ptr<TSEndPoint> listener;
    try {
        listener.reset(new TSEndPoint(protocol, kStream, address));
    } catch (const std::bad_alloc&) {
        TS_THROW("Unable to allocate network end point.", 5, 0);
    }
    listener->SetOption(0);
    try {
        listener->Listen();
    } catch (const TSException& failure) {
        if (failure.code() == 28)
            TS_THROW(failure.message(), 59, failure.errnoValue());
        throw;
    }
    // Accepted connections must not leak into programs started meanwhile,
    // and the accept never blocks once poll has said a connection waits.
    listener->SetOption(8);
    listener->SetOption(12);
    endPoint = listener.release();
    endPointSync = endPointThread.release();
    linkSync = linkThread.release();
    this->callback = callback;
    try {
        startThreads();
    } catch (...) {
        endPointSync->stopThread();
        linkSync->stopThread();
        delete endPoint;
        delete endPointSync;
        delete linkSync;
        throw;
    }
}

void TSLinkServer::startThreads() {
    selectThreadBody(&TSThreadableObject::runThread);
    endPointSync->startThread(this);
    // The body is chosen when a thread starts: the second thread may be
    // selected only once the first one runs its own.
    endPointSync->wait();
    endPointSync->reset();
    selectThreadBody(&TSThreadableObject::runSecondThread);
    linkSync->startThread(this);
}

TSLinkServer::~TSLinkServer() {
    endPointSync->stopThread();
    linkSync->stopThread();
    delete endPoint;
    endPoint = nullptr;
    for (TSLINK link : readyLinks)
        TSCloseLink(link);
    readyLinks.clear();
    for (auto& entry : connections) {
        if (entry.second.dataConnected)
            closeQuietly(entry.second.dataEndPoint);
        if (entry.second.messageConnected)
            closeQuietly(entry.second.messageEndPoint);
    }
    connections.clear();
    for (Pending& waiting : pending)
        closeQuietly(waiting.endPoint);
    pending.clear();
    delete endPointSync;
    delete linkSync;
}

TSLINK TSLinkServer::waitForLink() {
    endPointSync->lock();
    while (readyLinks.empty()) {
        endPointSync->unlock();
        endPointSync->wait();
        endPointSync->lock();
    }
    TSLINK link = readyLinks.front();
    readyLinks.pop_front();
    bool more = !readyLinks.empty();
    endPointSync->unlock();
    // Signals merge: a second waiter sleeping on the same condition learns
    // of the links that are left from the one that woke.
    if (more)
        endPointSync->signal();
    return link;
}

void TSLinkServer::setCallback(Callback newCallback) {
    {
        TSMutex hold(endPointSync->getLockHandle());
        callback = newCallback;
    }
    linkSync->signal();
}

bool TSLinkServer::linkReadyQ() {
    TSMutex hold(endPointSync->getLockHandle());
    return !readyLinks.empty();
}

TSString TSLinkServer::interfaceName() const {
    TSIPAddress address(endPoint->Address());
    address.lookUpDomainName(false);
    return address.hasDomainName() ? address.domainName() : address.presentationName();
}

unsigned short TSLinkServer::port() const { return endPoint->LocalPort(); }

int TSLinkServer::runThread() {
    TSSetCurrentThreadName("LinkServer-EndPoint-Thread");
    endPointSync->signal();
    const int listening = endPoint->Socket().descriptor();
    while (!endPointSync->shouldShutdown()) {
        std::int64_t now = TSMonotonicMicroseconds();
        dropExpired(now);
        TSPollSet ready;
        bool accepting = now >= acceptPausedUntil;
        if (accepting)
            ready.addDescriptor(listening);
        std::int64_t wait = accepting ? kAcceptWait : kAcceptBackOff;
        for (const Pending& waiting : pending) {
            ready.addDescriptor(waiting.endPoint.Socket().descriptor());
            if (waiting.deadline - now < wait)
                wait = waiting.deadline - now > 0 ? waiting.deadline - now : 0;
        }
        if (ready.size() == 0) {
            // Nothing to watch while accepting rests: an empty set would
            // not wait at all.
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
            continue;
        }
        bool any = ready.wait(wait);
        dropClosedHalfPairs();
        if (!any)
            continue;
        for (auto it = pending.begin(); it != pending.end();) {
            if (ready.isReady(it->endPoint.Socket().descriptor()) && readMessage(*it))
                it = pending.erase(it);
            else
                ++it;
        }
        if (accepting && ready.isReady(listening)) {
            try {
                acceptOne();
            } catch (const TSException& failure) {
                if (failure.code() != 18 || !transientAcceptError(failure.errnoValue()))
                    return 0; // the listening socket itself failed
                acceptPausedUntil = TSMonotonicMicroseconds() + kAcceptBackOff;
            }
        }
    }
    return 0;
}

void TSLinkServer::acceptOne() {
    std::unique_ptr<TSEndPoint> accepted;
    try {
        accepted.reset(endPoint->AcceptEndPointWithTimeout(0.0));
    } catch (const TSException& failure) {
        if (failure.code() == 9)
            return; // the connection went away before it was taken
        throw;
    }
    // A full set takes the newcomer in place of the connection that has
    // waited longest, as the half-pair table does: refusing it would let
    // whoever opens that many silent connections keep every peer out.
    if (pending.size() >= kMaxPendingMessages) {
        closeQuietly(pending.front().endPoint);
        pending.pop_front();
    }
    try {
        accepted->SetOption(8);
        accepted->SetOption(12);
        Pending waiting;
        waiting.endPoint = *accepted;
        waiting.deadline = TSMonotonicMicroseconds() + kMessageDeadline;
        pending.push_back(waiting);
    } catch (...) {
        closeQuietly(*accepted);
        throw;
    }
}

bool TSLinkServer::readMessage(Pending& waiting) {
    ssize_t count = 0;
    try {
        count = waiting.endPoint.Socket().readWithTimeout(nullptr, waiting.bytes + waiting.have,
                                                          kMessageBytes - waiting.have, 0.0);
    } catch (const TSException& failure) {
        if (failure.code() == 9)
            return false; // nothing there after all
        closeQuietly(waiting.endPoint);
        return true;
    }
    if (count <= 0) {
        closeQuietly(waiting.endPoint);
        return true;
    }
    waiting.have += std::size_t(count);
    if (waiting.have < kMessageBytes)
        return false;
    takeMessage(waiting.endPoint, waiting.bytes);
    return true;
}

void TSLinkServer::takeMessage(TSEndPoint& accepted, const char* bytes) {
    char kind = TSLinkServerMessageKind(bytes, kMessageBytes);
    if (kind == 0) {
        closeQuietly(accepted);
        return;
    }
    TSString identifier(bytes + 3, 36);
    auto found = connections.find(identifier);
    if (found == connections.end()) {
        // A full table takes the newcomer in place of the oldest half pair:
        // refusing it would let whoever fills the table keep every other
        // peer out (and on one host every peer has the same address).
        if (connections.size() >= kMaxHalfPairs)
            dropHalfPair(oldestHalfPair());
        TSConnection entry;
        entry.arrived = TSMonotonicMicroseconds();
        if (kind == 'd') {
            entry.dataEndPoint = accepted;
            entry.dataConnected = true;
        } else {
            entry.messageEndPoint = accepted;
            entry.messageConnected = true;
        }
        connections.emplace(identifier, entry);
        return;
    }
    TSConnection& entry = found->second;
    // A role that arrives twice is someone else's connection (or a retry):
    // it goes, and the first one keeps waiting for its partner.
    if ((kind == 'd' && entry.dataConnected) || (kind == 'm' && entry.messageConnected)) {
        closeQuietly(accepted);
        return;
    }
    if (kind == 'd')
        entry.dataEndPoint = accepted;
    else
        entry.messageEndPoint = accepted;
    completePair(identifier, entry);
}

void TSLinkServer::completePair(const TSString& identifier, TSConnection& entry) {
    // The parser reads its words in place and may keep nothing of them, but
    // it takes them as writable texts.
    char protocolOption[] = "-linkprotocol", protocol[] = "TCPIP", modeOption[] = "-linkmode",
         mode[] = "listen", optionsOption[] = "-linkoptions", options[] = "256";
    char* words[] = {protocolOption, protocol, modeOption, mode, optionsOption, options, nullptr};
    int error = 0;
    TSLINK link = TSOpenLinkOnEndPoints(environment, 6, words, &entry.dataEndPoint, &entry.messageEndPoint, &error);
    if (link == nullptr || error != 0) {
        if (link != nullptr)
            TSCloseLink(link);
        closeQuietly(entry.dataEndPoint);
        closeQuietly(entry.messageEndPoint);
    } else {
        TSMutex hold(endPointSync->getLockHandle());
        readyLinks.push_back(link);
        linkSync->signal();
        endPointSync->signal();
    }
    connections.erase(identifier);
}

TSLinkServer::HalfPairs::iterator TSLinkServer::oldestHalfPair() {
    auto oldest = connections.begin();
    for (auto it = connections.begin(); it != connections.end(); ++it)
        if (it->second.arrived < oldest->second.arrived)
            oldest = it;
    return oldest;
}

TSLinkServer::HalfPairs::iterator TSLinkServer::dropHalfPair(HalfPairs::iterator entry) {
    if (entry->second.dataConnected)
        closeQuietly(entry->second.dataEndPoint);
    if (entry->second.messageConnected)
        closeQuietly(entry->second.messageEndPoint);
    return connections.erase(entry);
}

// The one connection of a half pair has ended (or half-ended: a peer that
// stopped writing before its link was made is not making one): its
// partner can only be someone else's. Unread bytes (a peer's header may
// already wait) do not hide the end: POLLRDHUP reports it behind them.
void TSLinkServer::dropClosedHalfPairs() {
    if (connections.empty())
        return;
    TSVector<pollfd> watched;
    watched.reserve(connections.size());
    for (const auto& entry : connections) {
        const TSEndPoint& one = entry.second.dataConnected ? entry.second.dataEndPoint : entry.second.messageEndPoint;
        watched.push_back(pollfd{one.Socket().descriptor(), POLLRDHUP, 0});
    }
    int ready;
    do
        ready = ::poll(watched.data(), watched.size(), 0);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return;
    std::size_t index = 0;
    for (auto it = connections.begin(); it != connections.end();) {
        if ((watched[index++].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            it = dropHalfPair(it);
        else
            ++it;
    }
}

void TSLinkServer::dropExpired(std::int64_t now) {
    for (auto it = connections.begin(); it != connections.end();) {
        if (now - it->second.arrived < kHalfPairLifetime)
            ++it;
        else
            it = dropHalfPair(it);
    }
    for (auto it = pending.begin(); it != pending.end();) {
        if (now < it->deadline) {
            ++it;
            continue;
        }
        closeQuietly(it->endPoint);
        it = pending.erase(it);
    }
}

int TSLinkServer::runSecondThread() {
    TSSetCurrentThreadName("LinkServer-TSLINK-Thread");
    while (!linkSync->shouldShutdown()) {
        linkSync->wait();
        // Links still queued at the end are closed by the destructor.
        if (linkSync->shouldShutdown())
            break;
        TSMutex hold(endPointSync->getLockHandle());
        // Reset before draining, under the lock that every append holds:
        // a link queued after this point signals anew.
        linkSync->reset();
        if (callback != nullptr) {
            for (TSLINK link : readyLinks)
                callback(this, link);
            readyLinks.clear();
        }
    }
    return 0;
}
