#include "TSSharedMemoryDevice.h"

#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "TSException.h"
#include "TSFifoCondition.h"
#include "TSFileLockingMutexHandle.h"
#include "TSMonotonicClock.h"
#include "TSMutex.h"
#include "TSOpenWatch.h"
#include "TSProcessInfo.h"
#include "TSRandomString.h"
#include "TSRefusalText.h"
#include "TSSharedMemoryWorld.h"
#include "TSSyncObjectNameRecord.h"
#include "TSSystemEnvironment.h"
#include "TSThreadModule.h"
#include "TSThreadsFactory.h"
#include "TSTime.h"
#include "TSUnixSyncObject.h"

namespace {

// The sync-object suffix table: both ends build every object name as the
// link name followed by the suffix of the object's key.
const char* const suffixRows[][2] = {
    {"ListenerName", "lst"},
    {"ConnectorName", "con"},
    {"WriteLock", "wrlck"},
    {"ReadLock", "rdlck"},
    {"WriteMessageLock", "wrmsglck"},
    {"ReadMessageLock", "rdmsglck"},
    {"WriteCondition", "ffwrcon"},
    {"ReadCondition", "ffrdcon"},
    {"WriteMessageCondition", "ffwmcon"},
    {"ReadMessageCondition", "ffrmcon"},
    {"FreeSpaceWriteCondition", "fffswrcon"},
    {"FreeSpaceReadCondition", "fffsrdcon"},
    {"QuitEventWatchCondition", "qewtch"},
    {"NotifyWindowLock", ""},
};

// Guarded by a mutex that exists from the start, so the first two devices
// of a process may well be made at once from two threads.
std::mutex staticContentMutex;
int staticContentUsers = 0;
TSMap<TSString, TSString>* syncObjectSuffixTable = nullptr;

void acquireSuffixTable() {
    std::lock_guard<std::mutex> guard(staticContentMutex);
    if (syncObjectSuffixTable == nullptr) {
        syncObjectSuffixTable = new TSMap<TSString, TSString>();
        for (const auto& row : suffixRows)
            (*syncObjectSuffixTable)[row[0]] = row[1];
    }
    ++staticContentUsers;
}

void releaseSuffixTable() {
    std::lock_guard<std::mutex> guard(staticContentMutex);
    if (--staticContentUsers == 0) {
        delete syncObjectSuffixTable;
        syncObjectSuffixTable = nullptr;
    }
}

// Lookups take no lock: a device holds the table for its whole life.
TSString suffixFor(const char* key) { return (*syncObjectSuffixTable)[key]; }

constexpr int maximumDrawnNames = 32;
// The most System V segments a system has by default (SHMMNI).
constexpr int maximumForeignSegments = 4096;
constexpr int maximumAttempts = 64;
// A segment that exists but is not yet sized or written by its creator is
// looked at again for this long before it is taken as broken.
constexpr int notReadyTries = 50;
constexpr std::uint64_t notReadyPauseMicroseconds = 2000;
constexpr std::int64_t connectionPointMicroseconds = 2000000;

// A segment found with a header this library cannot use.
constexpr int segmentBadHeader = 7;

// A reader or writer about to sleep on a FIFO first watches its queue this
// long: an answer that comes within it needs no wake-up through the kernel.
// The signal the peer still sends then waits in the FIFO and only makes a
// later wait look at the queue once more.
constexpr std::int64_t queueWatchMicroseconds = 40;

// With one CPU (on the machine, or the only one this process may use) the
// peer cannot run while this side watches: no watch there.
bool queueWatchHelps() {
    static const bool severalCPUs = [] {
        if (::sysconf(_SC_NPROCESSORS_ONLN) <= 1)
            return false;
        cpu_set_t allowed;
        return ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) > 1;
    }();
    return severalCPUs;
}

void relaxCPU() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Watches until ready() holds or the watch is over; says whether it held.
// The clock read is a vDSO call, so the watch makes no system call.
template <class Ready>
bool watchQueueBriefly(Ready ready) {
    if (!queueWatchHelps())
        return false;
    const std::int64_t until = TSMonotonicMicroseconds() + queueWatchMicroseconds;
    while (!ready()) {
        if (TSMonotonicMicroseconds() >= until)
            return false;
        relaxCPU();
    }
    return true;
}

}  // namespace

// On a busy machine the peer may be waiting for this very CPU while this side
// watches: every watch then ends in the sleep all the same, only later, and
// holds the answer up. After a few watches in a row that saw nothing, only
// every sixteenth wait watches, until one sees its answer again.
template <class Ready>
bool TSSharedMemoryDevice::watchQueue(Ready ready) {
    constexpr int missesBeforePause = 4;
    constexpr unsigned watchEvery = 16;
    if (watchMisses >= missesBeforePause && ++watchesSkipped % watchEvery != 0)
        return false;
    const bool seen = watchQueueBriefly(ready);
    watchMisses = seen ? 0 : std::min(watchMisses + 1, missesBeforePause);
    return seen;
}

namespace {

const char* const corruptMessage = "The shared memory segment was changed against the queue protocol";

bool flagSet(const std::int16_t& flag) { return TSSHMLoad(flag) != 0; }

[[noreturn]] void fail(const TSString& message, int code) { TS_THROW(message, code, 0); }

// A name that stays a single file name when a suffix is added to it and the
// result is joined to the sync-object folder, and fits a file name.
bool usableLinkName(const TSString& name) { return TSIsSafeSyncObjectName(name) && name.size() <= 200; }

// The link's own user, whose segment, lock files, FIFOs and records alone
// this end may use when it finds them at the link's names: this process's
// user, always. Whoever made what stands at a name is no guide: any local
// user may make it first.
uid_t linkOwner() { return ::geteuid(); }

const char* const drawsRunOut = "Unable to draw a free shared memory link name.";
const char* const cannotMakeSegment = "Unable to make a shared memory segment for a link.";

// Failures of the system, not of a name: no room (memory, the device, the
// quota, segment slots, descriptors), no writing (a read-only file system),
// or a size the system refuses (a System V segment above shmmax).
bool noNameWouldDo(int error) {
    return error == ENOSPC || error == ENOMEM || error == EDQUOT || error == EROFS || error == EMFILE ||
           error == ENFILE || error == EINVAL;
}
const char* const syncObjectsFailed = "Unable to create SharedMemory synchronization objects.";

// What stands at `path`, a name a drawn name needs, as the draws' line
// names it: its kind, and why it keeps the name from being used ("the
// directory /dev/shm/k7x2q_shm: it belongs to user 65534, not to user 0").
// `plainFileKind` is what a plain file there is called ("segment", "key
// file", "file"), `whyWhenOurs` the reason when it is this user's own.
TSString describeTakenName(const TSString& path, const char* plainFileKind, const TSString& whyWhenOurs) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0)
        return "the " + TSString(plainFileKind) + " " + path + ": " + whyWhenOurs;
    const char* kind = S_ISDIR(found.st_mode)    ? "directory"
                       : S_ISLNK(found.st_mode)  ? "symbolic link"
                       : S_ISFIFO(found.st_mode) ? "FIFO"
                       : S_ISREG(found.st_mode)  ? plainFileKind
                                                 : "object";
    TSString why = whyWhenOurs;
    if (found.st_uid != ::geteuid())
        why = TSNotOwnersReason(found.st_uid, ::geteuid());
    else if (!S_ISDIR(found.st_mode) && found.st_nlink > 1)
        why = "it has " + TSDecimal(found.st_nlink) + " names";
    else if (!S_ISREG(found.st_mode))
        why = TSString("it is a ") + kind;
    return "the " + TSString(kind) + " " + path + ": " + why;
}

// The line for a sync object that could not be made or opened for a
// reason other than a refusal (which has its own line).
TSString syncObjectLine(const char* failure, const TSString& name, const TSException& why) {
    TSString line = "Tessaron: " + TSString(failure) + " The sync object " + TSSyncObjectPath(name) + ": " +
                    why.message();
    if (why.errnoValue() != 0)
        line += TSString(" ") + std::strerror(why.errnoValue()) + ".";
    return line;
}

int segmentKind(const TSSharedMemorySegment& segment) {
    if (dynamic_cast<const TSPosixSharedMemorySegment*>(&segment) != nullptr)
        return 1;
    if (dynamic_cast<const TSSYSVSharedMemorySegment*>(&segment) != nullptr)
        return 2;
    return 0;
}

// A lock of the link taken by takeLinkLock (or none), given back at the end
// of the scope.
class HeldLinkLock {
public:
    explicit HeldLinkLock(TSMutexHandle* lock) : lock(lock) {}
    ~HeldLinkLock() {
        if (lock != nullptr)
            (void)lock->Unlock();
    }
    HeldLinkLock(const HeldLinkLock&) = delete;
    HeldLinkLock& operator=(const HeldLinkLock&) = delete;
    explicit operator bool() const { return lock != nullptr; }

private:
    TSMutexHandle* lock;
};

// Every lock of the link is a file lock (createSyncObjects makes them so).
TSFileLockingMutexHandle* fileLockOf(TSMutexHandle* lock) { return static_cast<TSFileLockingMutexHandle*>(lock); }

// Either end holds a queue's lock for the moments it takes to copy the
// queue's header: a lock found taken is tried again at once for a while
// before the wait begins to sleep.
bool takenWithinAWatch(TSFileLockingMutexHandle* lock) {
    return lock->TryLock() || watchQueueBriefly([&] { return lock->TryLock(); });
}

// Puts a message into the queue this side writes, under its message lock,
// and wakes the peer's event watch.
void postMessage(TSSHMLayout& layout, TSCondition* wake, std::uint64_t code, std::uint64_t argument) {
    TSSHMStore(layout.writeQueue->message.arg, std::uint32_t(argument));
    TSSHMStore(layout.writeQueue->message.value, std::uint32_t(code));
    if (wake != nullptr)
        wake->Signal();
}

// How long a close waits for a lock that another process keeps (its
// goodbye message needs it) before it closes without the message.
constexpr auto closeLockWait = std::chrono::seconds(2);
// How often a lock wait looks whether the peer's process is still there.
constexpr auto peerLookInterval = std::chrono::milliseconds(50);

}  // namespace

// The draws of a listener that draws its name, kept across the names it
// gives up: 32 draws, each name that was taken (by a segment or sync object
// of someone else's, a directory or link in /dev/shm, ...) costing one.
// Drawn names given up for another user's segment count against a limit of
// their own instead: System V keys are easy to foresee, and another user
// may have made a segment at each of the next hundreds, up to the system's
// limit on segments. The key files of ours that keyed theirs stay until
// the listener is done, so that each new key file takes a new inode, and
// with it a new key, rather than the one just let go.
struct TSSHMNameDraws {
    int drawn = 0;
    int foreign = 0;
    int attempts = 0;
    // Why the last drawn name was given up, for the line when the draws run
    // out: "was taken by the file ...: it belongs to user 65534, not to user
    // 0", or "could not be made: the System V segment ...: No space left on
    // device".
    TSString lastGivenUp;
    TSVector<TSSmartPointer<TSSharedMemorySegment>> refusedSegments;
    ~TSSHMNameDraws() {
        for (auto& segment : refusedSegments)
            segment->Unlink();  // only our key file: their segment is not ours to remove
    }
};

TSSharedMemoryDevice::TSSharedMemoryDevice(const TSDeviceParameters& parameters, TSSharedMemoryWorld* world) {
    acquireSuffixTable();
    holdsSuffixTable = true;
    try {
        World = world;
        deviceParameters = parameters;
        if (deviceParameters.Protocol.empty())
            deviceParameters.Protocol = "SharedMemory";
        if (strcasecmp(deviceParameters.Protocol.c_str(), "SharedMemory") != 0)
            fail("Device does not support named protocol", kTSDeviceCodeWrongProtocol);
        std::uint64_t mode = deviceParameters.Mode;
        if (mode == 0)
            mode = deviceParameters.Name.empty() ? kTSLinkModeConnect : kTSLinkModeListen;
        if ((mode & (kTSLinkModeListen | kTSLinkModeConnect)) == 0)
            fail("This device supports only Listen and Connect modes.", kTSDeviceCodeWrongMode);
        deviceParameters.Mode = mode;
        sideOfConnection = (mode & kTSLinkModeListen) != 0 ? 0 : 1;
        // No link fails without a word: a failure from here on is one line,
        // unless the refusal that caused it said it already.
        try {
            makeSegmentAndSyncObjects();
            if (sideOfConnection == 0) {
                connectionPoint = new TSEndPoint(1, 1, TSIPAddress("127.0.0.1", 1, 0));
                connectionPoint->Listen();
                TSSHMStore(memoryLayout->data->listenerPort, std::uint32_t(connectionPoint->LocalPort()));
            }
        } catch (const TSException& failure) {
            if (!failureHasItsLine)
                TSReportLineOnce("Tessaron: " + failure.message());
            throw;
        }
        deviceNumber = TSSharedMemoryWorld::takeDeviceNumber();
        TSSHMStore(sideOfConnection == 0 ? memoryLayout->data->listenerConnected
                                         : memoryLayout->data->connectorConnected,
                   std::int16_t(1));
    } catch (...) {
        delete connectionPoint;
        connectionPoint = nullptr;
        if (memoryLayout != nullptr || createdSegment)
            releaseSegment();
        dropSegment();
        giveUpRecord();
        releaseSyncObjects();
        releaseSuffixTable();
        holdsSuffixTable = false;
        throw;
    }
}

void TSSharedMemoryDevice::makeSegmentAndSyncObjects() {
    TSSHMNameDraws draws;
    for (;;) {
        try {
            if (sideOfConnection == 0)
                listenerPath(draws);
            else
                connectorPath();
        } catch (const TSException& failure) {
            // Another user's file at the segment's record or key file name.
            if (failure.refusal() == nullptr)
                throw;
            TSRefusal refusal = *failure.refusal();
            if (giveUpDrawnName(refusal, draws))
                continue;
            TSReportLineOnce(refusal.line());
            failureHasItsLine = true;
            fail(syncObjectsFailed, kTSSHMCodeSyncObjects);
        }
        try {
            createSyncObjects();
            return;
        } catch (const TSException& failure) {
            std::optional<TSRefusal> refusal;
            if (failure.refusal() != nullptr)
                refusal = *failure.refusal();
            if (refusal && giveUpDrawnName(*refusal, draws))
                continue;
            releaseSegment();
            TSReportLineOnce(refusal ? refusal->line()
                                     : syncObjectLine(syncObjectsFailed, currentSyncObjectName, failure));
            failureHasItsLine = true;
            fail(syncObjectsFailed, kTSSHMCodeSyncObjects);
        }
    }
}

// A departure from ending the link at once: the refusal of one name would
// let anyone who watches the folder deny every run that draws its names.
bool TSSharedMemoryDevice::isDrawnNamesObject(const TSString& path) const {
    if (!memorySegment.isEmpty() && path == memorySegment->entryPath())
        return true;
    if (path == TSSharedMemoryWorld::recordManager().pathFor(deviceName))
        return true;
    for (const auto& row : suffixRows)
        if (path == TSSyncObjectPath(deviceName + row[1]))
            return true;
    return false;
}

bool TSSharedMemoryDevice::giveUpDrawnName(TSRefusal& refusal, TSSHMNameDraws& draws) {
    // Only an object at one of the drawn name's own names: another name
    // (this process's name record) would be refused again at every draw.
    refusal.drawnNamesOwn = sideOfConnection == 0 && deviceParameters.Name.empty() && !deviceName.empty() &&
                            isDrawnNamesObject(refusal.path);
    if (!refusal.drawnNamesOwn)
        return false;
    draws.lastGivenUp = "was taken by " + refusal.object() + ": " + refusal.why();
    // Another user's plain file at the segment's own name (a System V key
    // file) counts as another user's segment at a POSIX name does: against
    // the limit on those, not against the draws.
    struct stat found {};
    if (!memorySegment.isEmpty() && refusal.path == memorySegment->entryPath() &&
        ::lstat(refusal.path.c_str(), &found) == 0 && S_ISREG(found.st_mode))
        ++draws.foreign;
    deleteOwnSyncObjects();
    if (memoryLayout != nullptr || createdSegment)
        releaseSegment();
    dropSegment();
    giveUpRecord();
    memorySegment = TSSmartPointer<TSSharedMemorySegment>();
    deviceName.clear();
    return true;
}

void TSSharedMemoryDevice::failSayingWhy(const TSString& message, int code) {
    if (!memorySegment.isEmpty() && !memorySegment->failureReason.empty()) {
        TSString why = memorySegment->failureReason;
        why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
        const bool stop = !message.empty() && message.back() == '.';
        TSReportLineOnce("Tessaron: " + message + (stop ? " " : ". ") + why + ".");
        failureHasItsLine = true;
    }
    fail(message, code);
}

void TSSharedMemoryDevice::refuseForeignSegment(const char* why, int code) {
    try {
        memorySegment->RefuseAsNotOurs();
    } catch (const TSException& refusal) {
        TSReportSyncObjectRefusal(refusal);
        failureHasItsLine = true;
    }
    fail(deviceName + why, code);
}

void TSSharedMemoryDevice::dropSegment() {
    if (fatalSlot >= 0)
        TSSharedMemoryWorld::forgetMapping(fatalSlot);
    fatalSlot = -1;
    delete memoryLayout;
    memoryLayout = nullptr;
    if (!memorySegment.isEmpty())
        memorySegment->Detach();
}

TSSegmentResult TSSharedMemoryDevice::openAtRecordedLength(int side) {
    for (int tries = 0;; ++tries) {
        TSSmartPointer<TSSharedMemorySegment> segment = TSSharedMemorySegment::makeSegment(deviceName, TSSHMSegmentLength);
        int result = segment->Open();
        // A smaller layout of another program: mapped whole to read its header.
        if (result == TSSegmentShort && segment->objectSize >= sizeof(TSSHMLayoutHeader)) {
            const std::uint64_t size = segment->objectSize;
            segment = TSSharedMemorySegment::makeSegment(deviceName, size);
            result = segment->Open();
        }
        if (result == TSSegmentOK) {
            result = segmentBadHeader;
            // Read once: the mapping's length comes from this copy, and the
            // view checks its own copy against that mapping again.
            const TSSHMLayoutHeader found = TSSHMLayout::loadHeader(segment->bytes);
            if (TSSHMLayout::headerProblem(found, segment->objectSize) == nullptr) {
                if (found.totalLength != segment->length) {
                    segment->Detach();
                    segment = TSSharedMemorySegment::makeSegment(deviceName, found.totalLength);
                    result = segment->Open();
                } else {
                    result = TSSegmentOK;
                }
            }
            if (result == TSSegmentOK) {
                memorySegment = segment;
                memoryLayout = new TSSHMLayout();
                if (memoryLayout->attach(segment->bytes, side, segment->length) == nullptr &&
                    memoryLayout->queueProblem(memoryLayout->readQueue) == nullptr &&
                    memoryLayout->queueProblem(memoryLayout->writeQueue) == nullptr)
                    return TSSegmentOK;
                delete memoryLayout;
                memoryLayout = nullptr;
                result = segmentBadHeader;
            }
            if (result == segmentBadHeader)
                segment->Detach();
        }
        // A failed Open may still hold the object's descriptor.
        if (result != TSSegmentOK)
            segment->Detach();
        if ((result == TSSegmentShort || result == segmentBadHeader) && tries < notReadyTries) {
            TSTime::sleepMicroseconds(notReadyPauseMicroseconds);
            continue;
        }
        memorySegment = segment;
        return TSSegmentResult(result);
    }
}

void TSSharedMemoryDevice::claimAsListener() {
    TSSHMStore(memoryLayout->writeQueue->processID, std::uint32_t(TSCurrentProcessId()));
    TSSHMStore(memoryLayout->data->listenerMagicInitializer, TSSHMListenerMagic);
    TSSHMStore(memoryLayout->data->listenerFeatureLevel, TSSHMFeatureLevel);
}

void TSSharedMemoryDevice::claimAsConnector() {
    TSSHMStore(memoryLayout->writeQueue->processID, std::uint32_t(TSCurrentProcessId()));
    TSSHMStore(memoryLayout->data->connectorMagicInitializer, TSSHMConnectorMagic);
    TSSHMStore(memoryLayout->data->connectorFeatureLevel, TSSHMFeatureLevel);
}

void TSSharedMemoryDevice::listenerPath(TSSHMNameDraws& draws) {
    const bool given = nameIsGiven();
    if (given && !usableLinkName(deviceParameters.Name))
        fail(deviceParameters.Name + " is not a usable shared memory link name.", kTSDeviceCodeBadName);
    deviceName = deviceParameters.Name;
    for (;; ++draws.attempts) {
        if (draws.attempts - draws.foreign >= maximumAttempts) {
            if (!given)
                failAsDrawsRanOut(draws);
            fail(deviceName + " not accessible.", kTSDeviceCodeBadName);
        }
        if (deviceName.empty() && !drawFreeName(draws))
            continue;
        const ListenerStep made = createListenerSegment(draws);
        if (made == ListenerStep::again)
            continue;
        if (made == ListenerStep::holding || takeOverStandingSegment(draws))
            break;
    }
    enterListenerRecord();
}

bool TSSharedMemoryDevice::nameIsGiven() const { return !deviceParameters.Name.empty(); }

void TSSharedMemoryDevice::failAsDrawsRanOut(const TSSHMNameDraws& draws) {
    TSString line = "Tessaron: " + TSString(drawsRunOut);
    if (!draws.lastGivenUp.empty())
        line += " The last drawn " + draws.lastGivenUp + ".";
    TSReportLineOnce(line);
    failureHasItsLine = true;
    fail(drawsRunOut, kTSDeviceCodeBadName);
}

bool TSSharedMemoryDevice::drawFreeName(TSSHMNameDraws& draws) {
    if (draws.drawn - draws.foreign >= maximumDrawnNames || draws.foreign >= maximumForeignSegments)
        failAsDrawsRanOut(draws);
    // A name whose segment or sync objects are there is not free.
    TSSet<TSString> taken;
    TSFileManager files;
    for (const TSString& entry : files.entriesOfDirectoryAtPath(TSTemporaryDirectory()))
        taken.insert(entry);
    do {
        ++draws.drawn;
        deviceName = TSRandomString(5).string() + "_shm";
        // A record of the name, too: this process enters it before it makes
        // the segment, and a drawn name is nobody's yet.
        TSString found;
        if (taken.count(TSSHMRecordManager::recordFileName(deviceName)) != 0)
            found = TSSHMRecordManager::recordFileName(deviceName);
        for (const auto& row : suffixRows)
            if (found.empty() && taken.count(deviceName + row[1]) != 0)
                found = deviceName + row[1];
        // Nor is one whose segment (or key file) stands already.
        const TSSmartPointer<TSSharedMemorySegment> probe = TSSharedMemorySegment::makeSegment(deviceName);
        if (found.empty() && !probe->NameTaken())
            return true;
        draws.lastGivenUp = "was taken by " +
                            (found.empty() ? describeTakenName(probe->entryPath(), "segment", "it is there already")
                                           : describeTakenName(TSSyncObjectPath(found), "file", "it is there already"));
        deviceName.clear();
    } while (draws.drawn - draws.foreign < maximumDrawnNames);
    return false;
}

bool TSSharedMemoryDevice::dropDrawnName(TSSHMNameDraws& draws, const TSString& why) {
    if (nameIsGiven())
        return false;
    draws.lastGivenUp = "was taken by " + describeTakenName(memorySegment->entryPath(),
                                                            segmentKind(*memorySegment) == 2 ? "key file" : "segment",
                                                            why);
    deviceName.clear();
    return true;
}

TSSharedMemoryDevice::ListenerStep TSSharedMemoryDevice::createListenerSegment(TSSHMNameDraws& draws) {
    memorySegment = TSSharedMemorySegment::makeSegment(deviceName, TSSHMSegmentLength);
    recordBeforeMaking();
    const TSSegmentResult created = memorySegment->Create();
    if (created == TSSegmentOK) {
        createdSegment = true;
        fatalSlot = TSSharedMemoryWorld::rememberMapping(*memorySegment, segmentKind(*memorySegment));
        memoryLayout = new TSSHMLayout();
        if (memoryLayout->writeHeaderAndAttach(memorySegment->bytes, 0, TSSHMLayoutHeader::standard(),
                                               memorySegment->length) != nullptr)
            fail(deviceName + " not accessible.", kTSDeviceCodeBadName);
        claimAsListener();
        memoryLayout->resetQueues();
        return ListenerStep::holding;
    }
    if (created == TSSegmentExists)
        return ListenerStep::standing;
    memorySegment->Detach();
    giveUpRecord();
    // Not taken: the system could not make it (every System V segment slot
    // in use, no memory, ...), which the line says. Where the system lacks
    // room or will not write at all, another name fares no better: the line
    // says so at once instead of blaming the names.
    if (nameIsGiven())
        failSayingWhy(deviceName + " not accessible.", kTSDeviceCodeBadName);
    if (noNameWouldDo(memorySegment->failureErrno))
        failSayingWhy(cannotMakeSegment, kTSDeviceCodeBadName);
    draws.lastGivenUp = "could not be made: " + memorySegment->failureReason;
    deviceName.clear();
    return ListenerStep::again;
}

bool TSSharedMemoryDevice::takeOverStandingSegment(TSSHMNameDraws& draws) {
    const TSSegmentResult opened = openAtRecordedLength(0);
    if (opened == TSSegmentOK)
        return takeOverOwnSegment(draws);
    if (opened == TSSegmentNotFound)
        return false;
    giveUpRecord();
    if (opened == TSSegmentNotOurs) {
        // Another user's segment, made first at our name (or key) to be
        // taken for ours: a drawn name is given up for another, a given one
        // ends the link. A key file of ours that keys it is of no use to
        // anyone and goes; their segment stays as it is.
        draws.refusedSegments.push_back(memorySegment);
        if (nameIsGiven())
            refuseForeignSegment(" in use by another process and permissions do not allow access.",
                                 kTSDeviceCodeNameInUse);
        try {
            memorySegment->RefuseAsNotOurs();
        } catch (const TSException& failure) {
            const TSRefusal& refusal = *failure.refusal();
            draws.lastGivenUp = "was taken by " + refusal.object() + ": " + refusal.why();
        }
        deviceName.clear();
        ++draws.foreign;
        return false;
    }
    if (dropDrawnName(draws, opened == TSSegmentAccessDenied ? "access to it is denied"
                             : opened == segmentBadHeader    ? "it is not a segment of a link"
                                                             : "it cannot be opened"))
        return false;
    if (opened == TSSegmentAccessDenied)
        fail(deviceName + " in use by another process and permissions do not allow access.", kTSDeviceCodeNameInUse);
    if (opened == segmentBadHeader)
        fail(deviceName + " unrecognized pre-existing segment.", kTSDeviceCodeNameInUse);
    failSayingWhy(deviceName + " not accessible", kTSDeviceCodeBadName);
}

bool TSSharedMemoryDevice::takeOverOwnSegment(TSSHMNameDraws& draws) {
    TSSHMLayoutData* data = memoryLayout->data;
    if (TSSHMLoad(data->listenerMagicInitializer) == TSSHMListenerMagic) {
        const pid_t a = pid_t(TSSHMLoad(memoryLayout->writeQueue->processID));
        const pid_t b = pid_t(TSSHMLoad(memoryLayout->readQueue->processID));
        dropSegment();
        if (TSProcessExists(a) || TSProcessExists(b)) {
            giveUpRecord(a, b);
            if (dropDrawnName(draws, "it is in use by process " + TSDecimal(std::uint64_t(TSProcessExists(a) ? a : b))))
                return false;
            fail(deviceName + " already in use by another process.", kTSDeviceCodeNameInUse);
        }
        // Left behind by processes that died: it goes, with what they left
        // in the sync-object folder, and the name is used afresh.
        memorySegment->Unlink();
        try {
            TSSharedMemoryWorld::recordManager().deleteRecord(deviceName);
            recordedName.clear();  // this process's entry went with it
        } catch (const TSException&) {
            // Another user's file at the record's name: the record made
            // again for the name's next turn is refused with its line.
        }
        // Whatever became of the record, the dead processes' FIFOs and lock
        // files go.
        try {
            TSRemoveStaleSyncObjects();
        } catch (const TSException&) {
        }
        return false;
    }
    if (TSSHMLoad(data->connectorMagicInitializer) == TSSHMConnectorMagic) {
        claimAsListener();
        return true;
    }
    dropSegment();
    giveUpRecord();
    if (dropDrawnName(draws, "it is not a segment of a link"))
        return false;
    fail(deviceName + " unrecognized pre-existing segment.", kTSDeviceCodeNameInUse);
}

void TSSharedMemoryDevice::enterListenerRecord() {
    if (fatalSlot < 0)
        fatalSlot = TSSharedMemoryWorld::rememberMapping(*memorySegment, segmentKind(*memorySegment));
    if (recordedName == deviceName)
        return;  // in the record since before the segment was made or taken over
    try {
        TSSharedMemoryWorld::recordManager().createRecord(deviceName, TSCurrentProcessId(), linkOwner());
    } catch (const TSException& failure) {
        // Another user's file at its name is someone interfering with the
        // link; a record that cannot be written leaves the segment to
        // nobody once both ends are killed: either ends the link, and the
        // segment goes with it.
        if (TSIsSyncObjectRefusal(failure))
            throw;
        failAsUnrecorded(failure);
    }
}

void TSSharedMemoryDevice::failAsUnrecorded(const TSException& failure) {
    TSString why = failure.errnoValue() != 0 ? TSString(std::strerror(failure.errnoValue())) : failure.message();
    if (!why.empty() && why.back() == '.')
        why.pop_back();
    TSString path;
    try {
        path = TSSharedMemoryWorld::recordManager().pathFor(deviceName);
    } catch (const TSException&) {
        path = TSSHMRecordManager::recordFileName(deviceName);
    }
    TSReportLineOnce("Tessaron: " + TSString(cannotMakeSegment) + " Its record " + path + " could not be written: " +
                     why + ".");
    failureHasItsLine = true;
    fail(cannotMakeSegment, kTSDeviceCodeBadName);
}

void TSSharedMemoryDevice::connectorPath() {
    deviceName = deviceParameters.Name;
    if (deviceName.empty())
        fail("Connect mode requires a link name", kTSDeviceCodeBadName);
    if (!usableLinkName(deviceName))
        fail(deviceName + " is not a usable shared memory link name.", kTSDeviceCodeBadName);
    for (int attempt = 0;; ++attempt) {
        if (attempt >= maximumAttempts)
            fail("Unable to access segment named " + deviceName, kTSDeviceCodeBadName);
        const TSSegmentResult opened = openAtRecordedLength(1);
        if (opened == TSSegmentOK) {
            if (TSSHMLoad(memoryLayout->data->connectorMagicInitializer) == TSSHMConnectorMagic) {
                const pid_t a = pid_t(TSSHMLoad(memoryLayout->writeQueue->processID));
                const pid_t b = pid_t(TSSHMLoad(memoryLayout->readQueue->processID));
                dropSegment();
                giveUpRecord(a, b);
                fail(deviceName + " already taken.", kTSDeviceCodeNameInUse);
            }
            claimAsConnector();
            break;
        }
        if (opened == TSSegmentNotFound) {
            memorySegment = TSSharedMemorySegment::makeSegment(deviceName, TSSHMSegmentLength);
            recordBeforeMaking();
            const TSSegmentResult created = memorySegment->Create();
            if (created != TSSegmentOK)
                memorySegment->Detach();
            if (created == TSSegmentExists)
                continue;  // a listener's, opened next time: this process stays in its record
            if (created != TSSegmentOK)
                failSayingWhy("Not able to access the segment named " + deviceName, kTSDeviceCodeBadName);
            createdSegment = true;
            fatalSlot = TSSharedMemoryWorld::rememberMapping(*memorySegment, segmentKind(*memorySegment));
            memoryLayout = new TSSHMLayout();
            if (memoryLayout->writeHeaderAndAttach(memorySegment->bytes, 1, TSSHMLayoutHeader::standard(),
                                                   memorySegment->length) != nullptr)
                fail("Not able to access the segment named " + deviceName, kTSDeviceCodeBadName);
            memoryLayout->resetQueues();
            claimAsConnector();
            break;
        }
        if (opened == TSSegmentNotOurs) {
            // Another user's segment at the link's name (or key): never
            // this link's, whoever's listener is meant to come.
            memorySegment->Unlink();
            refuseForeignSegment(" not available because of access permissions.", kTSDeviceCodeBadName);
        }
        if (opened == TSSegmentAccessDenied)
            fail(deviceName + " not available because of access permissions.", kTSDeviceCodeBadName);
        if (opened == segmentBadHeader)
            fail(deviceName + " unrecognized pre-existing segment.", kTSDeviceCodeBadName);
        failSayingWhy("Unable to access segment named " + deviceName, kTSDeviceCodeBadName);
    }
    if (fatalSlot < 0)
        fatalSlot = TSSharedMemoryWorld::rememberMapping(*memorySegment, segmentKind(*memorySegment));
    if (recordedName == deviceName)
        return;
    // A segment this process made is recorded as it is made (a failed try
    // is made good here). One it found joins its maker's record, never
    // makes one afresh: a record gone meanwhile went with the segment (the
    // listener closed, or a signal ending this process is removing what it
    // holds on another thread), and a new one would be left behind.
    try {
        TSSHMRecordManager& records = TSSharedMemoryWorld::recordManager();
        if (createdSegment)
            records.addProcessToRecord(deviceName, TSCurrentProcessId(), linkOwner());
        else
            (void)records.addProcessToStandingRecord(deviceName, TSCurrentProcessId(), linkOwner());
    } catch (const TSException& failure) {
        if (TSIsSyncObjectRefusal(failure))
            throw;
    }
}

void TSSharedMemoryDevice::recordBeforeMaking() {
    if (recordedName == deviceName)
        return;
    giveUpRecord();  // of a drawn name dropped since
    try {
        TSSHMRecordManager& records = TSSharedMemoryWorld::recordManager();
        struct stat found {};
        recordWasThere = ::lstat(records.pathFor(deviceName).c_str(), &found) == 0;
        records.addProcessToRecord(deviceName, TSCurrentProcessId());
        recordedName = deviceName;
    } catch (const TSException& failure) {
        // Another user's file at the record's name is refused by the record
        // step after the segment is made, which gives up a drawn name. A
        // record that cannot be written (a full folder) means no segment:
        // one made now would be known to nothing that removes it.
        if (!TSIsSyncObjectRefusal(failure))
            failAsUnrecorded(failure);
    }
}

void TSSharedMemoryDevice::giveUpRecord(pid_t holderA, pid_t holderB) {
    if (recordedName.empty())
        return;
    const TSString name = recordedName;
    recordedName.clear();
    try {
        TSSHMRecordManager& records = TSSharedMemoryWorld::recordManager();
        const pid_t self = TSCurrentProcessId();
        // Only a record that was there can have lost a holder to this
        // process; one this process made goes again. A holder goes back
        // only into a record that stands: one its holder removed meanwhile
        // (it closed) made again would name nobody who removes it.
        for (pid_t holder : {holderA, holderB})
            if (recordWasThere && holder > 0 && holder != self && TSProcessExists(holder))
                (void)records.addProcessToStandingRecord(name, holder);
        // Another device of this process holds the segment: the entry is
        // the process's, and stays for that device.
        if (holderA != self && holderB != self)
            records.removeProcessFromRecord(name, self);
    } catch (const TSException&) {
    }
}

void TSSharedMemoryDevice::createSyncObjects() {
    TSThreadsFactory factory;
    const bool listener = sideOfConnection == 0;
    const uid_t owner = linkOwner();
    // The FIFOs and lock files are made here rather than by the factory, so
    // that they know whose objects found at the link's names may be used.
    auto condition = [&](const char* listenerKey, const char* connectorKey, int kind) {
        const TSString name = deviceName + suffixFor(listener ? listenerKey : connectorKey);
        currentSyncObjectName = name;
        TSCondition* made = kind == TSFifoConditionKind ? new TSFifoCondition(name, false, owner)
                                                        : factory.createConditionWithName(name, kind);
        if (made == nullptr)
            TS_THROW("Unable to create sync object condition", 1, 0);
        return made;
    };
    auto lock = [&](const char* listenerKey, const char* connectorKey) {
        currentSyncObjectName = deviceName + suffixFor(listener ? listenerKey : connectorKey);
        TSMutexHandle* made = new TSFileLockingMutexHandle(currentSyncObjectName, owner);
        return made;
    };
    try {
        readQueueSignalCondition = condition("ReadCondition", "WriteCondition", 0);
        readUrgentMessageCondition = condition("ReadMessageCondition", "WriteMessageCondition", 0);
        readFreeSpaceAvailableCondition = condition("FreeSpaceReadCondition", "FreeSpaceWriteCondition", 0);
        writeQueueLock = lock("WriteLock", "ReadLock");
        readQueueLock = lock("ReadLock", "WriteLock");
        urgentMessageWriteLock = lock("WriteMessageLock", "ReadMessageLock");
        urgentMessageReadLock = lock("ReadMessageLock", "WriteMessageLock");
        terminateEventWatchCondition = condition("QuitEventWatchCondition", "QuitEventWatchCondition", 1);
    } catch (const TSException&) {
        deleteOwnSyncObjects();
        throw;
    }
}

namespace {
// Names were given up: the record manager's thread tidies the records now.
void signalRecordManager() {
    TSSmartPointer<TSSyncObjectNameRecordManager> manager = TSSyncObjectNameRecordManager::sharedManager();
    if (!manager.isEmpty())
        manager->signalBackgroundThread();
}
} // namespace

void TSSharedMemoryDevice::deleteOwnSyncObjects() {
    auto drop = [](auto*& object) {
        delete object;
        object = nullptr;
    };
    drop(terminateEventWatchCondition);
    drop(urgentMessageReadLock);
    drop(urgentMessageWriteLock);
    drop(readQueueLock);
    drop(writeQueueLock);
    drop(readFreeSpaceAvailableCondition);
    drop(readUrgentMessageCondition);
    drop(readQueueSignalCondition);
    signalRecordManager();
}

// The conditions opened on the peer's names (openPeerConditions).
void TSSharedMemoryDevice::deletePeerConditions() {
    for (TSCondition** made : {&writeFreeSpaceAvailableCondition, &writeUrgentMessageCondition,
                               &writeQueueSignalCondition}) {
        delete *made;
        *made = nullptr;
    }
}

bool TSSharedMemoryDevice::openPeerConditions(TSString& line) {
    const bool listener = sideOfConnection == 0;
    const uid_t owner = linkOwner();
    auto open = [&](const char* listenerKey, const char* connectorKey, const char* failure) {
        currentSyncObjectName = deviceName + suffixFor(listener ? listenerKey : connectorKey);
        TSCondition* made = new TSFifoCondition(currentSyncObjectName, true, owner);
        if (made == nullptr)
            TS_THROW(failure, 1, 0);
        return made;
    };
    try {
        writeQueueSignalCondition = open("WriteCondition", "ReadCondition", "Unable to open writeQueueSignalCondition.");
        writeUrgentMessageCondition =
            open("WriteMessageCondition", "ReadMessageCondition", "Unable to open writeUrgentMessageCondition.");
        writeFreeSpaceAvailableCondition = open("FreeSpaceWriteCondition", "FreeSpaceReadCondition",
                                                "Unable to open writeFreeSpaceAvailableCondition.");
    } catch (const TSException& failure) {
        // A refusal says so at once; any other failure is said by Connect,
        // unless the peer's death explains it.
        TSReportSyncObjectRefusal(failure);
        if (!TSIsSyncObjectRefusal(failure)) {
            line = syncObjectLine("Failed to connect synchronization objects.", currentSyncObjectName, failure);
        }
        deletePeerConditions();
        signalRecordManager();
        return false;
    }
    return true;
}

void TSSharedMemoryDevice::releaseSyncObjects() {
    deletePeerConditions();
    deleteOwnSyncObjects();
}

void TSSharedMemoryDevice::releaseSegment() {
    // The name goes with the listener, with a connector that made the
    // segment, and with a survivor whose peer died (nobody else would remove
    // it: the record goes with this close). A connector leaves a live
    // listener's segment to the listener.
    const pid_t peer = peerProcessId();
    const bool peerGone = peer <= 0 || !TSProcessExists(peer);
    const bool destroy = sideOfConnection == 0 || createdSegment || peerGone;
    const uid_t owner = linkOwner();
    createdSegment = false;  // released: a second release must not remove the name again
    // The segment stays in the fatal-signal table until this process is out
    // of its record, its name gone or left: a signal that ends the process
    // in between (a peer hung up as soon as it said it closed; a kernel
    // stopped while it closes) finds it there and removes the name and the
    // record, as for a process that ended while connected. A table emptied
    // first would leave this process's entry in the record, a live peer's
    // close having kept it, and nobody would remove the record until
    // another process's sweep. Once the name has gone, the handler's look
    // finds nothing of ours at it.
    delete memoryLayout;
    memoryLayout = nullptr;
    if (!memorySegment.isEmpty()) {
        if (destroy)
            memorySegment->Destroy();
        else
            memorySegment->Detach();
    }
    recordedName.clear();
    try {
        TSSharedMemoryWorld::recordManager().removeProcessFromRecord(deviceName, TSCurrentProcessId(), owner);
    } catch (const TSException&) {
    }
    if (fatalSlot >= 0)
        TSSharedMemoryWorld::forgetMapping(fatalSlot);
    fatalSlot = -1;
}

bool TSSharedMemoryDevice::connectedFlagsSet() const {
    return memoryLayout != nullptr && flagSet(memoryLayout->data->listenerConnected) &&
           flagSet(memoryLayout->data->connectorConnected);
}

bool TSSharedMemoryDevice::peerHasLeft() const {
    return (deviceIsDead.load() && deviceDeathType.load() == 0) || !connectedFlagsSet() || peerProcessGone();
}

bool TSSharedMemoryDevice::peerProcessGone() const {
    if (memoryLayout == nullptr)
        return false;
    if (connectedFlagsSet())
        return !TSProcessExists(peerProcessId());
    const TSSHMLayoutData* data = memoryLayout->data;
    const bool listener = sideOfConnection == 0;
    // A peer that got as far as its ready flag and then dropped its
    // connected flag has closed the link, whatever became of its process.
    if (flagSet(listener ? data->connectorSyncObjectsReady : data->listenerSyncObjectsReady))
        return false;
    // This library writes a side's process id before its magic; a peer
    // that wrote them the other way round and died in between cannot be
    // told from one still on its way.
    const std::uint32_t magic = TSSHMLoad(listener ? data->connectorMagicInitializer : data->listenerMagicInitializer);
    if (magic != (listener ? TSSHMConnectorMagic : TSSHMListenerMagic))
        return false;
    const pid_t peer = peerProcessId();
    return peer > 0 && !TSProcessExists(peer);
}

pid_t TSSharedMemoryDevice::peerProcessId() const {
    const pid_t copied = peerPid.load();
    if (copied != 0 || memoryLayout == nullptr)
        return copied;
    return pid_t(TSSHMLoad(memoryLayout->readQueue->processID));
}

void TSSharedMemoryDevice::markPeerDied() {
    if (deviceIsDead.exchange(true))
        return;
    try {
        if (readQueueSignalCondition != nullptr)
            readQueueSignalCondition->Signal();
        if (readFreeSpaceAvailableCondition != nullptr)
            readFreeSpaceAvailableCondition->Signal();
    } catch (const TSException&) {
    }
}

TSSharedMemoryDevice::LockWaitEnd TSSharedMemoryDevice::waitForLinkLock(
    TSMutexHandle* lock, std::optional<std::chrono::steady_clock::time_point> until) {
    TSFileLockingMutexHandle* fileLock = fileLockOf(lock);
    if (takenWithinAWatch(fileLock))
        return LockWaitEnd::taken;
    LockWaitEnd end = LockWaitEnd::taken;
    auto nextLook = std::chrono::steady_clock::now() + peerLookInterval;
    const bool taken = fileLock->LockUnless([&] {
        if (yieldDueRequestsAbort()) {
            end = LockWaitEnd::backedOut;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (until && now >= *until) {
            end = LockWaitEnd::pastLimit;
            return true;
        }
        if (now < nextLook)
            return false;
        nextLook = now + peerLookInterval;
        // A peer that dropped its connected flag has closed (or left).
        if (deviceIsDead.load() || !connectedFlagsSet() || peerProcessGone()) {
            end = LockWaitEnd::peerGone;
            return true;
        }
        return false;
    });
    return taken ? LockWaitEnd::taken : end;
}

TSMutexHandle* TSSharedMemoryDevice::takeLinkLock(TSMutexHandle* lock) {
    switch (waitForLinkLock(lock, std::nullopt)) {
    case LockWaitEnd::taken:
        return lock;
    case LockWaitEnd::backedOut:
        fail("Yield function requested abort while another process held the lock file " + fileLockOf(lock)->path() +
                 ".",
             kTSDeviceCodeYieldAbort);
    default:
        if (!connectedFlagsSet())
            deviceDeathType.store(0);
        markPeerDied();
        throwDeath("A lock wait detected the death of the device.", "A lock wait detected a closed connection.",
                   false);
    }
}

// A lock that another process keeps (a process the peer forked holds the
// peer's copy of the lock file) costs the peer its goodbye, never the close
// its end: the peer then learns of the close from this side's connected
// flag, as from a peer that left without a word.
//
// The lock file may also be gone and another user's file stand at its name:
// it is not ours to lock (the lock's refusal). In the sticky folder nobody
// but this user removes our file, so the peer's close (or its end) removed
// it: the peer is leaving, needs no goodbye, and nothing is said about a
// name we no longer hold.
void TSSharedMemoryDevice::sayGoodbye() {
    if (segmentCorrupt.load())
        return;
    LockWaitEnd end = LockWaitEnd::pastLimit;
    TSString failedWhy;
    try {
        end = waitForLinkLock(urgentMessageWriteLock, std::chrono::steady_clock::now() + closeLockWait);
    } catch (const TSException& failure) {
        failedWhy = failure.message() + (failure.errnoValue() != 0
                                             ? TSString(" ") + std::strerror(failure.errnoValue()) + "."
                                             : TSString());
        end = failure.refusal() != nullptr || peerHasLeft() ? LockWaitEnd::peerGone : LockWaitEnd::failed;
    }
    if (end != LockWaitEnd::taken) {
        const TSString head = "Tessaron: the link " + deviceName + " was closed without its goodbye: ";
        const TSString lockFile = fileLockOf(urgentMessageWriteLock)->path();
        if (end == LockWaitEnd::pastLimit)
            TSReportLineOnce(head + "another process holds the lock file " + lockFile + ".");
        else if (end == LockWaitEnd::failed)
            TSReportLineOnce(head + "the lock file " + lockFile + ": " + failedWhy);
        return;
    }
    const HeldLinkLock hold(urgentMessageWriteLock);
    try {
        postMessage(*memoryLayout, writeUrgentMessageCondition, 9, 0);
    } catch (const TSException&) {
    }
}

bool TSSharedMemoryDevice::yieldRequestsAbort() {
    return yieldFunction != nullptr && yieldPace.ask(yieldFunction, yieldCookie, nullptr) != 0;
}

bool TSSharedMemoryDevice::yieldDueRequestsAbort() {
    return yieldPace.askIfDue(yieldFunction, yieldCookie, nullptr) != 0;
}

bool TSSharedMemoryDevice::ConnectReadyQ() {
    if (memoryLayout == nullptr)
        return false;
    // A peer that died while connecting: Connect no longer waits but fails
    // at once, which is what a program polling here needs to hear.
    if (deviceIsDead.load())
        return true;
    const bool listener = flagSet(memoryLayout->data->listenerConnected);
    const bool connector = flagSet(memoryLayout->data->connectorConnected);
    if (listener && connector)
        return true;
    return sideOfConnection == 0 ? connector : listener;
}

void TSSharedMemoryDevice::Connect() {
    TSSHMLayoutData* data = memoryLayout->data;
    // The peer's steps show as opens of this side's FIFOs: it opens them
    // after it set its connected flag, and has opened them all just before
    // it sets its ready flag. Each open ends a wait at once; the limit of a
    // wait only paces the yield function and the look at a peer that never
    // comes. After an open the looks start at 1 us again (the ready flag
    // follows within the peer's record update) and back off to 10 ms.
    auto fifoPath = [](TSCondition* condition) {
        auto* fifo = dynamic_cast<TSFifoCondition*>(condition);
        return fifo != nullptr ? fifo->path() : TSString();
    };
    TSOpenWatch peerSteps({fifoPath(readQueueSignalCondition), fifoPath(readUrgentMessageCondition),
                           fifoPath(readFreeSpaceAvailableCondition)});
    constexpr std::uint64_t longestPause = 10000;
    // Without a watch, looks start at 100 us and back off.
    std::uint64_t pause = peerSteps.watching() ? longestPause : 100;
    auto waitForPeer = [&] {
        if (peerSteps.wait(pause))
            pause = 1;
        else
            pause = std::min<std::uint64_t>(pause * 2, longestPause);
    };
    // A peer that dies on its way leaves its flags as they stood, and the
    // world's watch may look only every half second: each wait here looks
    // at the peer's process itself now and then. The first look is at once.
    constexpr std::int64_t peerLookMicroseconds = 20000;
    std::int64_t nextPeerLook = 0;
    auto failIfPeerDied = [&](bool lookNow) {
        if (!deviceIsDead.load()) {
            const std::int64_t now = TSMonotonicMicroseconds();
            if (!lookNow && now < nextPeerLook)
                return;
            nextPeerLook = now + peerLookMicroseconds;
            if (!peerProcessGone())
                return;
            markPeerDied();
        }
        fail("Connect detected the death of the peer.", kTSDeviceCodeDead);
    };
    while (!(flagSet(data->listenerConnected) && flagSet(data->connectorConnected))) {
        if (sideOfConnection == 1 && !flagSet(data->listenerPending))
            fail("Connector connecting but listener not found", kTSSHMCodeNoListener);
        if (yieldRequestsAbort())
            fail("Yield function requested abort.", kTSDeviceCodeYieldAbort);
        failIfPeerDied(false);
        waitForPeer();
    }
    // The peer wrote its process id before its connected flag: from here on
    // the watch tests this copy, whatever the word holds later.
    peerPid.store(pid_t(TSSHMLoad(memoryLayout->readQueue->processID)));
    if (TSString line; !openPeerConditions(line)) {
        // A peer that died of a hang-up took its FIFOs with it.
        failIfPeerDied(true);
        if (!line.empty())
            TSReportLineOnce(line);
        fail("Failed to connect synchronization objects.", kTSSHMCodeSyncObjects);
    }
    TSSHMStore(sideOfConnection == 0 ? data->listenerSyncObjectsReady : data->connectorSyncObjectsReady,
               std::int16_t(1));
    readQueueSignalCondition->Signal();
    pause = 1;
    const std::int16_t& peerReady = sideOfConnection == 0 ? data->connectorSyncObjectsReady : data->listenerSyncObjectsReady;
    while (!flagSet(peerReady)) {
        if (yieldRequestsAbort())
            fail("Yield function requested abort.", kTSDeviceCodeYieldAbort);
        waitForPeer();
        if (!flagSet(data->listenerConnected) || !flagSet(data->connectorConnected)) {
            if (sideOfConnection == 0)
                fail("Cound not maintain connection", kTSSHMCodeNotMaintained);
            fail("Listener is no longer attached.", kTSSHMCodeNoListener);
        }
        failIfPeerDied(false);
    }
    // This side's memory of its queues starts here: from now on only it
    // moves the offsets it owns.
    {
        const HeldLinkLock hold(takeLinkLock(readQueueLock));
        (void)lookAtReadQueue();
    }
    {
        const HeldLinkLock hold(takeLinkLock(writeQueueLock));
        (void)lookAtWriteQueue();
    }
    eventWatchThread = new TSThread([this] { eventWatch(); });
    // The connection point is joined as a courtesy: the link goes on
    // whatever accept and connect answer, and a peer that never joins it
    // costs at most two seconds. The listener waits in slices, so that a
    // peer that dies before it joins ends Connect as in the waits above.
    constexpr std::int64_t acceptSliceMicroseconds = 100000;
    bool peerDiedBeforeJoining = false;
    try {
        bool joined = false;
        if (sideOfConnection == 0) {
            const std::int64_t until = TSMonotonicMicroseconds() + connectionPointMicroseconds;
            for (std::int64_t left; !joined && (left = until - TSMonotonicMicroseconds()) > 0;) {
                try {
                    connectionPoint->AcceptWithTimeout(double(std::min(left, acceptSliceMicroseconds)) / 1000000);
                    joined = true;
                } catch (const TSException& failure) {
                    if (failure.code() != kTSDeviceCodeBackOut)
                        throw;
                }
                if (!joined && peerProcessGone()) {
                    peerDiedBeforeJoining = true;
                    break;
                }
            }
        } else {
            const std::uint16_t port = std::uint16_t(TSSHMLoad(data->listenerPort) & 0xFFFF);
            connectionPoint = new TSEndPoint(1, 1, TSIPAddress("127.0.0.1", 1, port));
            connectionPoint->ConnectWithYield(yieldFunction, yieldCookie);
            joined = true;
        }
        if (joined)
            (void)connectionPoint->SetSocketOption(1);
    } catch (const TSException&) {
    }
    if (peerDiedBeforeJoining) {
        markPeerDied();
        fail("Connect detected the death of the peer.", kTSDeviceCodeDead);
    }
    if (sideOfConnection == 0)
        TSSHMStore(data->listenerPending, std::int16_t(0));
}

void TSSharedMemoryDevice::corrupt(const char* problem) {
    segmentCorrupt.store(true);
    deviceIsDead.store(true);
    // The peer may be waiting for data or space that will never come: this
    // side's connected flag drops, which its waits test, and they are woken.
    TSSHMStore(sideOfConnection == 0 ? memoryLayout->data->listenerConnected : memoryLayout->data->connectorConnected,
               std::int16_t(0));
    try {
        for (TSCondition* peerWait : {writeQueueSignalCondition, writeFreeSpaceAvailableCondition})
            if (peerWait != nullptr)
                peerWait->Signal();
    } catch (const TSException&) {
    }
    fail(TSString(corruptMessage) + ": " + problem + ".", kTSDeviceCodeDead);
}

TSSHMQueueState TSSharedMemoryDevice::lookAtWriteQueue() {
    TSSHMQueueState state;
    if (const char* problem = memoryLayout->lookAtWriteQueue(&state))
        corrupt(problem);
    return state;
}

TSSHMQueueState TSSharedMemoryDevice::lookAtReadQueue() {
    TSSHMQueueState state;
    if (const char* problem = memoryLayout->lookAtReadQueue(&state))
        corrupt(problem);
    return state;
}

void TSSharedMemoryDevice::refuseIfCorrupt() const {
    if (segmentCorrupt.load())
        fail(TSString(corruptMessage) + ".", kTSDeviceCodeDead);
}

void TSSharedMemoryDevice::throwDeath(const char* deadMessage, const char* closedMessage, bool byFlags) {
    refuseIfCorrupt();
    // A peer that said goodbye (message 9) has closed, whatever its flags
    // show at this moment.
    const bool closed = deviceDeathType.load() == 0 || (byFlags && !connectedFlagsSet());
    if (closed)
        fail(closedMessage, kTSDeviceCodePeerClosed);
    fail(deadMessage, kTSDeviceCodeDead);
}

// The window takes all the free space that lies in one piece: a peer's
// reader wakes a waiting writer only when it took bytes from a ring it
// found full to the last byte, so a writer that stopped short of that
// would wait out every slice of its wait.
std::uint32_t TSSharedMemoryDevice::windowOf(const TSSHMQueueState& state) const {
    return state.freeSpace == 0 ? 0 : std::min(memoryLayout->writeSpan(state), state.freeSpace);
}

void TSSharedMemoryDevice::WriteWindow(char** window, std::uint64_t* length) {
    if (window == nullptr || length == nullptr)
        fail("Argument pointers cannot be NULL.", kTSDeviceCodeBadArgument);
    refuseIfCorrupt();
    // Room that is there at once (a reader as fast as we write) still lets
    // the yield function, when due, back out; the window the Write just
    // before worked out is kept for the next call.
    if (yieldDueRequestsAbort())
        fail("Yield function requested abort during WriteWindow.", kTSDeviceCodeYieldAbort);
    const std::uint32_t ringLength = memoryLayout->bufferLength();
    std::uint32_t room = 0;
    // The window the Write just before worked out under the lock.
    const NextRegion given = std::exchange(nextWindow, NextRegion{});
    if (given.known && given.length != 0) {
        if (deviceIsDead.load())
            fail("WriteWindow detected the death of the device.", kTSDeviceCodePeerClosed);
        *length = given.length;
        *window = reinterpret_cast<char*>(memoryLayout->writeRing + given.offset);
        return;
    }
    // One checked copy of the queue header gives the window.
    auto look = [&](bool rewind) {
        const HeldLinkLock hold(takeLinkLock(writeQueueLock));
        TSSHMQueueState state = lookAtWriteQueue();
        if (rewind && state.freeSpace == ringLength && memoryLayout->writeSpan(state) < ringLength) {
            memoryLayout->resetWriteQueue();
            state = TSSHMQueueState{0, 0, ringLength};
        }
        room = windowOf(state);
        *length = room;
        *window = reinterpret_cast<char*>(memoryLayout->writeRing + state.writeOffset);
    };
    // A Write that found the ring full has just looked under the lock: the
    // next look comes after the watch for room. Without a watch, room made
    // since then by a peer that only signals a ring full to the last byte
    // would wait out a whole slice: look first.
    if (!given.known || !queueWatchHelps())
        look(false);
    if (room != 0) {
        if (deviceIsDead.load())
            fail("WriteWindow detected the death of the device.", kTSDeviceCodePeerClosed);
        return;
    }
    bool mayWatch = true;
    while (true) {
        if (deviceIsDead.load())
            fail("WriteWindow detected the death of the device.", kTSDeviceCodePeerClosed);
        // Both ends writing more than a ring each would wait for each other
        // for ever: with input waiting, a null window lets the stream read.
        // The peek needs no lock; only input it does not rule out is looked
        // at under the lock.
        if (!memoryLayout->readQueueLooksEmpty()) {
            const HeldLinkLock hold(takeLinkLock(readQueueLock));
            const TSSHMQueueState state = lookAtReadQueue();
            if (memoryLayout->readSpan(state) != 0) {
                *window = nullptr;
                *length = 0;
                return;
            }
        }
        // Room made (or input come) within the watch is taken without the
        // FIFO's wake-up; the free-space count read without the lock only
        // decides when to look under it.
        // A look that then finds no room after all sleeps before watching
        // again, so a header that never gives room cannot keep it spinning.
        const bool quick = mayWatch && watchQueue([&] {
            return memoryLayout->freeSpace(memoryLayout->writeQueue) != 0 || !memoryLayout->readQueueLooksEmpty();
        });
        mayWatch = !quick;
        if (!quick)
            readFreeSpaceAvailableCondition->WaitWithTimeout(20000);
        look(true);
        if (room != 0) {
            if (deviceIsDead.load())
                fail("WriteWindow detected the death of the device.", kTSDeviceCodePeerClosed);
            // A reader that takes a byte at a time makes room within every
            // wait: the yield function still has its say.
            if (yieldDueRequestsAbort())
                fail("Yield function requested abort during WriteWindow.", kTSDeviceCodeYieldAbort);
            return;
        }
        if (yieldRequestsAbort())
            fail("Yield function requested abort during WriteWindow.", kTSDeviceCodeYieldAbort);
        // A peer that left without a word (or gave up on the segment) never
        // makes room again.
        if (!connectedFlagsSet()) {
            deviceDeathType.store(0);
            deviceIsDead.store(true);
        }
    }
}

void TSSharedMemoryDevice::Write(char*, std::uint64_t count) {
    nextWindow = NextRegion{};
    refuseIfCorrupt();
    if (count > memoryLayout->bufferLength())
        fail("Write count exceeds the write window.", kTSDeviceCodeBadArgument);
    bool wasEmpty;
    {
        const HeldLinkLock hold(takeLinkLock(writeQueueLock));
        const TSSHMQueueState state = lookAtWriteQueue();
        wasEmpty = state.freeSpace == memoryLayout->bufferLength();
        const TSSHMQueueState after = memoryLayout->consumeWriteSpace(state, std::uint32_t(count));
        // The link asks for its next window at once (the write request
        // answers it): it is known here already.
        nextWindow = NextRegion{true, after.writeOffset, windowOf(after)};
    }
    if (count != 0 && wasEmpty && writeQueueSignalCondition != nullptr)
        writeQueueSignalCondition->Signal();
}

void TSSharedMemoryDevice::Read(char** data, std::uint64_t* length) {
    if (data == nullptr || length == nullptr)
        fail("Read arguments cannot be NULL.", kTSDeviceCodeBadArgument);
    refuseIfCorrupt();
    // Bytes are handed out, whether they were there at once or came within
    // a wait, once the yield function, when due, has let them: a peer that
    // writes faster than we read, or a byte within every wait, would
    // otherwise never let it see its deadline. Refused, they stay in the
    // ring, and what the ReadComplete just before saw is kept for the next
    // call.
    if (yieldDueRequestsAbort())
        fail("Yield function requested abort during Read.", kTSDeviceCodeYieldAbort);
    // What the ReadComplete just before saw waiting, under the lock.
    const NextRegion waiting = std::exchange(nextData, NextRegion{});
    if (waiting.known && waiting.length != 0) {
        *length = waiting.length;
        *data = reinterpret_cast<char*>(memoryLayout->readRing + waiting.offset);
        return;
    }
    // Whether the ring is empty needs no lock: only the reader makes it
    // empty, so a peek can only err towards a locked look that finds data
    // (or finds the header changed against the protocol).
    auto empty = [&] { return memoryLayout->readQueueLooksEmpty(); };
    auto look = [&] {
        *length = 0;
        *data = nullptr;
        if (empty())
            return false;
        const HeldLinkLock hold(takeLinkLock(readQueueLock));
        const TSSHMQueueState state = lookAtReadQueue();
        *length = memoryLayout->readSpan(state);
        *data = *length == 0 ? nullptr : reinterpret_cast<char*>(memoryLayout->readRing + state.readOffset);
        return *length != 0;
    };
    // What the peer wrote before it went is handed out first: its last
    // answer is never lost.
    if (look())
        return;
    // An answer often follows within microseconds: watching the ring before
    // the first sleep saves the wake-up through the FIFO.
    auto handOut = [&] {
        if (yieldDueRequestsAbort())
            fail("Yield function requested abort during Read.", kTSDeviceCodeYieldAbort);
    };
    if (watchQueue([&] { return !empty(); }) && look())
        return handOut();
    while (!deviceIsDead.load()) {
        readQueueSignalCondition->WaitWithTimeout(50000);
        if (look())
            return handOut();
        if (yieldRequestsAbort())
            fail("Yield function requested abort during Read.", kTSDeviceCodeYieldAbort);
        if (!connectedFlagsSet()) {
            if (look())
                return handOut();
            deviceDeathType.store(0);
            deviceIsDead.store(true);
        }
    }
    if (look())
        return;
    throwDeath("Read detected a dead state.", "Read detected a closed connection.", true);
}

void TSSharedMemoryDevice::ReadComplete(char*, std::uint64_t count) {
    nextData = NextRegion{};
    refuseIfCorrupt();
    if (count > memoryLayout->bufferLength())
        fail("Read count exceeds the data read.", kTSDeviceCodeBadArgument);
    bool wasFull, wasEmpty;
    {
        const HeldLinkLock hold(takeLinkLock(readQueueLock));
        const TSSHMQueueState state = lookAtReadQueue();
        // A ring is full with no byte free. Writers of earlier builds of
        // this library stopped one byte short of that and wait to be woken
        // there as well; a writer that is not waiting only finds a byte in
        // the FIFO at its next wait, which then looks again at once.
        wasFull = state.freeSpace <= 1;
        wasEmpty = memoryLayout->readSpan(state) == 0;
        const TSSHMQueueState after = memoryLayout->releaseReadSpace(state, std::uint32_t(count));
        // Data that came while the last was taken out is the next Read's.
        nextData = NextRegion{true, after.readOffset, memoryLayout->readSpan(after)};
    }
    if (wasFull && count != 0 && writeFreeSpaceAvailableCondition != nullptr)
        writeFreeSpaceAvailableCondition->Signal();
    // Completing bytes the peer wrote before it went is never an error: the
    // death is reported by the Read that finds nothing more.
    if (deviceIsDead.load() && wasEmpty)
        throwDeath("ReadComplete detected dead state.", "ReadComplete detected link closed state.", false);
}

bool TSSharedMemoryDevice::HasDataQ() {
    refuseIfCorrupt();
    readQueueSignalCondition->WaitWithTimeout(0);
    {
        const HeldLinkLock hold(takeLinkLock(readQueueLock));
        const TSSHMQueueState state = lookAtReadQueue();
        if (memoryLayout->readSpan(state) != 0)
            return true;
    }
    if (!connectedFlagsSet())
        fail("HasDataQ detected a closed connection.", kTSDeviceCodePeerClosed);
    if (!deviceIsDead.load())
        return false;
    throwDeath("HasDataQ detected a dead link.", "HasDataQ detected a closed connection.", false);
}

void TSSharedMemoryDevice::WriteMessage(std::uint64_t code, std::uint64_t argument) {
    refuseIfCorrupt();
    const HeldLinkLock hold(takeLinkLock(urgentMessageWriteLock));
    postMessage(*memoryLayout, writeUrgentMessageCondition, code, argument);
}

void TSSharedMemoryDevice::ReadMessage(std::uint64_t* code, std::uint64_t* argument) {
    refuseIfCorrupt();
    std::lock_guard<std::mutex> guard(messageMutex);
    const HeldLinkLock hold(takeLinkLock(urgentMessageReadLock));
    TSSHMMessage& message = memoryLayout->readQueue->message;
    const std::uint32_t value = TSSHMLoad(message.value);
    const std::uint32_t arg = TSSHMLoad(message.arg);
    TSSHMStore(message.value, 0u);
    TSSHMStore(message.arg, 0u);
    if (value == 0)
        fail("No message is waiting.", 18);
    if (code != nullptr)
        *code = value;
    if (argument != nullptr)
        *argument = arg;
}

bool TSSharedMemoryDevice::HasMessageQ() {
    refuseIfCorrupt();
    std::lock_guard<std::mutex> guard(messageMutex);
    const HeldLinkLock hold(takeLinkLock(urgentMessageReadLock));
    return TSSHMLoad(memoryLayout->readQueue->message.value) != 0;
}

void TSSharedMemoryDevice::SetMessageHandler(TSMessageHandler handler, void* cookie) {
    std::lock_guard<std::mutex> guard(messageMutex);
    messageHandler = handler;
    messageCookie = cookie;
}

void TSSharedMemoryDevice::GetMessageHandler(TSMessageHandler* handler, void** cookie) {
    std::lock_guard<std::mutex> guard(messageMutex);
    if (handler != nullptr)
        *handler = messageHandler;
    if (cookie != nullptr)
        *cookie = messageCookie;
}

void TSSharedMemoryDevice::SetYieldFunction(TSYieldFunction function, void* cookie) {
    yieldFunction = function;
    yieldCookie = cookie;
}

void TSSharedMemoryDevice::GetYieldFunction(TSYieldFunction* function, void** cookie) {
    if (function != nullptr)
        *function = yieldFunction;
    if (cookie != nullptr)
        *cookie = yieldCookie;
}

void TSSharedMemoryDevice::eventWatch() {
    TSSetCurrentThreadName("SHM-" + deviceName + "-EventWatch");
    try {
        while (!deviceIsDead.load()) {
            TSCondition* woken =
                TSCondition::waitForAny({readUrgentMessageCondition, terminateEventWatchCondition}, -1);
            if (woken == readUrgentMessageCondition) {
                std::lock_guard<std::mutex> guard(messageMutex);
                // This thread is not one of the link's waits (the yield
                // function is not its to ask): its lock wait ends with the
                // device, whose close would otherwise wait for it.
                TSMutexHandle* taken = urgentMessageReadLock;
                if (!fileLockOf(taken)->LockUnless([&] {
                        return deviceIsDead.load() || terminateEventWatchCondition->SignaledQ();
                    }))
                    taken = nullptr;
                const HeldLinkLock hold(taken);
                if (!hold)
                    continue;
                TSSHMMessage& message = memoryLayout->readQueue->message;
                const std::uint32_t value = TSSHMLoad(message.value);
                if (value == 9) {
                    deviceDeathType.store(0);
                    deviceIsDead.store(true);
                    TSSHMStore(message.value, 0u);
                    TSSHMStore(message.arg, 0u);
                    // The peer's waits and this side's own: a Read or a
                    // WriteWindow blocked here learns of the close at once.
                    writeQueueSignalCondition->Signal();
                    readQueueSignalCondition->Signal();
                    readFreeSpaceAvailableCondition->Signal();
                } else if (value != 0 && messageHandler != nullptr) {
                    TSCallMessageHandler(messageHandler, messageCookie, value, TSSHMLoad(message.arg));
                    TSSHMStore(message.value, 0u);
                    TSSHMStore(message.arg, 0u);
                }
            } else if (woken == terminateEventWatchCondition) {
                deviceIsDead.store(true);
                writeQueueSignalCondition->Signal();
            }
        }
    } catch (const TSException&) {
    }
}

TSSharedMemoryDevice::~TSSharedMemoryDevice() {
    if (memoryLayout != nullptr && memoryLayout->lengths().layoutVersion > 3) {
        TSSHMLayoutData* data = memoryLayout->data;
        const bool sendGoodbye = sideOfConnection == 0
                                     ? TSSHMLoad(data->connectorFeatureLevel) > 1 && flagSet(data->listenerSyncObjectsReady)
                                     : TSSHMLoad(data->listenerFeatureLevel) > 1 && flagSet(data->connectorSyncObjectsReady);
        if (sendGoodbye)
            sayGoodbye();
    }
    if (eventWatchThread != nullptr) {
        try {
            if (eventWatchThread->isJoinable()) {
                terminateEventWatchCondition->Signal();
                eventWatchThread->join();
            }
        } catch (const TSException&) {
        }
        delete eventWatchThread;
        eventWatchThread = nullptr;
    }
    TSSharedMemoryWorld::removeDevice(World == nullptr ? -1 : World->worldNumber, deviceNumber);
    if (connectionPoint != nullptr) {
        connectionPoint->Close();
        delete connectionPoint;
        connectionPoint = nullptr;
    }
    const pid_t peer = peerProcessId();
    const bool peerDied = peer > 0 && !TSProcessExists(peer);
    if (memoryLayout != nullptr) {
        if (sideOfConnection == 0) {
            TSSHMStore(memoryLayout->data->listenerPending, std::int16_t(0));
            TSSHMStore(memoryLayout->data->listenerConnected, std::int16_t(0));
        } else {
            TSSHMStore(memoryLayout->data->connectorConnected, std::int16_t(0));
        }
        releaseSegment();
    }
    TSString peerFifos[3];
    if (peerDied) {
        for (int i = 0; i < 3; ++i) {
            const char* keys[3][2] = {{"WriteCondition", "ReadCondition"},
                                      {"WriteMessageCondition", "ReadMessageCondition"},
                                      {"FreeSpaceWriteCondition", "FreeSpaceReadCondition"}};
            peerFifos[i] = deviceName + suffixFor(keys[i][sideOfConnection]);
        }
    }
    releaseSyncObjects();
    if (peerDied) {
        // A peer that died removed nothing: its FIFOs and name records go
        // now. This side's own records of them go first, or the clean-up
        // would take them for objects still in use. Another user's file at
        // this process's record name (made there once ours went) holds no
        // record of ours: nothing to take out, and nothing to say.
        TSSmartPointer<TSSyncObjectNameRecordManager> manager = TSSyncObjectNameRecordManager::sharedManager();
        if (!manager.isEmpty()) {
            for (const TSString& fifo : peerFifos) {
                try {
                    manager->removeRecordForName(fifo, TSSyncObjectFifoCondition);
                } catch (const TSException& failure) {
                    TSReportSyncObjectRefusal(failure);
                }
            }
            try {
                TSRemoveStaleSyncObjects();
            } catch (const TSException&) {
            }
        }
    }
    if (holdsSuffixTable)
        releaseSuffixTable();
}

std::int32_t TSSharedMemoryDevice::Descriptor() {
    return readQueueSignalCondition == nullptr ? -1 : readQueueSignalCondition->Descriptor();
}

std::int64_t TSSharedMemoryDevice::WorldNumber() {
    if (World == nullptr)
        TS_THROW("World object does not exist.", 7, 0);
    return World->WorldNumber();
}

TSString TSSharedMemoryDevice::ProtocolName() {
    if (World == nullptr)
        TS_THROW("World object does not exist.", 7, 0);
    return World->ProtocolName();
}

std::int64_t TSSharedMemoryDevice::BufferSize() {
    if (memoryLayout != nullptr)
        return memoryLayout->bufferLength();
    if (World == nullptr)
        TS_THROW("World object does not exist.", 7, 0);
    return World->BufferSize();
}

TSString TSSharedMemoryDevice::BuildDate() {
    if (World == nullptr)
        TS_THROW("World object does not exist.", 7, 0);
    return World->BuildDate();
}

TSString TSSharedMemoryDevice::BuildTime() {
    if (World == nullptr)
        TS_THROW("World object does not exist.", 7, 0);
    return World->BuildTime();
}

std::ostream& TSSharedMemoryDevice::Dump(std::ostream& out) {
    auto element = [&](const char* name, auto value) { out << "<" << name << ">" << value << "</" << name << ">"; };
    out << "<TSSharedMemoryDevice>";
    element("World", static_cast<const void*>(World));
    out << "<deviceParameters>" << deviceParameters << "</deviceParameters>";
    element("yieldFunction", yieldFunction != nullptr ? 1 : 0);
    element("yieldCookie", yieldCookie);
    element("messageHandler", messageHandler != nullptr ? 1 : 0);
    element("messageCookie", messageCookie);
    element("deviceName", deviceName);
    element("writeQueueLock", static_cast<const void*>(writeQueueLock));
    element("readQueueLock", static_cast<const void*>(readQueueLock));
    element("urgentMessageWriteLock", static_cast<const void*>(urgentMessageWriteLock));
    element("urgentMessageReadLock", static_cast<const void*>(urgentMessageReadLock));
    element("sideOfConnection", sideOfConnection);
    element("deviceIsDead", deviceIsDead.load() ? 1 : 0);
    element("deviceDeathType", deviceDeathType.load());
    element("terminateEventWatchCondition", static_cast<const void*>(terminateEventWatchCondition));
    out << "<memorySegment>" << memorySegment << "</memorySegment>";
    element("memoryLayout", static_cast<const void*>(memoryLayout));
    element("writeQueueSignalCondition", static_cast<const void*>(writeQueueSignalCondition));
    element("readQueueSignalCondition", static_cast<const void*>(readQueueSignalCondition));
    element("writeUrgentMessageCondition", static_cast<const void*>(writeUrgentMessageCondition));
    element("readUrgentMessageCondition", static_cast<const void*>(readUrgentMessageCondition));
    element("writeFreeSpaceAvailableCondition", static_cast<const void*>(writeFreeSpaceAvailableCondition));
    element("readFreeSpaceAvailableCondition", static_cast<const void*>(readFreeSpaceAvailableCondition));
    element("eventWatchThread", static_cast<const void*>(eventWatchThread));
    element("deviceNumber", deviceNumber);
    element("connectionPoint", static_cast<const void*>(connectionPoint));
    return out << "</TSSharedMemoryDevice>";
}
