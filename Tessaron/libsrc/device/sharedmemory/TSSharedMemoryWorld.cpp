#include "TSSharedMemoryWorld.h"

#include "TSReleaseAtSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "TSDescriptorHelpers.h"
#include "TSException.h"
#include "TSPthreadCondition.h"
#include "TSSharedMemoryDevice.h"
#include "TSSyncObjectNameRecord.h"
#include "TSThread.h"
#include "TSThreadModule.h"
#include "TSUnixSyncObject.h"

namespace {

using DeviceMap = TSMap<std::int64_t, TSSharedMemoryDevice*>;

// Process-wide state of the worlds. Lock order: activeWorldsMutex before
// worldTableMutex.
std::mutex activeWorldsMutex;
std::int64_t currentlyActiveWorlds = 0;  // under activeWorldsMutex
std::mutex worldTableMutex;
TSMap<std::int64_t, DeviceMap>* worldDeviceTable = nullptr;  // under worldTableMutex
std::atomic<std::int64_t> nextWorldNumber{0};
std::atomic<std::int64_t> nextDeviceNumber{0};
TSSHMRecordManager* sharedRecordManager = nullptr;  // made by the first world

struct Watch {
    TSThread* thread = nullptr;
    TSPthreadCondition* quit = nullptr;
};
Watch segmentWatch, otherProcessWatch;  // under activeWorldsMutex

constexpr std::int64_t segmentWatchPeriod = 1800LL * 1000000;
constexpr std::int64_t otherProcessWatchPeriod = 500000;

// What the fatal-signal handler may touch: a fixed array, filled and
// emptied outside the handler, so the handler neither allocates nor locks.
struct MappingSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled (or taken by the handler), 2 in use
    pid_t owner = 0;            // a forked child's handler leaves its parent's segments alone
    int kind = 0;               // 1 POSIX, 2 System V
    int systemVId = -1;
    char name[260] = {0};
    char recordPath[1024] = {0};  // the segment's record file; empty when it did not fit
    struct stat identity {};      // a POSIX segment as made or opened
    bool identityKnown = false;
};
constexpr int mappingSlots = 256;
MappingSlot mappings[mappingSlots];

// Removes the records that name no live process, with their segments. One
// bad record (unreadable, someone else's) is skipped, never the end of the
// sweep.
void sweepStaleSegmentRecords(TSSHMRecordManager& records) {
    try {
        for (const TSString& name : records.recordIdentifiers()) {
            try {
                (void)records.removeStaleRecord(name, [&] { TSSharedMemorySegment::makeSegment(name)->Unlink(); });
            } catch (const TSException&) {
            }
        }
    } catch (const TSException&) {
    }
}

void segmentWatchBody(TSPthreadCondition* quit, TSPthreadCondition* started) {
    started->Signal();
    TSSetCurrentThreadName("SHM-SegmentWatch");
    do {
        sweepStaleSegmentRecords(*sharedRecordManager);
    } while (!quit->WaitWithTimeout(segmentWatchPeriod));
}

void otherProcessWatchBody(TSPthreadCondition* quit, TSPthreadCondition* started) {
    started->Signal();
    TSSetCurrentThreadName("SHM-OtherProcessWatch");
    do {
        std::lock_guard<std::mutex> guard(worldTableMutex);
        if (worldDeviceTable == nullptr)
            continue;
        // Also links still connecting: a program may wait for its listener's
        // peer on the listener's descriptor, which this wakes.
        for (auto& [world, devices] : *worldDeviceTable)
            for (auto& [number, device] : devices)
                if (!device->deviceIsDead.load() && device->peerProcessGone())
                    device->markPeerDied();
    } while (!quit->WaitWithTimeout(otherProcessWatchPeriod));
}

// Starts the watch's thread; `started` is signalled once the thread runs.
void startWatch(Watch& watch, void (*body)(TSPthreadCondition*, TSPthreadCondition*), TSPthreadCondition& started) {
    watch.quit = new TSPthreadCondition();
    try {
        TSPthreadCondition* quit = watch.quit;
        TSPthreadCondition* running = &started;
        watch.thread = new TSThread([body, quit, running] { body(quit, running); });
    } catch (...) {
        delete watch.quit;
        watch.quit = nullptr;
        throw;
    }
}

// Both watches are started before either is waited for: each thread's start
// then overlaps the other's instead of following it.
void startWatches() {
    TSPthreadCondition segmentStarted, otherProcessStarted;
    try {
        startWatch(segmentWatch, segmentWatchBody, segmentStarted);
        startWatch(otherProcessWatch, otherProcessWatchBody, otherProcessStarted);
    } catch (...) {
        // A watch that did start still signals before its conditions go.
        if (segmentWatch.thread != nullptr)
            segmentStarted.Wait();
        throw;
    }
    segmentStarted.Wait();
    otherProcessStarted.Wait();
}

// Both are told to quit before either is joined, so they end side by side.
void stopWatches() {
    for (Watch* watch : {&segmentWatch, &otherProcessWatch})
        if (watch->thread != nullptr && watch->thread->isJoinable())
            watch->quit->Signal();
    for (Watch* watch : {&segmentWatch, &otherProcessWatch}) {
        if (watch->thread != nullptr && watch->thread->isJoinable())
            watch->thread->join();
        delete watch->thread;
        delete watch->quit;
        *watch = Watch();
    }
}

}  // namespace

int TSRaiseDescriptorLimit() {
    rlimit limits{};
    int result = ::getrlimit(RLIMIT_NOFILE, &limits);
    if (result != 0)
        return result;
    if (limits.rlim_cur == limits.rlim_max)
        return int(limits.rlim_cur);
    if (limits.rlim_cur < 4000)
        limits.rlim_cur = limits.rlim_max < 4000 ? limits.rlim_max : 4000;
    return ::setrlimit(RLIMIT_NOFILE, &limits);
}

TSSharedMemoryWorld::TSSharedMemoryWorld() {
    std::lock_guard<std::mutex> active(activeWorldsMutex);
    worldNumber = nextWorldNumber++;
    (void)TSRaiseDescriptorLimit();
    if (currentlyActiveWorlds != 0) {
        std::lock_guard<std::mutex> table(worldTableMutex);
        (*worldDeviceTable)[worldNumber];  // a throw here inserts nothing
        ++currentlyActiveWorlds;
        return;
    }
    // The first world makes the shared state; until the watches run, these
    // owners take it back when any step throws.
    std::unique_ptr<TSSHMRecordManager> records(new TSSHMRecordManager());
    std::unique_ptr<TSMap<std::int64_t, DeviceMap>> devices(new TSMap<std::int64_t, DeviceMap>());
    (*devices)[worldNumber];
    sharedRecordManager = records.get();
    {
        std::lock_guard<std::mutex> table(worldTableMutex);
        worldDeviceTable = devices.get();
    }
    try {
        startWatches();
    } catch (...) {
        stopWatches();
        {
            std::lock_guard<std::mutex> table(worldTableMutex);
            worldDeviceTable = nullptr;
        }
        sharedRecordManager = nullptr;
        throw;
    }
    records.release();
    devices.release();
    ++currentlyActiveWorlds;
}

TSSharedMemoryWorld::~TSSharedMemoryWorld() {
    std::lock_guard<std::mutex> active(activeWorldsMutex);
    if (currentlyActiveWorlds == 1) {
        stopWatches();
        {
            std::lock_guard<std::mutex> table(worldTableMutex);
            delete worldDeviceTable;
            worldDeviceTable = nullptr;
        }
        delete sharedRecordManager;
        sharedRecordManager = nullptr;
    } else {
        std::lock_guard<std::mutex> table(worldTableMutex);
        if (worldDeviceTable != nullptr)
            worldDeviceTable->erase(worldNumber);
    }
    --currentlyActiveWorlds;
}

TSDevice* TSSharedMemoryWorld::CreateDevice(const char* packedParameters) {
    TSDeviceParameters parameters(packedParameters);
    return CreateDeviceWithParameters(parameters);
}

TSDevice* TSSharedMemoryWorld::CreateDeviceWithParameters(const TSDeviceParameters& parameters) {
    auto* device = new TSSharedMemoryDevice(parameters, this);
    try {
        fileDevice(worldNumber, device);
    } catch (...) {
        delete device;
        throw;
    }
    return device;
}

TSSignalHandlerList* TSSharedMemoryWorld::SignalHandlers() {
    // Handed out only whole: a failed entry must not leave the list behind.
    std::unique_ptr<TSSignalHandlerList> list(new TSSignalHandlerList());
    list->emplace_back(SIGIO, &ts_dispatch_watched_descriptors, false, false, true);
    list->emplace_back(SIGURG, &ts_dispatch_watched_descriptors, false, false, true);
    for (int signal : {SIGCHLD, SIGSEGV, SIGBUS, SIGHUP, SIGPIPE})
        list->emplace_back(signal, &TSSharedMemoryWorld::fatalSignalHandler, false, false, true);
    return list.release();
}

void TSSharedMemoryWorld::FreeSignalHandlers(TSSignalHandlerList* list) { delete list; }

TSString TSSharedMemoryWorld::BuildDate() { return TSString(__DATE__) + ", " + __TIME__; }

TSString TSSharedMemoryWorld::BuildTime() { return TSString(__DATE__) + ":" + __TIME__; }

std::ostream& TSSharedMemoryWorld::Dump(std::ostream& out) {
    std::int64_t active;
    {
        std::lock_guard<std::mutex> guard(activeWorldsMutex);
        active = currentlyActiveWorlds;
    }
    return out << "<TSSharedMemoryWorld><Id>" << BuildDate() << "</Id><currentlyActiveWorlds>" << active
               << "</currentlyActiveWorlds><nextWorldNumber>" << nextWorldNumber.load() << "</nextWorldNumber>"
               << "<worldNumber>" << worldNumber << "</worldNumber><nextDeviceNumber>" << nextDeviceNumber.load()
               << "</nextDeviceNumber></TSSharedMemoryWorld>";
}

TSSHMRecordManager& TSSharedMemoryWorld::recordManager() {
    if (sharedRecordManager == nullptr)
        TS_THROW("No shared memory world exists.", 1, 0);
    return *sharedRecordManager;
}

void TSSharedMemoryWorld::fileDevice(std::int64_t world, TSSharedMemoryDevice* device) {
    std::lock_guard<std::mutex> guard(worldTableMutex);
    if (worldDeviceTable != nullptr)
        (*worldDeviceTable)[world][device->deviceNumber] = device;
}

void TSSharedMemoryWorld::removeDevice(std::int64_t world, std::int64_t device) {
    std::lock_guard<std::mutex> guard(worldTableMutex);
    if (worldDeviceTable == nullptr)
        return;
    auto found = worldDeviceTable->find(world);
    if (found != worldDeviceTable->end())
        found->second.erase(device);
}

std::int64_t TSSharedMemoryWorld::takeDeviceNumber() {
    std::lock_guard<std::mutex> guard(worldTableMutex);
    return nextDeviceNumber++;
}

int TSSharedMemoryWorld::rememberMapping(const TSSharedMemorySegment& segment, int kind) {
    if (segment.shmName.size() >= sizeof MappingSlot::name)
        return -1;
    for (int i = 0; i < mappingSlots; ++i) {
        int expected = 0;
        if (!mappings[i].state.compare_exchange_strong(expected, 1))
            continue;
        MappingSlot& slot = mappings[i];
        slot.owner = ::getpid();
        slot.recordPath[0] = '\0';
        try {
            if (sharedRecordManager != nullptr) {
                const TSString record = sharedRecordManager->pathFor(segment.name);
                if (record.size() < sizeof slot.recordPath)
                    std::memcpy(slot.recordPath, record.c_str(), record.size() + 1);
            }
        } catch (...) {
            // Without it the record is left to the segment watch of a later process.
        }
        slot.kind = kind;
        slot.systemVId = kind == 2 ? static_cast<const TSSYSVSharedMemorySegment&>(segment).handle : -1;
        slot.identity = segment.identity;
        slot.identityKnown = segment.identityKnown;
        std::memcpy(slot.name, segment.shmName.c_str(), segment.shmName.size() + 1);
        slot.state.store(2);
        return i;
    }
    return -1;
}

void TSSharedMemoryWorld::forgetMapping(int slot) {
    if (slot >= 0 && slot < mappingSlots)
        mappings[slot].state.store(0);
}

void TSSharedMemoryWorld::fatalSignalHandler(int signal) {
    if (signal != SIGHUP && signal != SIGBUS && signal != SIGSEGV)
        return;
    releaseNamesAtProcessEnd();
}

void TSSharedMemoryWorld::releaseNamesAtProcessEnd() noexcept {
    const int savedErrno = errno;
    const pid_t self = ::getpid();
    // Names only, never the memory: other threads of this process may be
    // reading or writing a link's ring this very moment (the signal arrives
    // on one thread, the others run on), and an unmapped ring would end the
    // process by SIGSEGV instead of the signal it was sent. It ends a moment
    // after this handler, and the system unmaps everything then; a System V
    // segment marked for removal goes with its last attachment.
    for (MappingSlot& slot : mappings) {
        int expected = 2;
        if (slot.owner != self || !slot.state.compare_exchange_strong(expected, 1))
            continue;
        if (slot.kind == 1) {
            // Only while the name is still our segment's: the very object
            // made or opened, or (not known) one of ours with one name.
            if (slot.identityKnown)
                (void)TSRemovePosixSegmentIfStill(slot.name, slot.identity);
            else
                (void)TSRemoveOwnPosixSegment(slot.name, ::geteuid());
        } else if (slot.kind == 2) {
            ::shmctl(slot.systemVId, IPC_RMID, nullptr);
            (void)TSRemoveOwnSyncObject(slot.name, ::geteuid());
        }
        // Never another user's file that stood at the record's name.
        if (slot.recordPath[0] != '\0')
            (void)TSRemoveOwnSyncObject(slot.recordPath, ::geteuid());
    }
    // The links' FIFOs and lock files, and this process's name record.
    TSRemoveSyncObjectNamesAtFatalSignal();
    errno = savedErrno;
}

void TSReleaseLinksAtSignal() noexcept { TSSharedMemoryWorld::releaseNamesAtProcessEnd(); }

void TSReleaseLinksAtEnd() noexcept {
    TSSharedMemoryWorld::releaseNamesAtProcessEnd();
    TSRemoveWhatEndedProcessesLeft();
}

void TSRemoveWhatEndedProcessesLeft() noexcept {
    // Only where the library has set up its folder in this process: a
    // program that never made a link has nothing of its peers to remove,
    // and the folder is not made for this.
    if (!TSSyncObjectDirectoryIsSetUp())
        return;
    // The segments first: a record names the processes of a segment, and a
    // peer killed before its close is still in it (its link's survivor
    // left it there while it lived). Records are read afresh, whichever
    // world is up now.
    try {
        TSSHMRecordManager records;
        sweepStaleSegmentRecords(records);
    } catch (...) {
    }
    // Then the FIFOs, lock files and name records of processes that ended.
    // The name records' background thread this starts when no link
    // environment is up is stopped again once it has done its part.
    try {
        const bool running = TSSyncObjectNameRecordManager::backgroundThreadRunning();
        if (!TSSyncObjectNameRecordManager::sharedManager().isEmpty())
            TSRemoveStaleSyncObjects();
        if (!running)
            TSSyncObjectNameRecordManager::stopBackgroundThread();
    } catch (...) {
        // What stays is left to the next process's sweep.
    }
}
