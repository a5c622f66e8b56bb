#pragma once
// TSSharedMemoryDevice: one end of a SharedMemory link between two processes
// of one machine. The ends share one segment (TSSHMLayout: connection flags
// and two one-way rings), named file locks that guard the two queue headers
// and their message words, FIFO conditions by which each side wakes the
// other, and a loopback TCP connection point.
//
// The listener creates the segment under the link name (drawing a name when
// none is given) or takes over one left behind; the connector opens it by
// name. Data moves through windows inside the rings: no copies.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "TSCondition.h"
#include "TSMutexHandle.h"
#include "TSDevice.h"
#include "TSEndPoint.h"
#include "TSDeviceParameters.h"
#include "TSYieldRecord.h"
#include "TSSHMLayout.h"
#include "TSSharedMemorySegment.h"
#include "TSSmartPointer.h"
#include "TSThread.h"

class TSSharedMemoryWorld;
struct TSSHMNameDraws;
struct TSRefusal;

// Codes of the device's failures beyond the framework's.
enum : int {
    kTSSHMCodeNotMaintained = 43,
    kTSSHMCodeNoListener = 60,
    kTSSHMCodeSyncObjects = 68,
};

class TSSharedMemoryDevice : public TSDevice {
public:
    // Errors: see the constructor's failure list in the .cpp (codes 54, 55,
    // 59, 60, 61, 68). Nothing of a failed device stays behind.
    // Example: auto* device = new TSSharedMemoryDevice(parameters, world); device->Connect();
    TSSharedMemoryDevice(const TSDeviceParameters& parameters, TSSharedMemoryWorld* world);
    // Tells the peer (message 9), stops the event thread, releases the
    // segment, the record and the sync objects. Never throws.
    ~TSSharedMemoryDevice() override;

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
    std::int64_t DeviceType() override { return 2; }
    const TSString& DeviceName() override { return deviceName; }
    std::uint64_t DeviceNameLength() override { return deviceName.size(); }
    std::int32_t Descriptor() override;
    bool AliveQ() override { return true; }
    bool ListeningQ() override { return sideOfConnection == 0; }
    std::uint64_t LinkOptions() override { return 0; }
    std::int64_t WorldNumber() override;
    TSString ProtocolName() override;
    std::int64_t BufferSize() override;
    TSString BuildDate() override;
    TSString BuildTime() override;
    void MarkDead() override {}
    std::ostream& Dump(std::ostream& out) override;

    // The peer's process is gone while this side still counts on it: on a
    // link both ends attached, or on one still connecting whose peer has
    // claimed its side of the segment (its magic and its process id). A
    // peer that has not claimed it has left nothing that shows it came.
    // For the world's watch and the waits of Connect.
    bool peerProcessGone() const;
    // The peer's process id, from the header of the queue this side reads.
    pid_t peerProcessId() const;
    // The peer's process is gone: dead (type stays 1), waiters woken.
    void markPeerDied();

    TSSharedMemoryWorld* World = nullptr;
    TSDeviceParameters deviceParameters;
    TSYieldFunction yieldFunction = nullptr;
    void* yieldCookie = nullptr;
    TSYieldPace yieldPace{};
    TSMessageHandler messageHandler = nullptr;
    void* messageCookie = nullptr;
    TSString deviceName;
    TSMutexHandle* writeQueueLock = nullptr;
    TSMutexHandle* readQueueLock = nullptr;
    TSMutexHandle* urgentMessageWriteLock = nullptr;
    TSMutexHandle* urgentMessageReadLock = nullptr;
    std::int32_t sideOfConnection = 0;
    // Written by the watch thread, the event thread and the link's thread.
    std::atomic<bool> deviceIsDead{false};
    std::atomic<std::int32_t> deviceDeathType{1};
    TSCondition* terminateEventWatchCondition = nullptr;
    TSSmartPointer<TSSharedMemorySegment> memorySegment;
    TSSHMLayout* memoryLayout = nullptr;
    TSCondition* writeQueueSignalCondition = nullptr;
    TSCondition* readQueueSignalCondition = nullptr;
    TSCondition* writeUrgentMessageCondition = nullptr;
    TSCondition* readUrgentMessageCondition = nullptr;
    TSCondition* writeFreeSpaceAvailableCondition = nullptr;
    TSCondition* readFreeSpaceAvailableCondition = nullptr;
    TSThread* eventWatchThread = nullptr;
    std::int64_t deviceNumber = 0;
    // The loopback TCP connection beside the segment; nothing travels on it.
    TSEndPoint* connectionPoint = nullptr;

private:
    // The segment and this side's sync objects, under the given name or
    // under a drawn one, drawn again when what stands at it is refused.
    void makeSegmentAndSyncObjects();
    void listenerPath(TSSHMNameDraws& draws);
    void connectorPath();
    // The listener's steps, each a turn of listenerPath's loop at most.
    // What one turn's making of the segment left: this side holds a segment
    // of its own, one stands at the name already, or the turn is over (the
    // name was given up, or is to be tried again).
    enum class ListenerStep { holding, standing, again };
    bool nameIsGiven() const;
    // The draws ran out: one line says why the last drawn name was given up.
    [[noreturn]] void failAsDrawsRanOut(const TSSHMNameDraws& draws);
    // Draws names until one is free of segments, records and sync objects;
    // false when this turn's draws ran out without one.
    bool drawFreeName(TSSHMNameDraws& draws);
    // A drawn name is given up for another (true); `why` it was taken is
    // what the line says should the draws run out. False for a given name.
    bool dropDrawnName(TSSHMNameDraws& draws, const TSString& why);
    ListenerStep createListenerSegment(TSSHMNameDraws& draws);
    // The segment standing at the name, opened: true when this side now
    // holds it, false for another turn. Its refusals end the link.
    bool takeOverStandingSegment(TSSHMNameDraws& draws);
    // A segment of this user's: a connector's waiting one is claimed, a dead
    // listener's goes (false, to make the name afresh), a live one refuses.
    bool takeOverOwnSegment(TSSHMNameDraws& draws);
    // The segment is remembered for the fatal-signal clean-up and the name
    // is in its record.
    void enterListenerRecord();
    // A refusal of one of a drawn name's own objects (noted in the refusal's
    // facts): the name is given up with all that was made for it, and the
    // listener draws again (true). False for another object (this process's
    // name record, which every draw would meet again), a given name or a
    // connector, which end there.
    bool giveUpDrawnName(TSRefusal& refusal, TSSHMNameDraws& draws);
    // Whether `path` is one of the current name's own objects: its segment
    // (or key file), its record, its lock files and FIFOs.
    bool isDrawnNamesObject(const TSString& path) const;
    // Another user's segment (or one with a second name) at a given name:
    // the refusal's one line, then `why` after the link name with `code`.
    [[noreturn]] void refuseForeignSegment(const char* why, int code);
    // The link's failure `message` with `code`, after the segment could not
    // be made or mapped: when the system said why (no room left in
    // /dev/shm, no System V slot free), one line names the segment and
    // the reason.
    [[noreturn]] void failSayingWhy(const TSString& message, int code);
    // Opens the named segment at the length its header records; the Open
    // result. A short or not yet written object is retried a little while.
    TSSegmentResult openAtRecordedLength(int side);
    void claimAsListener();
    void claimAsConnector();
    void createSyncObjects();
    // The name of the sync object createSyncObjects is making, or
    // openPeerConditions opening: the one a failure of theirs concerns.
    TSString currentSyncObjectName;
    // This device's failure to be made has had its line (written now, or
    // by this process earlier): no second line is made for it.
    bool failureHasItsLine = false;
    void deleteOwnSyncObjects();
    void deletePeerConditions();
    // False when one could not be opened; `line` then says why, unless a
    // refusal's line said it already.
    bool openPeerConditions(TSString& line);
    void releaseSegment();
    void releaseSyncObjects();
    // Puts this process into the record of `deviceName` before a segment is
    // made under it, so that from the moment the segment exists a sweep
    // after this process finds it, however the process ends.
    void recordBeforeMaking();
    // The link fails, with one line naming the record of the segment that
    // could not be written and why (the folder full): no segment is made
    // or kept that no record names.
    [[noreturn]] void failAsUnrecorded(const TSException& failure);
    // Takes this process out of that record again once the segment made or
    // found there is not to be this device's. `holderA` and `holderB` are the
    // processes a found segment of ours names: those alive are put back
    // into a record that was there first, since entering a full record took
    // its first slot, and when one of them is this process the entry stays.
    void giveUpRecord(pid_t holderA = 0, pid_t holderB = 0);
    void eventWatch();
    // Takes one of the link's file locks and gives it back (for the caller
    // to unlock). The lock files are shared with the peer's processes and
    // whatever they fork, so the wait backs out as the link's other waits
    // do: when the yield function asks it to, or the peer is gone.
    TSMutexHandle* takeLinkLock(TSMutexHandle* lock);
    // The wait itself, also ended at `until` (when given); how it ended.
    // `failed`: the lock could not be taken at all (another user's file
    // at its name, or the system refused).
    enum class LockWaitEnd { taken, backedOut, peerGone, pastLimit, failed };
    LockWaitEnd waitForLinkLock(TSMutexHandle* lock, std::optional<std::chrono::steady_clock::time_point> until);
    // The goodbye (message 9) at the close, whose lock wait has a bound.
    void sayGoodbye();
    // The peer said goodbye, dropped its connected flag or is gone: it
    // waits for nothing more from this side.
    bool peerHasLeft() const;
    bool yieldRequestsAbort();
    // After a wait that ended with bytes or room: asks when it is due.
    bool yieldDueRequestsAbort();
    // Watches the queue briefly before a sleep, while watching pays; whether
    // ready() came to hold.
    template <class Ready>
    bool watchQueue(Ready ready);
    // A value in the segment that no peer keeping to the protocol could have
    // written: the link is dead for good (code 35 from every later call) and
    // the peer is told through this side's connected flag.
    [[noreturn]] void corrupt(const char* problem);
    void refuseIfCorrupt() const;
    // A checked copy of the queue this side writes or reads, taken under
    // the queue's lock; a bad one is corrupt().
    TSSHMQueueState lookAtWriteQueue();
    TSSHMQueueState lookAtReadQueue();
    [[noreturn]] void throwDeath(const char* deadMessage, const char* closedMessage, bool byFlags);
    bool connectedFlagsSet() const;
    void dropSegment();

    // The window or span a step worked out under the queue's lock for the
    // step that follows it on the same queue (Write for WriteWindow,
    // ReadComplete for Read), so that the next step need not take the lock
    // again. Only the link's thread uses them, and each is used once. Both
    // stay valid until then: the peer only adds free space to the queue
    // this side writes and only adds data to the queue it reads.
    struct NextRegion {
        bool known = false;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    NextRegion nextWindow, nextData;
    // Watches in a row that ended without their answer (watchQueue).
    int watchMisses = 0;
    unsigned watchesSkipped = 0;
    // The window of a checked copy of the write queue: as much of the free
    // space as lies in one piece before the ring's end, up to the last byte.
    std::uint32_t windowOf(const TSSHMQueueState& state) const;

    bool createdSegment = false;
    std::atomic<bool> segmentCorrupt{false};
    // The peer's process id, copied once both ends are attached; 0 before.
    std::atomic<pid_t> peerPid{0};
    bool holdsSuffixTable = false;
    int fatalSlot = -1;
    // The name whose segment record this process entered before making its
    // segment (recordBeforeMaking); empty when it is in no record that way.
    TSString recordedName;
    bool recordWasThere = false;  // before this process entered it
    // The message handler and the receiving side's message words are used by
    // the event thread and the link's thread; a file lock does not exclude
    // two threads of one process.
    std::mutex messageMutex;
};
