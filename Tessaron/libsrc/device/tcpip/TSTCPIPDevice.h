#pragma once
// TSTCPIPDevice: one link over two TCP connections to one peer, the data
// connection for the link's bytes and the message connection for 8-byte
// out-of-band messages (TSTCPIPWire.h). Construction prepares the end points
// (listening or addressed), Connect completes them in one of three models
// (old: "need_msg_port" preamble; new: two connections to one port and a
// header swap; UUID: as new with an id preamble on each connection).
//
// Writes go into an in-memory chunk stream; a write thread per device sends
// them, without holding the stream's lock while the socket takes them, so a
// stalled peer never blocks the link's own writes or the signal thread. A
// writer more than a megabyte ahead of a peer that keeps taking bytes waits
// for it, as a write to a full socket would; a writer kTSTCPIPUnreadLimit
// ahead waits whatever the peer does, for as long as the peer is there, and
// gives the link up only once the peer is gone: a reset, or no answer at all
// for kTSTCPIPPeerSilenceMicroseconds. Reads come straight from the data
// connection; the peer's end of its stream ends only our reading, and what
// it is owed still goes. A close sends what the peer keeps taking and gives
// up once it has taken nothing for kTSTCPIPCloseStallMicroseconds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

#include "TSDevice.h"
#include "TSEndPoint.h"
#include "TSObjectStream.h"
#include "TSTCPIPWire.h"
#include "TSThread.h"
#include "TSUUID.h"
#include "TSYieldRecord.h"

// Unread bytes a link holds for its peer at most (written, not yet taken by
// the peer's socket): past it a writer waits for the peer whatever it does.
// A peer that never reads costs the writer this much memory and no more.
inline constexpr std::uint64_t kTSTCPIPUnreadLimit = std::uint64_t(64) << 20;
// How long a peer may answer nothing (no acknowledgement of any kind) while
// the system sends it probes or retransmissions, before a writer past the
// limit gives the link up (lost, error 1) and a close with bytes still
// unsent drops them, once the silence has lasted 5 s more while the link
// watched. A live peer answers the probes of its closed window, however long
// it reads nothing (though not always the first ones, which may come faster
// than its system answers them).
inline constexpr std::int64_t kTSTCPIPPeerSilenceMicroseconds = 30000000;
// How long a close waits for a peer that takes none of the bytes still
// unsent, counted from the close or from the last bytes the peer took,
// whichever came later; the rest is then dropped. A peer that reads slowly
// is seen taking bytes only when it announces room worth a segment (a few
// KiB over a network; over loopback up to 128 KiB of reading, which a
// 1 KiB/s reader needs longer than this for).
inline constexpr std::int64_t kTSTCPIPCloseStallMicroseconds = 75000000;

class TSTCPIPWorld;

// Error codes of the device's own failures.
enum : int {
    kTSTCPIPCodeBadPreamble = 34,
    kTSTCPIPCodeShortPreamble = 35,
    kTSTCPIPCodeClosed = 44,
    kTSTCPIPCodeOldReply = 70,
};

class TSTCPIPDeviceThreadCore : public TSObject {
public:
    TSTCPIPDeviceThreadCore();
    ~TSTCPIPDeviceThreadCore() override;

    TSObjectStream<char> Stream;
    std::mutex WriteMutex;
    std::condition_variable WriteCondition;
    std::condition_variable DrainCondition;  // a close waits on it for the stream to empty
    std::unique_ptr<TSThread> WriteThread;
    std::mutex MessageMutex;
    bool Sleeping = false;       // the write thread waits on WriteCondition
    bool Sending = false;        // the write thread sends a window without the lock
    bool ZeroBytePending = false;  // the signal thread's byte after a close notice
    std::atomic<bool> Failed{false};  // a send failed: nothing more leaves
    bool Ended = false;  // the write thread has ended: nothing more leaves
    std::uint64_t Progress = 0;  // bytes sent, for the bounded drain at close
    std::chrono::steady_clock::time_point LastProgress{};  // when bytes last left
    std::uint64_t Committed = 0;  // bytes written; Committed - Progress is the backlog
    std::condition_variable RoomCondition;  // a writer far ahead waits on it
    int WritersWaiting = 0;
    int WritersAtLimit = 0;  // writers waiting in waitBelowLimit
    // Progress when a waiting writer last saw the peer take nothing: no
    // writer waits again until more bytes have left.
    std::uint64_t StalledAt = ~std::uint64_t(0);
};

class TSTCPIPDevice : public TSDevice {
public:
    TSTCPIPDevice(const char* packedParameters, TSTCPIPWorld* world);
    TSTCPIPDevice(const TSDeviceParameters& parameters, TSTCPIPWorld* world);
    ~TSTCPIPDevice() override;

    bool ConnectReadyQ() override;
    void Connect() override;
    void Write(char* windowStart, std::uint64_t count) override;
    void WriteWindow(char** window, std::uint64_t* length) override;
    void Read(char** data, std::uint64_t* length) override;
    void ReadComplete(char* data, std::uint64_t count) override;
    bool HasDataQ() override;
    void WriteMessage(std::uint64_t code, std::uint64_t argument) override;
    void ReadMessage(std::uint64_t* code, std::uint64_t* argument) override;
    bool HasMessageQ() override;
    void SetMessageHandler(TSMessageHandler handler, void* cookie) override;
    void GetMessageHandler(TSMessageHandler* handler, void** cookie) override;
    void SetYieldFunction(TSYieldFunction function, void* cookie) override;
    void GetYieldFunction(TSYieldFunction* function, void** cookie) override;
    std::int64_t DeviceType() override { return kTSDeviceTypeTCPIP; }
    const TSString& DeviceName() override;
    std::uint64_t DeviceNameLength() override { return DeviceName().size(); }
    std::int32_t Descriptor() override;
    bool AliveQ() override;
    bool ListeningQ() override { return Side == 1; }
    std::uint64_t LinkOptions() override { return ReportedOptions; }
    std::int64_t WorldNumber() override;
    TSString ProtocolName() override;
    std::int64_t BufferSize() override;
    TSString BuildDate() override;
    TSString BuildTime() override;
    void MarkDead() override {}
    std::ostream& Dump(std::ostream& out) override;

    // The parse of a link name with the parameters' location.
    static TSNameAndPorts parseLinkName(const TSDeviceParameters& parameters);

    // For the world's signal thread: one message if a whole code is there
    // now. Answers false when none is (EAGAIN) or another reader holds the
    // message lock; a 0 from the peer gives code 9 and argument 9. With
    // `onlyEnding` a message is taken only when it ends the link (the close
    // notice or code 1); any other stays unread.
    bool readMessageNoWait(std::uint32_t* code, std::uint32_t* argument, bool onlyEnding = false);
    void writeMessageNoYield(std::uint64_t code, std::uint64_t argument);
    void markClosed();
    // After the peer's close notice: the device is lost; its data connection
    // still gives the peer's last bytes, and once it has ended the write
    // thread sends the peer one zero byte between windows.
    void peerClosed();
    void markLost() { Connected.store(false); }

    bool connectedQ() const { return Connected.load(); }
    bool closedQ() const { return Closed.load(); }
    int messageDescriptor() const { return MesgFd.load(); }
    int dataDescriptor() const { return DataFd.load(); }
    TSMessageHandler messageHandler() const { return MsgHandler.load(); }
    void* messageCookie() const { return MsgCookie.load(); }
    const TSTCPIPDeviceHeader& peerHeader() const { return PeerHeader; }

    // The signal thread pins a device while it calls its handler; the
    // destructor waits for the pins to go.
    std::atomic<int> Pins{0};

    // How long a peer may answer nothing, while the system probes it, before
    // a writer at the unread limit or a close gives it up (tests shorten it).
    void setPeerSilenceLimit(std::chrono::microseconds limit) { PeerSilence = limit; }
    // How long a close waits for a peer that takes nothing (tests shorten it).
    void setCloseStallLimit(std::chrono::microseconds limit) { CloseStall = limit; }

private:
    void construct(const TSDeviceParameters& parameters);
    void chooseHost(bool listening, int* protocol);
    void prepareListenNew();
    void prepareListenOld();
    void prepareConnectNew();
    void prepareConnectOld();
    void acceptOld();
    void acceptNew();
    struct SetUpClock;
    class WaitingPeers;
    using SetUp = std::unique_ptr<TSEndPoint> (TSTCPIPDevice::*)(TSEndPoint& peer, SetUpClock& clock,
                                                                 WaitingPeers& waiting);
    void acceptPeers(SetUp setUp);
    std::unique_ptr<TSEndPoint> setUpOld(TSEndPoint& peer, SetUpClock& clock, WaitingPeers& waiting);
    std::unique_ptr<TSEndPoint> setUpNew(TSEndPoint& first, SetUpClock& clock, WaitingPeers& waiting);
    std::unique_ptr<TSEndPoint> acceptFrom(TSEndPoint& listener, const TSEndPoint& peer, SetUpClock& clock);
    void exchangeHeaders(TSEndPoint& data, TSYieldFunction yield, void* cookie);
    void connectOld();
    void connectNew();
    void connectEndPoint(TSEndPoint& endPoint);
    void completeConnection();
    void StartWriteThread();
    TSTCPIPDeviceThreadCore& core(const char* closedMessage);
    void runWriteThread();
    bool sendWhileIdle(TSTCPIPDeviceThreadCore& c);
    void waitForRoom(TSTCPIPDeviceThreadCore& c, std::unique_lock<std::mutex>& hold);
    void waitBelowLimit(TSTCPIPDeviceThreadCore& c, std::unique_lock<std::mutex>& hold);
    void drainAndClose();
    void readMessageWord(std::uint32_t* value, bool first, bool yielding);
    ssize_t readMessageBytes(char* into, std::size_t size);
    bool readAfterLoss(char** data, std::uint64_t* length);
    ssize_t readWaiting();
    void answerPeerClose();

    std::atomic<bool> WriteThreadStop{false};
    TSTCPIPWorld* World;
    TSDeviceParameters DeviceParameters;
    TSString LinkName;
    TSString LinkHostName;
    TSNameAndPorts NAP;
    std::int32_t Side = 0;
    std::uint64_t ReportedOptions = 0;
    TSEndPoint Data;
    TSEndPoint Mesg;
    TSTCPIPDeviceHeader PeerHeader;
    std::atomic<bool> Connected{false};
    std::atomic<bool> Closed{true};
    bool SndMsgPort = false;
    bool UseAnyAddr = false;
    bool EndPointsSupplied = false;
    std::unique_ptr<TSTCPIPDeviceThreadCore> Tcore;
    std::unique_ptr<char[]> ReadBuffer;
    std::uint64_t BytesRead = 0;
    std::uint64_t BytesWrote = 0;
    void* YieldCookie = nullptr;
    TSYieldFunction YieldFunction = nullptr;
    // The link's waits, the write side's among them, share one pace.
    TSYieldPace YieldPace{};
    std::atomic<void*> MsgCookie{nullptr};
    std::atomic<TSMessageHandler> MsgHandler{nullptr};
    TSUUID ConnectionUUID;
    bool UseOldConnection = true;
    bool UseUUIDConnection = false;
    int Protocol = 1;
    // Raw descriptors for the signal handler, which may only shut them down.
    std::atomic<int> DataFd{-1};
    std::atomic<int> MesgFd{-1};
    int SignalSlot = -1;
    // The last Read handed out bytes that came after the link was lost.
    bool LateReadPending = false;
    // The peer sent its close notice: its data connection ends after its last bytes.
    std::atomic<bool> PeerClosedNotice{false};
    std::atomic<bool> ZeroByteAnswered{false};
    std::chrono::microseconds PeerSilence{kTSTCPIPPeerSilenceMicroseconds};
    std::chrono::microseconds CloseStall{kTSTCPIPCloseStallMicroseconds};
    // The peer ended its data stream: reads are over, writes go on.
    std::atomic<bool> ReadEnded{false};
    // The system gave the connection up (no answer, no route): it is lost
    // (error 1), not ended by the peer.
    std::atomic<bool> SystemGaveUp{false};
};

// Read buffer of one Read, so that bulk input takes few calls.
inline constexpr std::size_t kTSTCPIPReadBufferSize = 64 * 1024;
// Chunks of the write stream: a bulk writer fills one window of this size
// per commit, and it leaves in one send.
inline constexpr std::size_t kTSTCPIPWriteChunkSize = 64 * 1024;
// Consumed write chunks a link keeps for its next ones: its backlog rarely
// outgrows a megabyte (see waitForRoom), so a bulk transfer writes into warm,
// mapped storage. Closed links leave theirs to the next link, up to a pool of
// this many.
inline constexpr std::size_t kTSTCPIPSpareWriteChunks = 20;
inline constexpr std::size_t kTSTCPIPPooledWriteChunks = 40;
