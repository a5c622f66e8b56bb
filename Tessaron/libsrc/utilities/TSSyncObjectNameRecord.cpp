#include "TSSyncObjectNameRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "TSException.h"
#include "TSFileLockingMutexHandle.h"
#include "TSMutex.h"
#include "TSProcessInfo.h"
#include "TSRandomString.h"
#include "TSSystemEnvironment.h"
#include "TSThreadModule.h"
#include "TSThreadsFactory.h"
#include "TSUnixSyncObject.h"

namespace {

constexpr std::size_t longestLine = 511;

struct TypeCode {
    std::int32_t type;
    const char* code;
};
constexpr TypeCode typeCodes[] = {
    {TSSyncObjectSemaphoreMutex, "SM"}, {TSSyncObjectSemaphoreCondition, "SC"},
    {TSSyncObjectFileMutex, "FM"},      {TSSyncObjectFifoCondition, "FC"},
    {TSSyncObjectPipeCondition, "PC"},  {TSSyncObjectThreadMutex, "PTM"},
    {TSSyncObjectThreadCondition, "PTC"}, {TSSyncObjectWM, "WM"},
    {TSSyncObjectWCM, "WCM"},           {TSSyncObjectWC, "WC"},
};

// The shared manager and what guards it. The holder is never destroyed, so
// a background thread still running at exit never sees its manager go.
std::mutex sharedManagerMutex;
bool sharedManagerStarted = false;
TSSmartPointer<TSSyncObjectNameRecordManager>* sharedHolder = nullptr;

// What a signal that ends the process removes: fixed storage, filled and
// emptied outside the handler, so the handler neither allocates nor locks.
enum : int {
    slotFree = 0,
    slotChanging = 1,  // being filled or emptied
    slotMaking = 2,    // recorded; the object may not be made yet
    slotMade = 3,
    slotTaken = 4,     // by the handler, so that no thread refills it meanwhile
};
struct FatalNameSlot {
    std::atomic<int> state{slotFree};
    pid_t owner = 0;
    std::int32_t type = TSSyncObjectUnknown;
    char name[240] = {0};
    char path[784] = {0};
    struct stat object {};  // as made; only the owner, device and inode count
};
constexpr int fatalNameSlots = 256;
FatalNameSlot fatalNames[fatalNameSlots];
// A name that found no slot: its object would not be removed, so the record
// file that lets a sweep find it must stay.
std::atomic<bool> fatalNamesOverflowed{false};
// Set by the handler before it looks at the slots. A thread that starts to
// make a named object marks its slot first and then reads this; so either
// the handler sees the slot (and keeps the record file), or the thread sees
// the flag and makes nothing, since the process is about to end.
std::atomic<bool> processEnding{false};
struct FatalRecordFile {
    std::atomic<int> state{slotFree};
    pid_t owner = 0;
    char path[1024] = {0};
    struct stat file {};  // as this process last made or wrote it
};
FatalRecordFile ownRecordFile;

bool copyInto(char* to, std::size_t room, const TSString& text) {
    if (text.size() >= room || text.find('\0') != TSString::npos)
        return false;
    std::memcpy(to, text.c_str(), text.size() + 1);
    return true;
}

bool removedAtFatalSignal(std::int32_t type) {
    return type == TSSyncObjectFileMutex || type == TSSyncObjectFifoCondition;
}

// The process is ending by a signal whose handler is running on another
// thread: nothing more is made, the signal's action ends this thread too.
void stopIfEnding() noexcept {
    while (processEnding.load())
        ::pause();
}

void rememberFatalName(const TSString& name, std::int32_t type) {
    if (!removedAtFatalSignal(type))
        return;
    TSString path;
    try {
        path = TSSyncObjectPath(name);
    } catch (...) {
        fatalNamesOverflowed.store(true);
        stopIfEnding();
        return;
    }
    for (FatalNameSlot& slot : fatalNames) {
        int expected = slotFree;
        if (!slot.state.compare_exchange_strong(expected, slotChanging))
            continue;
        stopIfEnding();
        slot.owner = ::getpid();
        slot.type = type;
        if (!copyInto(slot.name, sizeof slot.name, name) || !copyInto(slot.path, sizeof slot.path, path)) {
            fatalNamesOverflowed.store(true);
            slot.state.store(slotFree);
            return;
        }
        slot.state.store(slotMaking);
        return;
    }
    fatalNamesOverflowed.store(true);
    stopIfEnding();
}

// Moves the first slot of this process for the name from one state to another
// (`to` free empties it), noting the object when one is given.
void changeFatalName(const TSString& name, std::int32_t type, int from, int to,
                     const struct stat* object = nullptr) noexcept {
    if (!removedAtFatalSignal(type))
        return;
    const pid_t self = ::getpid();
    for (FatalNameSlot& slot : fatalNames) {
        int expected = from;
        if (slot.state.load() != from || slot.owner != self || slot.type != type ||
            std::strcmp(slot.name, name.c_str()) != 0 ||
            !slot.state.compare_exchange_strong(expected, slotChanging))
            continue;
        if (object != nullptr)
            slot.object = *object;
        slot.state.store(to);
        return;
    }
}

void forgetFatalName(const TSString& name, std::int32_t type) noexcept {
    changeFatalName(name, type, slotMade, slotFree);
}

void rememberOwnRecordFile(const TSString& path, const struct stat& file) {
    const pid_t self = ::getpid();
    if (ownRecordFile.state.load() == slotMade && ownRecordFile.owner == self &&
        path == ownRecordFile.path && ownRecordFile.file.st_dev == file.st_dev &&
        ownRecordFile.file.st_ino == file.st_ino)
        return;
    // One writer at a time: record file names are made under the manager's
    // mutex, and only one manager is current.
    ownRecordFile.state.store(slotChanging);
    ownRecordFile.owner = self;
    ownRecordFile.file = file;
    ownRecordFile.state.store(copyInto(ownRecordFile.path, sizeof ownRecordFile.path, path) ? slotMade
                                                                                          : slotFree);
}

// Every record file is opened, locked, read, written and removed through
// TSSyncObjectFile: another user's file at a record's name (every user may
// make names in the folder) is never locked, read, written or chmod'ed.
TSSyncObjectNameRecordList readRecordsOf(TSSyncObjectFile& file) {
    return TSSyncObjectNameRecordFileFormat::readRecords(*file.read());
}

// A record file's failure as the operation's own; another user's file at
// the name goes on as its refusal, for the object being made to fail with.
[[noreturn]] void failRecords(const char* message, const TSException& failure) {
    if (TSIsSyncObjectRefusal(failure))
        throw;
    TS_THROW(message, 70, failure.errnoValue());
}

// Whether an object this process left to another holder has gone from the
// folder. A lock file is removed here once nobody holds it locked, as its
// handle's end would have done; other kinds are only looked at.
bool leftObjectGone(const TSString& path, std::int32_t type) {
    if (type == TSSyncObjectFileMutex)
        return TSRemoveLockFileOnceUnheld(path, ::geteuid());
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// The process id in a record file's name; 0 when it has none.
pid_t processIdOfRecordFile(const TSString& name) {
    std::size_t dash = name.find('-');
    if (name.size() < 3 || dash == TSString::npos || dash <= 2)
        return 0;
    return static_cast<pid_t>(std::strtol(name.substr(2, dash - 2).c_str(), nullptr, 10));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TSSyncObjectNameRecord& record) {
    return out << "<TSSyncObjectNameRecord><recordFilePath>" << record.recordFilePath
               << "</recordFilePath><objectName>" << record.objectName << "</objectName><objectType>"
               << record.objectType << "</objectType><processId>" << record.processId
               << "</processId></TSSyncObjectNameRecord>";
}

const char* TSSyncObjectNameRecordFileFormat::codeForType(std::int32_t type) {
    for (const TypeCode& entry : typeCodes)
        if (entry.type == type)
            return entry.code;
    return "";
}

std::int32_t TSSyncObjectNameRecordFileFormat::typeForCode(const TSString& code) {
    for (const TypeCode& entry : typeCodes)
        if (code == entry.code)
            return entry.type;
    return TSSyncObjectUnknown;
}

TSSyncObjectNameRecordList TSSyncObjectNameRecordFileFormat::readRecords(TSData& bytes) {
    TSSyncObjectNameRecordList records;
    const std::size_t length = bytes.getTotalLength();
    if (length == 0)
        return records;
    const char* text = reinterpret_cast<const char*>(bytes.getBytes());
    std::size_t position = 0;
    auto nextLine = [&](TSString& line) {
        if (position >= length)
            return false;
        const void* end = std::memchr(text + position, '\n', length - position);
        std::size_t stop = end != nullptr ? static_cast<const char*>(end) - text : length;
        if (stop - position > longestLine)
            TS_THROW("Sync object name record exceeds buffer size", 70, 0);
        line.assign(text + position, stop - position);
        position = stop + 1;
        return true;
    };
    TSString line;
    (void)nextLine(line);
    long processId = std::strtol(line.c_str(), nullptr, 10);
    while (nextLine(line)) {
        std::size_t colon = line.find(':');
        if (colon == TSString::npos)
            continue;
        records.emplace_back(TSString(), line.substr(0, colon), typeForCode(line.substr(colon + 1)),
                             static_cast<std::int32_t>(processId));
    }
    return records;
}

TSSmartPointer<TSData> TSSyncObjectNameRecordFileFormat::writeRecords(
    const TSSyncObjectNameRecordList& records) {
    TSOStringStream text;
    if (!records.empty()) {
        const std::int32_t processId = records.front().processId;
        text << processId << '\n';
        for (const TSSyncObjectNameRecord& record : records) {
            if (record.processId != processId)
                TS_THROW("Process ids do not match.", 15, 0);
            if (record.objectType != TSSyncObjectUnknown)
                text << record.objectName << ':' << codeForType(record.objectType) << '\n';
        }
    }
    TSString bytes = text.str();
    return TSData::createWithBytes(bytes.data(), bytes.size());
}

bool TSIsSafeSyncObjectName(const TSString& name) {
    return !name.empty() && name.find('/') == TSString::npos &&
           name.find("..") == TSString::npos && name.find('\0') == TSString::npos;
}

TSSyncObjectNameRecordManager::TSSyncObjectNameRecordManager()
    : TSSyncObjectNameRecordManager(TSTemporaryDirectory()) {}

TSSyncObjectNameRecordManager::TSSyncObjectNameRecordManager(const TSString& directory)
    : recordFileDirectory(directory) {
    TSThreadsFactory factory;
    mutexHandle = factory.createMutexHandle(1, false);
    if (mutexHandle == nullptr)
        TS_THROW("Cannot allocate memory for mutexHandle", 5, 0);
}

TSSyncObjectNameRecordManager::~TSSyncObjectNameRecordManager() {
    backgroundThreadSync.stopThread();
    delete mutexHandle;
}

void* TSSyncObjectNameRecordManager::backgroundThreadBody(void* argument) {
    // The thread keeps its own reference for as long as it runs.
    auto* holder = static_cast<TSSmartPointer<TSSyncObjectNameRecordManager>*>(argument);
    TSSyncObjectNameRecordManager* manager = holder->getObject();
    TSSetCurrentThreadName("SyncObject-Background-Thread");
    TSThreadSync& sync = manager->backgroundThreadSync;
    auto removeQueued = [&] {
        TSMutex hold(sync.getLockHandle());
        try {
            while (!manager->removalQueue.empty()) {
                manager->removeRecord(manager->removalQueue.front());
                manager->removalQueue.pop_front();
            }
            TSList<TSSyncObjectNameRecord>& waiting = manager->removalsOnceGone;
            for (auto next = waiting.begin(); next != waiting.end();) {
                if (!leftObjectGone(manager->recordFileDirectory + "/" + next->objectName, next->objectType)) {
                    ++next;
                    continue;
                }
                manager->removeRecord(*next);
                forgetFatalName(next->objectName, next->objectType);
                next = waiting.erase(next);
            }
        } catch (const TSException&) {
            // Kept for the next signal.
        }
    };
    while (!sync.shouldShutdown()) {
        removeQueued();
        try {
            (void)sync.wait();
            sync.reset();
        } catch (const TSException&) {
            break;
        }
    }
    // Objects that went just before the stop (a link closed as its
    // environment was torn down) were queued, perhaps with the signal that
    // woke us for the stop itself: their records go now, or the process's
    // record file would outlive it, naming objects already removed.
    removeQueued();
    // A lock file left to the other end of a link is still there when that
    // end was inside the lock as this one closed; it lets go within moments
    // as it closes too. Its record is this process's to remove, so the file
    // is taken up again as soon as it is free, rather than outliving this
    // process in the record until some later process's sweep. The wait has
    // an end: a holder that keeps the lock past it (stopped, or a program
    // that goes on using the file) leaves the file and its record to the
    // sweep after that holder has gone, as a kill would.
    const auto end = std::chrono::steady_clock::now() + TSLeftLockFileWait;
    auto pause = std::chrono::milliseconds(1);
    while (manager->waitingForGone()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
        removeQueued();
    }
    delete holder;
    return nullptr;
}

TSSmartPointer<TSSyncObjectNameRecordManager> TSSyncObjectNameRecordManager::sharedManager() {
    std::lock_guard<std::mutex> guard(sharedManagerMutex);
    if (sharedHolder == nullptr)
        sharedHolder = new TSSmartPointer<TSSyncObjectNameRecordManager>;
    if (!sharedManagerStarted) {
        try {
            TSSmartPointer<TSSyncObjectNameRecordManager> fresh(new TSSyncObjectNameRecordManager, true);
            *sharedHolder = fresh;
            auto* threadReference = new TSSmartPointer<TSSyncObjectNameRecordManager>(fresh);
            try {
                fresh->backgroundThreadSync.startThreadWithFunction(&backgroundThreadBody,
                                                                     threadReference);
            } catch (...) {
                delete threadReference;
                throw;
            }
            sharedManagerStarted = true;
        } catch (...) {
            // No manager: registrations are skipped, the objects still work.
            sharedHolder->release();
        }
    }
    return *sharedHolder;
}

void TSSyncObjectNameRecordManager::stopBackgroundThread() {
    TSSmartPointer<TSSyncObjectNameRecordManager> manager = sharedManager();
    if (manager.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> guard(sharedManagerMutex);
        sharedManagerStarted = false;
    }
    manager->backgroundThreadSync.stopThread();
}

bool TSSyncObjectNameRecordManager::backgroundThreadRunning() {
    std::lock_guard<std::mutex> guard(sharedManagerMutex);
    return sharedManagerStarted;
}

void TSSyncObjectNameRecordManager::signalBackgroundThread() { backgroundThreadSync.signal(); }

void TSSyncObjectNameRecordManager::queueRemoval(const TSString& name, std::int32_t type) {
    TSMutex hold(backgroundThreadSync.getLockHandle());
    removalQueue.emplace_back(TSString(), name, type, static_cast<std::int32_t>(TSCurrentProcessId()));
}

void TSSyncObjectNameRecordManager::queueRemovalOnceGone(const TSString& name, std::int32_t type) {
    TSMutex hold(backgroundThreadSync.getLockHandle());
    removalsOnceGone.emplace_back(TSString(), name, type, static_cast<std::int32_t>(TSCurrentProcessId()));
}

bool TSSyncObjectNameRecordManager::waitingForGone() const {
    TSMutex hold(backgroundThreadSync.getLockHandle());
    return !removalsOnceGone.empty();
}

std::size_t TSSyncObjectNameRecordManager::pendingRemovals() const {
    TSMutex hold(backgroundThreadSync.getLockHandle());
    return removalQueue.size();
}

TSSyncObjectNameRecordList TSSyncObjectNameRecordManager::queuedRemovals() const {
    TSMutex hold(backgroundThreadSync.getLockHandle());
    return removalQueue;
}

TSString TSSyncObjectNameRecordManager::recordFileNameLocked(std::int32_t processId) {
    auto found = recordFileNames.find(processId);
    if (found == recordFileNames.end())
        found = recordFileNames.emplace(processId, TSRandomString(20).string()).first;
    TSOStringStream name;
    name << "ts" << processId << '-' << found->second << ".rec";
    return name.str();
}

TSString TSSyncObjectNameRecordManager::recordFileNameForProcess(std::int32_t processId) {
    TSMutex hold(mutexHandle);
    return recordFileNameLocked(processId);
}

TSString TSSyncObjectNameRecordManager::pathFor(TSSyncObjectNameRecord& record) {
    if (record.recordFilePath.empty())
        record.recordFilePath = recordFileDirectory + "/" + recordFileNameLocked(record.processId);
    return record.recordFilePath;
}

void TSSyncObjectNameRecordManager::addRecord(TSSyncObjectNameRecord record) {
    TSMutex hold(mutexHandle);
    const TSString path = pathFor(record);
    bool permissionsSet = true;
    try {
        // Locked before it is read and rewritten, so another process's
        // reader never sees half a file.
        TSSyncObjectFile file(path, ::geteuid(), true);
        // Known to be ours now: a signal that ends the process removes it.
        if (record.processId == static_cast<std::int32_t>(TSCurrentProcessId()))
            rememberOwnRecordFile(path, file.status());
        TSSyncObjectNameRecordList records = readRecordsOf(file);
        records.push_back(record);
        file.writeRecord(*TSSyncObjectNameRecordFileFormat::writeRecords(records));
        permissionsSet = file.restrictToOwner();
    } catch (const TSException& failure) {
        failRecords("File handle or file manager exception.", failure);
    }
    if (!permissionsSet)
        TS_THROW("Unable to set file permissions", 4, 0);
}

void TSSyncObjectNameRecordManager::addRecordForName(const TSString& name, std::int32_t type) {
    addRecord(TSSyncObjectNameRecord(TSString(), name, type,
                                     static_cast<std::int32_t>(TSCurrentProcessId())));
}

void TSSyncObjectNameRecordManager::removeRecord(TSSyncObjectNameRecord record) {
    TSMutex hold(mutexHandle);
    const TSString path = pathFor(record);
    try {
        TSSyncObjectFile file(path, ::geteuid(), false);
        if (!file.isOpen())
            return;
        TSSyncObjectNameRecordList kept = readRecordsOf(file);
        kept.remove(record);
        if (kept.empty())
            file.remove();
        else
            file.write(*TSSyncObjectNameRecordFileFormat::writeRecords(kept));
    } catch (const TSException& failure) {
        // Another user's file at the name: in the sticky folder nobody but
        // this user removes our file, so ours went already (emptied by us)
        // and no record of ours is there to take out. Nothing failed.
        if (TSIsSyncObjectRefusal(failure))
            return;
        failRecords("File handle or file manager error.", failure);
    }
}

void TSSyncObjectNameRecordManager::removeRecordForName(const TSString& name, std::int32_t type) {
    removeRecord(TSSyncObjectNameRecord(TSString(), name, type,
                                        static_cast<std::int32_t>(TSCurrentProcessId())));
}

TSSyncObjectNameRecordList TSSyncObjectNameRecordManager::readAllRecords() {
    TSMutex hold(mutexHandle);
    TSSyncObjectNameRecordList all;
    try {
        for (const TSString& name : fileManager.entriesOfDirectoryAtPath(recordFileDirectory)) {
            if (!isRecordFileName(name))
                continue;
            const TSString path = recordFileDirectory + "/" + name;
            // Another user's records, and anything that is not a plain file,
            // are not ours to read or remove: passed over without a look
            // inside (the open below checks again, on the descriptor).
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
                status.st_uid != ::geteuid() || status.st_nlink != 1)
                continue;
            TSSyncObjectNameRecordList records;
            bool usable = false;
            try {
                TSSyncObjectFile file(path, ::geteuid(), false);
                if (!file.isOpen())
                    continue;
                TSSmartPointer<TSData> data = file.read();
                usable = data->getTotalLength() > 0;
                if (usable) {
                    try {
                        records = TSSyncObjectNameRecordFileFormat::readRecords(*data);
                    } catch (const TSException&) {
                        usable = false;
                    }
                }
                // A file that names nothing (a process id alone) would
                // otherwise never give a sweep a record by which it goes.
                if (records.empty())
                    usable = false;
                // A live process may have just made its file and not yet
                // written it: only a dead process's file goes.
                if (!usable && !TSProcessExists(processIdOfRecordFile(name)))
                    file.remove();
            } catch (const TSException&) {
                continue;
            }
            if (!usable)
                continue;
            for (TSSyncObjectNameRecord& record : records) {
                record.recordFilePath = path;
                all.push_back(record);
            }
        }
    } catch (const TSException& failure) {
        TS_THROW("File handle or file manager error.", 70, failure.errnoValue());
    }
    return all;
}

void TSSyncObjectNameRecordManager::deleteRecordFile(const TSString& path) {
    TSMutex hold(mutexHandle);
    try {
        // Under its lock, so a process still writing it finishes first; only
        // this user's file.
        TSSyncObjectFile file(path, ::geteuid(), false);
        if (file.isOpen())
            file.remove();
    } catch (const TSException& failure) {
        TS_THROW("File manager error.", 70, failure.errnoValue());
    }
}

void TSSyncObjectNameRecordManager::deleteRecordFileForProcess(std::int32_t processId) {
    TSString path;
    {
        TSMutex hold(mutexHandle);
        path = recordFileDirectory + "/" + recordFileNameLocked(processId);
    }
    deleteRecordFile(path);
}

bool TSSyncObjectNameRecordManager::isRecordFileName(const TSString& name) {
    if (name.size() < 2 || name.compare(0, 2, "ts") != 0)
        return false;
    std::size_t dash = name.find('-');
    std::size_t dot = name.find('.');
    if (dash == TSString::npos || dot == TSString::npos || name.compare(dot, TSString::npos, ".rec") != 0)
        return false;
    for (std::size_t i = 2; i < dash; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

std::ostream& TSSyncObjectNameRecordManager::Dump(std::ostream& out) const {
    return out << "<TSSyncObjectNameRecordManager><recordFileDirectory>" << recordFileDirectory
               << "</recordFileDirectory><mutexHandle>" << static_cast<const void*>(mutexHandle)
               << "</mutexHandle></TSSyncObjectNameRecordManager>";
}

std::ostream& operator<<(std::ostream& out, const TSSyncObjectNameRecordManager& manager) {
    return manager.Dump(out);
}

namespace {
// Runs `use` on the shared record manager, when there is one.
template <typename Use>
void withSharedRecords(Use use) {
    TSSmartPointer<TSSyncObjectNameRecordManager> records = TSSyncObjectNameRecordManager::sharedManager();
    if (!records.isEmpty())
        use(*records);
}
}  // namespace

void TSRecordSyncObjectName(const TSString& name, std::int32_t type, bool mayMake) {
    try {
        // Before the record and the object: a signal that ends the process
        // at any later point finds the name.
        rememberFatalName(name, type);
    } catch (...) {
        fatalNamesOverflowed.store(true);
    }
    try {
        TSSmartPointer<TSSyncObjectNameRecordManager> records = TSSyncObjectNameRecordManager::sharedManager();
        if (records.isEmpty())
            TS_THROW("No sync object name record manager", 1, 0);
        records->addRecordForName(name, type);
    } catch (const TSException& failure) {
        // An object this call may make is made only once its record stands:
        // without it, a kill of this process would leave the object to
        // nobody (a full folder, say). One that is only opened is its
        // maker's, in its maker's record. Another user's file at our
        // record's name is someone interfering: refused either way.
        if (mayMake || TSIsSyncObjectRefusal(failure)) {
            changeFatalName(name, type, slotMaking, slotFree);
            throw;
        }
    }
}

void TSQueueSyncObjectNameRemoval(const TSString& name, std::int32_t type) noexcept {
    forgetFatalName(name, type);
    try {
        withSharedRecords([&](TSSyncObjectNameRecordManager& records) { records.queueRemoval(name, type); });
    } catch (...) {
        // Called from destructors: nothing escapes.
    }
}

void TSQueueSyncObjectNameRemovalOnceGone(const TSString& name, std::int32_t type) noexcept {
    // The fatal-signal slot stays until the record goes: a signal that ends
    // the process meanwhile removes the object when nobody holds it any
    // more, and keeps the record file when it cannot.
    try {
        withSharedRecords(
            [&](TSSyncObjectNameRecordManager& records) { records.queueRemovalOnceGone(name, type); });
    } catch (...) {
        // Called from destructors: nothing escapes.
    }
}

void TSSyncObjectNameMade(const TSString& name, std::int32_t type, const struct stat& made) noexcept {
    changeFatalName(name, type, slotMaking, slotMade, &made);
}

void TSSyncObjectNameRemaking(const TSString& name, std::int32_t type) noexcept {
    // The mark first, then the look: either the handler sees the slot being
    // made (and keeps the record), or this thread sees the end and makes
    // nothing. A slot the handler has taken already means the end was set.
    changeFatalName(name, type, slotMade, slotMaking);
    stopIfEnding();
}

void TSDropSyncObjectName(const TSString& name, std::int32_t type) noexcept {
    changeFatalName(name, type, slotMaking, slotFree);
    try {
        withSharedRecords([&](TSSyncObjectNameRecordManager& records) { records.removeRecordForName(name, type); });
    } catch (...) {
        // Called on the way out of a failed constructor: its own error is the one to report.
    }
}

void TSRemoveSyncObjectNamesAtFatalSignal() noexcept {
    const int savedErrno = errno;
    processEnding.store(true);
    const pid_t self = ::getpid();
    // The record file stays when anything it names may stay or appear yet.
    bool keepRecord = false;
    for (FatalNameSlot& slot : fatalNames) {
        int state = slot.state.load();
        if (state == slotChanging || (state == slotMaking && slot.owner == self)) {
            // Being made on another thread, which may go on making it after
            // we looked (a name removed now could be made afresh): it stays
            // with the record, for the sweep after this process.
            keepRecord = true;
            continue;
        }
        if (state != slotMade || slot.owner != self)
            continue;
        if (!slot.state.compare_exchange_strong(state, slotTaken)) {
            keepRecord = keepRecord || state != slotFree;
            continue;
        }
        // Only the object recorded, while its name still stands for it:
        // the other end of a link may have removed it, and another user
        // made something at the name since.
        const uid_t objectOwner = slot.object.st_uid;
        bool gone = true;
        if (!TSSyncObjectStillAt(slot.path, objectOwner, slot.object)) {
            // Nothing of ours is there.
        } else if (slot.type == TSSyncObjectFifoCondition) {
            gone = TSRemoveSyncObjectIfStill(slot.path, objectOwner, slot.object);
        } else {
            // As when its handle goes: only a lock file nobody holds locked
            // (a holder elsewhere would otherwise share the lock with
            // whoever makes the name afresh), opened only as the file
            // recorded.
            gone = false;
            const int descriptor = ::open(slot.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            struct stat opened {};
            if (descriptor < 0) {
                gone = errno == ENOENT;
            } else if (::fstat(descriptor, &opened) != 0 || opened.st_uid != objectOwner ||
                       opened.st_dev != slot.object.st_dev || opened.st_ino != slot.object.st_ino) {
                gone = true;
                ::close(descriptor);  // never locked
            } else {
                if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
                    gone = TSRemoveSyncObjectIfStill(slot.path, objectOwner, slot.object);
                TSCloseUnlocked(descriptor);
            }
        }
        keepRecord = keepRecord || !gone;
    }
    // Otherwise it is how the next sweep finds what stayed. It goes only
    // while it is ours: a name this process's file left may since have been
    // taken by another user.
    if (!keepRecord && !fatalNamesOverflowed.load() && ownRecordFile.state.load() == slotMade &&
        ownRecordFile.owner == self)
        (void)TSRemoveSyncObjectIfStill(ownRecordFile.path, ::geteuid(), ownRecordFile.file);
    errno = savedErrno;
}
