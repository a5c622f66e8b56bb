#include "TSThreadModule.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "TSException.h"
#include "TSFileManager.h"
#include "TSMonotonicClock.h"
#include "TSProcessInfo.h"
#include "TSSyncObjectNameRecord.h"
#include "TSSystemEnvironment.h"
#include "TSThread.h"
#include "TSUnixSyncObject.h"

namespace {

std::mutex moduleMutex;
TSThread* recordManagerThread = nullptr;  // under moduleMutex
bool recordManagerStarted = false;        // under moduleMutex
std::atomic<bool> stopRequested{false};

// The record-manager thread's sleep; a monotonic clock, so setting the
// system clock neither cuts it short nor stretches it.
pthread_mutex_t wakeMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wakeCondition;
std::once_flag wakeConditionOnce;

void makeWakeCondition() {
    std::call_once(wakeConditionOnce, [] {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&wakeCondition, &attributes);
        pthread_condattr_destroy(&attributes);
    });
}

std::mutex setUpMutex;
bool setUpTried = false;   // under setUpMutex
bool setUpResult = false;  // under setUpMutex

// A folder others may write in is usable only when it is sticky, so none of
// them can rename or remove what another user keeps in it.
bool usableFolder(const struct stat& status) {
    if (!S_ISDIR(status.st_mode))
        return false;
    bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersMayWrite || (status.st_mode & S_ISVTX) != 0;
}

// Opens the folder at the path without following a link, making it first
// when it is missing, and fills in what the descriptor says of it. A folder
// is made owner-only and gets its mode only on its checked descriptor: no
// one sees it writable by others before it is sticky, and a link put at the
// name meanwhile is never followed. A folder another process made meanwhile
// is taken as it stands; one of this user's still at the owner-only mode it
// was made with (its maker has not got further, or died first) is given the
// mode here as well. -1 with errno when what stands there is no folder
// (ELOOP or ENOTDIR: a link or another kind) or cannot be made.
int openFolder(const TSString& path, mode_t mode, struct stat& status) {
    constexpr mode_t madeMode = 0700;
    // A name removed between the mkdir and the open is made again; another
    // user who keeps removing it gets no more than a few tries.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool made = ::mkdir(path.c_str(), madeMode) == 0;
        if (!made && errno != EEXIST)
            return -1;
        int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (::fstat(descriptor, &status) != 0) {
            int error = errno;
            ::close(descriptor);
            errno = error;
            return -1;
        }
        bool ours = status.st_uid == ::geteuid();
        if (ours && (made || (status.st_mode & 07777) == madeMode) && (status.st_mode & 07777) != mode) {
            if (::fchmod(descriptor, mode) != 0 || ::fstat(descriptor, &status) != 0) {
                int error = errno;
                ::close(descriptor);
                errno = error;
                return -1;
            }
        }
        return descriptor;
    }
    errno = ENOENT;
    return -1;
}

// The shared folder, made when missing (with missing parents); what stands
// at its name, looked at without following a link, in `status`. False when
// nothing can be found there.
bool findSharedFolder(const TSString& path, struct stat& status, bool& isFolder) {
    try {
        TSFileManager files;
        // Missing parents get the usual 0755; only the folder itself is shared.
        if (std::optional<TSString> parent = files.parentDirectoryOfPath(path))
            files.createDirectoriesAtPath(*parent);
    } catch (const TSException&) {
        // The folder cannot be made either; the open below says so.
    }
    int descriptor = openFolder(path, 01777, status);
    isFolder = descriptor >= 0;
    if (isFolder) {
        ::close(descriptor);
        return true;
    }
    return ::lstat(path.c_str(), &status) == 0;
}

// Whoever owns a sticky folder may rename or remove anything in it, so a
// folder (or a link at its name) that belongs to another user than root or
// this one is never used.
bool belongsToAnotherUser(const struct stat& status) {
    return status.st_uid != 0 && status.st_uid != ::geteuid();
}

// The one-line refusal, once per process for each text (the set-up runs
// again with every environment).
void reportRefusal(const std::string& text) {
    static std::mutex reportMutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(reportMutex);
    if (reported.insert(text).second) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
}

// The user's own folder beside the shared one: made 0700 when missing, and
// used only when it is a real folder of this user's with mode 0700; what is
// wrong with it otherwise, or empty. It is looked at on its descriptor (or,
// when it cannot be opened, without following a link).
std::string ownDirectoryProblem(const TSString& path) {
    struct stat status {};
    int descriptor = openFolder(path, 0700, status);
    const int openError = errno;
    if (descriptor >= 0) {
        ::close(descriptor);
    } else {
        if (::lstat(path.c_str(), &status) != 0)
            return std::strerror(openError);
        if (S_ISLNK(status.st_mode))
            return "it is a symbolic link";
        if (!S_ISDIR(status.st_mode))
            return "it is not a folder";
        // A folder this user may not open: what follows names why.
    }
    if (status.st_uid != ::geteuid())
        return "it belongs to user " + std::to_string(status.st_uid) + ", not to user " +
               std::to_string(::geteuid());
    if ((status.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
        return std::string("its mode is ") + mode + ", not 0700";
    }
    if (descriptor < 0)
        return std::strerror(openError);
    return {};
}

// Chooses the folder TSTemporaryDirectory gives from now on.
bool chooseDirectory() {
    const TSString shared = TSSharedTemporaryDirectory();
    struct stat status {};
    bool isFolder = false;
    const bool found = findSharedFolder(shared, status, isFolder);
    if (!found || !belongsToAnotherUser(status)) {
        TSUseTemporaryDirectory(TSString());
        return isFolder && usableFolder(status);
    }
    const TSString own = shared + "-" + std::to_string(::geteuid()).c_str();
    std::string problem = ownDirectoryProblem(own);
    if (!problem.empty()) {
        TSUseTemporaryDirectory(TSString());
        reportRefusal("Tessaron: cannot use the folder " + std::string(own.c_str()) + ": " + problem + ".");
        return false;
    }
    TSUseTemporaryDirectory(own);
    return true;
}

void recordManagerBody() {
    try {
        TSSetCurrentThreadName("UnixThreads-RecordManagerThread");
        while (!stopRequested.load()) {
            TSRemoveStaleSyncObjects();
            if (stopRequested.load())
                break;
            TSRecordManagerWaitMicroseconds(3600LL * 1000000);
        }
    } catch (...) {
        // The thread ends quietly, also when an embedder's allocator runs
        // dry (an exception leaving a thread would end the process); the
        // next process to start one cleans up.
    }
}

}  // namespace

bool TSUnixThreadModuleGlobals::recordManagerThreadStarted() const {
    std::lock_guard<std::mutex> guard(moduleMutex);
    return recordManagerStarted;
}

bool TSUnixThreadModuleGlobals::syncObjectDirectoryUsable() const {
    try {
        TSCheckSyncObjectDirectory();
    } catch (const TSException&) {
        return false;
    }
    return true;
}

bool TSSetUpSyncObjectDirectory() {
    if (chooseDirectory())
        return true;
    // The directory is looked up again (the environment may have changed)
    // and tried once more.
    TSResetTemporaryDirectory();
    return chooseDirectory();
}

void TSCheckSyncObjectDirectory() {
    bool usable;
    {
        std::lock_guard<std::mutex> guard(setUpMutex);
        if (!setUpTried) {
            setUpResult = TSSetUpSyncObjectDirectory();
            setUpTried = true;
        }
        usable = setUpResult;
    }
    if (!usable)
        TS_THROW("Sync object directory not initialized.", 1, 0);
}

void TSForgetSyncObjectDirectorySetUp() {
    std::lock_guard<std::mutex> guard(setUpMutex);
    setUpTried = false;
}

namespace {
bool directoryCheck() {
    return TSUnixThreadModuleGlobals().syncObjectDirectoryUsable();
}
}  // namespace

bool TSInitializeThreadModule() {
    TSSetSyncObjectDirectoryCheck(&directoryCheck);
    bool usable = TSSetUpSyncObjectDirectory();
    {
        std::lock_guard<std::mutex> guard(setUpMutex);
        if (!setUpTried) {
            setUpTried = true;
            setUpResult = usable;
        }
    }
    if (usable)
        TSStartRecordManagerThread();
    return usable;
}

void TSDeinitializeThreadModule() {
    // The record-manager thread ends first: a pass still running queues
    // removals with the name records' background thread, and one that
    // began after that thread's stop would even start a new manager (with a
    // record file name of its own) that nothing stops. The background thread
    // then carries out what is queued before it ends. The environment asks
    // the record-manager thread to end well before this, so its join
    // rarely waits.
    TSRequestRecordManagerStop();
    TSStopRecordManagerThread();
    TSSyncObjectNameRecordManager::stopBackgroundThread();
    stopRequested.store(false);
}

namespace {
// Under moduleMutex, with the thread started: sets the flag and wakes the
// thread from its sleep.
void askRecordManagerToStop() {
    stopRequested.store(true);
    pthread_mutex_lock(&wakeMutex);
    pthread_cond_broadcast(&wakeCondition);
    pthread_mutex_unlock(&wakeMutex);
}
}  // namespace

void TSRequestRecordManagerStop() {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (recordManagerStarted)
        askRecordManagerToStop();
}

void TSStartRecordManagerThread() {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (recordManagerStarted)
        return;
    makeWakeCondition();
    stopRequested.store(false);
    recordManagerThread = new TSThread([] { recordManagerBody(); });
    recordManagerStarted = true;
}

void TSStopRecordManagerThread() {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (!recordManagerStarted)
        return;
    askRecordManagerToStop();
    recordManagerThread->join();
    delete recordManagerThread;
    recordManagerThread = nullptr;
    recordManagerStarted = false;
}

bool TSRecordManagerStopRequested() { return stopRequested.load(); }

void TSRecordManagerWaitMicroseconds(std::int64_t microseconds) {
    makeWakeCondition();
    const timespec deadline = TSMonotonicDeadline(microseconds);
    pthread_mutex_lock(&wakeMutex);
    // The stop flag is read under the wake mutex, and the stopper broadcasts
    // under it, so a stop request never slips in between.
    while (!stopRequested.load()) {
        if (pthread_cond_timedwait(&wakeCondition, &wakeMutex, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&wakeMutex);
}

TSString TSSyncObjectPath(const TSString& name) { return TSTemporaryDirectory() + "/" + name; }

TSString TSPosixObjectName(const TSString& name) { return "/" + name; }

bool TSTemporaryDirectoryHasEntry(const TSString& name) {
    TSFileManager files;
    for (const TSString& entry : files.entriesOfDirectoryAtPath(TSTemporaryDirectory()))
        if (entry == name)
            return true;
    return false;
}

void TSRemoveStaleSyncObjects() {
    TSSmartPointer<TSSyncObjectNameRecordManager> manager = TSSyncObjectNameRecordManager::sharedManager();
    if (manager.isEmpty())
        TS_THROW("No sync object name record manager", 1, 0);
    // Taken before the records are read: a request carried out meanwhile has
    // taken its record out of the file first.
    const TSSyncObjectNameRecordList givenUp = manager->queuedRemovals();
    TSSyncObjectNameRecordList records = manager->readAllRecords();
    // A lock file or FIFO that a live process also holds (both ends of a
    // link name the same objects) stays: removing it would split the lock
    // or lose the FIFO for the processes still using it. Its record stays
    // too, in the dead process's file: the live holder may only have opened
    // it and then never removes it, so the sweep after that holder has gone
    // is what removes it.
    // This process's own records whose removal is queued name objects it has
    // already given up (a link closed just before this sweep): they hold
    // nothing.
    TSSet<std::pair<TSString, std::int32_t>> stillHeld;
    TSList<const TSSyncObjectNameRecord*> dead;
    for (const TSSyncObjectNameRecord& record : records) {
        if (!TSProcessExists(record.processId))
            dead.push_back(&record);
        else if (std::find(givenUp.begin(), givenUp.end(), record) == givenUp.end())
            stillHeld.emplace(record.objectName, record.objectType);
    }
    // Record files that could not be rewritten this time (another process
    // sweeping the same file removed it meanwhile): their records stay for
    // the next sweep.
    TSSet<TSString> unfinished;
    for (const TSSyncObjectNameRecord* stale : dead) {
        const TSSyncObjectNameRecord& record = *stale;
        if (stillHeld.count({record.objectName, record.objectType}) != 0 ||
            unfinished.count(record.recordFilePath) != 0)
            continue;
        // A name that would reach outside the folder came from a broken or
        // planted file: nothing is removed for it, and its record goes.
        if (TSIsSafeSyncObjectName(record.objectName)) {
            switch (record.objectType) {
                case TSSyncObjectSemaphoreMutex:
                case TSSyncObjectSemaphoreCondition:
                    // Never another user's semaphore, should one have
                    // taken the name since.
                    (void)TSRemoveOwnPosixSemaphore(TSPosixObjectName(record.objectName).c_str(), ::geteuid());
                    break;
                case TSSyncObjectFileMutex:
                case TSSyncObjectFifoCondition:
                    // Never another user's object, should one have taken
                    // the name since.
                    (void)TSRemoveOwnSyncObject(manager->directory() + "/" + record.objectName, ::geteuid());
                    break;
                default:
                    break;
            }
            manager->queueRemoval(record.objectName, record.objectType);
        }
        // Only once its object has gone: a sweep that ends in between leaves
        // the record for the next one. The file goes with its last record.
        try {
            manager->removeRecord(record);
        } catch (const TSException&) {
            unfinished.insert(record.recordFilePath);
        }
    }
    manager->signalBackgroundThread();
}
