#include "TSTCPIPDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "TSException.h"
#include "TSHostname.h"
#include "TSLinkSigpipe.h"
#include "TSMonotonicClock.h"
#include "TSTCPIPSignalSlots.h"
#include "TSTCPIPWorld.h"
#include "TSYieldRecord.h"

namespace {

enum : std::uint64_t {
    kOptionUUID = 4,
    kOptionAnyAddress = 8,
    kOptionIPv6 = 0x10000,
    kOptionNewModel = 0x100000,
};

constexpr int kStream = 1;
// The slices of a writer's wait at the unread limit, and of a close's wait
// for its unsent bytes: the peer's state is looked at and the yield function
// runs between them.
constexpr auto kLimitSlice = std::chrono::milliseconds(50);
// A peer that starts a message must finish it within this time.
constexpr int kMessageCompletionMs = 5000;
// After the peer's close notice, how long its last data may take to follow.
constexpr int kLateInputMs = 1000;
// A writer this far ahead of what the peer took waits (waitForRoom) until
// the backlog is down to kBacklogLow, or the peer takes nothing for kStallWait.
constexpr std::uint64_t kBacklogHigh = 1024 * 1024;
constexpr std::uint64_t kBacklogLow = kBacklogHigh / 2;
constexpr auto kStallWait = std::chrono::milliseconds(20);

void setNoDelay(TSEndPoint& endPoint) {
    int on = 1;
    int descriptor = endPoint.Socket().descriptor();
    if (descriptor >= 0)
        (void)::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void applyOptions(TSEndPoint& endPoint, std::initializer_list<int> options) {
    for (int option : options)
        endPoint.SetOption(option);
}

TSString upper(TSString text) {
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Waits up to `ms` for input (true) on a raw descriptor.
bool inputWithin(int descriptor, int ms) {
    pollfd waitFor{descriptor, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&waitFor, 1, ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Reads exactly `length` bytes, waiting at most kMessageCompletionMs between
// pieces; answers the count read before the peer closed.
std::size_t readCompletely(int descriptor, char* buffer, std::size_t length) {
    std::size_t have = 0;
    while (have < length) {
        ssize_t count = ::recv(descriptor, buffer + have, length - have, MSG_DONTWAIT);
        if (count > 0) {
            have += std::size_t(count);
            continue;
        }
        if (count == 0)
            return have;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            TS_THROW("Read error.", 4, errno);
        if (!inputWithin(descriptor, kMessageCompletionMs))
            TS_THROW("Read did not return correct byte number 2.", 34, 0);
    }
    return have;
}

// After a close notice the argument counts only when it is there within
// 100 microseconds; every other code waits for its argument.
bool closeArgumentFollows(int descriptor) {
    pollfd waitFor{descriptor, POLLIN, 0};
    timespec wait{0, 100000};
    return ::ppoll(&waitFor, 1, &wait, nullptr) > 0;
}

// Whether the peer of a connection that a writer waits for has gone without
// a word: it has answered nothing for `silence` while the system sent it two
// or more probes of its closed window, or two or more retransmissions, in a
// row, and has stayed so for kGoneConfirmation while we watched. Neither the
// time since the peer last answered nor the bytes it took tell this alone: a
// live peer that reads slowly, or not at all, keeps its window closed for as
// long as it likes (a reader of a few KiB/s reopens it only after tens of
// KiB, since the system waits for room worth announcing), and the system's
// probes of a closed window back off to one in two minutes. A live peer
// answers the probes, which resets the count; but the count takes in the
// probe just sent, whose answer is still on its way, so one probe lost before
// it makes the count read two for a round trip. A probe may also go
// unanswered without being lost: a system answers segments outside its
// window only so often (at most once in half a second by default on Linux,
// and the first probes after the window closes come 200 and 400 ms apart).
// A peer that is gone keeps the count up; a live one brings it back down
// within the confirmation. A connection that has ended (a reset, or the
// system gave up on it) is the write thread's to report: its send fails.
// Without the connection's figures nothing is decided here.
class PeerSilenceWatch {
public:
    bool goneQ(int descriptor, std::chrono::microseconds silence) {
        const auto now = std::chrono::steady_clock::now();
        if (!silentNowQ(descriptor, silence)) {
            silent_ = false;
            return false;
        }
        if (!silent_) {
            silent_ = true;
            silentSince_ = now;
        }
        return now - silentSince_ >= kGoneConfirmation;
    }

private:
    static constexpr auto kGoneConfirmation = std::chrono::seconds(5);

    static bool silentNowQ(int descriptor, std::chrono::microseconds silence) {
        if (descriptor < 0)
            return false;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            size < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
            return false;
        bool unanswered = info.tcpi_probes >= 2 || info.tcpi_retransmits >= 2;
        return unanswered && std::chrono::milliseconds(info.tcpi_last_ack_recv) >= silence;
    }

    bool silent_ = false;
    std::chrono::steady_clock::time_point silentSince_{};
};

// A failure of the socket itself (a failed read or write, or an error
// condition found by a wait), as opposed to one of the link's own checks.
bool socketFailureQ(const TSException& failure) {
    return failure.code() == 4 || failure.code() == 18 || failure.code() == 31;
}

// Errors with which the system gives a connection up on its own (no answer
// to retransmissions or keep-alive probes, no route): the peer did not end it.
bool systemGaveUpQ(int error) {
    return error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

// How many of the `handed` bytes the system has of ours the peer has
// acknowledged so far, or `fallback` when the system does not say. A peer
// that reads slowly shows here long before our socket has room for more:
// it announces room only a whole segment at a time, and a full socket
// reports room only once a third of its buffer is free again.
std::uint64_t acknowledgedOf(int descriptor, std::uint64_t handed, std::uint64_t fallback) {
    int queued = 0;
    if (descriptor < 0 || ::ioctl(descriptor, SIOCOUTQ, &queued) != 0 || queued < 0 ||
        std::uint64_t(queued) > handed)
        return fallback;
    return handed - std::uint64_t(queued);
}

std::uint32_t bigEndian(const char* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return ntohl(value);
}

} // namespace

namespace {

using WriteChunk = TSObjectStreamChunk<char>;

// Write chunks of closed links, for the next link to write into: a link's
// first burst then reuses storage that is mapped already, instead of faulting
// in fresh pages that the close just gave back.
struct SpareWriteChunks {
    std::mutex Mutex;
    WriteChunk* List = nullptr;
    std::size_t Count = 0;
};

SpareWriteChunks& spareWriteChunks() {
    static auto* pool = new SpareWriteChunks;  // outlives links closed at exit
    return *pool;
}

WriteChunk* takeSpareWriteChunks() {
    SpareWriteChunks& pool = spareWriteChunks();
    std::lock_guard<std::mutex> hold(pool.Mutex);
    WriteChunk* list = pool.List;
    pool.List = nullptr;
    pool.Count = 0;
    return list;
}

void giveSpareWriteChunks(WriteChunk* list) {
    SpareWriteChunks& pool = spareWriteChunks();
    {
        std::lock_guard<std::mutex> hold(pool.Mutex);
        while (list != nullptr && pool.Count < kTSTCPIPPooledWriteChunks) {
            WriteChunk* chunk = list;
            list = list->Next;
            chunk->Next = pool.List;
            pool.List = chunk;
            ++pool.Count;
        }
    }
    while (list != nullptr) {
        WriteChunk* next = list->Next;
        delete list;
        list = next;
    }
}

} // namespace

TSTCPIPDeviceThreadCore::TSTCPIPDeviceThreadCore() : Stream(kTSTCPIPWriteChunkSize) {
    Stream.keepSpareChunks(kTSTCPIPSpareWriteChunks);
    giveSpareWriteChunks(Stream.adoptSpareChunks(takeSpareWriteChunks()));
}

TSTCPIPDeviceThreadCore::~TSTCPIPDeviceThreadCore() {
    if (WriteThread) {
        try {
            WriteThread->join();
        } catch (const TSException&) {
        }
    }
    giveSpareWriteChunks(Stream.releaseSpareChunks());
}

TSTCPIPDevice::TSTCPIPDevice(const char* packedParameters, TSTCPIPWorld* world)
    : World(world), ReadBuffer(new char[kTSTCPIPReadBufferSize]) {
    DeviceParameters = TSDeviceParameters(packedParameters);
    construct(DeviceParameters);
}

TSTCPIPDevice::TSTCPIPDevice(const TSDeviceParameters& parameters, TSTCPIPWorld* world)
    : World(world), ReadBuffer(new char[kTSTCPIPReadBufferSize]) {
    if (world == nullptr)
        TS_THROW("Arguments cannot be NULL to TCPIP device constructor", 3, 0);
    if (parameters.EndPoints.empty()) {
        // The device manager opens every link through its parameters; only
        // the link server's hand-over carries end points.
        construct(parameters);
        return;
    }
    TSString protocol = parameters.Protocol.empty() ? TSString("TCPIP") : upper(parameters.Protocol);
    if (protocol != "TCPIP")
        TS_THROW("Device does not support named protocol.", 54, 0);
    if (!(parameters.Mode & kTSLinkModeListen))
        TS_THROW("This constructor for the TCPIP device only supports listening links.", 55, 0);
    UseOldConnection = false;
    ReportedOptions = kOptionUUID;
    World->StartInterfaceThread();
    if (parameters.EndPoints.size() < 1 || parameters.EndPoints[0] == nullptr)
        TS_THROW("Data EndPoint not contained in device parameters.", 3, 0);
    if (parameters.EndPoints.size() < 2 || parameters.EndPoints[1] == nullptr)
        TS_THROW("Mesg EndPoint not contained in device parameters.", 3, 0);
    Data = *static_cast<TSEndPoint*>(parameters.EndPoints[0]);
    Mesg = *static_cast<TSEndPoint*>(parameters.EndPoints[1]);
    EndPointsSupplied = true;
    LinkHostName = Data.Address().presentationName();
    Side = 1;
}

void TSTCPIPDevice::construct(const TSDeviceParameters& parameters) {
    TSDeviceParameters& p = DeviceParameters;
    if (&parameters != &p)
        p = parameters;
    if (World == nullptr)
        TS_THROW("Arguments cannot be NULL to TCPIP device constructor", 3, 0);
    if (p.Protocol.empty())
        p.Protocol = World->ProtocolName();
    p.Protocol = upper(p.Protocol);
    if (p.Protocol != "TCPIP")
        TS_THROW("Device does not support named protocol.", 54, 0);
    if (p.Mode == 0)
        p.Mode = p.Name.empty() ? kTSLinkModeConnect : kTSLinkModeListen;
    else if (!(p.Mode & (kTSLinkModeListen | kTSLinkModeConnect)))
        TS_THROW("This device suports only Listen and Connect modes.", 55, 0);
    UseOldConnection = true;
    UseUUIDConnection = false;
    if (p.Options & kOptionNewModel) {
        UseOldConnection = false;
    } else if (p.Options & kOptionUUID) {
        UseOldConnection = false;
        UseUUIDConnection = true;
        if (p.Mode & kTSLinkModeListen)
            TS_THROW("Bad link option, cannot use the UUID connection model with a listening link.", 3, 0);
    }
    UseAnyAddr = (p.Options & kOptionAnyAddress) != 0;
    ReportedOptions = UseOldConnection ? std::uint64_t(0) : std::uint64_t(kOptionNewModel);
    World->StartInterfaceThread();
    if (UseOldConnection) {
        if (p.Mode & kTSLinkModeListen) {
            prepareListenOld();
            Side = 1;
        } else {
            prepareConnectOld();
            Side = 0;
        }
    } else if (p.Mode & kTSLinkModeListen) {
        prepareListenNew();
        Side = 1;
    } else if (p.Mode == kTSLinkModeConnect) {
        prepareConnectNew();
        Side = 0;
    } else {
        // Connect together with another mode bit: nothing could be prepared
        // for it, and a device that Connect cannot complete is refused here.
        TS_THROW("This device suports only Listen and Connect modes.", 55, 0);
    }
    EndPointsSupplied = false;
}

TSNameAndPorts TSTCPIPDevice::parseLinkName(const TSDeviceParameters& parameters) {
    return TSNameAndPorts::parse(parameters.Name, parameters.Location);
}

void TSTCPIPDevice::chooseHost(bool listening, int* protocol) {
    NAP = parseLinkName(DeviceParameters);
    bool ipv6 = (DeviceParameters.Options & kOptionIPv6) != 0;
    if (NAP.Hostname.empty()) {
        TSString host;
        int chosen = 1;
        World->preferredHost(ipv6, &host, &chosen);
        NAP.Hostname = host;
        *protocol = listening ? chosen : TSHostname::protocol(host);
    } else {
        *protocol = TSHostname::protocol(NAP.Hostname);
        if (listening && ipv6 && *protocol == 1)
            TS_THROW("IPV6 link requested but linkname contains IPV4 hostname.", UseOldConnection ? 61 : 3, 0);
    }
    if (listening && *protocol == 2)
        ReportedOptions |= kOptionIPv6;
}

namespace {

TSIPAddress listenAddress(bool any, const TSString& host, int protocol, const TSString& port) {
    if (any)
        return port.empty() ? TSIPAddress::anyAddress(protocol) : TSIPAddress::anyAddressWithPort(port, protocol);
    return port.empty() ? TSIPAddress(host, protocol, (unsigned short)0) : TSIPAddress(host, protocol, port);
}

void listenOn(TSEndPoint& endPoint) {
    endPoint.SetOption(0);
    try {
        endPoint.Listen();
    } catch (const TSException& failure) {
        if (failure.code() == 28)
            TS_THROW(failure.message(), 59, failure.errnoValue());
        throw;
    }
}

} // namespace

void TSTCPIPDevice::prepareListenNew() {
    chooseHost(true, &Protocol);
    Data = TSEndPoint(Protocol, kStream, listenAddress(UseAnyAddr, NAP.Hostname, Protocol, NAP.DataPort));
    listenOn(Data);
    LinkHostName = NAP.Hostname;
}

void TSTCPIPDevice::prepareListenOld() {
    chooseHost(true, &Protocol);
    Data = TSEndPoint(Protocol, kStream, listenAddress(UseAnyAddr, NAP.Hostname, Protocol, NAP.DataPort));
    Mesg = TSEndPoint(Protocol, kStream, listenAddress(UseAnyAddr, NAP.Hostname, Protocol, NAP.MesgPort));
    listenOn(Data);
    listenOn(Mesg);
    LinkHostName = NAP.Hostname;
}

void TSTCPIPDevice::prepareConnectNew() {
    chooseHost(false, &Protocol);
    if (NAP.DataPort.empty())
        TS_THROW("Link name does not contain the data port number.", 61, 0);
    TSIPAddress address(NAP.Hostname, Protocol, NAP.DataPort);
    Data = TSEndPoint(Protocol, kStream, address);
    Mesg = TSEndPoint(Protocol, kStream, address);
    LinkHostName = NAP.Hostname;
}

void TSTCPIPDevice::prepareConnectOld() {
    chooseHost(false, &Protocol);
    if (NAP.DataPort.empty())
        TS_THROW("Link name does not contain the data port number.", 3, 0);
    Data = TSEndPoint(Protocol, kStream, TSIPAddress(NAP.Hostname, Protocol, NAP.DataPort));
    LinkHostName = NAP.Hostname;
}

bool TSTCPIPDevice::ConnectReadyQ() {
    if (Connected.load())
        return Data.ReadyQ();
    if (Side == 0)
        return true;
    return Closed.load() ? Data.ReadyQ() : true;
}

void TSTCPIPDevice::Connect() {
    if (UseOldConnection) {
        if (Side == 1)
            acceptOld();
        else
            connectOld();
    } else if (Side == 1) {
        acceptNew();
    } else {
        connectNew();
    }
    StartWriteThread();
    completeConnection();
}

void TSTCPIPDevice::connectEndPoint(TSEndPoint& endPoint) { endPoint.ConnectWithYield(YieldFunction, YieldCookie); }

void TSTCPIPDevice::connectNew() {
    connectEndPoint(Data);
    applyOptions(Data, {8, 1, 0, 9, 12});
    if (UseUUIDConnection) {
        TSString preamble = TSTCPIPPreamble(ConnectionUUID.toString(), true);
        TSTCPIPWriteAll(Data, preamble.data(), preamble.size(), YieldFunction, YieldCookie, YieldPace);
    }
    if (Mesg.Protocol() != Data.Protocol())
        Mesg = TSEndPoint(Data.Protocol(), kStream, Data.Address());
    connectEndPoint(Mesg);
    applyOptions(Mesg, {8, 1, 0, 9, 10, 12});
    if (UseUUIDConnection) {
        TSString preamble = TSTCPIPPreamble(ConnectionUUID.toString(), false);
        TSTCPIPWriteAll(Mesg, preamble.data(), preamble.size(), YieldFunction, YieldCookie, YieldPace);
    }
    exchangeHeaders(Data, YieldFunction, YieldCookie);
}

namespace {

// How long a peer accepted by a listening link has for the rest of its
// set-up (preamble or second connection, header, message connection): one
// that stays silent or drips its bytes is dropped then, and the link takes
// the next peer.
constexpr std::int64_t kSetUpDeadline = 5000000;  // microseconds

} // namespace

// The yield function of the waits of one peer's set-up: it ends them at the
// deadline and otherwise asks the link's own yield function.
struct TSTCPIPDevice::SetUpClock {
    TSYieldFunction yield;
    void* cookie;
    std::int64_t deadline;
    std::uint64_t order;  // the peer's first connection in accept order
    bool passed = false;

    static int ask(void* self, TSYieldRecord* record) {
        auto* clock = static_cast<SetUpClock*>(self);
        if (clock->expiredQ())
            return 1;
        return clock->yield != nullptr ? clock->yield(clock->cookie, record) : 0;
    }
    // Also asked between pieces that came in time: a peer that drips its
    // bytes gets no longer than a silent one.
    bool expiredQ() {
        passed = passed || TSMonotonicMicroseconds() >= deadline;
        return passed;
    }
};

namespace {

void closeQuietly(TSEndPoint* endPoint) {
    if (endPoint == nullptr)
        return;
    try {
        endPoint->Close();
    } catch (const TSException&) {
    }
}

// Closes whatever waits on a listening socket now, without waiting.
void dropWaiting(TSEndPoint& listener) {
    for (;;) {
        std::unique_ptr<TSEndPoint> stale;
        try {
            stale.reset(listener.AcceptEndPointWithTimeout(0.0));
        } catch (const TSException&) {
            return;
        }
        closeQuietly(stale.get());
    }
}

} // namespace

// Connections a listening link has accepted and that have not spoken yet.
// A peer that connects and says nothing must not keep the next one out, so
// the link watches them all and takes as data connection the first that
// speaks (a connector writes its preamble or header right after connecting).
// Each may stay silent for kSetUpDeadline; when more come than fit, the
// oldest is dropped. The rest are closed when the link stands.
class TSTCPIPDevice::WaitingPeers {
public:
    struct Peer {
        std::unique_ptr<TSEndPoint> endPoint;
        std::uint64_t order;  // accept order
        std::int64_t since;
    };

    ~WaitingPeers() {
        for (Peer& peer : peers_)
            closeQuietly(peer.endPoint.get());
    }

    // The first connection that speaks, accepting on `listener` meanwhile;
    // the yield function is asked between short waits and may back out
    // (code 9). One that leaves without a word is dropped.
    Peer nextSpeaker(TSEndPoint& listener, TSYieldFunction yield, void* cookie) {
        for (;;) {
            const std::int64_t now = TSMonotonicMicroseconds();
            while (!peers_.empty() && peers_.front().since + kSetUpDeadline <= now) {
                closeQuietly(peers_.front().endPoint.get());
                peers_.erase(peers_.begin());
            }
            std::vector<pollfd> entries;
            entries.push_back({listener.Socket().descriptor(), POLLIN, 0});
            for (const Peer& peer : peers_)
                entries.push_back({peer.endPoint->Socket().descriptor(), POLLIN, 0});
            int wait = yield != nullptr ? 1 : 200;
            if (!peers_.empty())
                wait = int(std::min<std::int64_t>(wait, (peers_.front().since + kSetUpDeadline - now) / 1000 + 1));
            int ready = ::poll(entries.data(), nfds_t(entries.size()), wait);
            if (ready < 0 && errno != EINTR)
                TS_THROW("Accept error.", 18, errno);
            if (ready <= 0) {
                if (TSYieldAsksToBackOut(yield, cookie))
                    TS_THROW("Backing out of Accept", kTSDeviceCodeBackOut, 0);
                continue;
            }
            for (std::size_t i = 1; i < entries.size(); ++i) {
                if (entries[i].revents == 0)
                    continue;
                Peer peer = std::move(peers_[i - 1]);
                peers_.erase(peers_.begin() + std::ptrdiff_t(i - 1));
                if (!leftQ(*peer.endPoint))
                    return peer;
                closeQuietly(peer.endPoint.get());
                break;
            }
            if (entries[0].revents != 0)
                acceptOne(listener);
        }
    }

    // The connection accepted after `first` (accepted as `order`) from its
    // address that has not spoken: the new model's message connection,
    // which its peer makes before it writes the header on the first. Null
    // when none has come yet.
    std::unique_ptr<TSEndPoint> takeCompanion(const TSEndPoint& first, std::uint64_t order) {
        for (auto at = peers_.begin(); at != peers_.end(); ++at) {
            if (at->order < order || !(at->endPoint->Address() == first.Address()) ||
                inputWithin(at->endPoint->Socket().descriptor(), 0))
                continue;
            std::unique_ptr<TSEndPoint> taken = std::move(at->endPoint);
            peers_.erase(at);
            return taken;
        }
        return nullptr;
    }

private:
    static constexpr std::size_t kMostWaiting = 16;

    // A connection that shows input only because it ended.
    static bool leftQ(TSEndPoint& endPoint) {
        char byte = 0;
        ssize_t peeked = ::recv(endPoint.Socket().descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void acceptOne(TSEndPoint& listener) {
        std::unique_ptr<TSEndPoint> accepted;
        try {
            accepted.reset(listener.AcceptEndPointWithTimeout(0.0));
        } catch (const TSException& failure) {
            if (failure.code() == kTSDeviceCodeBackOut)
                return;  // taken back by its peer before the accept
            throw;
        }
        if (peers_.size() == kMostWaiting) {
            closeQuietly(peers_.front().endPoint.get());
            peers_.erase(peers_.begin());
        }
        peers_.push_back({std::move(accepted), ++accepted_, TSMonotonicMicroseconds()});
    }

    std::vector<Peer> peers_;
    std::uint64_t accepted_ = 0;
};

// The next connection on a listening socket from the address of `peer`;
// others are someone else's and are closed.
std::unique_ptr<TSEndPoint> TSTCPIPDevice::acceptFrom(TSEndPoint& listener, const TSEndPoint& peer,
                                                      SetUpClock& clock) {
    for (;;) {
        std::unique_ptr<TSEndPoint> next(listener.AcceptEndPointWithYield(&SetUpClock::ask, &clock));
        if (next->Address() == peer.Address())
            return next;
        closeQuietly(next.get());
    }
}

// Both ends write their header, then read the other's.
void TSTCPIPDevice::exchangeHeaders(TSEndPoint& data, TSYieldFunction yield, void* cookie) {
    TSTCPIPDeviceHeader own;
    TSTCPIPDeviceHeader::fillOwn(own, yield, cookie, &YieldPace);
    data << own;
    PeerHeader.YieldFunction = yield;
    PeerHeader.YieldCookie = cookie;
    PeerHeader.YieldPace = &YieldPace;
    try {
        data >> PeerHeader;
    } catch (...) {
        PeerHeader.YieldFunction = nullptr;
        PeerHeader.YieldCookie = nullptr;
        PeerHeader.YieldPace = nullptr;
        throw;
    }
    PeerHeader.YieldFunction = nullptr;
    PeerHeader.YieldCookie = nullptr;
    PeerHeader.YieldPace = nullptr;
}

// A listening link takes the first peer that speaks (WaitingPeers) and
// gives it kSetUpDeadline for the rest of its set-up. A peer that drips its
// bytes past that is dropped and the next one taken; a peer that closes or
// sends what the set-up cannot use ends it with that error. `setUp` gives
// the peer's second connection.
void TSTCPIPDevice::acceptPeers(SetUp setUp) {
    WaitingPeers waiting;
    for (;;) {
        WaitingPeers::Peer taken = waiting.nextSpeaker(Data, YieldFunction, YieldCookie);
        TSEndPoint& peer = *taken.endPoint;
        SetUpClock clock{YieldFunction, YieldCookie, TSMonotonicMicroseconds() + kSetUpDeadline, taken.order};
        std::unique_ptr<TSEndPoint> second;
        try {
            applyOptions(peer, {8, 1, 9, 12});
            second = (this->*setUp)(peer, clock, waiting);
        } catch (const TSException& failure) {
            closeQuietly(&peer);
            if (failure.code() == kTSDeviceCodeBackOut && clock.passed)
                continue;
            throw;
        }
        Data.Close();
        Data = peer;
        Mesg = *second;
        return;
    }
}

void TSTCPIPDevice::acceptNew() {
    if (EndPointsSupplied) {
        // A link server's connections were accepted on its own thread:
        // their message connection is made to raise SIGIO here, as every
        // other link's, so that a message reaches the link's handler while
        // the link waits in a read.
        applyOptions(Data, {8, 1, 9, 12});
        applyOptions(Mesg, {8, 1, 9, 10, 12});
        exchangeHeaders(Data, YieldFunction, YieldCookie);
        return;
    }
    acceptPeers(&TSTCPIPDevice::setUpNew);
}

std::unique_ptr<TSEndPoint> TSTCPIPDevice::setUpNew(TSEndPoint& first, SetUpClock& clock, WaitingPeers& waiting) {
    // The second connection came after the first one, from its peer.
    std::unique_ptr<TSEndPoint> second = waiting.takeCompanion(first, clock.order);
    if (!second)
        second = acceptFrom(Data, first, clock);
    try {
        applyOptions(*second, {8, 1, 9, 10, 12});
        exchangeHeaders(first, &SetUpClock::ask, &clock);
    } catch (...) {
        closeQuietly(second.get());
        throw;
    }
    return second;
}

void TSTCPIPDevice::connectOld() {
    connectEndPoint(Data);
    applyOptions(Data, {8, 1, 0, 9, 12});
    static const char request[] = "need_msg_port";
    TSTCPIPWriteAll(Data, request, sizeof request - 1, YieldFunction, YieldCookie, YieldPace);
    bool known = !NAP.MesgPort.empty();
    if (Data.WriteWithYield(known ? "N" : "Y", 1, YieldFunction, YieldCookie) != 1)
        TS_THROW(known ? "Unable to write N character." : "Unable to write Y character.", 70, 0);
    char reply[256] = {};
    std::size_t length = 0;
    for (;;) {
        // 255 bytes without the closing "Y" is not a reply of this protocol.
        if (length == sizeof reply - 1)
            TS_THROW("Unable to read response character.", 70, 0);
        if (Data.ReadWithYield(reply + length, 1, YieldFunction, YieldCookie) != 1)
            TS_THROW("Unable to read response character.", 70, 0);
        if (reply[length++] == 'Y')
            break;
        // A listener that drips its reply is asked about between bytes.
        if (YieldPace.askIfDue(YieldFunction, YieldCookie, nullptr) != 0)
            TS_THROW("Backing out of Connect.", kTSDeviceCodeBackOut, 0);
    }
    if (!known) {
        NAP.MesgPort = TSTCPIPOldReplyPort(TSString(reply, length));
        if (!TSTCPIPPortTextQ(NAP.MesgPort))
            TS_THROW("TCPIP Preamble does not contain valid value.", 34, 0);
    }
    Mesg = TSEndPoint(Data.Protocol(), Data.SocketType(), TSIPAddress::withPort(Data.Address(), NAP.MesgPort));
    Mesg.ConnectWithYield(YieldFunction, YieldCookie);
    applyOptions(Mesg, {8, 1, 0, 9, 10, 12});
}

void TSTCPIPDevice::acceptOld() { acceptPeers(&TSTCPIPDevice::setUpOld); }

std::unique_ptr<TSEndPoint> TSTCPIPDevice::setUpOld(TSEndPoint& peer, SetUpClock& clock, WaitingPeers&) {
    SndMsgPort = false;
    char preamble[15] = {};
    std::size_t have = 0;
    while (have < 14) {
        if (clock.expiredQ())
            TS_THROW("Backing out of Read.", kTSDeviceCodeBackOut, 0);
        ssize_t count = peer.ReadWithYield(preamble + have, 14 - have, &SetUpClock::ask, &clock);
        if (count <= 0)
            TS_THROW("Read 0 bytes while attempting to read TCPIP preamble.", 35, 0);
        have += std::size_t(count);
    }
    const bool wantsPort = TSTCPIPOldRequestWantsPort(preamble, have);
    // The message port is this peer's from the reply on: a connection that
    // waits there already is someone else's.
    dropWaiting(Mesg);
    if (wantsPort) {
        SndMsgPort = true;
        TSString reply = "msg_port=" + TSString(std::to_string(unsigned(Mesg.LocalPort())).c_str());
        TSTCPIPWriteAll(peer, reply.data(), reply.size(), &SetUpClock::ask, &clock, YieldPace);
    } else if (peer.WriteWithYield("OK", 2, &SetUpClock::ask, &clock) != 2) {
        TS_THROW("Cound not write OK.", 34, 0);
    }
    if (peer.WriteWithYield("Y", 1, &SetUpClock::ask, &clock) != 1)
        TS_THROW("Could not write Y.", 34, 0);
    // Only the data connection's peer may add the message connection.
    std::unique_ptr<TSEndPoint> message = acceptFrom(Mesg, peer, clock);
    try {
        applyOptions(*message, {8, 1, 9, 10, 12});
    } catch (...) {
        closeQuietly(message.get());
        throw;
    }
    Mesg.Close();
    return message;
}

void TSTCPIPDevice::completeConnection() {
    setNoDelay(Data);
    setNoDelay(Mesg);
    TSIgnoreSigpipeForLinks();
    DataFd.store(Data.Socket().descriptor());
    MesgFd.store(Mesg.Socket().descriptor());
    // Reads without a yield function wait inside recv (readWaiting).
    if (int flags = ::fcntl(DataFd.load(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
        (void)::fcntl(DataFd.load(), F_SETFL, flags & ~O_NONBLOCK);
    SignalSlot = TSTCPIPSignalSlots::claim(DataFd.load(), MesgFd.load());
    Closed.store(false);
    Connected.store(true);
    // A message that came before the link counted as connected raised its
    // SIGIO too early; look once more now.
    TSTCPIPWorld::kick();
}

void TSTCPIPDevice::StartWriteThread() {
    // The name is composed here, once, before another thread can ask for it.
    (void)DeviceName();
    if (!Tcore)
        Tcore = std::make_unique<TSTCPIPDeviceThreadCore>();
    Tcore->WriteThread = std::make_unique<TSThread>([this] { runWriteThread(); });
}

TSTCPIPDeviceThreadCore& TSTCPIPDevice::core(const char* closedMessage) {
    if (!Tcore)
        TS_THROW("Tcore object does not exist.", 7, 0);
    if (SystemGaveUp.load())
        TS_THROW("The system gave the connection up: the peer answered nothing.", kTSDeviceCodeDead, 0);
    if (!Connected.load() || TSTCPIPSignalSlots::shutDownQ(SignalSlot))
        TS_THROW(closedMessage, kTSTCPIPCodeClosed, 0);
    return *Tcore;
}

void TSTCPIPDevice::WriteWindow(char** window, std::uint64_t* length) {
    if (window == nullptr || length == nullptr)
        TS_THROW("Arguments cannot be NULL.", 3, 0);
    TSTCPIPDeviceThreadCore& c = core("::WriteWindow detected that the connection has closed.");
    // The window never waits: the yield function, when due, still has its
    // say, before any lock is taken (it may use this link).
    if (YieldPace.askIfDue(YieldFunction, YieldCookie, nullptr) != 0)
        TS_THROW("Yield function generated an abort.", 51, 0);
    std::lock_guard<std::mutex> hold(c.WriteMutex);
    char* end = nullptr;
    try {
        c.Stream.writeWindow(window, &end);
    } catch (const std::bad_alloc&) {
        TS_THROW("Unable to create new chunk object.", 20, 0);
    }
    *length = std::uint64_t(end - *window);
}

void TSTCPIPDevice::Write(char* windowStart, std::uint64_t count) {
    if (count == 0)
        return;
    TSTCPIPDeviceThreadCore& c = core("::Write detected that the connection has closed.");
    std::unique_lock<std::mutex> hold(c.WriteMutex);
    c.Stream.commitWrite(windowStart + count);
    BytesWrote += count;
    c.Committed += count;
    // A busy write thread sends these bytes after its window. An idle one
    // would cost a thread hop per message: the bytes go out from here when
    // the socket takes them all at once, and the thread is woken otherwise.
    if (c.Sleeping && !sendWhileIdle(c))
        c.WriteCondition.notify_one();
    if (c.Committed - c.Progress > kBacklogHigh && YieldFunction == nullptr)
        waitForRoom(c, hold);
    if (c.Committed - c.Progress > kTSTCPIPUnreadLimit)
        waitBelowLimit(c, hold);
}

namespace {

// Waits for the socket to take bytes again, in 50 ms slices so that a stop
// is seen; false on a failed wait or a stop.
bool waitWritable(int descriptor, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load())
            return false;
        pollfd waitFor{descriptor, POLLOUT, 0};
        int ready = ::poll(&waitFor, 1, 50);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Sends all bytes on a non-blocking socket, waiting for POLLOUT in 50 ms
// slices so that a stop request is seen; false on a failed connection or a stop.
bool sendAll(int descriptor, const char* data, std::size_t length, const std::atomic<bool>& stop) {
    while (length > 0) {
        ssize_t count = ::send(descriptor, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            data += count;
            length -= std::size_t(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (!waitWritable(descriptor, stop))
            return false;
    }
    return true;
}

// Chunks gathered into one send by the write thread.
constexpr int kGatherPieces = 64;

// Sends what the socket takes now of the pieces, waiting for POLLOUT in 50 ms
// slices while it takes nothing; false on a failed connection or a stop.
bool sendSome(int descriptor, iovec* pieces, int count, std::size_t* sent, const std::atomic<bool>& stop) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = std::size_t(count);
    for (;;) {
        ssize_t put = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            *sent = std::size_t(put);
            return true;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (!waitWritable(descriptor, stop))
            return false;
    }
}

// The committed bytes from the read window on, as pieces for one gathered
// send: a chunk is small, and one send per chunk would cap bulk transfer.
// Committed bytes stay put until consumed, and only the holder of the send
// (the write thread, or Write while the thread sleeps) consumes them.
int gatherCommitted(TSObjectStream<char>& stream, iovec* pieces) {
    char* start = nullptr;
    char* end = nullptr;
    stream.readWindow(&start, &end);
    if (start == end)
        return 0;
    int count = 0;
    pieces[count++] = iovec{start, std::size_t(end - start)};
    for (auto* chunk = stream.Out->Next; chunk != nullptr && count < kGatherPieces; chunk = chunk->Next) {
        char* limit = chunk == stream.Sd->In ? stream.Sd->NextIn : chunk->Buffer + chunk->Size;
        if (limit == nullptr || limit == chunk->Buffer)
            break;
        pieces[count++] = iovec{chunk->Buffer, std::size_t(limit - chunk->Buffer)};
    }
    return count;
}

void consumeSent(TSObjectStream<char>& stream, std::size_t sent) {
    while (sent > 0) {
        char* start = nullptr;
        char* end = nullptr;
        stream.readWindow(&start, &end);
        std::size_t step = std::min(sent, std::size_t(end - start));
        stream.consumeTo(start + step);
        sent -= step;
    }
}

} // namespace

// A writer far ahead of its peer waits, like a write to a full socket, while
// the peer keeps taking bytes: an unbounded backlog costs a fresh, cold page
// for every byte and its copy out of memory no cache still holds. A peer that
// takes nothing for kStallWait releases the writer, and a stalled peer never
// holds it again until bytes move; the backlog then grows as before.
void TSTCPIPDevice::waitForRoom(TSTCPIPDeviceThreadCore& c, std::unique_lock<std::mutex>& hold) {
    if (c.Progress == c.StalledAt)
        return;
    ++c.WritersWaiting;
    while (c.Committed - c.Progress > kBacklogLow && !c.Failed.load() && !WriteThreadStop.load() &&
           Connected.load()) {
        std::uint64_t before = c.Progress;
        c.RoomCondition.wait_for(hold, kStallWait);
        if (c.Progress == before) {
            c.StalledAt = c.Progress;
            break;
        }
    }
    --c.WritersWaiting;
}

// The bound above the decoupling: however the peer behaves, a writer
// kTSTCPIPUnreadLimit ahead of it waits until the peer has taken enough to
// bring the backlog back under the limit, calling the link's yield function
// between slices (a non-zero answer backs out). It waits for a live peer
// however slowly it reads, or if it never does: a peer that never reads
// costs the limit and no more. A peer that is gone (PeerSilenceWatch) loses the
// link.
void TSTCPIPDevice::waitBelowLimit(TSTCPIPDeviceThreadCore& c, std::unique_lock<std::mutex>& hold) {
    ++c.WritersAtLimit;
    struct Leave {
        TSTCPIPDeviceThreadCore& core;
        ~Leave() { --core.WritersAtLimit; }
    } leave{c};
    PeerSilenceWatch silence;
    while (c.Committed - c.Progress > kTSTCPIPUnreadLimit) {
        if (SystemGaveUp.load())
            TS_THROW("The system gave the connection up: the peer answered nothing.", kTSDeviceCodeDead, 0);
        if (c.Failed.load() || WriteThreadStop.load() || !Connected.load())
            TS_THROW("::Write detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
        c.RoomCondition.wait_for(hold, kLimitSlice);
        if (c.Committed - c.Progress <= kTSTCPIPUnreadLimit) {
            // A peer that takes a little within every slice: the yield
            // function, when due, still has its say.
            if (YieldFunction != nullptr && YieldPace.askIsDue()) {
                hold.unlock();
                int answer = YieldPace.ask(YieldFunction, YieldCookie, nullptr);
                hold.lock();
                if (answer != 0)
                    TS_THROW("Yield function generated an abort.", 51, 0);
            }
            break;
        }
        if (silence.goneQ(DataFd.load(), PeerSilence)) {
            Connected.store(false);
            TS_THROW("::Write gave up: the peer answered nothing for longer than the time limit.", kTSDeviceCodeDead,
                     0);
        }
        if (YieldFunction != nullptr) {
            // The yield function may use this link (a read, say): it runs
            // without the write lock.
            hold.unlock();
            int answer = YieldPace.ask(YieldFunction, YieldCookie, nullptr);
            hold.lock();
            if (answer != 0)
                TS_THROW("Yield function generated an abort.", 51, 0);
        }
    }
}

// Called with WriteMutex held while the write thread sleeps: one send of
// what is committed, without waiting. True when everything went; a partial
// send, a full socket or a failure is left to the write thread.
bool TSTCPIPDevice::sendWhileIdle(TSTCPIPDeviceThreadCore& c) {
    int descriptor = DataFd.load();
    if (descriptor < 0 || c.Sending || c.ZeroBytePending || c.Failed.load() || WriteThreadStop.load())
        return false;
    iovec pieces[kGatherPieces];
    int count = gatherCommitted(c.Stream, pieces);
    if (count == 0)
        return true;
    // A message mostly fits one chunk: a plain send then spares the kernel
    // the message header and vector it would copy in for sendmsg.
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = std::size_t(count);
    ssize_t put;
    do
        put = count == 1 ? ::send(descriptor, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                         : ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (put < 0 && errno == EINTR);
    if (put <= 0)
        return false;
    consumeSent(c.Stream, std::size_t(put));
    c.Progress += std::uint64_t(put);
    c.LastProgress = std::chrono::steady_clock::now();
    c.DrainCondition.notify_all();
    return c.Stream.emptyQ();
}

void TSTCPIPDevice::runWriteThread() {
    TSSetCurrentThreadName("TCPIP-" + DeviceName() + "-WriteThread");
    TSTCPIPDeviceThreadCore& c = *Tcore;
    int descriptor = DataFd.load() >= 0 ? DataFd.load() : Data.Socket().descriptor();
    std::unique_lock<std::mutex> hold(c.WriteMutex);
    while (!WriteThreadStop.load()) {
        if (c.ZeroBytePending) {
            c.ZeroBytePending = false;
            hold.unlock();
            static const char zero = 0;
            bool sent = sendAll(descriptor, &zero, 1, WriteThreadStop);
            hold.lock();
            if (!sent) {
                if (!WriteThreadStop.load())
                    c.Failed.store(true);
                break;
            }
            continue;
        }
        iovec pieces[kGatherPieces];
        int count = gatherCommitted(c.Stream, pieces);
        if (count == 0) {
            c.Sleeping = true;
            c.DrainCondition.notify_all();
            c.WriteCondition.wait(hold);
            c.Sleeping = false;
            continue;
        }
        c.Sending = true;
        hold.unlock();
        std::size_t sent = 0;
        bool ok = sendSome(descriptor, pieces, count, &sent, WriteThreadStop);
        const int error = errno;
        hold.lock();
        c.Sending = false;
        if (!ok) {
            if (!WriteThreadStop.load()) {
                if (systemGaveUpQ(error))
                    SystemGaveUp.store(true);
                c.Failed.store(true);
            }
            break;
        }
        consumeSent(c.Stream, sent);
        c.Progress += std::uint64_t(sent);
        c.LastProgress = std::chrono::steady_clock::now();
        c.DrainCondition.notify_all();
        if ((c.WritersWaiting > 0 && c.Committed - c.Progress <= kBacklogLow) ||
            (c.WritersAtLimit > 0 && c.Committed - c.Progress <= kTSTCPIPUnreadLimit))
            c.RoomCondition.notify_all();
    }
    if (c.Failed.load())
        Connected.store(false);
    c.Sleeping = false;
    c.Ended = true;
    c.DrainCondition.notify_all();
    c.RoomCondition.notify_all();
}

void TSTCPIPDevice::peerClosed() {
    PeerClosedNotice.store(true);
    Connected.store(false);
}

// The answer to the peer's close notice, a zero byte on the data connection,
// waits until its data connection has ended: a byte that reaches a socket
// the peer already closed is answered with a reset, and a reset throws away
// whatever of the peer's last data we had not read yet.
void TSTCPIPDevice::answerPeerClose() {
    if (!PeerClosedNotice.load() || ZeroByteAnswered.exchange(true) || !Tcore)
        return;
    std::lock_guard<std::mutex> hold(Tcore->WriteMutex);
    Tcore->ZeroBytePending = true;
    if (Tcore->Sleeping)
        Tcore->WriteCondition.notify_one();
}

void TSTCPIPDevice::Read(char** data, std::uint64_t* length) {
    if (data == nullptr || length == nullptr)
        TS_THROW("Arguments cannot be NULL.", 3, 0);
    *data = nullptr;
    *length = 0;
    if (ReadEnded.load() && Tcore) {
        answerPeerClose();
        TS_THROW("::Read detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
    }
    try {
        core("::Read detected that the connection has closed.");
    } catch (const TSException& failure) {
        if (failure.code() == kTSTCPIPCodeClosed && readAfterLoss(data, length))
            return;
        throw;
    }
    if (YieldFunction != nullptr) {
        if (!Data.HasDataQWithTimeout(0) && !Data.HasDataQWithTimeout(50000)) {
            if (YieldPace.ask(YieldFunction, YieldCookie, nullptr) != 0)
                TS_THROW("Yield function generated an abort.", 51, 0);
            return;
        }
        // Bytes are read, whether they were there at once or came within
        // the wait, once the yield function, when due, has let them: a peer
        // that sends faster than we read, or a byte within every wait, would
        // otherwise never let it see its deadline. Refused, they stay unread
        // in the socket.
        if (YieldPace.askIfDue(YieldFunction, YieldCookie, nullptr) != 0)
            TS_THROW("Yield function generated an abort.", 51, 0);
    }
    ssize_t count = 0;
    try {
        if (YieldFunction == nullptr)
            count = readWaiting();
        else
            count = Data.ReadWithYield(ReadBuffer.get(), kTSTCPIPReadBufferSize, YieldFunction, YieldCookie);
    } catch (const TSException& failure) {
        // A reset is the peer's end as much as an orderly close is, however
        // it shows (a failed read, or an error found by the wait before it):
        // the link learns it once, from the next call, as a closed link.
        // Only a connection the system gave up on is lost.
        if (!socketFailureQ(failure))
            throw;
        if (systemGaveUpQ(failure.errnoValue())) {
            SystemGaveUp.store(true);
            Connected.store(false);
            TS_THROW("The system gave the connection up: the peer answered nothing.", kTSDeviceCodeDead,
                     failure.errnoValue());
        }
        count = 0;
    }
    if (count <= 0) {
        // The peer's end of its stream ends our reading only: what it is
        // still owed goes on being sent, for a peer that shut only its
        // sending side reads on.
        ReadEnded.store(true);
        answerPeerClose();
        return;
    }
    BytesRead += std::uint64_t(count);
    *data = ReadBuffer.get();
    *length = std::uint64_t(count);
}

// A read with nothing to ask in between waits inside the one call that
// takes the bytes: a try, a poll and a second try would cost two more system
// calls per message. The data socket blocks for this (every send on it passes
// MSG_DONTWAIT, every other read polls first or passes MSG_DONTWAIT), and a
// shutdown of the connection, ours or the peer's, ends the wait.
ssize_t TSTCPIPDevice::readWaiting() {
    int descriptor = DataFd.load();
    if (descriptor < 0)
        return Data.ReadWithYield(ReadBuffer.get(), kTSTCPIPReadBufferSize, nullptr, nullptr);
    for (;;) {
        ssize_t count = ::recv(descriptor, ReadBuffer.get(), kTSTCPIPReadBufferSize, 0);
        if (count >= 0)
            return count;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Still non-blocking (set up by someone else): wait, then try again.
            inputWithin(descriptor, 300);
            continue;
        }
        TS_THROW("Read error.", 4, errno);
    }
}

// The peer's close notice travels on the message connection and may arrive
// before the last bytes it sent on the data connection have been read (they
// may still wait in the peer's send queue while ours is full): those bytes
// are still handed out, one buffer at a time, up to the end of the data
// connection that follows the notice, and only then does Read report the
// closed connection.
bool TSTCPIPDevice::readAfterLoss(char** data, std::uint64_t* length) {
    int descriptor = DataFd.load();
    if (!PeerClosedNotice.load() || descriptor < 0 || Closed.load() || TSTCPIPSignalSlots::shutDownQ(SignalSlot))
        return false;
    ssize_t count = -1;
    if (inputWithin(descriptor, kLateInputMs)) {
        do
            count = ::recv(descriptor, ReadBuffer.get(), kTSTCPIPReadBufferSize, MSG_DONTWAIT);
        while (count < 0 && errno == EINTR);
    }
    if (count <= 0) {
        answerPeerClose();
        return false;
    }
    BytesRead += std::uint64_t(count);
    LateReadPending = true;
    *data = ReadBuffer.get();
    *length = std::uint64_t(count);
    return true;
}

void TSTCPIPDevice::ReadComplete(char* data, std::uint64_t count) {
    if (data == nullptr && count > 0)
        TS_THROW("Buffer cannot be NULL if length > 0.", 3, 0);
    if (!Tcore)
        TS_THROW("Tcore object does not exist.", 7, 0);
    bool late = LateReadPending;
    LateReadPending = false;
    if (count == 0 || Connected.load() || late)
        return;
    TS_THROW("::ReadComplete detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
}

bool TSTCPIPDevice::HasDataQ() {
    // The end of the peer's stream is there to be read, by a Read that reports it.
    if (ReadEnded.load())
        return true;
    if (Connected.load() || (Side == 1 && Closed.load()))
        return Data.HasDataQ();
    return true;
}

bool TSTCPIPDevice::HasMessageQ() {
    if (!Connected.load())
        TS_THROW("::HasMessageQ detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
    return Mesg.HasDataQ();
}

void TSTCPIPDevice::WriteMessage(std::uint64_t code, std::uint64_t argument) {
    if (!Connected.load())
        TS_THROW("::WriteMessage detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
    // Code and argument leave together: a peer never sees half a message
    // followed by a pause it would take for "no argument".
    std::uint32_t words[2] = {htonl(std::uint32_t(code)), htonl(std::uint32_t(argument))};
    const char* next = reinterpret_cast<const char*>(words);
    std::size_t left = sizeof words;
    while (left > 0) {
        ssize_t count = -1;
        try {
            count = Mesg.WriteWithYield(next, left, YieldFunction, YieldCookie);
        } catch (const TSException& failure) {
            // The peer's end (a reset) is a closed link here as on the data connection.
            if (!socketFailureQ(failure))
                throw;
        }
        if (count <= 0) {
            Connected.store(false);
            TS_THROW("::WriteMessage detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
        }
        next += count;
        left -= std::size_t(count);
    }
}

void TSTCPIPDevice::writeMessageNoYield(std::uint64_t code, std::uint64_t argument) {
    if (!Connected.load())
        TS_THROW("::WriteMessage detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
    std::uint32_t words[2] = {htonl(std::uint32_t(code)), htonl(std::uint32_t(argument))};
    int descriptor = MesgFd.load();
    if (!sendAll(descriptor, reinterpret_cast<const char*>(words), sizeof words, WriteThreadStop)) {
        Connected.store(false);
        TS_THROW("::WriteMessage detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
    }
}

// A reset of the message connection ends it as its end of stream does: the
// read gives 0 bytes, which the message read takes for the peer's close.
ssize_t TSTCPIPDevice::readMessageBytes(char* into, std::size_t size) {
    try {
        return Mesg.ReadWithYield(into, size, YieldFunction, YieldCookie);
    } catch (const TSException& failure) {
        if (!socketFailureQ(failure))
            throw;
        return 0;
    }
}

void TSTCPIPDevice::ReadMessage(std::uint64_t* code, std::uint64_t* argument) {
    if (!Tcore)
        TS_THROW("Tcore object does not exist.", 7, 0);
    std::lock_guard<std::mutex> hold(Tcore->MessageMutex);
    if (code == nullptr || argument == nullptr)
        TS_THROW("Arguments cannot be NULL.", 3, 0);
    if (!Connected.load())
        TS_THROW("::ReadMessage detected that the connection has closed.", kTSTCPIPCodeClosed, 0);
    *code = 0;
    *argument = 0;
    char word[4];
    std::size_t have = 0;
    while (have < 4) {
        ssize_t count = readMessageBytes(word + have, 4 - have);
        if (count == 0)
            break;
        have += std::size_t(count);
    }
    std::uint32_t c = 9, a = 0;
    if (have == 4) {
        c = bigEndian(word);
    } else if (have != 0) {
        TS_THROW("Read did not return correct byte number 1.", 34, 0);
    }
    if (have == 0) {
        a = 9;
    } else if (c != kTSTCPIPCloseCode || Mesg.HasDataQWithTimeout(100)) {
        // Only the close notice may come without its argument.
        have = 0;
        while (have < 4) {
            ssize_t count = readMessageBytes(word + have, 4 - have);
            if (count == 0)
                break;
            have += std::size_t(count);
        }
        if (have == 4)
            a = bigEndian(word);
        else if (have == 0)
            a = 9;
        else
            TS_THROW("Read did not return correct byte number 2.", 34, 0);
    }
    *code = c;
    *argument = a;
    if (c == kTSTCPIPCloseCode)
        PeerClosedNotice.store(true);
    if (c == kTSTCPIPCloseCode || c == 1)
        Connected.store(false);
}

bool TSTCPIPDevice::readMessageNoWait(std::uint32_t* code, std::uint32_t* argument, bool onlyEnding) {
    if (!Tcore)
        return false;
    std::unique_lock<std::mutex> hold(Tcore->MessageMutex, std::try_to_lock);
    if (!hold.owns_lock())
        return false;
    int descriptor = MesgFd.load();
    if (descriptor < 0)
        return false;
    char word[4];
    ssize_t first;
    if (onlyEnding) {
        do
            first = ::recv(descriptor, word, 4, MSG_DONTWAIT | MSG_PEEK);
        while (first < 0 && errno == EINTR);
        // A message still arriving is left for whoever reads it whole.
        if (first > 0 && (first < 4 || (bigEndian(word) != kTSTCPIPCloseCode && bigEndian(word) != 1)))
            return false;
    }
    do
        first = ::recv(descriptor, word, 4, MSG_DONTWAIT);
    while (first < 0 && errno == EINTR);
    if (first < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        TS_THROW("Read error.", 4, errno);
    }
    if (first == 0) {
        *code = kTSTCPIPCloseCode;
        *argument = kTSTCPIPCloseCode;
        return true;
    }
    std::size_t have = std::size_t(first);
    if (have < 4) {
        have += readCompletely(descriptor, word + have, 4 - have);
        if (have < 4)
            TS_THROW("Read did not return correct byte number 1.", 34, 0);
    }
    *code = bigEndian(word);
    *argument = 0;
    if (*code != kTSTCPIPCloseCode || closeArgumentFollows(descriptor)) {
        std::size_t got = readCompletely(descriptor, word, 4);
        if (got == 4)
            *argument = bigEndian(word);
        else if (got == 0)
            *argument = kTSTCPIPCloseCode;
        else
            TS_THROW("Read did not return correct byte number 2.", 34, 0);
    }
    return true;
}

void TSTCPIPDevice::markClosed() {
    Connected.store(false);
    Closed.store(true);
    Data.Close();
    Mesg.Close();
}

void TSTCPIPDevice::SetMessageHandler(TSMessageHandler handler, void* cookie) {
    MsgCookie.store(cookie);
    MsgHandler.store(handler);
    // Messages that waited for a handler are delivered now.
    if (handler != nullptr && Connected.load())
        TSTCPIPWorld::kick();
}

void TSTCPIPDevice::GetMessageHandler(TSMessageHandler* handler, void** cookie) {
    if (handler == nullptr || cookie == nullptr)
        TS_THROW("Arguments cannot be NULL.", 3, 0);
    *handler = MsgHandler.load();
    *cookie = MsgCookie.load();
}

void TSTCPIPDevice::SetYieldFunction(TSYieldFunction function, void* cookie) {
    YieldFunction = function;
    YieldCookie = cookie;
}

void TSTCPIPDevice::GetYieldFunction(TSYieldFunction* function, void** cookie) {
    if (function == nullptr || cookie == nullptr)
        TS_THROW("Arguments cannot be NULL.", 3, 0);
    *function = YieldFunction;
    *cookie = YieldCookie;
}

const TSString& TSTCPIPDevice::DeviceName() {
    if (!LinkName.empty())
        return LinkName;
    // Port 0 asked the system for a port: the name shows the one it gave.
    if (NAP.DataPort.empty() || NAP.DataPort == "0")
        NAP.DataPort = std::to_string(unsigned(Data.LocalPort())).c_str();
    if (UseOldConnection && (NAP.MesgPort.empty() || NAP.MesgPort == "0")) {
        try {
            NAP.MesgPort = std::to_string(unsigned(Mesg.LocalPort())).c_str();
        } catch (const TSException& failure) {
            if (failure.code() != 7)
                throw;
        }
    }
    TSString name = NAP.DataPort + "@" + LinkHostName;
    if (!NAP.MesgPort.empty())
        name += "," + NAP.MesgPort + "@" + LinkHostName;
    LinkName = name;
    return LinkName;
}

std::int32_t TSTCPIPDevice::Descriptor() { return Data.Socket().descriptor(); }

bool TSTCPIPDevice::AliveQ() {
    bool closed = Closed.load() || TSTCPIPSignalSlots::shutDownQ(SignalSlot);
    if (Connected.load())
        return !closed;
    return Side == 1 ? false : !closed;
}

namespace {
TSTCPIPWorld& worldOf(TSTCPIPWorld* world) {
    if (world == nullptr)
        TS_THROW("World object does not exist.", 7, 0);
    return *world;
}
} // namespace

std::int64_t TSTCPIPDevice::WorldNumber() { return worldOf(World).WorldNumber(); }
TSString TSTCPIPDevice::ProtocolName() { return worldOf(World).ProtocolName(); }
std::int64_t TSTCPIPDevice::BufferSize() { return worldOf(World).BufferSize(); }
TSString TSTCPIPDevice::BuildDate() { return worldOf(World).BuildDate(); }
TSString TSTCPIPDevice::BuildTime() { return worldOf(World).BuildTime(); }

std::ostream& TSTCPIPDevice::Dump(std::ostream& out) {
    out << "<TSTCPIPDevice><World>" << static_cast<const void*>(World) << "</World><DeviceParameters>"
        << DeviceParameters << "</DeviceParameters><LinkName>" << LinkName << "</LinkName><LinkHostName>"
        << LinkHostName << "</LinkHostName><NAP>" << NAP << "</NAP><Side>" << Side << "</Side><Data>" << Data
        << "</Data><Mesg>" << Mesg << "</Mesg><Connected>" << int(Connected.load()) << "</Connected><Closed>"
        << int(Closed.load()) << "</Closed><SndMsgPort>" << int(SndMsgPort) << "</SndMsgPort><UseAnyAddr>"
        << int(UseAnyAddr) << "</UseAnyAddr><Tcore>" << static_cast<const void*>(Tcore.get())
        << "</Tcore><BytesRead>" << BytesRead << "</BytesRead><BytesWrote>" << BytesWrote
        << "</BytesWrote><YieldCookie>" << YieldCookie << "</YieldCookie><YieldFunction>"
        << int(YieldFunction != nullptr) << "</YieldFunction><MsgCookie>" << MsgCookie.load()
        << "</MsgCookie><MsgHandler>" << int(MsgHandler.load() != nullptr) << "</MsgHandler></TSTCPIPDevice>";
    return out;
}

// Unsent bytes go to the peer first, for as long as it keeps taking them:
// a close waits for a peer however slowly it reads, and gives up once it has
// taken nothing for CloseStall (counted from the close at the earliest), or
// sooner when the peer is gone (a failed send, or PeerSilenceWatch) or the link's
// yield function answers non-zero, or it has closed the link (its close
// notice); whatever is still unsent then is dropped. The end of the peer's
// data stream does not end the wait: a peer that only shut its sending side
// still reads what it is owed. Then the close notice, the end of our
// writing, and the sockets close.
void TSTCPIPDevice::drainAndClose() {
    if (Tcore && Connected.load()) {
        TSTCPIPDeviceThreadCore& c = *Tcore;
        std::unique_lock<std::mutex> hold(c.WriteMutex);
        const auto start = std::chrono::steady_clock::now();
        // The peer takes bytes when it acknowledges them, whether or not
        // that makes room for more of ours yet.
        std::uint64_t acknowledged = acknowledgedOf(DataFd.load(), c.Progress, 0);
        auto lastTaken = start;
        // Counted, not read off the stream: a writer's last window may be a
        // fresh chunk with nothing committed in it.
        auto unsent = [&c] { return c.Committed != c.Progress || c.Sending || c.ZeroBytePending; };
        PeerSilenceWatch silence;
        while (unsent() && Connected.load() && !c.Failed.load() && !TSTCPIPSignalSlots::shutDownQ(SignalSlot) &&
               !c.Ended && c.WriteThread && c.WriteThread->isJoinable()) {
            c.DrainCondition.wait_for(hold, kLimitSlice);
            if (!unsent())
                break;
            const auto now = std::chrono::steady_clock::now();
            if (std::uint64_t taken = acknowledgedOf(DataFd.load(), c.Progress, acknowledged); taken > acknowledged) {
                acknowledged = taken;
                lastTaken = now;
            }
            if (now - std::max({start, c.LastProgress, lastTaken}) >= CloseStall)
                break;
            if (silence.goneQ(DataFd.load(), PeerSilence))
                break;
            if (YieldFunction != nullptr) {
                hold.unlock();
                int answer = YieldPace.ask(YieldFunction, YieldCookie, nullptr);
                hold.lock();
                if (answer != 0)
                    break;
            }
        }
    }
    if (Tcore) {
        WriteThreadStop.store(true);
        {
            std::lock_guard<std::mutex> hold(Tcore->WriteMutex);
            Tcore->WriteCondition.notify_all();
        }
        if (Tcore->WriteThread) {
            try {
                Tcore->WriteThread->join();
            } catch (const TSException&) {
            }
        }
    }
    int mesg = MesgFd.load();
    if (Connected.load() && mesg >= 0) {
        static const char notice[4] = {0, 0, 0, 9};
        // A peer that stopped reading its message connection gets one
        // second, not the power to hold the close up.
        pollfd waitFor{mesg, POLLOUT, 0};
        if (::poll(&waitFor, 1, 1000) > 0)
            (void)::send(mesg, notice, sizeof notice, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (DataFd.load() >= 0)
        (void)::shutdown(DataFd.load(), SHUT_WR);
    if (mesg >= 0)
        (void)::shutdown(mesg, SHUT_WR);
}

TSTCPIPDevice::~TSTCPIPDevice() {
    try {
        if (Mesg.Socket().descriptor() >= 0)
            Mesg.SetOption(11);
    } catch (const TSException&) {
    }
    TSTCPIPWorld::removeDevice(this);
    drainAndClose();
    TSTCPIPSignalSlots::release(SignalSlot);
    SignalSlot = -1;
    DataFd.store(-1);
    MesgFd.store(-1);
    Tcore.reset();
    Mesg.Close();
    Data.Close();
}
